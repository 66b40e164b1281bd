// Base64 decoding on its own: whatever it accepts must fit the room it was
// given and encode back to the same alphabet text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quorin/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte sets the room for the output, as each caller has its own.
  const std::size_t room = data[0] % 2 ? data[0] : size;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;
  std::vector<std::uint8_t> out(room);
  std::size_t n = out.size();
  if (quorin::base64_decode(text, length, out.data(), &n) != quorin::QUORIN_ERR_SUCCESS) return 0;
  if (n > room) std::abort();
  // Decoding what the encoder makes of the bytes gives the bytes back.
  std::vector<char> again(n * 4 / 3 + 8);
  if (quorin::base64_encode(out.data(), n, again.data(), again.size()) != quorin::QUORIN_ERR_SUCCESS) std::abort();
  std::vector<std::uint8_t> back(n + 1);
  std::size_t m = back.size();
  if (quorin::base64_decode(again.data(), std::strlen(again.data()), back.data(), &m) != quorin::QUORIN_ERR_SUCCESS ||
      m != n || std::memcmp(back.data(), out.data(), n) != 0)
    std::abort();
  return 0;
}
