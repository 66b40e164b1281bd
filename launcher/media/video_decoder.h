// VideoDecoder: the console's access units decoded by FFmpeg on a worker
// thread (the graphics card through VAAPI when it can, else software), a
// short queue of decoded pictures paced for smooth motion, and one streaming
// texture drawn letterboxed into the window.
//
// Threads: Start, Stop, Submit, TakePicture, Draw, ConfigurePacing and
// shown_stages are called on the main thread, which owns the renderer. The
// worker named "Video Decoder" only decodes and schedules. The statistics
// readers are atomic and may be called from any thread. The clock is called
// on both threads.
#pragma once

#include <SDL.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "ffmpeg_handles.h"
#include "frame_pacing.h"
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

  // Milliseconds on a monotonic clock. Pacing and the stage times read it;
  // tests and benchmarks script it.
  using Clock = std::function<double()>;

  // Where one shown picture's time went, in ms.
  struct Stages {
    double transit = 0;  // given with the unit by Submit
    double queue = 0;    // submitted until its decoding started
    double decode = 0;   // decoding started until the picture came out
    double hold = 0;     // came out until taken for showing
  };

  // Without a clock, the steady clock.
  explicit VideoDecoder(Clock clock = {});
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
  // transit_ms is how long the unit travelled before it got here.
  bool Submit(std::span<const std::uint8_t> unit, double transit_ms = 0);

  // Once per rendered frame: uploads the picture due now (smooth motion off:
  // the newest, dropping the older ones). True when a new picture was uploaded.
  bool TakePicture();

  // Draws the texture letterboxed into target, after at least one picture was shown.
  void Draw(const SDL_Rect& target);

  // At play start and whenever smooth motion is toggled: fps <= 0 counts as
  // 1, a maximum hold below the minimum is raised to it, and the buffer
  // primes again. Start keeps these settings and resets the rest.
  void ConfigurePacing(bool smooth, double fps, double min_hold_ms, double max_hold_ms);

  // Whether the graphics card can decode HEVC Main to NV12; probed once per
  // decoder object and cached.
  bool HardwareDecodesHevc();

  void SetHardwareFaultForTest(HardwareFault fault) { fault_ = fault; }
  // Instead of FFmpeg's decoding, each unit becomes one small blank picture
  // once cost() returns, so that pacing can be measured with a decode time of
  // the caller's choosing. Set before Start.
  void SetBlankDecodeForTest(std::function<void()> cost) { blank_decode_ = std::move(cost); }

  double last_decode_ms() const { return last_decode_ms_.load(); }
  std::uint32_t dropped() const { return dropped_.load(); }
  std::uint32_t TakeDropped() { return dropped_.exchange(0); }
  double hold_ms() const { return hold_ms_.load(); }
  bool hardware() const { return hardware_.load(); }
  bool running() const { return worker_.joinable(); }
  std::uint64_t frames_shown() const { return frames_shown_.load(); }
  // The stages of the picture uploaded last.
  const Stages& shown_stages() const { return shown_stages_; }
  // The sequence number (1 for the run's first submitted unit) of the access
  // unit whose picture was uploaded last; 0 before the first.
  std::int64_t shown_sequence() const { return shown_sequence_; }
  // Access units the worker has finished with in this run.
  std::uint64_t decode_calls() const { return decode_calls_.load(); }
  int texture_width() const { return texture_width_; }
  int texture_height() const { return texture_height_; }

 private:
  struct Picture {
    AvFrame frame;
    double display_ms = 0;
    double decoded_ms = 0;
    Stages stages;
  };
  struct Unit {
    std::vector<std::uint8_t> bytes;
    std::int64_t sequence = 0;
    double transit_ms = 0;
    double submitted_ms = 0;
  };

  bool OpenDecoder(bool hardware);
  void WorkerMain();
  void DecodeUnit(const Unit& unit);
  bool ReceivePictures(bool& got_picture, const Stages& unit_stages, double decode_start);
  bool BlankPicture(std::int64_t sequence);
  void QueuePicture(AVFrame* picture, Stages stages, double decode_start);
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
  std::int64_t submitted_ = 0;
  std::int64_t shown_sequence_ = 0;

  std::atomic<bool> hardware_{false};
  std::atomic<std::uint64_t> frames_shown_{0};
  std::atomic<std::uint64_t> decode_calls_{0};
  std::atomic<double> last_decode_ms_{0};
  std::atomic<bool> needs_keyframe_{false};
  std::atomic<std::uint32_t> dropped_{0};
  std::atomic<double> hold_ms_{0};
  HardwareFault fault_ = HardwareFault::kNone;
  std::function<void()> blank_decode_;
  const Clock clock_;
  Stages shown_stages_;
  std::optional<bool> hevc_probe_;

  std::thread worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  // Units waiting for the worker, oldest at unit_head_. The slots keep their
  // capacity, so that a steady stream allocates nothing on the main thread.
  std::array<Unit, kMaxPendingUnits + 2> units_;
  std::size_t unit_head_ = 0;
  std::size_t unit_count_ = 0;
  // Decoded pictures, oldest at picture_head_; the frames are empty shells
  // made at Start that only ever hold references.
  std::array<Picture, kMaxPictures + 1> pictures_;
  std::size_t picture_head_ = 0;
  std::size_t picture_count_ = 0;
  FramePacing pacing_;
};

}  // namespace corvane
