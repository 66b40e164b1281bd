/*
 * Checks lower- and upper-case hex encoding, hex decoding into a fixed four-byte array, reading a
 * wake credential from hex text, and which IPv4 texts count as loopback.
 */
#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net_socket.h"
#include "quorin/discovery.h"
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
  // Mixed case decodes. An odd length, a non-hex digit or five bytes for a four-byte array give
  // nullopt and leave the array zeroed. Empty text writes 0 bytes.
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
  // Exact decoding refuses text that fills only two of the four bytes.
  EXPECT_FALSE(hex_decode_exact("001f", out));
}

TEST(Hex, WakeCredentialIsOneToEightDigits) {
  struct Case {
    const char* key;
    std::optional<std::uint64_t> credential;
  };
  // A credential is one to eight hex digits in any case, so at most 0xffffffff. No prefix, sign or
  // space is allowed.
  for (const Case& c : {Case{"1", 1}, Case{"DeadBeef", 0xdeadbeef}, Case{"ffffffff", 0xffffffff},
                        Case{"", std::nullopt}, Case{"123456789", std::nullopt}, Case{"12 4", std::nullopt},
                        Case{"0x12", std::nullopt}, Case{"-1", std::nullopt}, Case{"12g", std::nullopt}}) {
    EXPECT_EQ(quorin::discovery_wake_credential(c.key), c.credential) << c.key;
  }
}

TEST(Loopback, OnlyTheWholeSlashEight) {
  for (const char* yes : {"127.0.0.1", "127.255.0.9"}) EXPECT_TRUE(platform::ipv4_text_is_loopback(yes)) << yes;
  // Only full dotted quads starting with 127 qualify, and the name localhost is refused.
  for (const char* no : {"128.0.0.1", "10.0.0.127", "1.0.0.127", "127.0.0", "localhost", ""})
    EXPECT_FALSE(platform::ipv4_text_is_loopback(no)) << no;
}
