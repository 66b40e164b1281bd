/*
 * Checks the framing layer and what it carries. MessageBuilder writes a 6-byte header, a u32
 * length then a u16 type, followed by little-endian fields. PayloadReader reads those fields back.
 * Any field that does not fit reads as zero, clears ok() and uses up the rest, so later fields
 * also yield nothing. The message catalogue and read_link_result's success and failure layouts are
 * checked on top of that.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/link_result.h"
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
  // The 31-byte frame is larger than the reserve of 8, so the builder must grow while writing.
  MessageBuilder m(0x0102, 8);  // small reserve forces growth on the way
  m.u8(0xAA).u16(0x0304).u32(0x05060708).string("hi").u64(0x1122334455667788ull).i16(-2).bytes(bytes({9, 8}));
  // The length 27 counts the two type bytes plus the 25 payload bytes. A string is a u32 length
  // and then its bytes, and -2 as i16 is FE FF.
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
  // Bytes 1, 2 read little-endian give 0x0201.
  EXPECT_EQ(r.u16(), 0x0201);
  // The u32 needs four bytes but finds one, returns 0 and uses that last byte.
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
  // When a length or its field runs past the end, the string is empty, ok() is false and nothing
  // remains.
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
  // The u64 needs eight bytes but finds seven.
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
  // A short fixed field zeroes the whole output, neither keeping the old 9s nor copying the
  // partial 1, 2, 3.
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), bytes({0, 0, 0, 0}));
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Catalogue, KnownTypes) {
  for (int t : {1, 10, 11, 12, 20, 21, 22, 30, 31, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50})
    EXPECT_TRUE(ostrel::is_client_msg(static_cast<std::uint16_t>(t))) << t;
  for (int t : {0, 2, 13, 51, 99, 101, 160, 200, 65535})
    EXPECT_FALSE(ostrel::is_client_msg(static_cast<std::uint16_t>(t))) << t;
  // Type 160 has a name even though it is not a client message.
  EXPECT_STREQ(ostrel::msg_name(160), "PipeProbeReply");
}

// Both layouts of the link result, and every cut of them refused rather than
// read as zeros (a cut success would otherwise store an all-zero key).
TEST(LinkResult, BothLayoutsReadAndEveryCutRefused) {
  MessageBuilder ok(120);
  std::uint8_t mac[6] = {1, 2, 3, 4, 5, 6}, regist[16], rp[16];
  for (int i = 0; i < 16; i++) regist[i] = std::uint8_t(0x10 + i), rp[i] = std::uint8_t(0x30 + i);
  // Success layout: u8 1, message and nickname strings, 6-byte mac, u32 target, two 16-byte keys,
  // key type and pin.
  ok.u8(1).string("").string("Den").bytes(mac).u32(1000100).bytes(regist).bytes(rp).u32(2).u32(1234);
  MessageBuilder failed(120);
  // Failure layout: u8 0, message, code, app reason and HTTP status.
  failed.u8(0).string("Wrong code").string("wrong-pin").u32(0x80108b09).u32(403);
  for (MessageBuilder* m : {&ok, &failed}) {
    const auto frame = m->finish();
    // The first 6 bytes are the frame header: u32 length and u16 type.
    const std::vector<std::uint8_t> payload(frame.begin() + 6, frame.end());
    const auto r = ostrel::read_link_result(payload);
    ASSERT_TRUE(r);
    if (r->ok) {
      EXPECT_EQ(r->nickname, "Den");
      EXPECT_EQ(r->mac[5], 6);
      EXPECT_EQ(r->target, 1000100u);
      EXPECT_EQ(r->regist_key[15], 0x1f);
      EXPECT_EQ(r->rp_key[0], 0x30);
      EXPECT_EQ(r->key_type, 2u);
      EXPECT_EQ(r->pin, 1234u);
    } else {
      EXPECT_EQ(r->message, "Wrong code");
      EXPECT_EQ(r->code, "wrong-pin");
      EXPECT_EQ(r->app_reason, 0x80108b09u);
      EXPECT_EQ(r->http_status, 403u);
    }
    // Every prefix shorter than the full payload, the empty one included, must be refused.
    for (std::size_t cut = 0; cut < payload.size(); cut++)
      EXPECT_FALSE(ostrel::read_link_result(std::span(payload.data(), cut))) << "cut at " << cut;
  }
}
