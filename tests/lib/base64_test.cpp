/*
 * Checks the library's base64 against known pairs and edge cases, decoding each encoded case back
 * to its input. Encoding needs room for a terminating zero. Decoding skips only line feeds, stops
 * at padding, accepts unpadded tails of two or three characters, and rejects bad characters, a
 * lone last character and an output buffer that is too small.
 */
#include "quorin/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quorin;

std::string encode(const std::string& in) {
  // Twice the input plus 8 always covers the 4/3 expansion and the terminator: 6 bytes need 9
  // chars with the zero, and the buffer holds 20. The string is read up to that zero.
  std::vector<char> out(in.size() * 2 + 8);
  EXPECT_EQ(base64_encode(reinterpret_cast<const std::uint8_t*>(in.data()), in.size(), out.data(), out.size()),
            QUORIN_ERR_SUCCESS);
  return out.data();
}

// size goes in as the room and comes back as the decoded byte count. out is written only on
// success.
QuorinError decode(const std::string& text, std::string* out, std::size_t room = 64) {
  std::vector<std::uint8_t> buf(room);
  std::size_t size = room;
  const QuorinError err = base64_decode(text.data(), text.size(), buf.data(), &size);
  if (err == QUORIN_ERR_SUCCESS) out->assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(size));
  return err;
}

TEST(Base64, EncodesWithPadding) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.in), c.out);
    std::string back;
    ASSERT_EQ(decode(c.out, &back), QUORIN_ERR_SUCCESS) << c.out;
    EXPECT_EQ(back, c.in);
  }
}

TEST(Base64, EncodeNeedsRoomForTheTerminator) {
  const std::uint8_t data[3] = {1, 2, 3};
  char out[5];
  // "AQID" is four characters, so a 4-byte buffer leaves no room for the terminating zero.
  EXPECT_EQ(base64_encode(data, 3, out, 4), QUORIN_ERR_BUF_TOO_SMALL);
  EXPECT_EQ(base64_encode(data, 3, out, 5), QUORIN_ERR_SUCCESS);
  EXPECT_STREQ(out, "AQID");
}

TEST(Base64, DecodeSkipsLineFeedsAndStopsAtPadding) {
  std::string out;
  ASSERT_EQ(decode("Zm9v\nYmFy\n", &out), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(out, "foobar");
  ASSERT_EQ(decode("Zm8=ignored!", &out), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(out, "fo");
  ASSERT_EQ(decode("Zm9vYg", &out), QUORIN_ERR_SUCCESS) << "a trailing group of two characters yields one byte";
  EXPECT_EQ(out, "foob");
  ASSERT_EQ(decode("Zm9vYmE", &out), QUORIN_ERR_SUCCESS) << "three characters yield two bytes";
  EXPECT_EQ(out, "fooba");
}

TEST(Base64, DecodeErrors) {
  std::string out;
  EXPECT_EQ(decode("Zm9v*mFy", &out), QUORIN_ERR_INVALID_DATA);
  EXPECT_EQ(decode("Zm9v\r\n", &out), QUORIN_ERR_INVALID_DATA) << "only line feeds are skipped";
  EXPECT_EQ(decode("Zm\x80v", &out), QUORIN_ERR_INVALID_DATA);
  EXPECT_EQ(decode("Zm9vY", &out), QUORIN_ERR_INVALID_DATA) << "a lone last character is a cut text";
  // "Zm9vYmFy" decodes to six bytes, so room 5 is one short and 6 fits exactly.
  EXPECT_EQ(decode("Zm9vYmFy", &out, 5), QUORIN_ERR_BUF_TOO_SMALL);
  EXPECT_EQ(decode("Zm9vYmFy", &out, 6), QUORIN_ERR_SUCCESS);
}

}  // namespace
