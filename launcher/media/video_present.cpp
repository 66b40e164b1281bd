// The presenting side of VideoDecoder (main thread): taking the newest
// picture, uploading it to the streaming texture and drawing it.
#include <string>

#include "log.h"
#include "video_decoder.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

namespace corvane {

namespace {

// SDL's YUV conversion for the picture's colours: full range is JPEG's,
// limited range follows the matrix the encoder signalled (BT.709 for HD
// streams, BT.601 when unsignalled at standard definition).
SDL_YUV_CONVERSION_MODE ConversionMode(const AVFrame* picture) {
  // Full range, whether signalled or implied by the YUVJ format, always uses the JPEG conversion.
  if (picture->color_range == AVCOL_RANGE_JPEG || picture->format == AV_PIX_FMT_YUVJ420P)
    return SDL_YUV_CONVERSION_JPEG;
  if (picture->colorspace == AVCOL_SPC_BT470BG || picture->colorspace == AVCOL_SPC_SMPTE170M)
    return SDL_YUV_CONVERSION_BT601;
  // An unsignalled matrix counts as BT.601 below 720 lines, so a 480-line picture gets BT.601
  // while an unsignalled 1080-line one gets BT.709.
  if (picture->colorspace == AVCOL_SPC_UNSPECIFIED && picture->height < 720) return SDL_YUV_CONVERSION_BT601;
  return SDL_YUV_CONVERSION_BT709;
}

}  // namespace

bool VideoDecoder::TakePicture() {
  // display_ exists only between Start and Stop.
  if (!display_) return false;
  Stages stages;
  {
    // The clock is read before locking, so the lock is not held during the clock call.
    const double now = clock_();
    std::lock_guard lock(mu_);
    // Pacing decides from the queue length and the oldest picture's due time how many to drop and
    // whether to show. The due time passed is 0 when the queue is empty.
    const FramePacing::Take take =
        pacing_.TakePicture(now, picture_count_, picture_count_ > 0 ? pictures_[picture_head_].display_ms : 0);
    for (std::size_t i = 0; i < take.drop && picture_count_ > 0; i++) {
      av_frame_unref(pictures_[picture_head_].frame.get());
      picture_head_ = (picture_head_ + 1) % pictures_.size();
      picture_count_--;
      dropped_++;
    }
    if (!take.show || picture_count_ == 0) return false;
    Picture& shown = pictures_[picture_head_];
    av_frame_unref(display_.get());
    // The reference moves into display_, leaving the slot's shell empty for reuse by the worker.
    av_frame_move_ref(display_.get(), shown.frame.get());
    stages = shown.stages;
    stages.hold = now - shown.decoded_ms;
    picture_head_ = (picture_head_ + 1) % pictures_.size();
    picture_count_--;
  }
  // The upload runs outside the lock, so the worker can keep queuing meanwhile. shown_stages_ only
  // changes when the upload succeeds.
  if (!Upload(display_.get())) return false;
  shown_stages_ = stages;
  return true;
}

AVFrame* VideoDecoder::PlanarPicture(AVFrame* picture) {
  // converted_ is reallocated only when the size changes, and its format is always YUV420P.
  if (converted_->width != picture->width || converted_->height != picture->height) {
    av_frame_unref(converted_.get());
    converted_->format = AV_PIX_FMT_YUV420P;
    converted_->width = picture->width;
    converted_->height = picture->height;
    if (av_frame_get_buffer(converted_.get(), 0) < 0) {
      av_frame_unref(converted_.get());
      // Zeroed dimensions make the next call retry the allocation.
      converted_->width = converted_->height = 0;
      return nullptr;
    }
  }
  // sws_getCachedContext either reuses the released context when the parameters match or frees it
  // and builds a new one.
  scaler_.reset(sws_getCachedContext(scaler_.release(), picture->width, picture->height,
                                     static_cast<AVPixelFormat>(picture->format), picture->width, picture->height,
                                     AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!scaler_) return nullptr;
  if (sws_scale(scaler_.get(), picture->data, picture->linesize, 0, picture->height, converted_->data,
                converted_->linesize) <= 0)
    return nullptr;
  // The colour fields are copied so ConversionMode judges the converted picture by its source.
  converted_->color_range = picture->color_range;
  converted_->colorspace = picture->colorspace;
  return converted_.get();
}

bool VideoDecoder::EnsureTexture(Uint32 format, int width, int height) {
  // The texture is recreated only when the format or size changes.
  if (texture_ && texture_format_ == format && texture_width_ == width && texture_height_ == height) return true;
  texture_.reset();
  texture_format_ = 0;
  // The fields are cleared before creation, so a failure leaves a consistent empty texture state.
  texture_width_ = texture_height_ = 0;
  texture_.reset(SDL_CreateTexture(renderer_, format, SDL_TEXTUREACCESS_STREAMING, width, height));
  if (!texture_) {
    LogErrorLine(std::string("Video: could not create the texture: ") + SDL_GetError());
    return false;
  }
  SDL_SetTextureScaleMode(texture_.get(), SDL_ScaleModeLinear);
  texture_format_ = format;
  texture_width_ = width;
  texture_height_ = height;
  LogLine("Video: " + std::to_string(width) + "x" + std::to_string(height));
  return true;
}

bool VideoDecoder::Upload(AVFrame* picture) {
  if (picture->format == AV_PIX_FMT_VAAPI) {
    // The worker copies every hardware picture; one still on the card is copied here.
    av_frame_unref(transfer_.get());
    if (av_hwframe_transfer_data(transfer_.get(), picture, 0) < 0) return false;
    av_frame_copy_props(transfer_.get(), picture);
    picture = transfer_.get();
  }
  if (picture->width <= 0 || picture->height <= 0) return false;

  // YUV420P and YUVJ420P upload as IYUV, and NV12 uploads directly. Anything else is converted to
  // YUV420P, which also uploads as IYUV.
  Uint32 format = SDL_PIXELFORMAT_IYUV;
  if (picture->format == AV_PIX_FMT_NV12) {
    format = SDL_PIXELFORMAT_NV12;
  } else if (picture->format != AV_PIX_FMT_YUV420P && picture->format != AV_PIX_FMT_YUVJ420P) {
    // 10-bit and other layouts: SDL 2 takes 8-bit 4:2:0 only.
    picture = PlanarPicture(picture);
    if (!picture) return false;
  }
  if (!EnsureTexture(format, picture->width, picture->height)) return false;
  // The mode is stored and applied at Draw, because SDL reads it only when drawing.
  yuv_mode_ = ConversionMode(picture);

  int r;
  if (format == SDL_PIXELFORMAT_NV12)
    r = SDL_UpdateNVTexture(texture_.get(), nullptr, picture->data[0], picture->linesize[0], picture->data[1],
                            picture->linesize[1]);
  else
    r = SDL_UpdateYUVTexture(texture_.get(), nullptr, picture->data[0], picture->linesize[0], picture->data[1],
                             picture->linesize[1], picture->data[2], picture->linesize[2]);
  if (r != 0) return false;
  frames_shown_++;
  // display_ carries the unit's sequence as pts even when the uploaded pixels come from transfer_
  // or converted_.
  shown_sequence_ = display_->pts;
  if (!first_shown_logged_) {
    first_shown_logged_ = true;
    LogLine("First video frame shown.");
  }
  return true;
}

void VideoDecoder::Draw(const SDL_Rect& target) {
  if (!texture_ || frames_shown_.load() == 0) return;
  // The smaller ratio keeps the whole picture visible. For example, 1920x1080 into 1280x1024 gives
  // a scale of 0.667, a 1280x720 picture and a vertical offset of 152.
  const float scale = std::min(static_cast<float>(target.w) / static_cast<float>(texture_width_),
                               static_cast<float>(target.h) / static_cast<float>(texture_height_));
  const float w = static_cast<float>(texture_width_) * scale;
  const float h = static_cast<float>(texture_height_) * scale;
  const SDL_FRect dst{static_cast<float>(target.x) + (static_cast<float>(target.w) - w) / 2,
                      static_cast<float>(target.y) + (static_cast<float>(target.h) - h) / 2, w, h};
  // SDL reads the conversion mode when it draws a YUV texture.
  SDL_SetYUVConversionMode(yuv_mode_);
  SDL_RenderCopyF(renderer_, texture_.get(), nullptr, &dst);
}

}  // namespace corvane
