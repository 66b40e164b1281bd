// "corvane://" links come from any web page the browser shows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "launch_options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)corvane::ParseLink(text);
  // The browser hands the link over as the launcher's only argument.
  (void)corvane::ParseCommandLine({text});
  return 0;
}
