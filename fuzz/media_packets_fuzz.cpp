// Video and audio AV packets from the console, after decryption: the fields
// of the header and the payload are the console's to choose.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio_receiver.h"
#include "takion.h"
#include "video_receiver.h"

namespace {

// Returns true for every video frame handed over, whatever its bytes.
bool accept_frame(const std::uint8_t*, std::size_t, std::int32_t, bool, void*) {
  return true;
}
void audio_frame(const std::uint8_t*, std::size_t, void*) {}

}  // namespace

// Each record: 8 bytes of header fields, a size byte, then that many payload bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorin::QuorinVideoReceiver vr;
  quorin::QuorinVideoReceiverOutputs out;
  out.sample_cb = accept_frame;
  // The first byte's low bit picks the codec, and records then start at the second byte (pos = 1);
  // an empty input falls to H.264.
  const auto codec = size && (data[0] & 1) ? quorin::QUORIN_BITSTREAM_CODEC_H265 : quorin::QUORIN_BITSTREAM_CODEC_H264;
  quorin::video_receiver_init_outputs(&vr, nullptr, codec, out, nullptr);
  quorin::QuorinVideoReceiverProfile profile;
  profile.width = 1280;
  profile.height = 720;
  profile.header = {0, 0, 0, 1, 0x67, 0x64, 0, 0x1f, 0xac};
  // The single profile is given before any packet, so every packet meets a receiver that already
  // has stream information.
  quorin::video_receiver_stream_info(&vr, &profile, 1);

  quorin::QuorinAudioSink sink;
  sink.frame_cb = audio_frame;
  quorin::QuorinAudioReceiver ar;
  quorin::audio_receiver_init_sinks(&ar, nullptr, &sink, &sink, nullptr);

  std::size_t pos = 1;
  // A record needs its 9 header bytes, and one whose payload runs past the end stops the loop.
  // Example: size 20 gives a header at 1..9, a length from data[9] of 5, a payload at 10..14 and
  // pos 15; the next record would need 24 bytes, so the loop ends.
  while (pos + 9 <= size) {
    const std::uint8_t* h = data + pos;
    const std::size_t len = h[8];
    pos += 9;
    if (pos + len > size) break;
    std::vector<std::uint8_t> payload(data + pos, data + pos + len);
    pos += len;
    quorin::QuorinTakionAVPacket p;
    p.frame_index = static_cast<std::uint16_t>(h[0] | (h[1] << 8));
    // The two unit indexes keep 11 bits (a low byte plus three bits of the next) and the FEC count
    // keeps 10, while the top bits of h[3] mark audio and haptics.
    p.unit_index = h[2] | ((h[3] & 7) << 8);
    p.units_in_frame_total = h[4] | ((h[5] & 7) << 8);
    p.units_in_frame_fec = h[6] | ((h[7] & 3) << 8);
    p.codec = 5;
    p.is_video = !(h[3] & 0x80);
    p.is_haptics = h[3] & 0x40;
    p.adaptive_stream_index = (h[5] >> 5) & 1;
    p.data = payload.data();
    p.data_size = payload.size();
    if (p.is_video) {
      quorin::video_receiver_av_packet(&vr, &p);
    } else {
      // Audio reads the same bytes another way: the FEC count takes all 16 bits of h[6..7], and
      // the total takes only h[4].
      p.units_in_frame_fec = h[6] | (h[7] << 8);
      p.units_in_frame_total = h[4];
      quorin::audio_receiver_av_packet(&ar, &p);
    }
  }
  // Both receivers are finished after the loop, including when a cut record ended it early.
  quorin::audio_receiver_fini(&ar);
  quorin::video_receiver_fini(&vr);
  return 0;
}
