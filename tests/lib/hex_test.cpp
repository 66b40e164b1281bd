#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "quorin/hex.h"

using quorin::hex_decode;
using quorin::hex_decode_exact;
using quorin::hex_encode;

TEST(Hex, EncodeAndDecode) {
  const std::vector<std::uint8_t> data = {0x00, 0x1f, 0xa0, 0xff};
  EXPECT_EQ(hex_encode(data), "001fa0ff");
  EXPECT_EQ(hex_encode(data, true), "001FA0FF");

  struct Case {
    const char* text;
    std::optional<std::size_t> written;
  };
  for (const Case& c : {Case{"001FA0ff", 4}, Case{"0a0b", 2}, Case{"", 0}, Case{"abc", std::nullopt},
                        Case{"0g", std::nullopt}, Case{"0011223344", std::nullopt}}) {
    std::array<std::uint8_t, 4> out;
    out.fill(0x55);
    EXPECT_EQ(hex_decode(c.text, out), c.written) << c.text;
    if (!c.written) {
      EXPECT_EQ(out, (std::array<std::uint8_t, 4>{})) << c.text;  // zeroed on failure
    }
  }
  std::array<std::uint8_t, 4> out{};
  EXPECT_TRUE(hex_decode_exact("001fa0ff", out));
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), data);
  EXPECT_FALSE(hex_decode_exact("001f", out));
}
