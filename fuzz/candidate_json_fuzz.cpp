// Arbitrary text as the console's connection request: whatever is read
// must write back out and read again to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote/candidate.h"

namespace {

std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorin::ConnectionRequest first;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (quorin::connection_request_parse(text, first, nullptr) != quorin::QUORIN_ERR_SUCCESS) return 0;
  // Our writer leaves the MAC out, so the second reading has it zero.
  first.default_route_mac = {};
  quorin::ConnectionRequest second;
  const std::string again = unescaped(quorin::connection_request_json(first, 1));
  if (quorin::connection_request_parse(again, second, nullptr) != quorin::QUORIN_ERR_SUCCESS) std::abort();
  if (second.sid != first.sid || second.peer_sid != first.peer_sid || second.skey != first.skey ||
      second.nat_type != first.nat_type || second.local_hashed_id != first.local_hashed_id ||
      second.candidates.size() != first.candidates.size())
    std::abort();
  for (std::size_t i = 0; i < first.candidates.size(); ++i) {
    const quorin::Candidate& a = first.candidates[i];
    const quorin::Candidate& b = second.candidates[i];
    if (a.type != b.type || a.port != b.port || a.mapped_port != b.mapped_port) std::abort();
  }
  return 0;
}
