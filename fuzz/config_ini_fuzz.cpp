// config.ini can be edited by hand or left half-written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::LauncherSettings settings;
  corvane::ParseSettings(std::string_view(reinterpret_cast<const char*>(data), size), settings);
  (void)corvane::FormatSettings(settings);
  return 0;
}
