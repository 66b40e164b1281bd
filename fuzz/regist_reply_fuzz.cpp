// Arbitrary decrypted registration replies through the reply parser, for both console kinds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quorin/regist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorin::QuorinLog quiet;
  quorin::quorin_log_init(&quiet, 0, nullptr, nullptr);
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  for (std::int32_t target : {1000, 1000100}) {
    quorin::RegistResult result;
    quorin::regist_parse_response_payload(&quiet, target, content, &result);
  }
  return 0;
}
