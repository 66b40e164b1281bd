// The registration request and the reply parser, pinned to the documented layout.
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorin/key_material.h"
#include "quorin/regist.h"
#include "quorin/rpcrypt.h"

using namespace quorin;

namespace {

// A fixed 16-byte ambassador, so the test can wrap it again with the same key material and compare
// the result with the bytes regist_payload_format placed in the buffer.
const std::uint8_t kAmbassador[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Eight account bytes; their Base64 text is 4 * ((8 + 2) / 3) = 12 characters, which is part of
// the inner header length checked below.
const std::array<std::uint8_t, 8> kAccount = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr std::uint32_t kPin = 12345678;

// Base64 computed by OpenSSL, independently of the library's codec.
std::string reference_base64(std::span<const std::uint8_t> data) {
  // EVP_EncodeBlock writes four characters per started group of three input bytes plus a
  // terminating NUL, so for 8 bytes the buffer holds 4 * 3 + 1 = 13.
  std::vector<unsigned char> out(4 * ((data.size() + 2) / 3) + 1);
  // The return value counts the characters without the NUL, so the string is cut to that length
  // rather than to the buffer size.
  const int n = EVP_EncodeBlock(out.data(), data.data(), static_cast<int>(data.size()));
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(n));
}

// Collects every message passed to the log, so a test can look for one exact line after the call
// returns.
struct Captured {
  std::vector<std::string> lines;
};
// Log callback: user must point to a Captured that outlives every logging call made through that
// log.
void capture(QuorinLogLevel, const char* msg, void* user) {
  static_cast<Captured*>(user)->lines.emplace_back(msg);
}

class RegistFormat : public ::testing::Test {
 protected:
  // Each test gets new random key material, so expected bytes are always recomputed from keys_ and
  // never pinned as literals.
  void SetUp() override { ASSERT_EQ(key_material_generate_random(&keys_), QUORIN_ERR_SUCCESS); }

  // Builds parameters with an account id and no online id; keys points into the fixture, so the
  // result is only usable while the fixture lives.
  RegistParams params(std::int32_t target) const {
    RegistParams p;
    p.target = target;
    p.host = "192.168.1.20";
    p.psn_account_id = kAccount;
    p.pin = kPin;
    p.keys = &keys_;
    return p;
  }

  QuorinKeyMaterial keys_;
};

}  // namespace

TEST_F(RegistFormat, PayloadLayoutPerConsoleKind) {
  struct Case {
    std::int32_t target;
    bool pre10;
    std::string client_type;  // empty: the key material's identifier
  };
  // Target 900 takes the pre-10 path with the fixed client type "Windows"; 1000 and 1000100 use
  // the general wrapping and the key material's own client type.
  const std::vector<Case> cases = {{900, true, "Windows"}, {1000, false, ""}, {1000100, false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const RegistParams p = params(c.target);
    // 1024 bytes leaves ample room for the 480-byte prefix plus the inner header.
    std::vector<std::uint8_t> buf(1024);
    std::size_t size = 0;
    RpCipher cipher;
    // The cipher returned here is not used in this test; the inner header is checked with a
    // reference cipher built independently below.
    ASSERT_EQ(regist_payload_format(p, kAmbassador, buf.data(), buf.size(), &size, &cipher), QUORIN_ERR_SUCCESS);

    // Bytes 0..479 are 'A' except where the wrapped ambassador travels.
    std::uint8_t wrapped[16];
    // The expected prefix starts as 480 'A' bytes and the wrapped ambassador is then written over
    // the positions where it must appear.
    std::vector<std::uint8_t> expected_prefix(480, 'A');
    if (c.pre10) {
      ASSERT_EQ(rp_cipher_wrap_ambassador_ps4_pre10(&keys_, wrapped, kAmbassador), QUORIN_ERR_SUCCESS);
      // On the pre-10 path the whole 16-byte wrapped value sits contiguously at offsets 284 to
      // 299.
      std::memcpy(expected_prefix.data() + 284, wrapped, 16);
    } else {
      // On the general path the wrapped value is split: its second 8 bytes go to offsets 199 to
      // 206 and its first 8 bytes to offsets 401 to 408.
      ASSERT_EQ(rp_cipher_wrap_ambassador(&keys_, c.target, 8, wrapped, kAmbassador), QUORIN_ERR_SUCCESS);
      std::memcpy(expected_prefix.data() + 199, wrapped + 8, 8);
      std::memcpy(expected_prefix.data() + 401, wrapped, 8);
    }
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 480), expected_prefix);

    // The inner header at 480, encrypted with counter 0 of the PIN's cipher.
    RpCipher reference;
    // The reference cipher is built from the same keys, ambassador and PIN; decrypting at counter
    // 0 must give back the plain inner header, which pins both the key derivation and the counter.
    if (c.pre10)
      ASSERT_EQ(rp_cipher_init_regist_ps4_pre10(&reference, &keys_, kAmbassador, kPin), QUORIN_ERR_SUCCESS);
    else
      ASSERT_EQ(rp_cipher_init_regist(&reference, &keys_, c.target, kAmbassador, 1, kPin), QUORIN_ERR_SUCCESS);
    // The inner header runs from offset 480 to the reported size, so a wrong size shows up as
    // extra or missing text.
    std::vector<std::uint8_t> inner(buf.begin() + 480, buf.begin() + static_cast<std::ptrdiff_t>(size));
    ASSERT_EQ(rp_cipher_decrypt(&reference, 0, inner.data(), inner.data(), inner.size()), QUORIN_ERR_SUCCESS);
    const std::string client_type = c.client_type.empty() ? key_material_ps5_client_type(keys_) : c.client_type;
    const std::string expected_inner =
        "Client-Type: " + client_type + "\r\nNp-AccountId: " + reference_base64(kAccount) + "\r\n";
    EXPECT_EQ(std::string(inner.begin(), inner.end()), expected_inner);
    // For target 900: "Client-Type: Windows\r\n" is 22 bytes and "Np-AccountId: " plus 12 Base64
    // characters plus CRLF is 28, so size must be 480 + 50 = 530.
    EXPECT_EQ(size, 480 + expected_inner.size());
    if (c.client_type.empty()) {
      // The key material's client type is expected to be a 64-character text.
      EXPECT_EQ(client_type.size(), 64u);
    }
  }
}

TEST_F(RegistFormat, PayloadErrors) {
  std::vector<std::uint8_t> buf(1024);
  std::size_t size = 0;
  RpCipher cipher;
  RegistParams p = params(1000100);
  // A capacity of 479, one byte short of the fixed prefix, is refused with BUF_TOO_SMALL.
  EXPECT_EQ(regist_payload_format(p, kAmbassador, buf.data(), 479, &size, &cipher), QUORIN_ERR_BUF_TOO_SMALL);
  p.psn_account_id.reset();
  // Without an account id, target 1000100 has no identity to send and the call fails with
  // INVALID_DATA.
  EXPECT_EQ(regist_payload_format(p, kAmbassador, buf.data(), buf.size(), &size, &cipher), QUORIN_ERR_INVALID_DATA);

  // A PS4 before 10 may name the PSN online id instead of the account id.
  p = params(800);
  p.psn_account_id.reset();
  p.psn_online_id = "someone";
  ASSERT_EQ(regist_payload_format(p, kAmbassador, buf.data(), buf.size(), &size, &cipher), QUORIN_ERR_SUCCESS);
  std::vector<std::uint8_t> inner(buf.begin() + 480, buf.begin() + static_cast<std::ptrdiff_t>(size));
  // Decrypting with the cipher returned by the format call shows that it is left at counter 0 of
  // the inner header.
  ASSERT_EQ(rp_cipher_decrypt(&cipher, 0, inner.data(), inner.data(), inner.size()), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(std::string(inner.begin(), inner.end()), "Client-Type: Windows\r\nNp-Online-Id: someone\r\n");
}

TEST_F(RegistFormat, RequestHeaderPerTarget) {
  // Content-Length always echoes the size argument, here 536, whatever the payload would be.
  const std::string common =
      " HTTP/1.1\r\n HTTP/1.1\r\nHOST: 10.0.2.15\r\nUser-Agent: remoteplay Windows\r\nConnection: close\r\n"
      "Content-Length: 536\r\n";
  // The path depends on the target: 800 and 900 use /sce/rp/regist, 1000 uses the ps4 path and
  // 1000000 and up the ps5 path; the RP-Version line is absent for 800 and 1000000 and carries
  // 9.0, 10.0 or 1.0 otherwise.
  const std::vector<std::pair<std::int32_t, std::string>> cases = {
      {800, "POST /sce/rp/regist" + common + "\r\n"},
      {900, "POST /sce/rp/regist" + common + "RP-Version: 9.0\r\n\r\n"},
      {1000, "POST /sie/ps4/rp/sess/rgst" + common + "RP-Version: 10.0\r\n\r\n"},
      {1000000, "POST /sie/ps5/rp/sess/rgst" + common + "\r\n"},
      {1000100, "POST /sie/ps5/rp/sess/rgst" + common + "RP-Version: 1.0\r\n\r\n"},
  };
  for (const auto& [target, expected] : cases) {
    std::string out;
    ASSERT_EQ(regist_request_format(params(target), 536, &out), QUORIN_ERR_SUCCESS);
    EXPECT_EQ(out, expected) << target;
  }

  // The header must fit 256 bytes: a long PSN host text does not.
  RegistParams p = params(1000100);
  // Only the second member of psn_keys is filled; its 200 characters plus the fixed header lines
  // push the header past 256 bytes.
  p.psn_keys = RegistPsnKeys{{}, std::string(200, 'h')};
  std::string out;
  EXPECT_EQ(regist_request_format(p, 536, &out), QUORIN_ERR_BUF_TOO_SMALL);
}

TEST(RegistReply, Parsing) {
  // Besides every known field this reply carries an unknown key, which is logged but must not make
  // parsing fail.
  const std::string good_ps5 =
      "AP-Ssid: net\r\nPS5-Nickname: Living Room\r\nPS5-Mac: A0B1C2D3E4F5\r\nPS5-RegistKey: 3132333435363738\r\n"
      "RP-KeyType: 0x2\r\nRP-Key: 00112233445566778899AABBCCDDEEFF\r\nRP-SupportCmd: 7\r\nOdd-Key: 1\r\n";
  struct Case {
    const char* name;
    std::int32_t target;
    std::string content;
    QuorinError err;
    std::string log;  // a line that must have been logged
  };
  const std::vector<Case> cases = {
      {"complete PS5 reply", 1000100, good_ps5, QUORIN_ERR_SUCCESS,
       "Regist received unknown key Odd-Key in response payload"},
      {"PS4 keys for a PS4", 1000,
       "PS4-Nickname: PS4\r\nPS4-Mac: 001122334455\r\nPS4-RegistKey: 61626364\r\nRP-Key: "
       "00112233445566778899aabbccddeeff\r\n",
       QUORIN_ERR_SUCCESS, ""},
      {"PS4 keys do not count for a PS5", 1000100,
       "PS4-Mac: 001122334455\r\nPS4-RegistKey: 61626364\r\nRP-Key: 00112233445566778899aabbccddeeff\r\n",
       QUORIN_ERR_INVALID_RESPONSE, "Regist response is missing RegistKey (or it was invalid)"},
      {"RP-Key of 30 digits", 1000100,
       "PS5-Mac: A0B1C2D3E4F5\r\nPS5-RegistKey: 31323334\r\nRP-Key: 00112233445566778899AABBCCDDEE\r\n",
       QUORIN_ERR_INVALID_RESPONSE, "Regist received invalid key in response"},
      {"no MAC although both keys", 1000100, "PS5-RegistKey: 31323334\r\nRP-Key: 00112233445566778899AABBCCDDEEFF\r\n",
       QUORIN_ERR_INVALID_RESPONSE, "Regist response is missing MAC Adress (or it was invalid)"},
      {"odd RegistKey", 1000100,
       "PS5-Mac: A0B1C2D3E4F5\r\nPS5-RegistKey: 313\r\nRP-Key: 00112233445566778899AABBCCDDEEFF\r\n",
       QUORIN_ERR_INVALID_RESPONSE, "Regist received invalid RegistKey in response"},
      {"empty reply", 1000100, "", QUORIN_ERR_INVALID_RESPONSE,
       "Regist response is missing RegistKey (or it was invalid)"},
  };
  // A new Captured and log for each case, so a line logged by an earlier case cannot satisfy a
  // later check.
  for (const auto& c : cases) {
    Captured cap;
    QuorinLog log;
    quorin_log_init(&log, QUORIN_LOG_ALL, capture, &cap);
    RegistResult result;
    EXPECT_EQ(regist_parse_response_payload(&log, c.target, c.content, &result), c.err) << c.name;
    // Cases with an empty log text only check the returned error.
    if (!c.log.empty()) {
      EXPECT_NE(std::find(cap.lines.begin(), cap.lines.end(), c.log), cap.lines.end()) << c.name;
    }
  }

  // The values of a complete reply, and a 16-digit registration key filling the first 8 bytes.
  RegistResult r;
  // Level 0 with a null callback: the parser is expected to log nothing here.
  QuorinLog quiet;
  quorin_log_init(&quiet, 0, nullptr, nullptr);
  ASSERT_EQ(regist_parse_response_payload(&quiet, 1000100, good_ps5, &r), QUORIN_ERR_SUCCESS);
  EXPECT_STREQ(r.console_nickname, "Living Room");
  EXPECT_STREQ(r.ap_ssid, "net");
  const std::uint8_t mac[6] = {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5};
  EXPECT_EQ(std::memcmp(r.console_mac, mac, 6), 0);
  // The 16 hex digits of the registration key become 8 bytes, and the other 8 bytes of the 16-byte
  // field are expected to be zero.
  const std::uint8_t key[16] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  EXPECT_EQ(std::memcmp(r.regist_key, key, 16), 0);
  // The key type arrives as "0x2" and is read with its hex prefix as 2.
  EXPECT_EQ(r.rp_key_type, 2u);
  // The RP-Key ends in uppercase "FF" and must give 0xff, while the PS4 case above uses lowercase
  // digits.
  EXPECT_EQ(r.rp_key[15], 0xff);
  EXPECT_EQ(r.target, 1000100);

  // A text value too long for its field is left empty; the link still succeeds.
  const std::string long_name =
      "PS5-Nickname: " + std::string(40, 'n') + "\r\n" + good_ps5.substr(good_ps5.find("PS5-Mac"));
  ASSERT_EQ(regist_parse_response_payload(&quiet, 1000100, long_name, &r), QUORIN_ERR_SUCCESS);
  EXPECT_STREQ(r.console_nickname, "");
}

TEST(RegistReply, HeaderStep) {
  struct Case {
    const char* name;
    std::string reply;
    QuorinError err;
    std::size_t content_length;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: ";
  // Content-Length accepts decimal, 0x hex and leading-zero octal, each giving 16 here; 1459 is
  // accepted and 1460 refused, so 1459 is the largest length taken, while signs, trailing text,
  // zero and values past 64 bits are invalid.
  const std::vector<Case> cases = {
      {"decimal", ok + "16\r\n\r\n", QUORIN_ERR_SUCCESS, 16},
      {"hexadecimal", ok + "0x10\r\n\r\n", QUORIN_ERR_SUCCESS, 16},
      {"octal", ok + "020\r\n\r\n", QUORIN_ERR_SUCCESS, 16},
      {"fills the reply exactly", ok + "1459\r\n\r\n", QUORIN_ERR_SUCCESS, 1459},
      {"one past the reply", ok + "1460\r\n\r\n", QUORIN_ERR_BUF_TOO_SMALL, 0},
      {"largest 64-bit value", ok + "18446744073709551615\r\n\r\n", QUORIN_ERR_BUF_TOO_SMALL, 0},
      {"past 64 bits", ok + "99999999999999999999\r\n\r\n", QUORIN_ERR_INVALID_RESPONSE, 0},
      {"negative", ok + "-1\r\n\r\n", QUORIN_ERR_INVALID_RESPONSE, 0},
      {"signed", ok + "+5\r\n\r\n", QUORIN_ERR_INVALID_RESPONSE, 0},
      {"trailing text", ok + "5 bytes\r\n\r\n", QUORIN_ERR_INVALID_RESPONSE, 0},
      {"zero", ok + "0\r\n\r\n", QUORIN_ERR_INVALID_RESPONSE, 0},
      {"missing", "HTTP/1.1 200 OK\r\n\r\n", QUORIN_ERR_INVALID_RESPONSE, 0},
      {"no blank line", ok + "16\r\n", QUORIN_ERR_INVALID_RESPONSE, 0},
      {"no status line", "hello\r\n\r\n", QUORIN_ERR_INVALID_RESPONSE, 0},
      {"refused", "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b09\r\n\r\n", QUORIN_ERR_UNKNOWN, 0},
  };
  QuorinLog quiet;
  quorin_log_init(&quiet, 0, nullptr, nullptr);
  for (const auto& c : cases) {
    RegistReplyHeader h;
    EXPECT_EQ(regist_reply_header_parse(&quiet, c.reply, &h), c.err) << c.name;
    // Every reply here ends with its header, when it has one.
    const bool has_blank = c.reply.ends_with("\r\n\r\n");
    EXPECT_EQ(h.header_size, has_blank ? c.reply.size() : 0) << c.name;
    EXPECT_EQ(h.content_length, c.content_length) << c.name;
  }
  // A refused reply still fills in the status code and the application reason, read as hex, even
  // though the parse returns QUORIN_ERR_UNKNOWN.
  RegistReplyHeader refused;
  regist_reply_header_parse(&quiet, cases.back().reply, &refused);
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.application_reason, 0x80108b09u);
}

TEST(RegistReply, SearchAnswers) {
  const std::uint8_t res2[] = {'R', 'E', 'S', '2'};
  const std::uint8_t res3_more[] = {'R', 'E', 'S', '3', 0, 'x'};
  const std::uint8_t short_res3[] = {'R', 'E', 'S'};
  // Target 1000 accepts a "RES2" answer, while 1000100 needs "RES3"; bytes after the four-byte tag
  // are allowed, and a three-byte answer is rejected.
  EXPECT_TRUE(regist_search_answer_ok(1000, res2));
  EXPECT_FALSE(regist_search_answer_ok(1000100, res2));  // a PS4's answer while linking a PS5
  EXPECT_TRUE(regist_search_answer_ok(1000100, res3_more));
  EXPECT_FALSE(regist_search_answer_ok(1000100, short_res3));
  // Each search request is five bytes including a trailing NUL; target 1000000 already gets the
  // "SRC3" request.
  const std::span<const std::uint8_t> ps4 = regist_search_request(1000), ps5 = regist_search_request(1000000);
  EXPECT_EQ(std::string(ps4.begin(), ps4.end()), std::string("SRC2\0", 5));
  EXPECT_EQ(std::string(ps5.begin(), ps5.end()), std::string("SRC3\0", 5));
}

TEST(RegistReply, ApplicationReasonTexts) {
  EXPECT_STREQ(rp_application_reason_string(0x80108b09), "Regist failed, probably invalid PIN");
  EXPECT_STREQ(rp_application_reason_string(0x80108b15), "Remote Play on Console crashed");
  // A reason code with no known text maps to "unknown".
  EXPECT_STREQ(rp_application_reason_string(0x12345), "unknown");
}
