// Arbitrary session request replies through the reply rules, for both console
// kinds, with and without the version hint.
#include <cstddef>
#include <cstdint>

#include "session_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorin::QuorinLog quiet;
  quorin::quorin_log_init(&quiet, 0, nullptr, nullptr);
  const char* text = reinterpret_cast<const char*>(data);
  for (std::int32_t target : {800, 1000, 1000100}) {
    for (bool hint : {true, false}) {
      quorin::session_reply_parse(&quiet, target >= 1000000, target, hint, text, size);
    }
  }
  return 0;
}
