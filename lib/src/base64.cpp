/*
 * Standard Base64 with '=' padding. Encoding writes a NUL-terminated string, and decoding reverses
 * it through a 256-entry table built at compile time, in which -1 marks bytes outside the
 * alphabet.
 */
#include "quorin/base64.h"

#include <array>

namespace quorin {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr std::array<std::int8_t, 256> kReverse = make_reverse();

}  // namespace

QuorinError base64_encode(const std::uint8_t* data, std::size_t length, char* out, std::size_t out_size) {
  // Four characters for each started group of three bytes, plus the NUL. Example: 5 bytes need 2
  // groups, so 8 characters and 9 bytes in all.
  const std::size_t needed = (length + 2) / 3 * 4 + 1;
  // The first test keeps the computation of needed from overflowing size_t.
  if (length > (SIZE_MAX - 1) / 4 * 3 - 2 || out_size < needed) return QUORIN_ERR_BUF_TOO_SMALL;
  std::size_t o = 0;
  for (std::size_t i = 0; i < length; i += 3) {
    const std::size_t rest = length - i;
    const std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16 |
                            (rest > 1 ? static_cast<std::uint32_t>(data[i + 1]) << 8 : 0) |
                            (rest > 2 ? data[i + 2] : 0);
    out[o++] = kAlphabet[v >> 18 & 63];
    out[o++] = kAlphabet[v >> 12 & 63];
    // With only one or two bytes left, the group's unused 6-bit slots become '='.
    out[o++] = rest > 1 ? kAlphabet[v >> 6 & 63] : '=';
    out[o++] = rest > 2 ? kAlphabet[v & 63] : '=';
  }
  out[o] = '\0';
  return QUORIN_ERR_SUCCESS;
}

QuorinError base64_decode(const char* text, std::size_t length, std::uint8_t* out, std::size_t* inout_size) {
  // On entry this is the capacity of out, and on success the number of bytes written; on any error
  // it is left unchanged.
  const std::size_t capacity = *inout_size;
  std::size_t written = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  int group = 0;  // characters in the current group of four
  for (std::size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '\n') continue;
    // Decoding stops at the first '=' and ignores anything after it; newlines are skipped wherever
    // they appear.
    if (c == '=') break;
    const int v = kReverse[static_cast<unsigned char>(c)];
    if (v < 0) return QUORIN_ERR_INVALID_DATA;
    // Each 6-bit value is appended, and once 8 or more bits are pending the top 8 become a byte.
    // Example: three characters give 18 bits, which make two bytes, and the last 2 bits are
    // discarded.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
    bits += 6;
    group = (group + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      if (written >= capacity) return QUORIN_ERR_BUF_TOO_SMALL;
      out[written++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  // One character alone carries six bits, not a byte: the text was cut.
  if (group == 1) return QUORIN_ERR_INVALID_DATA;
  *inout_size = written;
  return QUORIN_ERR_SUCCESS;
}

}  // namespace quorin
