// Owning handles for the FFmpeg objects the media path keeps.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace corvane {

// av_frame_free takes a pointer to a pointer and nulls it. Only the deleter's own copy is nulled,
// and the unique_ptr is already letting go.
struct AvFrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct AvPacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct AvCodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
// This drops the handle's single reference. The buffer itself is freed only when its last
// reference goes.
struct AvBufferDeleter {
  void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
// sws_freeContext takes the pointer itself rather than its address.
struct SwsContextDeleter {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

using AvFrame = std::unique_ptr<AVFrame, AvFrameDeleter>;
using AvPacket = std::unique_ptr<AVPacket, AvPacketDeleter>;
using AvCodecContext = std::unique_ptr<AVCodecContext, AvCodecContextDeleter>;
using AvBuffer = std::unique_ptr<AVBufferRef, AvBufferDeleter>;
using SwsScaler = std::unique_ptr<SwsContext, SwsContextDeleter>;

}  // namespace corvane
