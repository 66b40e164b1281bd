#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/messages.h"
#include "ostrel/wire.h"

using ostrel::MessageBuilder;
using ostrel::PayloadReader;

namespace {
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> v;
  for (int b : list) v.push_back(static_cast<std::uint8_t>(b));
  return v;
}
}  // namespace

TEST(MessageBuilder, FrameLayoutIsLittleEndianWithLengthAndType) {
  MessageBuilder m(0x0102, 8);  // small reserve forces growth on the way
  m.u8(0xAA).u16(0x0304).u32(0x05060708).string("hi").u64(0x1122334455667788ull).i16(-2).bytes(bytes({9, 8}));
  const auto frame = m.finish();
  const auto expected = bytes({27,   0,    0,    0,    0x02, 0x01,              // length 27, type 0x0102
                               0xAA, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05,        // u8, u16, u32
                               2,    0,    0,    0,    'h',  'i',               // string
                               0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // u64
                               0xFE, 0xFF, 9,    8});
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.end()), expected);
  EXPECT_EQ(m.payload_size(), 25u);
}

TEST(PayloadReader, AFieldThatCannotBeReadIsZeroAndTheNextStartsAfterIt) {
  const auto data = bytes({1, 2, 3});
  PayloadReader r(data);
  EXPECT_EQ(r.u16(), 0x0201);
  EXPECT_EQ(r.u32(), 0u);  // only one byte left
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(r.u8(), 0);  // would start past the cut-off u32
  EXPECT_FALSE(r.ok());
}

TEST(PayloadReader, Strings) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::string first;
    bool ok;
    std::size_t remaining;
  };
  const std::vector<Case> cases = {
      {"whole", bytes({3, 0, 0, 0, 'a', 'b', 'c', 7}), "abc", true, 1},
      {"empty", bytes({0, 0, 0, 0}), "", true, 0},
      {"length beyond the end", bytes({9, 0, 0, 0, 'a', 'b'}), "", false, 0},
      {"length field cut", bytes({3, 0}), "", false, 0},
  };
  for (const auto& c : cases) {
    PayloadReader r(c.data);
    EXPECT_EQ(r.string(), c.first) << c.name;
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(r.remaining(), c.remaining) << c.name;
  }

  // Fields after one that failed yield nothing.
  const auto data = bytes({1, 2, 0, 0, 0, 'x', 'y'});
  PayloadReader r2(data);
  r2.u64();  // fails
  EXPECT_FALSE(r2.ok());
  EXPECT_EQ(r2.u8(), 0);
  EXPECT_EQ(r2.string(), "");
  EXPECT_EQ(r2.remaining(), 0u);
}

TEST(PayloadReader, FixedBinaryFieldZeroFilledWhenShort) {
  const auto data = bytes({1, 2, 3});
  PayloadReader r(data);
  std::uint8_t out[4] = {9, 9, 9, 9};
  r.bytes(out);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), bytes({0, 0, 0, 0}));
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Catalogue, KnownTypes) {
  for (int t : {1, 10, 11, 12, 20, 21, 22, 30, 31, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50})
    EXPECT_TRUE(ostrel::is_client_msg(static_cast<std::uint16_t>(t))) << t;
  for (int t : {0, 2, 13, 51, 99, 101, 160, 200, 65535})
    EXPECT_FALSE(ostrel::is_client_msg(static_cast<std::uint16_t>(t))) << t;
  EXPECT_STREQ(ostrel::msg_name(160), "PipeProbeReply");
}
