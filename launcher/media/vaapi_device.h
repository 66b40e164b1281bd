// The graphics card behind FFmpeg's VAAPI device.
#pragma once

#include "ffmpeg_handles.h"

namespace corvane {

// A VAAPI device on the default render node; empty when none answers.
AvBuffer CreateVaapiDevice();

// Whether the device offers HEVC Main decoding into 4:2:0 surfaces (NV12).
bool VaapiDecodesHevcMain(AVBufferRef* device);

}  // namespace corvane
