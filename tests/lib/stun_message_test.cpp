// STUN answers as bytes: the address masked both ways and plain, the checks that
// refuse malformed answers and the skip of private addresses.
#include <gtest/gtest.h>

#include <vector>

#include "log_sink.h"
#include "quorin/random.h"
#include "remote/stun_message.h"
#include "remote/stun_servers.h"

namespace {

using namespace quorin;
using testing_support::LogSink;
using Bytes = std::vector<std::uint8_t>;

// This transaction id is used both to build requests and to stamp the responses the parser must
// accept.
const StunTransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A Binding Response around the given attributes, its length filled in.
Bytes response(const Bytes& attributes, std::uint16_t type = 0x0101) {
  // The header is type, length, the cookie 0x2112A442 and the id. The length counts only the
  // attributes, not the 20-byte header: kXorMapped's 12 bytes give 0x000C.
  Bytes r{static_cast<std::uint8_t>(type >> 8),
          static_cast<std::uint8_t>(type),
          static_cast<std::uint8_t>(attributes.size() >> 8),
          static_cast<std::uint8_t>(attributes.size()),
          0x21,
          0x12,
          0xA4,
          0x42};
  r.insert(r.end(), kId.begin(), kId.end());
  r.insert(r.end(), attributes.begin(), attributes.end());
  return r;
}

// 203.0.113.9:40001 masked with the cookie: 0xCB007109 ^ 0x2112A442, 0x9C41 ^ 0x2112.
const Bytes kXorMapped{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xBD, 0x53, 0xEA, 0x12, 0xD5, 0x4B};

TEST(StunMessage, BindingRequestBytes) {
  // A binding request is exactly the 20-byte header: type 0x0001, length 0, the cookie and the id.
  const auto req = stun_binding_request(kId);
  EXPECT_EQ(Bytes(req.begin(), req.end()),
            (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(StunMessage, ReadsTheMappedAddress) {
  LogSink sink;
  StunMapped got;
  // An unknown attribute of 5 bytes, padded to 8, comes first.
  Bytes attrs{0x80, 0x22, 0x00, 0x05, 'x', 'y', 'z', 'w', 'v', 0, 0, 0};
  attrs.insert(attrs.end(), kXorMapped.begin(), kXorMapped.end());
  ASSERT_EQ(stun_parse_response(response(attrs), kId, got, &sink.log), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(got.addr, "203.0.113.9");
  EXPECT_EQ(got.ipv4, 0xCB007109u);
  EXPECT_EQ(got.port, 40001);

  // 2001:db8::5 masked with the cookie and the transaction id.
  Bytes v6{0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xBD, 0x53};
  const Bytes plain{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  const Bytes mask{0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // For example, the first address byte is 0x20 ^ 0x21 = 0x01, and the last is 0x05 ^ 12 = 0x09.
  for (std::size_t i = 0; i < 16; ++i) v6.push_back(plain[i] ^ mask[i]);
  ASSERT_EQ(stun_parse_response(response(v6), kId, got, &sink.log), QUORIN_ERR_SUCCESS);
  EXPECT_TRUE(got.ipv6);
  EXPECT_EQ(got.addr, "2001:db8::5");
  EXPECT_EQ(got.port, 40001);

  // A plain MAPPED-ADDRESS, as older servers send it, is not masked.
  const Bytes mapped{0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x9C, 0x41, 0xCB, 0x00, 0x71, 0x09};
  ASSERT_EQ(stun_parse_response(response(mapped), kId, got, &sink.log), QUORIN_ERR_SUCCESS);
  EXPECT_FALSE(got.ipv6);
  EXPECT_EQ(got.addr, "203.0.113.9");
  EXPECT_EQ(got.port, 40001);
}

TEST(StunMessage, RefusesMalformedAnswers) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  };
  // Byte 4 is the first cookie byte, changed from 0x21 to 0x22.
  Bytes bad_cookie = response(kXorMapped);
  bad_cookie[4] = 0x22;
  Bytes bad_id = response(kXorMapped);
  // Byte 19 is the last byte of the transaction id.
  bad_id[19] ^= 1;
  Bytes long_length = response(kXorMapped);
  // Adding 4 to the length's low byte makes the header claim 16 attribute bytes while only 12
  // follow.
  long_length[3] += 4;
  // Each case must be refused with QUORIN_ERR_INVALID_RESPONSE and log its text exactly once. The
  // past-the-end attribute claims 0x10 = 16 bytes with only 4 present. The IPv4 case gives
  // MAPPED-ADDRESS a length of 4, fewer than an IPv4 address takes.
  const Case cases[] = {
      {"shorter than a header", Bytes(19, 0), "too short"},
      {"not a binding response", response(kXorMapped, 0x0111), "wrong type"},
      {"length disagrees", long_length, "invalid length"},
      {"wrong cookie", bad_cookie, "remote/stun.h: Received STUN response with invalid magic cookie"},
      {"another transaction", bad_id, "invalid transaction id"},
      {"attribute past the end", response({0x00, 0x20, 0x00, 0x10, 0x00, 0x01, 0, 0}), "past its end"},
      {"IPv4 of the wrong length", response({0x00, 0x01, 0x00, 0x04, 0x00, 0x01, 0, 0}), "malformed address"},
      {"unknown family", response({0x00, 0x20, 0x00, 0x08, 0x00, 0x03, 0, 0, 0, 0, 0, 0}), "malformed address"},
      {"no address", response({0x80, 0x22, 0x00, 0x00}), "without an address"},
  };
  for (const Case& c : cases) {
    LogSink sink;
    StunMapped got;
    EXPECT_EQ(stun_parse_response(c.bytes, kId, got, &sink.log), QUORIN_ERR_INVALID_RESPONSE) << c.name;
    EXPECT_EQ(sink.count(c.text), 1) << c.name;
  }
}

TEST(StunMessage, PrivateAnswersAreSkipped) {
  LogSink sink;
  StunMapped home;
  home.ipv4 = 0xC0A8010A;
  home.addr = "192.168.1.10";
  EXPECT_FALSE(stun_answer_usable(home, "stun.test", 3478, &sink.log));
  EXPECT_EQ(sink.count("remote/stun.h: STUN server stun.test:3478 answered with a private address (192.168.1.10), "
                       "not this network's internet address: skipped"),
            1);
  StunMapped public_one;
  public_one.ipv4 = 0xCB007109;
  EXPECT_TRUE(stun_answer_usable(public_one, "stun.test", 3478, &sink.log));
}

TEST(StunServers, DownloadedListsKeepTenWellFormedLines) {
  // a.test is kept with its \r dropped. "bad line", ports 0 and 70000, and the empty host ":5" are
  // dropped, and d.test is kept. Of n0 to n11 only n0 to n7 fit under the limit of ten, so got[9]
  // is n7.
  std::string v4 = "a.test:3478\r\nbad line\nb.test:0\nc.test:70000\n:5\nd.test:19302\n";
  for (int i = 0; i < 12; ++i) v4 += "n" + std::to_string(i) + ".test:1\n";
  const std::vector<StunServer> got = parse_stun_list(v4, false);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0], (StunServer{"a.test", 3478}));
  EXPECT_EQ(got[1], (StunServer{"d.test", 19302}));
  EXPECT_EQ(got[9], (StunServer{"n7.test", 1}));
  // Only the bracketed form is read as IPv6; the unbracketed address and the empty brackets are
  // dropped.
  EXPECT_EQ(parse_stun_list("[2001:db8::1]:3478\n2001:db8::2:3478\n[]:1\n", true),
            (std::vector<StunServer>{{"2001:db8::1", 3478}}));
}

// Eleven built-ins with port equal to index. The order must be the downloaded entry, then
// builtin[0], then the other ten rearranged so that none keeps its position. This is checked with
// random sources that always give 0, always give bound - 1, and give truly random values.
TEST(StunServers, BuiltInEntriesAfterTheFirstAllMove) {
  std::vector<StunServer> builtin;
  for (std::uint16_t i = 0; i < 11; ++i) builtin.push_back({"s" + std::to_string(i) + ".test", i});
  const std::vector<StunServer> downloaded{{"dl.test", 9}};
  const RandomBelow sources[] = {
      [](std::uint32_t) { return 0u; },
      [](std::uint32_t bound) { return bound - 1; },
      [](std::uint32_t bound) { return random_u32() % bound; },
  };
  for (const RandomBelow& random_below : sources) {
    for (int round = 0; round < 20; ++round) {
      const std::vector<StunServer> order = stun_server_order(downloaded, builtin, random_below);
      ASSERT_EQ(order.size(), 12u);
      EXPECT_EQ(order[0], downloaded[0]);
      EXPECT_EQ(order[1], builtin[0]);
      std::vector<bool> seen(11, false);
      for (std::size_t i = 2; i < 12; ++i) {
        // order[i] is compared with builtin[i - 1] because the downloaded entry shifts every
        // built-in one place later.
        EXPECT_NE(order[i], builtin[i - 1]) << "entry " << i - 1 << " stayed";
        // The port doubles as the built-in index, so seen marks which entries made it into the
        // order. Each of 1 to 10 must appear, so none is dropped or repeated.
        seen[order[i].port] = true;
      }
      for (std::size_t i = 1; i < 11; ++i) EXPECT_TRUE(seen[i]) << "entry " << i << " lost";
    }
  }
}

}  // namespace
