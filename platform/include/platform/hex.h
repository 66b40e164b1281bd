// Hexadecimal text for keys, MAC addresses and identifiers: the one codec of
// the project, shared by the library, the engine, the launcher, the tools and
// the simulated console. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// The value of one digit (either case), or -1.
int hex_digit_value(char c);

// Two digits per byte, lower case unless upper is set.
std::string hex_encode(std::span<const std::uint8_t> data, bool upper = false);
// The same into out, which holds 2 * data.size() characters (no terminator):
// for secrets that must not pass through a growing string.
void hex_encode_to(std::span<const std::uint8_t> data, char* out);

// Decodes an even number of digits (either case) into the front of out.
// The number of bytes written, or nothing (and out zeroed) when the text has
// an odd length, a non-digit, or more bytes than out holds.
std::optional<std::size_t> hex_decode(std::string_view text, std::span<std::uint8_t> out);

// hex_decode that must fill out exactly.
inline bool hex_decode_exact(std::string_view text, std::span<std::uint8_t> out) {
  const auto n = hex_decode(text, out);
  return n && *n == out.size();
}

// 1 to max_digits digits (at most 16, either case) read as one number; nothing
// for an empty, longer or non-hexadecimal text.
std::optional<std::uint64_t> hex_parse_number(std::string_view text, std::size_t max_digits = 16);

}  // namespace platform
