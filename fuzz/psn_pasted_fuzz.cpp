// The address a user pastes after the PSN sign-in: any text either gives no
// code or a code that the token request's encoding carries back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "psn_oauth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto code = corvane::PsnCodeFromPasted(text);
  if (code) {
    if (code->empty()) std::abort();
    // "+" would come back as a space: the encoding never leaves one.
    const std::string encoded = corvane::PsnEncode(*code);
    if (encoded.find('+') != std::string::npos) std::abort();
    const auto decoded = corvane::PsnDecode(encoded);
    if (!decoded || *decoded != *code) std::abort();
  }
  return 0;
}
