// `ostrel-ctl play --record FILE`: a Matroska file with the video frames as
// the engine handed them over, timed by their arrival, and the decoded audio
// as 16-bit PCM, so that any player opens it.
//
// Threads: one owner thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct AVFormatContext;

namespace ctl {

class Recorder {
 public:
  enum class Video { kH264, kHevc };

  // Nothing, with *error, when the file cannot be created. width and height
  // are the picture size asked for, kept when the first frame does not say.
  static std::unique_ptr<Recorder> open(const std::string& path, Video video, int width, int height,
                                        std::string* error);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // One frame (141) with its receive time in nanoseconds.
  void video(std::span<const std::uint8_t> frame, std::uint64_t arrival_ns);
  // The audio format (142); only the first one counts.
  void audio_format(std::uint32_t channels, std::uint32_t rate);
  // Interleaved 16-bit samples (143).
  void audio(std::span<const std::uint8_t> pcm);
  // Writes what is pending and the file's index; false with *error on failure.
  bool finish(std::string* error);

  std::uint64_t video_frames() const { return video_frames_; }

 private:
  Recorder() = default;
  bool start(std::span<const std::uint8_t> extradata, std::span<const std::uint8_t> first_frame);
  void write_audio(std::span<const std::uint8_t> pcm);

  struct FormatFree {
    void operator()(AVFormatContext* ctx) const;
  };
  std::unique_ptr<AVFormatContext, FormatFree> ctx_;
  Video codec_ = Video::kH264;
  int width_ = 0, height_ = 0;
  bool started_ = false;
  bool failed_ = false;
  std::string error_;
  std::uint32_t channels_ = 2, rate_ = 48000;
  bool format_known_ = false;
  std::vector<std::uint8_t> parameter_sets_;  // a header frame, put before the next frame
  std::vector<std::uint8_t> pending_audio_;   // audio before the first video frame
  std::uint64_t first_arrival_ns_ = 0;
  std::int64_t last_video_pts_ = -1;
  std::uint64_t video_frames_ = 0;
  std::int64_t audio_samples_ = 0;
};

}  // namespace ctl
