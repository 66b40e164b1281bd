/*
 * Decodes a typed account id by packing eleven Base64 characters into one 64-bit value, six bits
 * at a time. It then checks the zero padding and splits the value into eight bytes, most
 * significant first.
 */
#include "account_id.h"

namespace corvane {

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::array<std::uint8_t, 8>> DecodeAccountId(std::string_view text) {
  // Eight bytes take eleven characters and one "=", so a "=" at index 10 would mean two pad
  // characters.
  if (text.size() != 12 || text[11] != '=' || text[10] == '=') return std::nullopt;
  std::uint64_t bits = 0;
  for (int i = 0; i < 11; i++) {
    const int v = Base64Value(text[static_cast<std::size_t>(i)]);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint64_t>(v);
  }
  // 66 bits were read for 64: the last two must be zero padding.
  if (bits & 3) return std::nullopt;
  bits >>= 2;
  std::array<std::uint8_t, 8> out{};
  // Fills from the last byte: out[7] takes the lowest eight bits, so out[0] holds the first bits
  // typed.
  for (int i = 7; i >= 0; i--, bits >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits & 0xFF);
  return out;
}

}  // namespace corvane
