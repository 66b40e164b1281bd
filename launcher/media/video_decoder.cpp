// The decoding side of VideoDecoder: opening, the worker and its fallbacks.
#include "video_decoder.h"

#include <chrono>
#include <cstring>
#include <string>

#include "log.h"
#include "platform/thread.h"
#include "vaapi_device.h"

namespace corvane {

namespace {

double SteadyMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The blank picture of SetBlankDecodeForTest: small, so that its upload costs
// next to nothing beside the decode time the caller chose.
constexpr int kBlankSize = 16;

const char* CodecName(bool hevc) {
  return hevc ? "HEVC" : "H.264";
}

AVPixelFormat ChooseVaapiFormat(AVCodecContext*, const AVPixelFormat* offered) {
  for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; f++)
    if (*f == AV_PIX_FMT_VAAPI) return *f;
  return offered[0];
}

}  // namespace

// An empty Clock is replaced by the steady clock, so clock_ can always be called without a check.
VideoDecoder::VideoDecoder(Clock clock) : clock_(clock ? std::move(clock) : Clock(SteadyMs)) {}

VideoDecoder::~VideoDecoder() {
  Stop();
}

// The answer is cached in hevc_probe_ after the first call, so later Starts skip opening a device.
// The probe's device is local and is not the one used for decoding.
bool VideoDecoder::HardwareDecodesHevc() {
  if (hevc_probe_) return *hevc_probe_;
  AvBuffer device = CreateVaapiDevice();
  if (!device) {
    hevc_probe_ = false;
    return false;
  }
  hevc_probe_ = VaapiDecodesHevcMain(device.get());
  LogLine(std::string("Video: graphics card ") + (*hevc_probe_ ? "decodes" : "does not decode") + " HEVC");
  return *hevc_probe_;
}

bool VideoDecoder::Start(SDL_Renderer* renderer, bool hevc, bool try_hardware) {
  Stop();
  renderer_ = renderer;
  hevc_ = hevc;
  packet_.reset(av_packet_alloc());
  decoded_.reset(av_frame_alloc());
  transfer_.reset(av_frame_alloc());
  converted_.reset(av_frame_alloc());
  display_.reset(av_frame_alloc());
  bool ok = packet_ && decoded_ && transfer_ && converted_ && display_;
  for (Picture& p : pictures_) {
    p.frame.reset(av_frame_alloc());
    ok = ok && p.frame;
  }
  if (ok) {
    // HEVC goes to the graphics card only when it can decode HEVC Main.
    const bool hardware_allowed = try_hardware && (fault_ != HardwareFault::kNone || !hevc || HardwareDecodesHevc());
    // The short-circuit tries the graphics card first and opens software whenever hardware is not
    // allowed or fails to open.
    ok = (hardware_allowed && OpenDecoder(true)) || OpenDecoder(false);
  }
  if (!ok) {
    Stop();
    return false;
  }
  // These resets come after a successful open and before the thread starts. The worker then sees a
  // fresh run, while the pacing settings from ConfigurePacing survive.
  unit_head_ = unit_count_ = 0;
  picture_head_ = picture_count_ = 0;
  pacing_.Reset();
  hold_ms_ = 0;
  shown_stages_ = {};
  needs_keyframe_ = false;
  decode_calls_ = 0;
  dropped_ = 0;
  submitted_ = 0;
  shown_sequence_ = 0;
  stop_ = false;
  // stop_ must already be false here, or the worker would return at its first wait.
  worker_ = std::thread([this] { WorkerMain(); });
  return true;
}

void VideoDecoder::Stop() {
  {
    // stop_ is set under mu_ so the worker cannot miss it between checking its predicate and
    // sleeping. Stop is harmless on a decoder that never started, since join is skipped.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  // Everything below is touched only after the join, when no worker can still use it.
  unit_head_ = unit_count_ = 0;
  for (Picture& p : pictures_) p.frame.reset();
  picture_head_ = picture_count_ = 0;
  packet_.reset();
  decoded_.reset();
  transfer_.reset();
  converted_.reset();
  display_.reset();
  scaler_.reset();
  codec_.reset();
  hw_device_.reset();
  texture_.reset();
  texture_format_ = 0;
  texture_width_ = texture_height_ = 0;
  frames_shown_ = 0;
  hardware_ = false;
  first_shown_logged_ = false;
}

bool VideoDecoder::OpenDecoder(bool hardware) {
  // OpenDecoder also runs on the worker through SwitchToSoftware, so it first drops any open
  // context and device.
  codec_.reset();
  hw_device_.reset();
  hardware_ = false;
  const AVCodec* codec = avcodec_find_decoder(hevc_ ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (!codec) {
    LogErrorLine(std::string("Video: no ") + CodecName(hevc_) + " decoder.");
    return false;
  }
  codec_.reset(avcodec_alloc_context3(codec));
  if (!codec_) return false;
  codec_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  codec_->flags2 |= AV_CODEC_FLAG2_FAST;
  // A forced fault lets the hardware path open without a device. The context then decodes in
  // software while hardware_ reports the card.
  const bool simulated = hardware && fault_ != HardwareFault::kNone;
  if (hardware) {
    hw_device_ = CreateVaapiDevice();
    if (!hw_device_ && !simulated) {
      codec_.reset();
      return false;
    }
    if (hw_device_) {
      codec_->hw_device_ctx = av_buffer_ref(hw_device_.get());
      if (!codec_->hw_device_ctx) {
        codec_.reset();
        hw_device_.reset();
        return false;
      }
      codec_->get_format = ChooseVaapiFormat;
    }
    // Hardware decodes on one thread. In software, a thread_count of 0 lets FFmpeg pick the number
    // of slice threads.
    codec_->thread_count = 1;
  } else {
    codec_->thread_type = FF_THREAD_SLICE;
    codec_->thread_count = 0;
  }
  if (avcodec_open2(codec_.get(), codec, nullptr) < 0) {
    codec_.reset();
    hw_device_.reset();
    return false;
  }
  // The fallback counters restart for each opened decoder, so software after a switch starts
  // clean.
  hardware_ = hardware;
  hardware_errors_ = 0;
  no_picture_count_ = 0;
  picture_seen_ = false;
  const char* where = !hardware ? "software" : hw_device_ ? "graphics card (VAAPI)" : "graphics card (simulated)";
  LogLine(std::string("Video decoder: ") + CodecName(hevc_) + ", " + where);
  return true;
}

bool VideoDecoder::Submit(std::span<const std::uint8_t> unit, double transit_ms) {
  // The upper bound is INT_MAX, because DecodeUnit passes the size to av_new_packet as an int.
  if (!worker_.joinable() || unit.empty() || unit.size() > 2147483647u) return false;
  const double now = clock_();
  {
    std::lock_guard lock(mu_);
    // Once the backlog passes 30 units, every pending unit is discarded and a keyframe is
    // requested, since later units depend on the lost ones. The ring holds 32 slots, so the 31st
    // unit still fits before the reset.
    if (unit_count_ > kMaxPendingUnits) {
      unit_count_ = 0;
      needs_keyframe_ = true;
    }
    Unit& slot = units_[(unit_head_ + unit_count_) % units_.size()];
    slot.bytes.assign(unit.begin(), unit.end());  // reuses the slot's storage
    slot.sequence = ++submitted_;
    slot.transit_ms = transit_ms;
    slot.submitted_ms = now;
    unit_count_++;
  }
  cv_.notify_one();
  // The flag is cleared as it is read, so each loss, whether seen here or by the worker, yields
  // exactly one false.
  return !needs_keyframe_.exchange(false);
}

void VideoDecoder::WorkerMain() {
  platform::set_thread_name("Video Decoder");
  platform::raise_thread_priority_above_normal();
  // This Unit lives across iterations, so its storage keeps circulating through the slots.
  Unit unit;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || unit_count_ > 0; });
      // A stop wins even with units still pending.
      if (stop_) return;
      // A swap hands the bytes over without copying and gives the slot our old storage.
      std::swap(unit, units_[unit_head_]);
      unit_head_ = (unit_head_ + 1) % units_.size();
      unit_count_--;
    }
    // Decoding runs outside the lock, so Submit and TakePicture are never blocked by it.
    DecodeUnit(unit);
  }
}

void VideoDecoder::DecodeUnit(const Unit& unit) {
  const double start = clock_();
  Stages stages;
  stages.transit = unit.transit_ms;
  stages.queue = start - unit.submitted_ms;
  if (blank_decode_) {
    // If the blank buffer cannot be made, QueuePicture skips the empty frame and a keyframe is
    // requested.
    if (!BlankPicture(unit.sequence)) needs_keyframe_ = true;
    QueuePicture(decoded_.get(), stages, start);
    last_decode_ms_ = clock_() - start;
    decode_calls_++;
    return;
  }
  // The cast cannot overflow thanks to Submit's size limit.
  if (av_new_packet(packet_.get(), static_cast<int>(unit.bytes.size())) < 0) {
    needs_keyframe_ = true;
    decode_calls_++;
    return;
  }
  std::memcpy(packet_->data, unit.bytes.data(), unit.bytes.size());
  // Carried through the decoder to the picture, so that the shown picture is known by its unit.
  packet_->pts = unit.sequence;

  const bool hw = hardware_.load();
  bool failed = false;
  bool got_picture = false;
  // Forced faults fail the call before FFmpeg sees the packet. kFailsAfterFirstPicture waits for
  // the first picture before it starts failing.
  if (hw && (fault_ == HardwareFault::kFails || (fault_ == HardwareFault::kFailsAfterFirstPicture && picture_seen_))) {
    failed = true;
  } else {
    const int sent = avcodec_send_packet(codec_.get(), packet_.get());
    // EAGAIN is not treated as a failure, and pictures already decoded are still drained.
    if (sent < 0 && sent != AVERROR(EAGAIN))
      failed = true;
    else
      failed = !ReceivePictures(got_picture, stages, start);
  }
  // The packet is unreferenced so the next av_new_packet starts from an empty packet.
  av_packet_unref(packet_.get());

  // Until the card yields its first picture, every unit counts toward the no-picture limit, errors
  // included. The 120th such unit switches to software.
  if (hw && !picture_seen_) {
    if (++no_picture_count_ >= kNoPictureLimit) {
      LogLine("Video: the graphics card gave no picture for " + std::to_string(no_picture_count_) +
              " frames, switching to software.");
      SwitchToSoftware();
    }
  } else if (failed && hw) {
    // After a first picture, only the 31st failure switches to software, and only if nothing has
    // been shown yet. Once any frame is on screen, the hardware decoder is kept.
    if (++hardware_errors_ > kHardwareErrorLimit && frames_shown_.load() == 0) {
      LogLine("Video: hardware decoding failed, switching to software.");
      SwitchToSoftware();
    }
  }
  // A failed decode leaves the decoder without valid references, so the console must send a
  // keyframe.
  if (failed) needs_keyframe_ = true;
  last_decode_ms_ = clock_() - start;
  decode_calls_++;
}

void VideoDecoder::SwitchToSoftware() {
  if (!OpenDecoder(false)) LogErrorLine("Video: the software decoder could not be opened.");
  // A freshly opened context has no references, so a keyframe is needed even when the open
  // succeeds.
  needs_keyframe_ = true;
}

bool VideoDecoder::BlankPicture(std::int64_t sequence) {
  // The cost runs first, so the measured decode time includes it.
  blank_decode_();
  AVFrame* f = decoded_.get();
  av_frame_unref(f);
  f->format = AV_PIX_FMT_YUV420P;
  f->width = f->height = kBlankSize;
  if (av_frame_get_buffer(f, 0) < 0) return false;
  // Y = 16 with neutral chroma 128 is limited-range black. The chroma planes of 4:2:0 have half
  // the rows, for example 8 of the 16.
  std::memset(f->data[0], 16, static_cast<std::size_t>(f->linesize[0]) * kBlankSize);
  std::memset(f->data[1], 128, static_cast<std::size_t>(f->linesize[1]) * kBlankSize / 2);
  std::memset(f->data[2], 128, static_cast<std::size_t>(f->linesize[2]) * kBlankSize / 2);
  f->pts = sequence;
  return true;
}

bool VideoDecoder::ReceivePictures(bool& got_picture, const Stages& unit_stages, double decode_start) {
  // The loop drains every picture the decoder has ready after one packet.
  for (;;) {
    const int r = avcodec_receive_frame(codec_.get(), decoded_.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
    if (r < 0) return false;
    AVFrame* picture = decoded_.get();
    // VAAPI surfaces are copied into system memory here. The queue then holds CPU frames and the
    // card's surface is released at once.
    if (picture->format == AV_PIX_FMT_VAAPI) {
      av_frame_unref(transfer_.get());
      if (av_hwframe_transfer_data(transfer_.get(), decoded_.get(), 0) < 0) {
        av_frame_unref(decoded_.get());
        return false;
      }
      // Copying the properties carries pts, the unit's sequence, and the colour information over
      // to the copy.
      av_frame_copy_props(transfer_.get(), decoded_.get());
      transfer_->width = decoded_->width;
      transfer_->height = decoded_->height;
      av_frame_unref(decoded_.get());
      picture = transfer_.get();
    }
    // The silent fault discards the picture, so picture_seen_ stays false and the no-picture
    // fallback eventually fires.
    if (hardware_ && fault_ == HardwareFault::kSilent) {
      av_frame_unref(picture);
      continue;
    }
    picture_seen_ = true;
    got_picture = true;
    // QueuePicture moves the reference out, leaving decoded_ or transfer_ empty for the next
    // receive.
    QueuePicture(picture, unit_stages, decode_start);
  }
}

void VideoDecoder::QueuePicture(AVFrame* picture, Stages stages, double decode_start) {
  // An empty frame, such as a blank picture whose buffer failed, is not queued.
  if (!picture->buf[0]) return;
  // The arrival that pacing measures is the picture coming out of the
  // decoder: decode time varies too, and pacing is there to hide it.
  const double arrival = clock_();
  stages.decode = arrival - decode_start;
  std::lock_guard lock(mu_);
  // Scheduling happens under mu_ because TakePicture consults the same pacing state on the main
  // thread.
  const double display = pacing_.Schedule(arrival);
  hold_ms_ = pacing_.hold_ms();
  // The ring has 7 slots, so a seventh picture fits before the loop below trims back to 6,
  // dropping the oldest first.
  Picture& slot = pictures_[(picture_head_ + picture_count_) % pictures_.size()];
  av_frame_unref(slot.frame.get());
  av_frame_move_ref(slot.frame.get(), picture);
  slot.display_ms = display;
  slot.decoded_ms = arrival;
  slot.stages = stages;
  picture_count_++;
  while (picture_count_ > kMaxPictures) {
    av_frame_unref(pictures_[picture_head_].frame.get());
    picture_head_ = (picture_head_ + 1) % pictures_.size();
    picture_count_--;
    dropped_++;
  }
}

void VideoDecoder::ConfigurePacing(bool smooth, double fps, double min_hold_ms, double max_hold_ms) {
  // The lock is needed because the worker schedules through pacing_ concurrently.
  std::lock_guard lock(mu_);
  pacing_.ConfigurePacing(smooth, fps, min_hold_ms, max_hold_ms);
}

}  // namespace corvane
