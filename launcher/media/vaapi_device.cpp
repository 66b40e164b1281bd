/*
 * Creates a VAAPI device through FFmpeg. It then asks the device's driver whether it lists the
 * HEVC Main profile and can decode it into 4:2:0 render targets.
 */
#include "vaapi_device.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
}
#include <va/va.h>

#include <vector>

namespace corvane {

AvBuffer CreateVaapiDevice() {
  AVBufferRef* device = nullptr;
  // This opens the default device. On failure the handle is empty.
  if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0) return AvBuffer();
  return AvBuffer(device);
}

bool VaapiDecodesHevcMain(AVBufferRef* device) {
  // The device must be a VAAPI one, such as one from CreateVaapiDevice. Its hwctx holds the
  // VADisplay.
  auto* hw = reinterpret_cast<AVHWDeviceContext*>(device->data);
  auto* va = static_cast<AVVAAPIDeviceContext*>(hw->hwctx);
  const int max_profiles = vaMaxNumProfiles(va->display);
  if (max_profiles <= 0) return false;
  std::vector<VAProfile> profiles(static_cast<std::size_t>(max_profiles));
  int count = 0;
  // count is set to the number of profiles actually written, at most max_profiles.
  if (vaQueryConfigProfiles(va->display, profiles.data(), &count) != VA_STATUS_SUCCESS) return false;
  bool has_main = false;
  for (int i = 0; i < count; i++) has_main = has_main || profiles[static_cast<std::size_t>(i)] == VAProfileHEVCMain;
  if (!has_main) return false;
  // NV12 is the 4:2:0 8-bit render-target format of a VLD (decode) entry point.
  VAConfigAttrib attrib{};
  attrib.type = VAConfigAttribRTFormat;
  if (vaGetConfigAttributes(va->display, VAProfileHEVCMain, VAEntrypointVLD, &attrib, 1) != VA_STATUS_SUCCESS)
    return false;
  // The attribute is a bitmask of render-target formats, and the YUV420 bit must be set.
  return attrib.value != VA_ATTRIB_NOT_SUPPORTED && (attrib.value & VA_RT_FORMAT_YUV420) != 0;
}

}  // namespace corvane
