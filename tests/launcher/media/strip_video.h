// Test video that carries its own frame number: the top 16 rows are 32 equal
// blocks across the width, white for 1 and black for 0, most significant bit
// first. Pictures are made here and encoded with libx264 or libx265.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace strip_video {

inline constexpr int kStripRows = 16;
inline constexpr int kStripBlocks = 32;

class StripEncoder {
 public:
  // A low-delay encoder: every Encode call gives back that picture's access unit.
  StripEncoder(bool hevc, int width, int height, int fps, int bitrate_kbps, int keyframe_interval = 60);
  ~StripEncoder();
  StripEncoder(const StripEncoder&) = delete;
  StripEncoder& operator=(const StripEncoder&) = delete;

  bool ok() const { return ok_; }
  // Picture number `number`; keyframe forces an IDR picture with its parameter sets.
  std::vector<std::uint8_t> Encode(std::uint32_t number, bool keyframe = false);

 private:
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> codec_;
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame_;
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet_;
  bool ok_ = false;
  std::int64_t pts_ = 0;
};

// The number in a picture read back as 32-bit pixels (any order of the colour
// bytes) at stride `pitch` bytes, where the video occupies the rectangle
// (x, y, w, h) of the image and was video_height rows high. Empty when a
// block is neither clearly white nor clearly black.
std::optional<std::uint32_t> ReadStrip(const std::uint8_t* pixels, int pitch, int x, int y, int w, int h,
                                       int video_height);

// The rectangle a w x h picture occupies when letterboxed into an area_w x area_h area.
struct Rect {
  int x, y, w, h;
};
Rect Letterbox(int w, int h, int area_w, int area_h);

}  // namespace strip_video
