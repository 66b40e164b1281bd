/*
 * Builds a PNG of one solid colour without an image library. MakePng lays out the raw rows, wraps
 * them in a zlib stream of stored (uncompressed) deflate blocks ended by an Adler-32 sum, then
 * writes the signature and the IHDR, IDAT and IEND chunks, each framed by its length and CRC-32.
 */
#include "picture.h"

#include <array>

namespace service_sim {

namespace {

// The lookup table is built once, on the first call; the CRC starts with all bits set and inverts
// them at the end.
std::uint32_t Crc32(const std::string& data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char byte : data) c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void PutBe32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The CRC covers the four type bytes and the data, not the length in front of them.
void Chunk(std::string& out, const char* type, const std::string& data) {
  PutBe32(out, static_cast<std::uint32_t>(data.size()));
  const std::string typed = std::string(type, 4) + data;
  out += typed;
  PutBe32(out, Crc32(typed));
}

}  // namespace

std::string MakePng(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // Each row is one filter byte plus three bytes per pixel, so 8×8 gives 8 × 25 = 200 bytes.
  std::string raw;  // each row: filter type 0, then RGB pixels
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');
    for (int x = 0; x < width; ++x) raw += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
  }
  // zlib stream of stored (uncompressed) deflate blocks.
  std::string z = "\x78\x01";
  std::size_t pos = 0;
  do {
    // A stored block holds at most 65535 bytes, so larger pictures span several blocks, and only
    // the last one has the final-block flag 1. Each length is followed by its ones' complement.
    // With no rows, the do loop still writes one empty final block.
    const std::size_t n = std::min<std::size_t>(raw.size() - pos, 65535);
    const bool last = pos + n == raw.size();
    z.push_back(last ? '\x01' : '\x00');
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  // The Adler-32 of the uncompressed bytes, written big-endian, closes the zlib stream.
  std::uint32_t a = 1, bsum = 0;
  for (unsigned char byte : raw) {
    a = (a + byte) % 65521;
    bsum = (bsum + a) % 65521;
  }
  PutBe32(z, (bsum << 16) | a);

  std::string header;
  PutBe32(header, static_cast<std::uint32_t>(width));
  PutBe32(header, static_cast<std::uint32_t>(height));
  header += {'\x08', '\x02', '\x00', '\x00', '\x00'};  // 8-bit RGB, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", "");
  return png;
}

}  // namespace service_sim
