/*
 * Converts between raw bytes and the text forms the PSN exchanges carry: Base64 through OpenSSL's
 * block coder, with a strict shape check before decoding, plus percent-encoding and decoding,
 * hexadecimal, and random version-4 UUIDs. The functions share no state. RandomUuid4 builds on
 * RandomBytes and Hex. IsHex and IsUuid4 only inspect the shape of text.
 */
#include "psn_text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>

namespace service_sim {

std::string Base64(const std::string& bytes) {
  // Every 3 input bytes become 4 characters, rounded up, plus room for the NUL that
  // EVP_EncodeBlock writes. For example, 4 bytes get a 9-byte buffer, n comes back as 8, and the
  // resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> Unbase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      // A '=' may only be the last character, or the second last when the last is also '='. So
      // "QQ==" passes and "Q=Q=" is refused.
      if (i != n - 1 && !(i == n - 2 && text[n - 1] == '=')) return std::nullopt;
    } else if (!std::isalnum(c) && c != '+' && c != '/') {
      return std::nullopt;
    }
  }
  // Every 4 characters decode to at most 3 bytes, plus one spare byte.
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(n));
  if (decoded < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(decoded);
  // For example, "QQ==" comes back from EVP_DecodeBlock as 3 bytes, and its two '=' bring the size
  // down to 1.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

std::string PercentEncode(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // These are the unreserved characters of URI syntax. Every other byte, including space and
    // every byte at or above 0x80, gets escaped.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      // High nibble first, then low: '/' (0x2F) becomes "%2F".
      out += {'%', digits[c >> 4], digits[c & 15]};
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // This follows form encoding, so a literal plus sign must arrive as "%2B".
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%') {
      // Two characters must follow the '%'. For "a%4", i + 2 equals the size, so the text is
      // refused before it is read past its end.
      if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
        return std::nullopt;
      // Both characters were checked as hex digits above, so stoi gets a valid two-digit number
      // from 0 to 255.
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

std::string Hex(const std::string& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    out += {digits[c >> 4], digits[c & 15]};
  }
  return out;
}

// The length must equal `digits` exactly. With lower_only set, "AB" fails where "ab" passes.
bool IsHex(const std::string& text, std::size_t digits, bool lower_only) {
  if (text.size() != digits) return false;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // isupper only matters for the letters A to F here, since anything else was already refused by
    // isxdigit.
    if (!std::isxdigit(c) || (lower_only && std::isupper(c))) return false;
  }
  return true;
}

bool IsUuid4(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  // Checks the version digit and the variant digit that RandomUuid4 sets.
  return text[14] == '4' && std::string("89abAB").find(text[19]) != std::string::npos;
}

std::string RandomUuid4() {
  std::string b = RandomBytes(16);
  // Byte 6 becomes hex characters 12 and 13, and after the first two dashes character 12 lands at
  // position 14. Its high nibble is forced to 4.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  // Byte 8 becomes hex character 16, which lands at position 19. Its top two bits are forced to
  // 10, so that digit is 8, 9, a or b.
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  const std::string h = Hex(b, false);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace service_sim
