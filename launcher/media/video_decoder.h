// VideoDecoder: the console's access units decoded by FFmpeg on a worker
// thread (the graphics card through VAAPI when it can, else software), a
// short queue of decoded pictures, and one streaming texture drawn
// letterboxed into the window.
//
// Threads: Start, Stop, Submit, TakePicture, Draw and ConfigurePacing are
// called on the main thread, which owns the renderer. The worker named
// "Video Decoder" only decodes. The statistics readers are atomic and may be
// called from any thread.
#pragma once

#include <SDL.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "ffmpeg_handles.h"
#include "sdl_handles.h"

namespace corvane {

class VideoDecoder {
 public:
  static constexpr std::size_t kMaxPendingUnits = 30;
  static constexpr std::size_t kMaxPictures = 6;
  static constexpr int kNoPictureLimit = 120;
  static constexpr int kHardwareErrorLimit = 30;

  // Faults a test can force on the graphics-card decoder; with one set, a
  // machine without a graphics card decodes in software while counting as the
  // graphics card, so that the fallbacks can be seen anywhere.
  enum class HardwareFault {
    kNone,
    kFails,                   // every decode call fails
    kSilent,                  // calls succeed but no picture ever comes out
    kFailsAfterFirstPicture,  // the first picture comes out, every later call fails
  };

  VideoDecoder() = default;
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;
  ~VideoDecoder();

  // Stops any previous run, opens the decoder and starts the worker. False
  // (everything released) when no decoder opens or an allocation fails.
  bool Start(SDL_Renderer* renderer, bool hevc, bool try_hardware);
  void Stop();

  // One access unit. False when data was lost since the previous call (the
  // caller asks the console for a keyframe), and when no run is active or the
  // unit is empty.
  bool Submit(std::span<const std::uint8_t> unit);

  // Once per rendered frame: uploads the newest decoded picture, dropping the
  // older ones. True when a new picture was uploaded.
  bool TakePicture();

  // Draws the texture letterboxed into target, after at least one picture was shown.
  void Draw(const SDL_Rect& target);

  // Smooth motion is not part of this build: the plain rule is used whatever
  // smooth says; the bounds and the frame interval are kept for the jitter.
  void ConfigurePacing(bool smooth, double fps, double min_hold_ms, double max_hold_ms);

  // Whether the graphics card can decode HEVC Main to NV12; probed once per
  // decoder object and cached.
  bool HardwareDecodesHevc();

  void SetHardwareFaultForTest(HardwareFault fault) { fault_ = fault; }

  double last_decode_ms() const { return last_decode_ms_.load(); }
  std::uint32_t dropped() const { return dropped_.load(); }
  std::uint32_t TakeDropped() { return dropped_.exchange(0); }
  double hold_ms() const { return hold_ms_.load(); }
  bool hardware() const { return hardware_.load(); }
  bool running() const { return worker_.joinable(); }
  std::uint64_t frames_shown() const { return frames_shown_.load(); }
  // Access units the worker has finished with in this run.
  std::uint64_t decode_calls() const { return decode_calls_.load(); }
  int texture_width() const { return texture_width_; }
  int texture_height() const { return texture_height_; }

 private:
  struct Picture {
    AvFrame frame;
    double display_ms = 0;
  };

  bool OpenDecoder(bool hardware);
  void WorkerMain();
  void DecodeUnit(const std::vector<std::uint8_t>& unit);
  bool ReceivePictures(bool& got_picture);
  void QueuePicture(AVFrame* picture);
  void SwitchToSoftware();
  bool Upload(AVFrame* picture);
  AVFrame* PlanarPicture(AVFrame* picture);
  bool EnsureTexture(Uint32 format, int width, int height);

  SDL_Renderer* renderer_ = nullptr;
  SdlTexture texture_;
  Uint32 texture_format_ = 0;
  int texture_width_ = 0;
  int texture_height_ = 0;
  SDL_YUV_CONVERSION_MODE yuv_mode_ = SDL_YUV_CONVERSION_BT601;

  // Worker-owned while it runs.
  AvCodecContext codec_;
  AvBuffer hw_device_;
  AvPacket packet_;
  AvFrame decoded_;
  AvFrame transfer_;
  bool hevc_ = false;
  int hardware_errors_ = 0;
  int no_picture_count_ = 0;
  bool picture_seen_ = false;  // a picture came out of the open decoder

  // Main-thread-owned.
  AvFrame converted_;
  SwsScaler scaler_;
  AvFrame display_;
  bool first_shown_logged_ = false;

  std::atomic<bool> hardware_{false};
  std::atomic<std::uint64_t> frames_shown_{0};
  std::atomic<std::uint64_t> decode_calls_{0};
  std::atomic<double> last_decode_ms_{0};
  std::atomic<bool> needs_keyframe_{false};
  std::atomic<std::uint32_t> dropped_{0};
  std::atomic<double> hold_ms_{0};
  HardwareFault fault_ = HardwareFault::kNone;
  std::optional<bool> hevc_probe_;

  std::thread worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  // Units waiting for the worker, oldest at unit_head_. The slots keep their
  // capacity, so that a steady stream allocates nothing on the main thread.
  std::array<std::vector<std::uint8_t>, kMaxPendingUnits + 2> units_;
  std::size_t unit_head_ = 0;
  std::size_t unit_count_ = 0;
  // Decoded pictures, oldest at picture_head_; the frames are empty shells
  // made at Start that only ever hold references.
  std::array<Picture, kMaxPictures + 1> pictures_;
  std::size_t picture_head_ = 0;
  std::size_t picture_count_ = 0;
  // Pacing: only the arrival jitter is kept while smooth motion is off.
  bool smooth_ = false;
  double frame_interval_ms_ = 1000.0 / 60;
  double min_hold_ms_ = 0;
  double max_hold_ms_ = 0;
  double jitter_ms_ = 2.0;
  double last_decoded_ms_ = 0;
};

}  // namespace corvane
