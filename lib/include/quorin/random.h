// The library's cryptographic random source. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorin {

// Fills buf from the cryptographic generator; returns 0 on success, non-zero on failure.
int random_bytes(std::uint8_t* buf, std::size_t count);

// A 32-bit value drawn from random_bytes (0 when the generator fails).
std::uint32_t random_u32();

}  // namespace quorin
