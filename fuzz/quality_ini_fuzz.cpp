// quality.ini can be edited by hand, and older versions wrote another scale.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quality_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const corvane::QualityLevels levels =
      corvane::ParseQuality(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [key, level] : levels)
    if (level < 0 || level > 5) __builtin_trap();
  (void)corvane::FormatQuality(levels);
  return 0;
}
