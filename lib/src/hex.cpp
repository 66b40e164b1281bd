/*
 * Converts between bytes and hexadecimal text with two digits per byte, high nibble first, and
 * accepts either letter case on input.
 */
#include "quorin/hex.h"

#include <cstring>

namespace quorin {

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> data, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

std::optional<std::size_t> hex_decode(std::string_view text, std::span<std::uint8_t> out) {
  // The output is zeroed first and again on a bad digit, so a failed decode leaves no partial
  // bytes. "A1ff" into four bytes gives A1 FF 00 00 and returns 2; an odd length, or more bytes
  // than out holds, gives nullopt.
  if (!out.empty()) std::memset(out.data(), 0, out.size());
  if (text.size() % 2 != 0 || text.size() / 2 > out.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    const int lo = digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      std::memset(out.data(), 0, out.size());
      return std::nullopt;
    }
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return text.size() / 2;
}

}  // namespace quorin
