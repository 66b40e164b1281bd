/*
 * Converts between bytes and hexadecimal text: one digit lookup serves decoding and number
 * parsing, while two fixed digit tables drive encoding. hex_decode zeroes its output before
 * decoding and again on a bad digit, so a failure never leaves partial bytes behind.
 */
#include "platform/hex.h"

#include <cstring>

namespace platform {

namespace {
constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";
}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_encode(std::span<const std::uint8_t> data, bool upper) {
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    // The high nibble comes first, so 0x3c gives '3' then 'c'.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

void hex_encode_to(std::span<const std::uint8_t> data, char* out) {
  for (std::size_t i = 0; i < data.size(); i++) {
    out[2 * i] = kLower[data[i] >> 4];
    out[2 * i + 1] = kLower[data[i] & 0xf];
  }
}

std::optional<std::size_t> hex_decode(std::string_view text, std::span<std::uint8_t> out) {
  if (!out.empty()) std::memset(out.data(), 0, out.size());
  // Six characters need three bytes, so a two-byte out is refused before any digit is read.
  if (text.size() % 2 != 0 || text.size() / 2 > out.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]);
    const int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      std::memset(out.data(), 0, out.size());
      return std::nullopt;
    }
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return text.size() / 2;
}

std::optional<std::uint64_t> hex_parse_number(std::string_view text, std::size_t max_digits) {
  // More than 16 digits would shift bits out of the 64-bit value.
  if (text.empty() || text.size() > max_digits || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int d = hex_digit_value(c);
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(d);
  }
  return value;
}

}  // namespace platform
