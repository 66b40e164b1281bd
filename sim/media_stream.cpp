/*
 * Runs the simulated console's media sender. A thread encodes or replays video frames, synthesises
 * Opus tone packets and haptics packets, passes them through MediaFaults and hands them to send_,
 * while client packets are parsed into event lines. configure must succeed before start spawns
 * run. stop and the destructor end the thread by setting stop_ under mutex_ and waking cond_.
 * mutex_ guards stop_ and haptics_pending_, which send_haptics fills. Each loop sends whatever is
 * due, then sleeps until the next video frame, audio frame or delayed packet, or until haptics
 * arrive.
 */
#include "media_stream.h"

#include <opus/opus.h>

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "frame_times.h"
#include "platform/thread.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAudioRate = 48000;
constexpr int kAudioFrame = 480;      // 10 ms
constexpr int kAudioBitrate = 64000;  // constant: every frame 80 bytes, as audio units must be equal
// This is the size of a synthesised haptics frame, used when a queued frame is empty.
constexpr std::size_t kHapticsFrame = 64;

std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Controller state mixes byte orders: the motion fields are read little-endian and the stick
// fields big-endian signed.
std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::int16_t be16s(const std::uint8_t* p) {
  return static_cast<std::int16_t>((p[0] << 8) | p[1]);
}
std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

void MediaStream::OpusEncoderFree::operator()(OpusEncoder* e) const {
  opus_encoder_destroy(e);
}
void MediaStream::OpusDecoderFree::operator()(OpusDecoder* d) const {
  opus_decoder_destroy(d);
}

MediaStream::MediaStream(MediaSettings& settings, bool ps5, SendFn send, EventSink events)
    : settings_(settings), ps5_(ps5), send_(std::move(send)), events_(std::move(events)) {}

MediaStream::~MediaStream() {
  stop();
}

bool MediaStream::configure(const VideoEncoderConfig& requested, std::string* error) {
  VideoEncoderConfig video = requested;
  // A replay stands in for a console's encoder at full rate.
  video.constant_rate = settings_.replay_frames.load() > 0;
  encoder_ = VideoEncoder::create(video, error);
  if (!encoder_) return false;
  VideoPacketizerConfig pc;
  pc.protocol_version = ps5_ ? 12 : 9;
  pc.unit_size = static_cast<std::size_t>(settings_.unit_size.load());
  // A fec_percent of 20 becomes a share of 0.2 parity units per source unit.
  pc.fec_share = settings_.fec_percent.load() / 100.0;
  video_packetizer_ = std::make_unique<VideoPacketizer>(pc);
  // Audio packets carry one copy of the previous frame and haptics packets none. Both use codec
  // byte 5.
  audio_packetizer_ = std::make_unique<AudioPacketizer>(AudioPacketizerConfig{pc.protocol_version, false, 1, 5});
  haptics_packetizer_ = std::make_unique<AudioPacketizer>(AudioPacketizerConfig{pc.protocol_version, true, 0, 5});
  int err = OPUS_OK;
  opus_.reset(opus_encoder_create(kAudioRate, 2, OPUS_APPLICATION_AUDIO, &err));
  if (!opus_) {
    *error = std::string("opus encoder: ") + opus_strerror(err);
    return false;
  }
  opus_encoder_ctl(opus_.get(), OPUS_SET_BITRATE(kAudioBitrate));
  opus_encoder_ctl(opus_.get(), OPUS_SET_VBR(0));
  events_("media encoder " + std::string(video.codec == VideoCodec::H264 ? "h264 " : "hevc ") +
          std::to_string(video.width) + "x" + std::to_string(video.height) + "@" + std::to_string(video.fps) + " " +
          std::to_string(video.bitrate_kbps) + " kbit/s" + (video.constant_rate ? " constant" : "") + ", fec " +
          std::to_string(settings_.fec_percent.load()) + "%");
  return true;
}

const std::vector<std::uint8_t>& MediaStream::video_header() const {
  // Before configure, an empty header is returned instead.
  return encoder_ ? encoder_->header() : empty_header_;
}

void MediaStream::start() {
  // Does nothing without an encoder or while the thread runs. stop_ is reset so that a start after
  // stop runs again.
  if (!encoder_ || thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void MediaStream::send_haptics(int count, std::vector<std::uint8_t> frame) {
  {
    std::lock_guard lock(mutex_);
    // Queues count copies. An empty frame asks run to synthesise a pattern.
    for (int i = 0; i < count; i++) haptics_pending_.push_back(frame);
  }
  cond_.notify_all();
}

void MediaStream::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cond_.notify_all();
  // Notifying before the join wakes run out of wait_until. A second stop finds no joinable thread
  // and returns.
  if (thread_.joinable()) thread_.join();
}

bool MediaStream::pre_encode(int count) {
  // Frame i gets number i+1, and only the first frame is a key frame, which replay restarts from.
  replay_.assign(static_cast<std::size_t>(count), {});
  for (int i = 0; i < count; i++) {
    {
      // A stop while encoding (seconds at high resolutions) ends it early.
      std::lock_guard lock(mutex_);
      if (stop_) {
        replay_.clear();
        return false;
      }
    }
    if (!encoder_->encode(static_cast<std::uint32_t>(i + 1), i == 0, &replay_[static_cast<std::size_t>(i)])) {
      events_("media encoder failed at frame " + std::to_string(i + 1));
      replay_.clear();
      return false;
    }
  }
  events_("media replay of " + std::to_string(count) + " pre-encoded frames");
  return true;
}

void MediaStream::run() {
  platform::set_thread_name("Sim Media");
  // If pre-encoding fails or is stopped, the thread exits without sending anything.
  if (const int replay = settings_.replay_frames.load(); replay > 0 && !pre_encode(replay)) return;
  MediaFaults faults(settings_);
  const auto start = Clock::now();
  const auto frame_interval = std::chrono::duration<double>(1.0 / encoder_->config().fps);
  const auto audio_interval = std::chrono::milliseconds(10);
  std::uint32_t video_n = 0;
  auto next_video = start;
  std::int64_t audio_n = 0;
  std::vector<AvPacket> out;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    const auto now = Clock::now();
    // Haptics are taken under the lock, then the lock is released for encoding and sending, so
    // send_haptics and stop never wait on the encoder.
    const auto haptics = std::exchange(haptics_pending_, {});
    lock.unlock();
    out.clear();
    if (now >= next_video) {
      send_video(++video_n, faults, &out);
      // A console paces its frames: after falling behind (a slow encode, a busy
      // machine) it goes on from now instead of sending the missed frames in a
      // burst, which would overrun the client's reorder window.
      next_video += std::chrono::duration_cast<Clock::duration>(frame_interval);
      // At 60 fps the interval is about 16.7 ms. After a 50 ms encode, the clock is past the next
      // slot plus one interval, so next_video resets to now: one frame goes out at once and pacing
      // resumes from there.
      if (Clock::now() > next_video + std::chrono::duration_cast<Clock::duration>(frame_interval))
        next_video = Clock::now();
    }
    // Audio is counted from start, so missed 10 ms frames are caught up; after 35 ms, frames 0..3
    // have been sent.
    if (settings_.audio.load()) {
      while (now >= start + audio_interval * audio_n) send_audio(audio_n++, faults, &out);
    }
    // h counts down, so frames go out in queue order, and h also varies the synthesised pattern.
    for (std::size_t h = haptics.size(); h > 0; h--) {
      std::vector<std::uint8_t> frame = haptics[haptics.size() - h];
      if (frame.empty()) {
        frame.resize(kHapticsFrame);
        for (std::size_t i = 0; i < kHapticsFrame; i++) frame[i] = static_cast<std::uint8_t>(h * 7 + i);
      }
      auto p = haptics_packetizer_->packetize(frame.data(), frame.size());
      if (!p.empty()) out.push_back(std::move(p));
    }
    // Delayed packets that have come due follow this iteration's fresh ones.
    faults.due(now, &out);
    for (auto& p : out) {
      // The payload starts after the header. PS5 audio has one extra header byte, matching
      // AudioPacketizer's version 12 layout.
      const std::size_t offset = (p[0] & 0x0f) == 2 ? kVideoHeaderSize : kAudioHeaderSizeV9 + (ps5_ ? 1 : 0);
      send_(std::move(p), offset);
    }
    lock.lock();
    auto next = next_video;
    if (settings_.audio.load()) next = std::min(next, start + audio_interval * audio_n);
    Clock::time_point due;
    if (faults.next_due(&due)) next = std::min(next, due);
    // The predicate lets stop or new haptics cut the sleep short; otherwise the thread wakes at
    // the earliest scheduled time.
    cond_.wait_until(lock, next, [this] { return stop_ || !haptics_pending_.empty(); });
  }
}

void MediaStream::send_video(std::uint32_t n, MediaFaults& faults, std::vector<AvPacket>* out) {
  // exchange clears the request, so one request yields one key frame.
  const bool key = n == 1 || idr_requested_.exchange(false);
  std::vector<std::uint8_t> encoded;
  const std::vector<std::uint8_t>* frame = &encoded;
  if (!replay_.empty()) {
    // A replay starts again from its key frame when one is asked for.
    if (key) replay_next_ = 0;
    frame = &replay_[replay_next_];
    // The replay loops. A key frame restarts it at index 0, its only key frame.
    replay_next_ = (replay_next_ + 1) % replay_.size();
  } else if (!encoder_->encode(n, key, &encoded)) {
    events_("media encoder failed at frame " + std::to_string(n));
    return;
  }
  if (key && n != 1) events_("media idr frame " + std::to_string(n));
  if (settings_.frame_times)
    settings_.frame_times->encoded(static_cast<std::uint16_t>(n), frame->data(), frame->size());
  auto packets = video_packetizer_->packetize(frame->data(), frame->size(), static_cast<std::uint16_t>(n));
  unsigned fec = 0;
  AvPacketInfo info;
  if (!packets.empty() && av_packet_info(packets[0], &info)) {
    // The low 10 bits of this word are the parity count, which apply uses as the loss cap for this
    // frame.
    const std::uint32_t word = (static_cast<std::uint32_t>(packets[0][5]) << 24) | (packets[0][6] << 16) |
                               (packets[0][7] << 8) | packets[0][8];
    fec = word & 0x3ff;
  }
  faults.apply(std::move(packets), true, fec, Clock::now(), out);
}

void MediaStream::send_audio(std::int64_t n, MediaFaults& faults, std::vector<AvPacket>* out) {
  // A tone whose pitch steps every second.
  const double hz = 220.0 * (1.0 + static_cast<double>((n / 100) % 8) / 4.0);
  std::int16_t pcm[kAudioFrame * 2];
  for (int i = 0; i < kAudioFrame; i++) {
    // Time is derived from the absolute sample count, so the sine's phase continues across frames.
    const double t = static_cast<double>(n * kAudioFrame + i) / kAudioRate;
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hz * t));
    pcm[2 * i] = pcm[2 * i + 1] = v;
  }
  std::uint8_t encoded[400];
  const int len = opus_encode(opus_.get(), pcm, kAudioFrame, encoded, sizeof(encoded));
  // A frame that fails to encode is skipped, while audio_n still advances.
  if (len <= 0) return;
  auto p = audio_packetizer_->packetize(encoded, static_cast<std::size_t>(len));
  if (p.empty()) return;
  std::vector<AvPacket> one;
  one.push_back(std::move(p));
  faults.apply(std::move(one), false, 0, Clock::now(), out);
}

void MediaStream::on_client_packet(const std::uint8_t* p, std::size_t size) {
  // Dispatch is by the low nibble of the first byte, and each case checks the length it reads
  // before reading.
  if (size == 0) return;
  switch (p[0] & 0x0f) {
    case 6:
      if (size >= 12 + 25) on_feedback_state(be16(p + 1), p + 12, size - 12);
      break;
    case 1:
      if (size > 12) events_("media buttons seq=" + std::to_string(be16(p + 1)) + " " + hex(p + 12, size - 12));
      break;
    case 5:
      if (size >= 7)
        events_("media congestion received=" + std::to_string(be16(p + 3)) + " lost=" + std::to_string(be16(p + 5)));
      break;
    case 3: {
      // Exactly 40 bytes after a 19-byte header, 20 on PS5, are decoded.
      const std::size_t header = 19 + (ps5_ ? 1 : 0);
      if (size >= header + 40) on_microphone(p + header, 40);
      break;
    }
    default: break;
  }
}

void MediaStream::on_feedback_state(std::uint16_t seq, const std::uint8_t* s, std::size_t size) {
  std::vector<std::uint8_t> now(s, s + size);
  // Only changes of state are logged.
  if (now == last_state_) return;
  last_state_ = now;
  char line[256];
  std::snprintf(line, sizeof(line),
                "media controller seq=%u left=%d,%d right=%d,%d gyro=%u,%u,%u accel=%u,%u,%u orientation=%08x", seq,
                be16s(s + 17), be16s(s + 19), be16s(s + 21), be16s(s + 23), le16(s + 1), le16(s + 3), le16(s + 5),
                le16(s + 7), le16(s + 9), le16(s + 11),
                static_cast<unsigned>(s[13] | (s[14] << 8) | (s[15] << 16) | (static_cast<unsigned>(s[16]) << 24)));
  events_(line);
}

void MediaStream::on_microphone(const std::uint8_t* unit, std::size_t size) {
  // The decoder is created on the first microphone packet. If creation fails, the packet is
  // dropped and creation is tried again on the next one.
  if (!mic_decoder_) {
    int err = OPUS_OK;
    mic_decoder_.reset(opus_decoder_create(kAudioRate, 2, &err));
    if (!mic_decoder_) return;
    mic_reported_ = Clock::now();
  }
  // The buffer holds up to six 480-sample stereo frames.
  std::int16_t pcm[kAudioFrame * 2 * 6];
  const int n = opus_decode(mic_decoder_.get(), unit, static_cast<opus_int32>(size), pcm, kAudioFrame * 6, 0);
  if (n <= 0) {
    events_("media microphone undecodable");
    return;
  }
  for (int i = 0; i < n * 2; i++) mic_energy_ += static_cast<double>(pcm[i]) * pcm[i];
  mic_samples_ += static_cast<std::uint64_t>(n) * 2;
  mic_packets_++;
  // About once a second, the RMS of the accumulated samples is reported relative to full scale. An
  // RMS of 0.1 prints -20 dBFS, and silence prints -120.
  if (Clock::now() - mic_reported_ >= std::chrono::seconds(1)) {
    const double rms = std::sqrt(mic_energy_ / static_cast<double>(mic_samples_)) / 32768.0;
    char line[128];
    std::snprintf(line, sizeof(line), "media microphone level %.1f dBFS (%llu packets)",
                  rms > 0 ? 20 * std::log10(rms) : -120.0, static_cast<unsigned long long>(mic_packets_));
    events_(line);
    mic_energy_ = 0;
    mic_samples_ = 0;
    mic_packets_ = 0;
    mic_reported_ = Clock::now();
  }
}

}  // namespace sim
