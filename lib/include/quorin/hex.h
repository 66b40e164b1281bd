// Hexadecimal text for keys, MAC addresses and identifiers. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorin {

// Two digits per byte, lower case unless upper is set.
std::string hex_encode(std::span<const std::uint8_t> data, bool upper = false);

// Decodes an even number of digits (either case) into the front of out.
// The number of bytes written, or nothing (and out zeroed) when the text has
// an odd length, a non-digit, or more bytes than out holds.
std::optional<std::size_t> hex_decode(std::string_view text, std::span<std::uint8_t> out);

// hex_decode that must fill out exactly.
inline bool hex_decode_exact(std::string_view text, std::span<std::uint8_t> out) {
  const auto n = hex_decode(text, out);
  return n && *n == out.size();
}

}  // namespace quorin
