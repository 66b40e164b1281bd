/*
 * Random bytes from OpenSSL's RAND_bytes, requested in chunks of at most INT_MAX because it takes
 * an int length. Returns 0 on success and 1 on the first failed chunk.
 */
#include "quorin/random.h"

#include <openssl/rand.h>

#include <climits>

namespace quorin {

int random_bytes(std::uint8_t* buf, std::size_t count) {
  while (count > 0) {
    const int chunk = count > INT_MAX ? INT_MAX : static_cast<int>(count);
    if (RAND_bytes(buf, chunk) != 1) return 1;
    buf += chunk;
    count -= static_cast<std::size_t>(chunk);
  }
  return 0;
}

// Assembles four random bytes little-endian. A failure returns 0, which looks the same as a random
// 0.
std::uint32_t random_u32() {
  std::uint8_t b[4];
  if (random_bytes(b, sizeof(b)) != 0) return 0;
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace quorin
