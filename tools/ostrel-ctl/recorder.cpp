/*
 * Writes a play session to a Matroska file: one video stream of the received Annex B H.264 or HEVC
 * frames, unchanged, and one 16-bit little-endian PCM audio stream. open creates the container and
 * output file; streams and header are written later by start on the first picture frame, because
 * the codec header and picture size come from parameter sets. Header-only samples are held and put
 * in front of the next frame, audio arriving before start is buffered, and finish starts the file
 * if no frame came, writes the trailer and closes it. A write failure sets failed_, after which
 * frames are ignored and finish reports that error.
 */
#include "recorder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace ctl {

namespace {

constexpr int kVideoStream = 0;
constexpr int kAudioStream = 1;
// Video timestamps are milliseconds since the first picture frame arrived.
constexpr AVRational kMillis{1, 1000};

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof(buf));
  return buf;
}

// The NAL unit types of an Annex B frame (start codes of 3 or 4 bytes).
template <typename Fn>
void for_each_nal(std::span<const std::uint8_t> f, Fn&& fn) {
  // Scans for 00 00 01 and hands on the byte after it, the NAL header; a 4-byte start code is
  // found through its last three bytes. The bound i + 3 < size makes sure that header byte exists.
  for (std::size_t i = 0; i + 3 < f.size(); i++)
    if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1) fn(f[i + 3]);
}

bool is_parameter_set(std::uint8_t header, Recorder::Video codec) {
  if (codec == Recorder::Video::kH264) {
    // H.264 keeps the type in the low five bits (7 SPS, 8 PPS), e.g. header 0x67 gives 7; HEVC
    // keeps it in bits 1 to 6 (32 VPS, 33 SPS, 34 PPS), e.g. 0x40 >> 1 gives 32.
    const int type = header & 0x1f;
    return type == 7 || type == 8;
  }
  const int type = (header >> 1) & 0x3f;
  return type >= 32 && type <= 34;
}

struct NalKinds {
  bool key = false;
  bool only_parameter_sets = true;
};

NalKinds classify(std::span<const std::uint8_t> frame, Recorder::Video codec) {
  NalKinds k;
  bool any = false;
  for_each_nal(frame, [&](std::uint8_t header) {
    any = true;
    const int type = codec == Recorder::Video::kH264 ? header & 0x1f : (header >> 1) & 0x3f;
    // IDR slices (H.264 5; HEVC 16 to 21, the random access points).
    if (codec == Recorder::Video::kH264 ? type == 5 : type >= 16 && type <= 21) k.key = true;
    if (!is_parameter_set(header, codec)) k.only_parameter_sets = false;
  });
  // A frame with no start code at all counts as picture data, not a header sample, so it is still
  // written.
  if (!any) k.only_parameter_sets = false;
  return k;
}

// The parameter-set NAL units of an Annex B frame, each behind a 4-byte start code.
std::vector<std::uint8_t> parameter_sets_of(std::span<const std::uint8_t> f, Recorder::Video codec) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  auto next_start = [&](std::size_t from) {
    for (std::size_t k = from; k + 2 < f.size(); k++)
      if (f[k] == 0 && f[k + 1] == 0 && f[k + 2] == 1) return k;
    return f.size();
  };
  i = next_start(0);
  while (i < f.size()) {
    const std::size_t payload = i + 3;
    // next keeps the start of the following unit before end is trimmed, so the loop continues from
    // the real start code.
    std::size_t end = next_start(payload);
    const std::size_t next = end;
    // A 4-byte start code's leading zero belongs to the next unit.
    while (end > payload && f[end - 1] == 0) end--;
    if (payload < f.size() && is_parameter_set(f[payload], codec)) {
      // Every kept unit gets a 4-byte start code whatever it had, so the codec header is uniform
      // Annex B.
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), f.begin() + static_cast<std::ptrdiff_t>(payload),
                 f.begin() + static_cast<std::ptrdiff_t>(end));
    }
    i = next;
  }
  return out;
}

// The picture size the frame's parameter sets give, when they give one.
bool picture_size(std::span<const std::uint8_t> frame, AVCodecID codec, int* width, int* height) {
  AVCodecParserContext* parser = av_parser_init(codec);
  AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
  bool found = false;
  if (parser && ctx && !frame.empty()) {
    // FFmpeg's parser may read past its input, so the copy is padded with
    // AV_INPUT_BUFFER_PADDING_SIZE zero bytes while the length passed stays the unpadded size.
    std::vector<std::uint8_t> padded(frame.begin(), frame.end());
    padded.resize(frame.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    std::uint8_t* out = nullptr;
    int out_size = 0;
    av_parser_parse2(parser, ctx, &out, &out_size, padded.data(), static_cast<int>(frame.size()), AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, 0);
    // When the parser finds no size, width and height keep their values.
    if (parser->width > 0 && parser->height > 0) {
      *width = parser->width;
      *height = parser->height;
      found = true;
    }
  }
  avcodec_free_context(&ctx);
  if (parser) av_parser_close(parser);
  return found;
}

}  // namespace

void Recorder::FormatFree::operator()(AVFormatContext* ctx) const {
  if (!ctx) return;
  // The I/O context opened in open is closed before the format context is freed.
  if (ctx->pb) avio_closep(&ctx->pb);
  avformat_free_context(ctx);
}

std::unique_ptr<Recorder> Recorder::open(const std::string& path, Video video, int width, int height,
                                         std::string* error) {
  // The frames are written as received; what FFmpeg thinks of them is not the user's concern here.
  av_log_set_level(AV_LOG_FATAL);
  std::unique_ptr<Recorder> r(new Recorder());
  r->codec_ = video;
  r->width_ = width;
  r->height_ = height;
  AVFormatContext* raw = nullptr;
  int err = avformat_alloc_output_context2(&raw, nullptr, "matroska", path.c_str());
  // ctx_ owns the context at once, so FormatFree releases it on every early return, including the
  // failed avio_open.
  r->ctx_.reset(raw);
  if (err < 0 || !raw) {
    *error = "cannot make a Matroska file: " + av_text(err);
    return nullptr;
  }
  if ((err = avio_open(&raw->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
    *error = "cannot create " + path + ": " + av_text(err);
    return nullptr;
  }
  // No streams or header yet: start writes those on the first picture frame.
  return r;
}

Recorder::~Recorder() = default;

bool Recorder::start(std::span<const std::uint8_t> extradata, std::span<const std::uint8_t> first_frame) {
  // Set before anything can fail, so video and finish never call start a second time.
  started_ = true;
  AVFormatContext* ctx = ctx_.get();
  AVStream* v = avformat_new_stream(ctx, nullptr);
  AVStream* a = avformat_new_stream(ctx, nullptr);
  if (!v || !a) {
    failed_ = true;
    error_ = "cannot add the streams";
    return false;
  }
  v->time_base = kMillis;
  v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  v->codecpar->codec_id = codec_ == Video::kH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
  std::vector<std::uint8_t> head(extradata.begin(), extradata.end());
  head.insert(head.end(), first_frame.begin(), first_frame.end());
  // Header sample and first frame are searched together, so parameter sets found in either give
  // the size.
  picture_size(head, v->codecpar->codec_id, &width_, &height_);
  // The file's codec header: the parameter sets, from the header sample or the first frame.
  const std::vector<std::uint8_t> sets = parameter_sets_of(head, codec_);
  // From here extradata views the extracted parameter sets rather than the caller's header sample.
  extradata = sets;
  v->codecpar->width = width_;
  v->codecpar->height = height_;
  if (!extradata.empty()) {
    // Codec extradata is allocated with FFmpeg's allocator and zero-padded, as the stream frees it
    // itself.
    v->codecpar->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (v->codecpar->extradata) {
      std::copy(extradata.begin(), extradata.end(), v->codecpar->extradata);
      v->codecpar->extradata_size = static_cast<int>(extradata.size());
    }
  }
  // One tick per sample, so an audio packet's pts is just the count of samples written before it.
  a->time_base = AVRational{1, static_cast<int>(rate_)};
  a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  a->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
  a->codecpar->sample_rate = static_cast<int>(rate_);
  av_channel_layout_default(&a->codecpar->ch_layout, static_cast<int>(channels_));
  a->codecpar->bits_per_coded_sample = 16;
  // Bytes per sample frame: 2 channels of 2 bytes give 4.
  a->codecpar->block_align = static_cast<int>(channels_ * 2);
  if (const int err = avformat_write_header(ctx, nullptr); err < 0) {
    failed_ = true;
    error_ = "cannot write the file's header: " + av_text(err);
    return false;
  }
  // Audio buffered before the header goes out now as one packet from sample 0; the swap leaves
  // pending_audio_ empty.
  if (!pending_audio_.empty()) {
    std::vector<std::uint8_t> pending;
    pending.swap(pending_audio_);
    write_audio(pending);
  }
  return true;
}

void Recorder::video(std::span<const std::uint8_t> frame, std::uint64_t arrival_ns) {
  if (failed_ || frame.empty()) return;
  const NalKinds kinds = classify(frame, codec_);
  if (kinds.only_parameter_sets) {
    // A header sample: it belongs in front of the frame that follows.
    parameter_sets_.assign(frame.begin(), frame.end());
    // After start, a header sample is kept and written only in front of the next frame, never
    // alone.
    if (!started_) return;
  }
  if (!started_) {
    // The first picture frame sets time zero; header samples before it do not.
    first_arrival_ns_ = arrival_ns;
    if (!start(parameter_sets_, frame)) return;
  }
  if (kinds.only_parameter_sets) return;

  std::vector<std::uint8_t> data;
  data.reserve(parameter_sets_.size() + frame.size());
  data.insert(data.end(), parameter_sets_.begin(), parameter_sets_.end());
  data.insert(data.end(), frame.begin(), frame.end());
  // Cleared so the held parameter sets go in front of only one frame.
  parameter_sets_.clear();

  // Example: first frame at 5000000000 ns and this one at 5033400000 ns give pts 33; an arrival
  // before the first counts as 0, then rises past the last pts.
  std::int64_t pts =
      arrival_ns >= first_arrival_ns_ ? static_cast<std::int64_t>((arrival_ns - first_arrival_ns_) / 1000000) : 0;
  // Two frames in one millisecond still need rising times.
  if (pts <= last_video_pts_) pts = last_video_pts_ + 1;
  last_video_pts_ = pts;

  AVPacket* pkt = av_packet_alloc();
  // A packet that cannot be allocated is dropped without marking the recording failed.
  if (!pkt || av_new_packet(pkt, static_cast<int>(data.size())) < 0) {
    av_packet_free(&pkt);
    return;
  }
  std::copy(data.begin(), data.end(), pkt->data);
  pkt->stream_index = kVideoStream;
  pkt->pts = pkt->dts = av_rescale_q(pts, kMillis, ctx_->streams[kVideoStream]->time_base);
  // Key flag set when the frame holds an IDR or HEVC random access slice, as classify found.
  if (kinds.key) pkt->flags |= AV_PKT_FLAG_KEY;
  if (const int err = av_interleaved_write_frame(ctx_.get(), pkt); err < 0) {
    failed_ = true;
    error_ = "cannot write a video frame: " + av_text(err);
  } else {
    video_frames_++;
  }
  av_packet_free(&pkt);
}

void Recorder::audio_format(std::uint32_t channels, std::uint32_t rate) {
  // Only the first valid format before start is taken, since the header fixes it; 0 or more than 8
  // channels, or rate 0, are ignored.
  if (format_known_ || started_ || channels == 0 || channels > 8 || rate == 0) return;
  format_known_ = true;
  channels_ = channels;
  rate_ = rate;
}

void Recorder::audio(std::span<const std::uint8_t> pcm) {
  if (failed_ || pcm.empty()) return;
  if (!started_) {
    pending_audio_.insert(pending_audio_.end(), pcm.begin(), pcm.end());
    return;
  }
  write_audio(pcm);
}

void Recorder::write_audio(std::span<const std::uint8_t> pcm) {
  const std::size_t frame_bytes = channels_ * 2;
  // Whole sample frames only: with 2 channels, 1003 bytes round down to 1000 and the 3 extra bytes
  // are dropped, not carried over.
  const std::size_t bytes = pcm.size() / frame_bytes * frame_bytes;
  if (bytes == 0) return;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt || av_new_packet(pkt, static_cast<int>(bytes)) < 0) {
    av_packet_free(&pkt);
    return;
  }
  std::copy(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(bytes), pkt->data);
  pkt->stream_index = kAudioStream;
  const AVRational samples{1, static_cast<int>(rate_)};
  pkt->pts = pkt->dts = av_rescale_q(audio_samples_, samples, ctx_->streams[kAudioStream]->time_base);
  pkt->duration =
      av_rescale_q(static_cast<std::int64_t>(bytes / frame_bytes), samples, ctx_->streams[kAudioStream]->time_base);
  // The sample count advances even when the write below fails, though failed_ then stops further
  // audio.
  audio_samples_ += static_cast<std::int64_t>(bytes / frame_bytes);
  if (const int err = av_interleaved_write_frame(ctx_.get(), pkt); err < 0) {
    failed_ = true;
    error_ = "cannot write audio: " + av_text(err);
  }
  av_packet_free(&pkt);
}

bool Recorder::finish(std::string* error) {
  // A session with no picture frame still gets streams and a header from any held parameter sets,
  // and its buffered audio is written.
  if (!started_ && !failed_) start(parameter_sets_, {});
  if (!failed_) {
    if (const int err = av_write_trailer(ctx_.get()); err < 0) {
      failed_ = true;
      error_ = "cannot finish the file: " + av_text(err);
    }
  }
  // Resetting ctx_ closes the output file through FormatFree, after a failure as well.
  ctx_.reset();
  // *error is set only on failure.
  if (failed_) *error = error_;
  return !failed_;
}

}  // namespace ctl
