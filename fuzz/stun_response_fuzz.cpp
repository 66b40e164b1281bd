// Arbitrary answers to a STUN Binding Request; the transaction id is the
// one the input carries, so the checks past it are reached too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "remote/stun_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorin::StunTransactionId id{};
  if (size >= quorin::kStunHeaderSize) std::copy_n(data + 8, id.size(), id.begin());
  quorin::StunMapped out;
  if (quorin::stun_parse_response(std::span(data, size), id, out, nullptr) == quorin::QUORIN_ERR_SUCCESS)
    (void)quorin::stun_answer_usable(out, "fuzz", 3478, nullptr);
  return 0;
}
