// The console's media: a real picture (the test picture through libx264 or
// libx265 at the negotiated resolution, frame rate, bit rate and codec, cut
// into Reed-Solomon protected units) and sound (a 48 kHz stereo tone whose
// pitch changes every second, through Opus), haptics packets when told, key
// frames on request; and what the client sends back: controller state,
// button history, congestion reports and microphone audio, each printed.
//
// Packets go out through `send` from the media thread ("Sim Media"), before
// encryption; the Takion side encrypts and tags them. The client's packets
// come in decrypted through on_client_packet, on any one thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_faults.h"
#include "media_packetizer.h"
#include "media_video_encoder.h"

struct OpusEncoder;
struct OpusDecoder;

namespace sim {

inline constexpr std::uint8_t kConsoleAudioHeader[14] = {2, 16, 0, 0, 0xbb, 0x80, 0, 0, 0x01, 0xe0, 0, 0, 0, 0};

class MediaStream {
 public:
  using SendFn = std::function<void(AvPacket packet, std::size_t payload_offset)>;
  using EventSink = std::function<void(const std::string& line)>;

  MediaStream(MediaSettings& settings, bool ps5, SendFn send, EventSink events);
  ~MediaStream();
  MediaStream(const MediaStream&) = delete;
  MediaStream& operator=(const MediaStream&) = delete;

  // Opens the encoder for the negotiated stream; its parameter sets are then
  // the stream info's video header.
  bool configure(const VideoEncoderConfig& video, std::string* error);
  const std::vector<std::uint8_t>& video_header() const;
  const VideoEncoderConfig& video_config() const { return encoder_->config(); }  // after configure

  void start();
  void stop();

  void request_idr() { idr_requested_ = true; }
  // count haptics frames: each `frame` (1 to 255 bytes), or when it is
  // empty a 64-byte counting pattern.
  void send_haptics(int count, std::vector<std::uint8_t> frame = {});

  // A decrypted packet of the client: feedback state (6), button history (1),
  // congestion (5) or microphone audio (3), the whole packet.
  void on_client_packet(const std::uint8_t* packet, std::size_t size);

 private:
  struct OpusEncoderFree {
    void operator()(OpusEncoder* e) const;
  };
  struct OpusDecoderFree {
    void operator()(OpusDecoder* d) const;
  };

  void run();
  // Encodes the frames a replay sends; false when the encoder fails.
  bool pre_encode(int count);
  void send_video(std::uint32_t n, MediaFaults& faults, std::vector<AvPacket>* out);
  void send_audio(std::int64_t n, MediaFaults& faults, std::vector<AvPacket>* out);
  void on_feedback_state(std::uint16_t seq, const std::uint8_t* p, std::size_t size);
  void on_microphone(const std::uint8_t* unit, std::size_t size);

  MediaSettings& settings_;
  bool ps5_;
  SendFn send_;
  EventSink events_;
  std::unique_ptr<VideoEncoder> encoder_;
  std::vector<std::uint8_t> empty_header_;
  std::unique_ptr<OpusEncoder, OpusEncoderFree> opus_;
  std::unique_ptr<AudioPacketizer> audio_packetizer_;
  std::unique_ptr<AudioPacketizer> haptics_packetizer_;
  std::unique_ptr<VideoPacketizer> video_packetizer_;
  std::vector<std::vector<std::uint8_t>> replay_;  // frame 0 is a key frame
  std::size_t replay_next_ = 0;

  std::atomic<bool> idr_requested_{false};
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> haptics_pending_;  // under mutex_
  std::condition_variable cond_;
  bool stop_ = false;
  std::thread thread_;

  // The client's side (on_client_packet's thread).
  std::vector<std::uint8_t> last_state_;
  std::unique_ptr<OpusDecoder, OpusDecoderFree> mic_decoder_;
  double mic_energy_ = 0;
  std::uint64_t mic_samples_ = 0;
  std::uint64_t mic_packets_ = 0;
  std::chrono::steady_clock::time_point mic_reported_{};
};

}  // namespace sim
