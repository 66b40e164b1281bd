/*
 * Makes numbered test video and reads the numbers back off the screen. Paint draws the number as
 * black and white blocks across the top kStripRows luma rows, with changing texture below so that
 * the encoder has real work to do. StripEncoder opens an x264 or x265 encoder once; each Encode
 * call paints one frame, sends it and gathers whatever packets come out, or returns nothing on
 * failure. ReadStrip samples each block's centre in a 32-bit screen buffer, and Letterbox finds
 * where a w x h picture lands when scaled into an area.
 */
#include "strip_video.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>

namespace strip_video {

namespace {

// The libav free functions take a pointer to the pointer, so these wrappers adapt them for the
// unique_ptr deleters.
void FreeCodec(AVCodecContext* c) {
  avcodec_free_context(&c);
}
void FreeFrame(AVFrame* f) {
  av_frame_free(&f);
}
void FreePacket(AVPacket* p) {
  av_packet_free(&p);
}

// Moving texture below the strip, so that the encoder has real work to do.
void Paint(AVFrame* f, std::uint32_t number) {
  const int w = f->width;
  const int h = f->height;
  // Xorshift noise seeded from the number, so each picture's texture differs.
  std::uint32_t noise = 0x9e3779b9u ^ number;
  for (int y = 0; y < h; y++) {
    std::uint8_t* row = f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0];
    if (y < kStripRows) {
      for (int x = 0; x < w; x++) {
        // Columns map evenly onto blocks, and the leftmost block carries the number's highest bit.
        const int block = x * kStripBlocks / w;
        const bool bit = (number >> (kStripBlocks - 1 - block)) & 1u;
        // 235 and 16 are white and black in video-range luma.
        row[x] = bit ? 235 : 16;
      }
      continue;
    }
    for (int x = 0; x < w; x++) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      const int v = ((x + static_cast<int>(number) * 4) ^ (y + static_cast<int>(number) * 2)) & 0x7f;
      row[x] = static_cast<std::uint8_t>(60 + v + static_cast<int>(noise & 7));
    }
  }
  // 4:2:0 chroma planes are half size each way; the strip's chroma stays neutral at 128 so it
  // shows as pure grey levels.
  for (int plane = 1; plane <= 2; plane++) {
    for (int y = 0; y < h / 2; y++) {
      std::uint8_t* row = f->data[plane] + static_cast<std::ptrdiff_t>(y) * f->linesize[plane];
      const bool strip = y < kStripRows / 2;
      for (int x = 0; x < w / 2; x++)
        row[x] = strip ? 128 : static_cast<std::uint8_t>(128 + ((x + y + static_cast<int>(number)) & 15) - 8);
    }
  }
}

}  // namespace

StripEncoder::StripEncoder(bool hevc, int width, int height, int fps, int bitrate_kbps, int keyframe_interval)
    : codec_(nullptr, FreeCodec), frame_(nullptr, FreeFrame), packet_(nullptr, FreePacket) {
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
  // Each early return leaves ok_ unset here, so Encode returns an empty vector.
  if (!codec) return;
  codec_.reset(avcodec_alloc_context3(codec));
  frame_.reset(av_frame_alloc());
  packet_.reset(av_packet_alloc());
  if (!codec_ || !frame_ || !packet_) return;
  codec_->width = width;
  codec_->height = height;
  // A time base of 1/fps makes pts a plain frame count.
  codec_->time_base = AVRational{1, fps};
  codec_->framerate = AVRational{fps, 1};
  codec_->pix_fmt = AV_PIX_FMT_YUV420P;
  codec_->bit_rate = static_cast<std::int64_t>(bitrate_kbps) * 1000;
  codec_->gop_size = keyframe_interval;
  codec_->max_b_frames = 0;
  av_opt_set(codec_->priv_data, "preset", "ultrafast", 0);
  av_opt_set(codec_->priv_data, "tune", "zerolatency", 0);
  av_opt_set_int(codec_->priv_data, "forced-idr", 1, 0);
  if (hevc) av_opt_set(codec_->priv_data, "x265-params", "log-level=error:repeat-headers=1", 0);
  if (avcodec_open2(codec_.get(), codec, nullptr) < 0) return;
  frame_->format = AV_PIX_FMT_YUV420P;
  frame_->width = width;
  frame_->height = height;
  ok_ = av_frame_get_buffer(frame_.get(), 0) == 0;
}

StripEncoder::~StripEncoder() = default;

std::vector<std::uint8_t> StripEncoder::Encode(std::uint32_t number, bool keyframe) {
  std::vector<std::uint8_t> out;
  // The encoder may still hold the last frame's buffer, so it is made writable before being
  // painted again.
  if (!ok_ || av_frame_make_writable(frame_.get()) < 0) return out;
  Paint(frame_.get(), number);
  frame_->pts = pts_++;
  frame_->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (avcodec_send_frame(codec_.get(), frame_.get()) < 0) return out;
  // Drains every packet that is ready, which may be none, giving an empty result.
  while (avcodec_receive_packet(codec_.get(), packet_.get()) == 0) {
    out.insert(out.end(), packet_->data, packet_->data + packet_->size);
    av_packet_unref(packet_.get());
  }
  return out;
}

std::optional<std::uint32_t> ReadStrip(const std::uint8_t* pixels, int pitch, int x, int y, int w, int h,
                                       int video_height) {
  // Strip height is scaled from video rows to the displayed height, and the middle row of it is
  // sampled.
  const int strip_h = kStripRows * h / video_height;
  const int row = y + strip_h / 2;
  std::uint32_t number = 0;
  for (int block = 0; block < kStripBlocks; block++) {
    // Centre of block b is at (2b+1)/(2N) of the width.
    const int cx = x + (2 * block + 1) * w / (2 * kStripBlocks);
    const std::uint8_t* p = pixels + static_cast<std::ptrdiff_t>(row) * pitch + static_cast<std::ptrdiff_t>(cx) * 4;
    const int level = (p[0] + p[1] + p[2]) / 3;
    // A mid grey between 81 and 169 means the sample missed a clean block, so no number is
    // returned.
    if (level > 80 && level < 170) return std::nullopt;
    number = (number << 1) | (level >= 170 ? 1u : 0u);
  }
  return number;
}

Rect Letterbox(int w, int h, int area_w, int area_h) {
  // Example: 1280x720 into 1024x768 gives scale min(0.8, 1.067) = 0.8, so 1024x576 at y offset 96.
  const double scale = std::min(static_cast<double>(area_w) / w, static_cast<double>(area_h) / h);
  const int sw = static_cast<int>(std::lround(w * scale));
  const int sh = static_cast<int>(std::lround(h * scale));
  return Rect{(area_w - sw) / 2, (area_h - sh) / 2, sw, sh};
}

}  // namespace strip_video
