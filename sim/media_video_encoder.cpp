/*
 * Turns a VideoEncoderConfig into an open libavcodec encoder (libx264 or libx265), then, one call
 * per picture, paints the test picture, encodes it and trims the output to a console frame. create
 * sets every option before avcodec_open2 and copies the global header only after the codec opens.
 * encode reuses the one AVFrame and AVPacket held in Impl and drains what the encoder returns
 * through console_frame_from_encoder.
 */
#include "media_video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cstdio>

#include "media_picture.h"

namespace sim {

namespace {

// The libav free functions take the pointer's address and null it, so each deleter passes the
// address of its own copy.
struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// An H.264 NAL type is the low five bits of the first byte, and types 1 to 5 are slices (0x65
// gives 5). An HEVC type is bits 1 to 6, and 0 to 31 are slices (0x26 gives 19, while 0x40 gives
// 32 and is skipped).
bool is_vcl(VideoCodec codec, const std::uint8_t* nal) {
  if (codec == VideoCodec::H264) {
    const int type = nal[0] & 0x1f;
    return type >= 1 && type <= 5;
  }
  const int type = (nal[0] >> 1) & 0x3f;
  return type <= 31;
}

}  // namespace

struct VideoEncoder::Impl {
  std::unique_ptr<AVCodecContext, CodecContextFree> ctx;
  std::unique_ptr<AVFrame, FrameFree> frame;
  std::unique_ptr<AVPacket, PacketFree> packet;
};

VideoEncoder::VideoEncoder(std::unique_ptr<Impl> impl, const VideoEncoderConfig& config)
    : impl_(std::move(impl)), config_(config) {}

VideoEncoder::~VideoEncoder() = default;

std::unique_ptr<VideoEncoder> VideoEncoder::create(const VideoEncoderConfig& config, std::string* error) {
  // Sets libav's logging level for the whole process, not just for this encoder.
  av_log_set_level(AV_LOG_ERROR);
  const char* name = config.codec == VideoCodec::H264 ? "libx264" : "libx265";
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (!codec) {
    *error = std::string("encoder not available: ") + name;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->ctx.reset(avcodec_alloc_context3(codec));
  AVCodecContext* ctx = impl->ctx.get();
  ctx->width = config.width;
  ctx->height = config.height;
  ctx->time_base = AVRational{1, config.fps};
  ctx->framerate = AVRational{config.fps, 1};
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->bit_rate = static_cast<std::int64_t>(config.bitrate_kbps) * 1000;
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  // Parameter sets go to the stream info, never in-band.
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
  char params[256];
  if (config.codec == VideoCodec::H264) {
    // No periodic key frames: gop_size -1 and keyint=infinite leave them to frames that encode
    // marks as type I, and forced-idr makes those IDR pictures.
    ctx->gop_size = -1;
    std::snprintf(params, sizeof(params), "ref=%d:bframes=0:scenecut=0:keyint=infinite:sliced-threads=0:aud=0%s",
                  config.refs, config.constant_rate ? ":nal-hrd=cbr" : "");
    if (config.constant_rate) {
      ctx->rc_max_rate = ctx->bit_rate;
      // The buffer holds one frame's worth of bits: 10,000,000 / 60 gives 166,666.
      ctx->rc_buffer_size = static_cast<int>(ctx->bit_rate / config.fps);
    }
    av_opt_set(ctx->priv_data, "x264-params", params, 0);
  } else {
    std::snprintf(params, sizeof(params),
                  "ref=%d:bframes=0:scenecut=0:keyint=-1:open-gop=0:info=0:repeat-headers=0:frame-threads=1:"
                  "pools=none:log-level=error",
                  config.refs);
    av_opt_set(ctx->priv_data, "x265-params", params, 0);
  }
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    *error = std::string("could not open ") + name;
    return nullptr;
  }
  impl->frame.reset(av_frame_alloc());
  impl->frame->format = AV_PIX_FMT_YUV420P;
  impl->frame->width = config.width;
  impl->frame->height = config.height;
  if (av_frame_get_buffer(impl->frame.get(), 0) < 0) {
    *error = "could not allocate a picture";
    return nullptr;
  }
  impl->packet.reset(av_packet_alloc());
  std::unique_ptr<VideoEncoder> enc(new VideoEncoder(std::move(impl), config));
  // Because of AV_CODEC_FLAG_GLOBAL_HEADER the parameter sets sit in extradata once the codec is
  // open, so header() is filled only by a successful create.
  enc->header_.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
  return enc;
}

bool VideoEncoder::encode(std::uint32_t n, bool key, std::vector<std::uint8_t>* out, bool* out_key) {
  AVFrame* frame = impl_->frame.get();
  // The encoder may still reference the last picture's buffer; this gives the frame a buffer of
  // its own before it is painted over.
  if (av_frame_make_writable(frame) < 0) return false;
  paint_test_picture(n, config_.width, config_.height, frame->data[0], frame->linesize[0], frame->data[1],
                     frame->linesize[1], frame->data[2], frame->linesize[2]);
  frame->pts = n;
  frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (avcodec_send_frame(impl_->ctx.get(), frame) < 0) return false;
  AVPacket* pkt = impl_->packet.get();
  out->clear();
  bool got = false;
  // Drains every ready packet and appends each one that holds a slice; out_key ends up describing
  // the last such packet.
  while (avcodec_receive_packet(impl_->ctx.get(), pkt) == 0) {
    bool is_key = false;
    std::vector<std::uint8_t> part;
    if (console_frame_from_encoder(config_.codec, pkt->data, static_cast<std::size_t>(pkt->size), &part, &is_key)) {
      out->insert(out->end(), part.begin(), part.end());
      if (out_key) *out_key = is_key;
      got = true;
    }
    av_packet_unref(pkt);
  }
  // Also false when the encoder took the frame but has returned no packet for it yet.
  return got;
}

bool console_frame_from_encoder(VideoCodec codec, const std::uint8_t* data, std::size_t size,
                                std::vector<std::uint8_t>* out, bool* is_key) {
  // Looks for the three-byte start code 00 00 01, which also matches the tail of a four-byte one,
  // and stops at the first slice, so earlier units such as parameter sets are dropped.
  for (std::size_t i = 0; i + 3 < size; i++) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const std::uint8_t* nal = data + i + 3;
    if (!is_vcl(codec, nal)) continue;
    out->assign({0, 0, 0, 1});
    out->insert(out->end(), nal, data + size);
    if (codec == VideoCodec::H264) {
      *is_key = ((*out)[4] & 0x1f) == 5;
    } else {
      const int type = ((*out)[4] >> 1) & 0x3f;
      // Rewrites type 19 to 20 in place and keeps the bits masked by 0x81, so 0x26 becomes 0x28;
      // the second header byte is untouched.
      if (type == 19) (*out)[4] = static_cast<std::uint8_t>(((*out)[4] & 0x81) | (20 << 1));
      *is_key = type == 19 || type == 20;
    }
    return true;
  }
  return false;
}

}  // namespace sim
