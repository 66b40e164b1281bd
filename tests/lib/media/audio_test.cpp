/*
 * Tests the audio side of the media path: the receiver turning AV packets into ordered frames for
 * its audio and haptics sinks, the Opus decoder and encoder adapters, and the sender packing each
 * frame with the two before it. Packets come from a simulated packetizer whose frame n is 20 bytes
 * all equal to n, so a sink's first byte identifies the frame. SinkLog records what each sink
 * received, AudioRx wires a receiver to two SinkLogs, and SentPackets captures what the sender
 * emits.
 */
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio_receiver.h"
#include "audio_sender.h"
#include "media_packetizer.h"
#include "opus_codec.h"
#include "sim_packets.h"
#include "takion.h"
#include "test_log.h"

using namespace quorin;
using media_test::LogLines;

namespace {

// What reached a sink: a frame's first byte (its index in these tests), or -1
// for a lost-frame marker.
struct SinkLog {
  std::vector<int> frames;
  std::vector<std::vector<std::uint8_t>> bytes;
  int headers = 0;
  // The captureless lambdas become plain callbacks that find the SinkLog through user, so the
  // SinkLog must stay at the same address while the sink is in use.
  QuorinAudioSink sink() {
    QuorinAudioSink s;
    s.user = this;
    s.header_cb = [](const QuorinAudioHeader*, void* user) { static_cast<SinkLog*>(user)->headers++; };
    s.frame_cb = [](const std::uint8_t* buf, std::size_t size, void* user) {
      auto* self = static_cast<SinkLog*>(user);
      self->frames.push_back(size ? buf[0] : -1);
      self->bytes.emplace_back(buf, buf + size);
    };
    return s;
  }
};

struct AudioRx {
  LogLines logs;
  SinkLog audio, haptics;
  // Declared after audio and haptics, so those exist before sink() takes their addresses.
  QuorinAudioSink audio_sink = audio.sink();
  QuorinAudioSink haptics_sink = haptics.sink();
  QuorinAudioReceiver ar;
  sim::AudioPacketizer packetizer;
  explicit AudioRx(unsigned fec_units = 1, bool haptics_stream = false)
      : packetizer(sim::AudioPacketizerConfig{12, haptics_stream, fec_units, 5}) {
    audio_receiver_init_sinks(&ar, &logs.log, &audio_sink, &haptics_sink, nullptr);
    QuorinAudioHeader h{2, 16, 48000, 480, 0};
    // Only the audio setup gets stream info here; that is the single header the first test counts.
    if (!haptics_stream) audio_receiver_stream_info(&ar, h);
  }
  ~AudioRx() { audio_receiver_fini(&ar); }
  // The next packet from the console; frame n's bytes all equal n.
  sim::AvPacket next() {
    // The index is cast to one byte, so frame bytes wrap after 255.
    std::vector<std::uint8_t> frame(20, static_cast<std::uint8_t>(packetizer.next_frame_index()));
    return packetizer.packetize(frame.data(), frame.size());
  }
  void feed(sim::AvPacket& p) {
    auto a = media_test::av_packet_from_sim(p);
    audio_receiver_av_packet(&ar, &a);
  }
};

// Two frames deliver nothing; the third releases frames 0, 1 and 2 together.
TEST(AudioReceiver, StartsAfterThreeFramesInOrder) {
  AudioRx rx;
  EXPECT_EQ(rx.audio.headers, 1);
  for (int i = 0; i < 2; i++) {
    auto p = rx.next();
    rx.feed(p);
  }
  EXPECT_TRUE(rx.audio.frames.empty());
  auto p = rx.next();
  rx.feed(p);
  EXPECT_EQ(rx.audio.frames, (std::vector<int>{0, 1, 2}));
}

// A skipped frame becomes a lost marker at once; its copy in the next
// packet comes too late and is dropped, and a repeated packet plays nothing twice.
TEST(AudioReceiver, GapBecomesLostMarkerRepeatsDropped) {
  AudioRx rx;
  for (int i = 0; i < 4; i++) {
    auto p = rx.next();
    rx.feed(p);
  }
  // Produced but not fed, only to move the packetizer on to index 5.
  auto lost = rx.next();  // frame 4 never arrives
  (void)lost;
  auto p5 = rx.next();  // frame 5 with a copy of 4
  rx.feed(p5);
  rx.feed(p5);
  auto p6 = rx.next();
  rx.feed(p6);
  EXPECT_EQ(rx.audio.frames, (std::vector<int>{0, 1, 2, 3, -1, 5, 6}));
}

// An audio packet of frame `index` with two copies before it, all bytes `fill`.
sim::AvPacket packet_with_two_copies(std::uint16_t index, std::uint8_t fill) {
  // 19 zeroed header bytes, then three 20-byte units all equal to fill. The index goes big-endian
  // into bytes 3 and 4.
  sim::AvPacket p(19 + 3 * 20, fill);
  std::fill(p.begin(), p.begin() + 19, 0);
  p[0] = 3;
  p[3] = static_cast<std::uint8_t>(index >> 8);
  p[4] = static_cast<std::uint8_t>(index);
  p[6] = 2;     // 3 units
  p[7] = 20;    // unit size
  p[8] = 0x21;  // 2 FEC units, 1 source unit
  p[9] = 5;
  return p;
}

TEST(AudioReceiver, StartupCopiesBeforeTheFirstFrameSkipped) {
  {
    AudioRx rx(0);
    auto first = packet_with_two_copies(0, 0);  // copies would name 65534 and 65535
    rx.feed(first);
    for (int i = 0; i < 2; i++) {
      auto p = rx.next();
      rx.feed(p);
    }
    // Frame 0 of the packetizer's own run is the duplicate of ours; 1 and 2 complete the start.
    EXPECT_EQ(rx.audio.frames.size(), 0u);
    auto p = rx.next();
    rx.feed(p);
    EXPECT_EQ(rx.audio.frames, (std::vector<int>{0, 1, 2}));
  }
  {
    AudioRx rx(0);
    // Index 40000 is far from the start, so the test expects three frames at once: both copies and
    // the frame itself.
    auto late = packet_with_two_copies(40000, 7);  // past the start: copies are real frames
    rx.feed(late);
    EXPECT_EQ(rx.audio.frames.size(), 3u);
  }
}

// Each case builds a bare QuorinTakionAVPacket for a fresh receiver and checks only the logged
// line. The last case differs from the third only in fec_field and size, and it reaches the size
// check: 0x27 is the given 39 bytes and 0x28 is 40.
TEST(AudioReceiver, RefusedPackets) {
  struct Case {
    std::uint8_t codec;
    std::uint32_t total, fec_field;
    std::size_t size;
    const char* line;
  } cases[] = {
      {4, 1, 0x1401, 20, "Received Audio Packet with unknown Codec"},
      {5, 1, 0x1401, 0, "Audio AV Packet is empty"},
      {5, 2, 0x1401, 40, "Source Units + FEC Units != Total Units in Audio AV Packet"},
      {5, 2, 0x1411, 39, "Audio AV Packet size mismatch 0x27 vs 0x28"},
  };
  for (const auto& c : cases) {
    AudioRx rx;
    std::vector<std::uint8_t> data(64, 1);
    QuorinTakionAVPacket p;
    p.codec = c.codec;
    p.units_in_frame_total = c.total;
    p.units_in_frame_fec = c.fec_field;
    p.data = data.data();
    p.data_size = c.size;
    audio_receiver_av_packet(&rx.ar, &p);
    EXPECT_TRUE(rx.logs.has(c.line)) << c.line;
  }
}

TEST(HapticsReceiver, PassesNewFramesUndecoded) {
  // Haptics passes each frame newer than the last one delivered, undecoded. The repeat of 1 and
  // the older 3 are dropped, and the jump from 1 to 4 yields no lost marker, unlike audio.
  AudioRx rx(0, true);
  std::vector<sim::AvPacket> packets;
  for (int i = 0; i < 5; i++) packets.push_back(rx.next());
  rx.feed(packets[1]);
  rx.feed(packets[1]);  // same index again
  rx.feed(packets[4]);  // indexes skipped
  rx.feed(packets[3]);  // older
  EXPECT_EQ(rx.haptics.frames, (std::vector<int>{1, 4}));
  EXPECT_EQ(rx.haptics.bytes[0], std::vector<std::uint8_t>(20, 1));
  EXPECT_TRUE(rx.audio.frames.empty());
}

std::vector<std::int16_t> tone(int frame, int channels, double hz) {
  // Holds 480 interleaved samples per channel, which is 10 ms at 48000 Hz. The sine's time starts
  // at frame * 480, so consecutive frames join smoothly, and amplitude 12000 stays within int16.
  std::vector<std::int16_t> pcm(480 * channels);
  for (int i = 0; i < 480; i++)
    for (int c = 0; c < channels; c++)
      pcm[i * channels + c] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * hz * (frame * 480 + i) / 48000));
  return pcm;
}

TEST(OpusDecoder, DecodesFramesAndConcealsLostOnes) {
  LogLines logs;
  QuorinOpusDecoder dec;
  quorin_opus_decoder_init(&dec, &logs.log);
  struct Out {
    std::uint32_t channels = 0, rate = 0;
    std::vector<std::size_t> samples;
  } out;
  quorin_opus_decoder_set_cb(
      &dec,
      [](std::uint32_t channels, std::uint32_t rate, void* user) {
        static_cast<Out*>(user)->channels = channels;
        static_cast<Out*>(user)->rate = rate;
      },
      [](const std::int16_t*, std::size_t n, void* user) { static_cast<Out*>(user)->samples.push_back(n); }, &out);
  QuorinAudioSink sink;
  opus_decoder_get_sink(&dec, &sink);
  std::uint8_t junk[3] = {1, 2, 3};
  // A frame before any header is refused with a log line.
  sink.frame_cb(junk, 3, sink.user);
  EXPECT_TRUE(logs.has("Received audio frame, but opus decoder is not initialized"));

  QuorinAudioHeader h{2, 16, 48000, 480, 0};
  // The header sets up the decoder, which reports its channel count and rate through the first
  // callback.
  sink.header_cb(&h, sink.user);
  EXPECT_EQ(out.channels, 2u);
  EXPECT_EQ(out.rate, 48000u);
  int err;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  std::uint8_t packet[400];
  const auto pcm = tone(0, 2, 440);
  const int n = opus_encode(enc, pcm.data(), 480, packet, sizeof(packet));
  opus_encoder_destroy(enc);
  ASSERT_GT(n, 0);
  sink.frame_cb(packet, static_cast<std::size_t>(n), sink.user);
  // A null, zero-size frame is the receiver's lost marker; the decoder still yields 480 concealed
  // samples for it.
  sink.frame_cb(nullptr, 0, sink.user);
  EXPECT_EQ(out.samples, (std::vector<std::size_t>{480, 480}));
  quorin_opus_decoder_fini(&dec);
}

struct SentPackets {
  std::vector<std::vector<std::uint8_t>> packets;
  // Keeps a copy of every packet and always reports success; the final bool is ignored.
  static QuorinError send(void* user, std::uint8_t* packet, std::size_t size, bool) {
    static_cast<SentPackets*>(user)->packets.emplace_back(packet, packet + size);
    return QUORIN_ERR_SUCCESS;
  }
};

TEST(AudioSender, ThirdFrameSendsItWithTheTwoBefore) {
  // Run with ps5 false and true, whose headers are 19 and 20 bytes; only the common first 19 bytes
  // are compared.
  for (bool ps5 : {false, true}) {
    QuorinAudioSender sender;
    SentPackets sent;
    audio_sender_init_cb(&sender, nullptr, ps5, SentPackets::send, &sent);
    std::vector<std::uint8_t> frames[4];
    for (int i = 0; i < 4; i++) {
      frames[i].assign(40, static_cast<std::uint8_t>(0x10 + i));
      audio_sender_frame(&sender, frames[i].data(), 40);
      if (i == 1) {
        std::vector<std::uint8_t> short_frame(39, 0xee);
        audio_sender_frame(&sender, short_frame.data(), 39);  // not sent, index unchanged
      }
    }
    // Frames 0 and 1 only fill history; frame 2 sends the first packet and frame 3 the second.
    ASSERT_EQ(sent.packets.size(), 2u);
    const auto& p = sent.packets[0];
    const std::size_t header = ps5 ? 20 : 19;
    ASSERT_EQ(p.size(), header + 120);
    // Byte 7 is 0x28, the 40-byte unit size, and byte 8 is 0x21, in the layout that
    // packet_with_two_copies uses.
    const std::vector<std::uint8_t> expect_header = {3, 0, 0, 0, 1, 0x00, 0x02, 0x28, 0x21, 5,
                                                     0, 0, 0, 0, 0, 0,    0,    0,    0};
    EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.begin() + 19), expect_header);
    // The current frame comes first, then the two before it, oldest first.
    EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + header, p.begin() + header + 40), frames[2]);
    EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + header + 40, p.begin() + header + 80), frames[0]);
    EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + header + 80, p.end()), frames[1]);
    EXPECT_EQ(sent.packets[1][2], 1);  // next packet: 1 and 2
    EXPECT_EQ(sent.packets[1][4], 2);
    audio_sender_fini(&sender);
  }
}

// The microphone path end to end: PCM through Opus at exactly 40 bytes a frame into packets.
TEST(OpusEncoder, EncodesMicrophoneFramesIntoPackets) {
  LogLines logs;
  QuorinOpusEncoder enc;
  quorin_opus_encoder_init(&enc, &logs.log);
  SentPackets sent;
  auto sender = std::make_unique<QuorinAudioSender>();
  audio_sender_init_cb(sender.get(), &logs.log, true, SentPackets::send, &sent);
  QuorinAudioHeader h{2, 16, 48000, 480, 1};
  // The sender is moved into the encoder, which owns it from then on.
  ASSERT_EQ(opus_encoder_header_sender(&enc, h, std::move(sender)), QUORIN_ERR_SUCCESS);
  for (int i = 0; i < 10; i++) opus_encoder_frame(&enc, tone(i, 2, 330).data());
  // Ten frames give eight packets, because the first two frames only fill history.
  EXPECT_EQ(sent.packets.size(), 8u);
  // A quiet microphone still fills whole units: silence must not shrink the frames.
  const std::vector<std::int16_t> silence(480 * 2, 0);
  for (int i = 0; i < 5; i++) opus_encoder_frame(&enc, silence.data());
  EXPECT_EQ(sent.packets.size(), 13u);

  // The console's view: unit 0 decodes to a frame of sound.
  int err;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  std::int16_t pcm[480 * 2];
  // Unit 0 starts right after the 20-byte header used with ps5 true and is exactly 40 bytes.
  EXPECT_EQ(opus_decode(dec, sent.packets[0].data() + 20, 40, pcm, 480, 0), 480);
  opus_decoder_destroy(dec);
  quorin_opus_encoder_fini(&enc);
}

}  // namespace
