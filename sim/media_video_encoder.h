// The simulated console's video encoder: paints the test picture and encodes
// it with libx264 (H.264) or libx265 (HEVC) through libavcodec at the
// negotiated resolution, frame rate, bit rate and codec, producing frames as
// a console sends them: Annex B, beginning with the first slice (no in-band
// parameter sets or SEI), key frames as IDR_N_LP for HEVC.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

enum class VideoCodec { H264, H265 };

struct VideoEncoderConfig {
  int width = 1280;
  int height = 720;
  int fps = 60;
  int bitrate_kbps = 10000;
  VideoCodec codec = VideoCodec::H264;
  int refs = 4;  // reference frames kept, so that lost frames can be bridged
  // H.264 at the bit rate asked for, filler included, however simple the
  // picture (a console's encoder fills its channel; the plain test picture
  // alone would stay far below high rates).
  bool constant_rate = false;
};

class VideoEncoder {
 public:
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Null with `error` set when the encoder cannot be opened.
  static std::unique_ptr<VideoEncoder> create(const VideoEncoderConfig& config, std::string* error);

  // The parameter sets (Annex B) for the stream info.
  const std::vector<std::uint8_t>& header() const { return header_; }
  const VideoEncoderConfig& config() const { return config_; }

  // Paints picture `n` and encodes it, as a key frame when `key`.
  bool encode(std::uint32_t n, bool key, std::vector<std::uint8_t>* out, bool* out_key = nullptr);

 private:
  struct Impl;
  explicit VideoEncoder(std::unique_ptr<Impl> impl, const VideoEncoderConfig& config);
  std::unique_ptr<Impl> impl_;
  VideoEncoderConfig config_;
  std::vector<std::uint8_t> header_;
};

// Cuts an encoded frame down to what a console sends: from its first slice
// on, with a 4-byte start code; an HEVC IDR_W_RADL slice becomes IDR_N_LP
// (the same syntax without leading pictures). False when it holds no slice.
bool console_frame_from_encoder(VideoCodec codec, const std::uint8_t* data, std::size_t size,
                                std::vector<std::uint8_t>* out, bool* is_key);

}  // namespace sim
