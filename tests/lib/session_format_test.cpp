// The session request and Ctrl byte formats and rules, without sockets.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctrl_frames.h"
#include "session_internal.h"
#include "session_request.h"

using namespace quorin;

namespace {

// Sixteen bytes, of which only the first eight are set; the other eight are zero.
const std::uint8_t kRegistKey[16] = {'1', 'a', '2', 'b', '3', 'c', '4', 'd'};

// Copies the characters of a text into a byte vector, so payloads can be compared against readable
// text.
std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

}  // namespace

TEST(SessionRequestFormat, TextPathAndLimits) {
  std::string out;
  // The RP-Registkey header carries the first eight key bytes as lowercase hex, two digits per
  // byte ('1' becomes "31", 'a' becomes "61"). Target 1000100 selects the PS5 path and Rp-Version
  // 1.0.
  ASSERT_EQ(session_request_format(1000100, "192.168.1.2", 9295, kRegistKey, &out), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(out,
            "GET /sie/ps5/rp/sess/init HTTP/1.1\r\nHost: 192.168.1.2:9295\r\nUser-Agent: remoteplay Windows\r\n"
            "Connection: close\r\nContent-Length: 0\r\nRP-Registkey: 3161326233633464\r\nRp-Version: 1.0\r\n\r\n");

  // Each older target is paired with the request path and Rp-Version text it must produce.
  struct Case {
    std::int32_t target;
    const char* path;
    const char* version;
  } cases[] = {
      {800, "/sce/rp/session", "8.0"}, {900, "/sce/rp/session", "9.0"}, {1000, "/sie/ps4/rp/sess/init", "10.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_EQ(session_request_format(c.target, "h", 1, kRegistKey, &out), QUORIN_ERR_SUCCESS);
    // rfind with start position 0 can only match at offset 0, so this is a prefix test: the
    // request line must come first.
    EXPECT_EQ(out.rfind(std::string("GET ") + c.path + " HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(out.find(std::string("Rp-Version: ") + c.version + "\r\n"), std::string::npos);
  }
  // Targets without a version text cannot ask; a request over 512 bytes is not sent.
  EXPECT_EQ(session_request_format(1000000, "h", 1, kRegistKey, &out), QUORIN_ERR_INVALID_DATA);
  EXPECT_EQ(session_request_format(0, "h", 1, kRegistKey, &out), QUORIN_ERR_INVALID_DATA);
  EXPECT_EQ(session_request_format(1000, std::string(400, 'h'), 1, kRegistKey, &out), QUORIN_ERR_BUF_TOO_SMALL);
}

// Each case lists the console kind, the target asked with, and whether a suggested target may be
// given (hint). It also lists the error, quit reason and suggested target the reply must produce.
// A 403 carrying RP-Version maps to an older target only while a hint is allowed and the version
// is one of 9.0, 8.0 or 5.0, with 5.0 mapping to 900. Otherwise the suggestion stays 0 and the
// quit reason reports the version mismatch.
TEST(SessionReplyParse, ReplyRules) {
  struct Case {
    const char* name;
    bool ps5;
    std::int32_t target;
    bool hint;
    const char* reply;
    QuorinError err;
    QuorinQuitReason quit;
    std::int32_t suggested;
  } cases[] = {
      {"accepted", false, 1000, true, "HTTP/1.1 200 OK\r\nRP-Nonce: AAECAwQFBgcICQoLDA0ODw==\r\n\r\n",
       QUORIN_ERR_SUCCESS, QUORIN_QUIT_REASON_NONE, 0},
      {"15-byte nonce", false, 1000, true, "HTTP/1.1 200 OK\r\nRP-Nonce: AAECAwQFBgcICQoLDA0O\r\n\r\n",
       QUORIN_ERR_INVALID_DATA, QUORIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN, 0},
      {"10.0 told 9.0", false, 1000, true,
       "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b11\r\nRP-Version: 9.0\r\n\r\n",
       QUORIN_ERR_VERSION_MISMATCH, QUORIN_QUIT_REASON_NONE, 900},
      {"9.0 told 8.0 (key case ignored)", false, 900, true,
       "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108bff\r\nrp-version: 8.0\r\n\r\n",
       QUORIN_ERR_VERSION_MISMATCH, QUORIN_QUIT_REASON_NONE, 800},
      {"5.0 means 9.0", false, 1000, true,
       "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b11\r\nRP-Version: 5.0\r\n\r\n",
       QUORIN_ERR_VERSION_MISMATCH, QUORIN_QUIT_REASON_NONE, 900},
      {"unknown server version", false, 1000, true,
       "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b11\r\nRP-Version: 7.0\r\n\r\n",
       QUORIN_ERR_VERSION_MISMATCH, QUORIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH, 0},
      {"third try has no hint", false, 800, false,
       "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b11\r\nRP-Version: 9.0\r\n\r\n",
       QUORIN_ERR_VERSION_MISMATCH, QUORIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH, 0},
      {"PS5 same version", true, 1000100, true,
       "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b11\r\nRP-Version: 1.0\r\n\r\n",
       QUORIN_ERR_VERSION_MISMATCH, QUORIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH, 0},
      {"in use", true, 1000100, true, "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b10\r\n\r\n",
       QUORIN_ERR_UNKNOWN, QUORIN_QUIT_REASON_SESSION_REQUEST_RP_IN_USE, 0},
      {"crashed", true, 1000100, true, "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b15\r\n\r\n",
       QUORIN_ERR_UNKNOWN, QUORIN_QUIT_REASON_SESSION_REQUEST_RP_CRASH, 0},
      {"other reason", true, 1000100, true, "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b09\r\n\r\n",
       QUORIN_ERR_UNKNOWN, QUORIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN, 0},
      {"200 without nonce", true, 1000100, true, "HTTP/1.1 200 OK\r\n\r\n", QUORIN_ERR_UNKNOWN,
       QUORIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN, 0},
      {"not a reply", true, 1000100, true, "hello\r\n\r\n", QUORIN_ERR_INVALID_RESPONSE,
       QUORIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is handed over with an explicit length from strlen, so the terminating zero is not
    // part of the parsed text.
    const SessionReply r = session_reply_parse(nullptr, c.ps5, c.target, c.hint, c.reply, std::strlen(c.reply));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.quit_reason, c.quit);
    EXPECT_EQ(r.suggested_target, c.suggested);
    // The nonce is only filled on success; the accepted case's base64 must yield bytes 0 to 15 in
    // order.
    if (c.err == QUORIN_ERR_SUCCESS) {
      for (int i = 0; i < 16; i++) EXPECT_EQ(r.nonce[i], i);
    }
  }
}

// The Ctrl request for a PS5 target is checked whole. An older target switches the path, and empty
// start bitrate and streaming type drop those two headers entirely.
TEST(CtrlFrames, RequestText) {
  CtrlRequestValues v;
  v.target = 1000100;
  v.host_text = "10.0.0.5";
  v.port = 9295;
  v.auth = "AUTH";
  v.did = "DID";
  v.os_type = "OS";
  v.start_bitrate = "SB";
  v.streaming_type = "ST";
  std::string out;
  ASSERT_EQ(ctrl_request_format(v, &out), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(out,
            "GET /sie/ps5/rp/sess/ctrl HTTP/1.1\r\nHost: 10.0.0.5:9295\r\nUser-Agent: remoteplay Windows\r\n"
            "Connection: keep-alive\r\nContent-Length: 0\r\nRP-Auth: AUTH\r\nRP-Version: 1.0\r\nRP-Did: DID\r\n"
            "RP-ControllerType: 3\r\nRP-ClientType: 11\r\nRP-OSType: OS\r\nRP-ConPath: 1\r\n"
            "RP-StartBitrate: SB\r\nRP-StreamingType: ST\r\n\r\n");
  v.target = 900;
  v.start_bitrate.clear();
  v.streaming_type.clear();
  ASSERT_EQ(ctrl_request_format(v, &out), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(out.rfind("GET /sce/rp/session/ctrl HTTP/1.1\r\n", 0), 0u);
  // RP-ConPath directly followed by the blank line shows that nothing is written after it once the
  // optional headers are empty.
  EXPECT_NE(out.find("RP-ConPath: 1\r\n\r\n"), std::string::npos);
  EXPECT_EQ(out.find("RP-StartBitrate"), std::string::npos);
  // A 300-byte RP-Auth pushes the request past the formatter's limit, so it is refused rather than
  // cut.
  v.auth.assign(300, 'A');
  EXPECT_EQ(ctrl_request_format(v, &out), QUORIN_ERR_BUF_TOO_SMALL);
}

TEST(CtrlFrames, SentPayloads) {
  std::uint8_t header[8];
  // The header is the first value as four big-endian bytes, then the 16-bit type big-endian, then
  // two zero bytes: 0x8004 becomes 80 04.
  ctrl_frame_header(0x8004, 0x01020304, header);
  EXPECT_EQ(std::vector<std::uint8_t>(header, header + 8),
            (std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x04, 0x80, 0x04, 0x00, 0x00}));

  // Keyboard text payload: the counter 7 and the text length 2 as big-endian 32-bit words, zero
  // padding up to byte 32, the length again as a 32-bit word, then the text.
  std::vector<std::uint8_t> want = {0, 0, 0, 7, 0, 0, 0, 2};
  want.resize(32, 0);
  want.insert(want.end(), {0, 0, 0, 2, 'h', 'i'});
  EXPECT_EQ(ctrl_keyboard_set_text_payload(7, "hi"), want);

  // Mute and unmute differ only in the third byte: false gives 0x01, true gives 0x00.
  const auto mute = ctrl_mic_toggle_payload(false);
  const auto unmute = ctrl_mic_toggle_payload(true);
  EXPECT_EQ(std::vector<std::uint8_t>(mute.begin(), mute.end()), (std::vector<std::uint8_t>{0x00, 0x01, 0x01, 0x59}));
  EXPECT_EQ(std::vector<std::uint8_t>(unmute.begin(), unmute.end()),
            (std::vector<std::uint8_t>{0x00, 0x01, 0x00, 0x59}));
}

TEST(CtrlFrames, ReceiveBufferSplitsFramesAndRefusesOversized) {
  CtrlReceiveBuffer buf;
  CtrlFrame f;
  // Two frames in one read, the second cut short.
  std::vector<std::uint8_t> in = {0, 0, 0, 2, 0x00, 0x33, 0, 0, 'a', 'b', 0, 0, 0, 0, 0x00, 0xfe, 0};
  // The read holds one whole frame (length 2, type 0x33, "ab") and seven of the next frame's eight
  // header bytes.
  ASSERT_TRUE(buf.append(in));
  ASSERT_EQ(buf.peek(&f), CtrlReceiveBuffer::Next::kFrame);
  EXPECT_EQ(f.type, 0x33);
  EXPECT_EQ(std::vector<std::uint8_t>(f.payload.begin(), f.payload.end()), bytes("ab"));
  // pop drops only the frame just peeked, leaving the seven-byte partial header, which cannot yet
  // be a frame.
  buf.pop();
  EXPECT_EQ(buf.peek(&f), CtrlReceiveBuffer::Next::kNeedMore);
  // The eighth header byte completes a frame whose length field is 0, so it has type 0xfe and no
  // payload.
  buf.append(std::vector<std::uint8_t>{0});
  ASSERT_EQ(buf.peek(&f), CtrlReceiveBuffer::Next::kFrame);
  EXPECT_EQ(f.type, 0xfe);
  EXPECT_TRUE(f.payload.empty());
  buf.pop();
  EXPECT_EQ(buf.size(), 0u);

  // 504 + 8 fills the buffer exactly and is waited for; 505 + 8 can never fit.
  buf.append(std::vector<std::uint8_t>{0, 0, 0x01, 0xf8, 0, 0x21, 0, 0});
  EXPECT_EQ(buf.peek(&f), CtrlReceiveBuffer::Next::kNeedMore);
  buf.clear();
  buf.append(std::vector<std::uint8_t>{0, 0, 0x01, 0xf9, 0, 0x21, 0, 0});
  EXPECT_EQ(buf.peek(&f), CtrlReceiveBuffer::Next::kOverflow);
  buf.clear();
  // A length of 0xffffffff is reported as overflow as well, not waited for.
  buf.append(std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff, 0, 0x21, 0, 0});
  EXPECT_EQ(buf.peek(&f), CtrlReceiveBuffer::Next::kOverflow);
}

// The first payload byte is a prefix and is not part of the id. The remaining 24 to 78 characters
// are valid, 23 is too short and 79 too long. A payload of nothing or of the prefix alone is
// empty, and '-' is rejected.
TEST(CtrlFrames, SessionIdChecks) {
  struct Case {
    std::string payload;
    CtrlSessionIdResult result;
  } cases[] = {
      {"J" + std::string(24, 'a'), CtrlSessionIdResult::kValid},
      {"J" + std::string(23, 'a'), CtrlSessionIdResult::kTooShort},
      {"J" + std::string(78, 'Z'), CtrlSessionIdResult::kValid},
      {"J" + std::string(79, 'Z'), CtrlSessionIdResult::kTooLong},
      {"J", CtrlSessionIdResult::kEmpty},
      {"", CtrlSessionIdResult::kEmpty},
      {"J" + std::string(23, '0') + "-", CtrlSessionIdResult::kInvalidCharacters},
      {"X" + std::string(30, '9'), CtrlSessionIdResult::kValid},  // an odd first byte only warns
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    std::string id;
    const auto p = bytes(c.payload);
    EXPECT_EQ(ctrl_session_id_check(p, &id), c.result);
    if (c.result == CtrlSessionIdResult::kValid) {
      // On success the id handed back is the payload minus its first byte.
      EXPECT_EQ(id, c.payload.substr(1));
    }
  }
}

TEST(CtrlFrames, KeyboardTexts) {
  std::string text;
  // A keyboard-open payload has a 32-byte head whose last four bytes hold the text length
  // big-endian; the text follows at offset 32.
  std::vector<std::uint8_t> open(32, 0);
  open[31] = 3;
  open.insert(open.end(), {'a', 'b', 'c'});
  EXPECT_EQ(ctrl_keyboard_text(CTRL_MSG_KEYBOARD_OPEN, open, &text), CtrlTextResult::kOk);
  EXPECT_EQ(text, "abc");
  // A length of 4 with only three text bytes present reaches past the end of the message.
  open[31] = 4;
  EXPECT_EQ(ctrl_keyboard_text(CTRL_MSG_KEYBOARD_OPEN, open, &text), CtrlTextResult::kBeyondMessage);
  open[28] = 0xff;  // a length that would wrap a 32-bit sum
  EXPECT_EQ(ctrl_keyboard_text(CTRL_MSG_KEYBOARD_OPEN, open, &text), CtrlTextResult::kBeyondMessage);
  // A 31-byte payload cannot even hold the head.
  EXPECT_EQ(ctrl_keyboard_text(CTRL_MSG_KEYBOARD_OPEN, std::vector<std::uint8_t>(31, 0), &text),
            CtrlTextResult::kTooShort);

  // A text-change payload has a 40-byte head with the length ending at byte 11; a zero length
  // gives an empty text.
  std::vector<std::uint8_t> change(40, 0);
  EXPECT_EQ(ctrl_keyboard_text(CTRL_MSG_KEYBOARD_TEXT_CHANGE, change, &text), CtrlTextResult::kOk);
  EXPECT_EQ(text, "");
  change[11] = 1;
  EXPECT_EQ(ctrl_keyboard_text(CTRL_MSG_KEYBOARD_TEXT_CHANGE, change, &text), CtrlTextResult::kBeyondMessage);
  // Adding the one promised byte makes length 1 fit, giving "x".
  change.push_back('x');
  EXPECT_EQ(ctrl_keyboard_text(CTRL_MSG_KEYBOARD_TEXT_CHANGE, change, &text), CtrlTextResult::kOk);
  EXPECT_EQ(text, "x");
  EXPECT_EQ(ctrl_keyboard_text(CTRL_MSG_KEYBOARD_TEXT_CHANGE, std::vector<std::uint8_t>(39, 0), &text),
            CtrlTextResult::kTooShort);
}

// Display state 1 sets a pending flag, and a content restriction reports kCannotDisplay only while
// it is pending and not yet reported. After that the restriction holds until 01 FF clears it. A
// display state of 0 reports kCanDisplay only once no restriction is in force, and it clears the
// pending flag.
TEST(CtrlFrames, DisplayStateAndRestriction) {
  using N = CtrlDisplayState::Notify;
  const std::vector<std::uint8_t> one = {1}, zero = {0}, clear = {0x01, 0xff}, other = {0x01, 0x00};
  CtrlDisplayState d;
  EXPECT_EQ(d.on_content_restriction(other), N::kNone);  // nothing pending
  EXPECT_EQ(d.on_display_state(one), N::kNone);
  EXPECT_EQ(d.on_content_restriction(other), N::kCannotDisplay);
  EXPECT_EQ(d.on_content_restriction(other), N::kNone);  // only once
  EXPECT_EQ(d.on_display_state(zero), N::kNone);         // still restricted
  // 01 FF clears the restriction without a callback.
  EXPECT_EQ(d.on_content_restriction(clear), N::kNone);
  EXPECT_FALSE(d.cant_display);
  EXPECT_EQ(d.on_display_state(zero), N::kCanDisplay);
  EXPECT_FALSE(d.cant_display_pending);
  // 01 FF while only pending raises nothing.
  EXPECT_EQ(d.on_display_state(one), N::kNone);
  EXPECT_EQ(d.on_content_restriction(clear), N::kNone);
  EXPECT_FALSE(d.cant_display);
}

// A wrong-PIN result is told apart by whether a PIN was requested. An empty payload is ignored and
// any value other than 0 or 1 is another state. After the success, a wrong result counts as not
// requested again.
TEST(CtrlFrames, LoginResults) {
  using R = CtrlLoginState::Result;
  CtrlLoginState s;
  const std::vector<std::uint8_t> wrong = {1}, ok = {0}, odd = {7};
  EXPECT_EQ(s.on_login_result(wrong), R::kIncorrectNotRequested);
  s.on_pin_request();
  EXPECT_EQ(s.on_login_result(wrong), R::kIncorrectAskAgain);
  EXPECT_EQ(s.on_login_result({}), R::kIgnored);
  EXPECT_EQ(s.on_login_result(odd), R::kOtherState);
  EXPECT_EQ(s.on_login_result(ok), R::kSuccess);
  EXPECT_EQ(s.on_login_result(wrong), R::kIncorrectNotRequested);
}

// Server type 0 with consent drops 1080p to 720p at bitrate 10000, keeps 60 fps and turns 50 fps
// into 30. Without consent, or at 720p, only the codec is reset to 0. Type 1 only resets the
// codec, and type 2 leaves the profile unchanged.
TEST(CtrlFrames, ServerTypeDowngrades) {
  struct Case {
    const char* name;
    std::uint8_t server_type;
    bool allow;
    QuorinVideoProfile in;
    QuorinVideoProfile out;
  } cases[] = {
      {"type 0, 1080p60", 0, true, {1920, 1080, 60, 15000, 1}, {1280, 720, 60, 10000, 0}},
      {"type 0, 1080p at 50", 0, true, {1920, 1080, 50, 15000, 0}, {1280, 720, 30, 10000, 0}},
      {"type 0 without consent", 0, false, {1920, 1080, 60, 15000, 2}, {1920, 1080, 60, 15000, 0}},
      {"type 0, 720p", 0, true, {1280, 720, 60, 10000, 1}, {1280, 720, 60, 10000, 0}},
      {"type 1", 1, true, {1920, 1080, 60, 15000, 1}, {1920, 1080, 60, 15000, 0}},
      {"type 2", 2, true, {1920, 1080, 60, 15000, 1}, {1920, 1080, 60, 15000, 1}},
  };
  // Each case is taken by value, so the downgrade writes into a copy and its result is compared
  // field by field against out.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    ctrl_server_type_downgrade(c.server_type, c.allow, &c.in);
    EXPECT_EQ(c.in.width, c.out.width);
    EXPECT_EQ(c.in.height, c.out.height);
    EXPECT_EQ(c.in.max_fps, c.out.max_fps);
    EXPECT_EQ(c.in.bitrate, c.out.bitrate);
    EXPECT_EQ(c.in.codec, c.out.codec);
  }
}

TEST(SessionTexts, QuitReasonsAndCodecs) {
  EXPECT_STREQ(quit_reason_string(QUORIN_QUIT_REASON_NONE), "Unknown");
  EXPECT_STREQ(quit_reason_string(QUORIN_QUIT_REASON_SESSION_REQUEST_CONNECTION_REFUSED),
               "Connection Refused in Session Request");
  EXPECT_STREQ(quit_reason_string(QUORIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN),
               "Remote has disconnected from Stream Connection the because Server shut down");
  // A reason value with no text of its own falls back to "Unknown", the same text as
  // QUORIN_QUIT_REASON_NONE.
  EXPECT_STREQ(quit_reason_string(static_cast<QuorinQuitReason>(14)), "Unknown");
  // Codec 2 has a name, while 3 gets the lowercase "unknown", not the quit-reason fallback.
  EXPECT_STREQ(quorin_codec_name(2), "H265/HDR");
  EXPECT_STREQ(quorin_codec_name(3), "unknown");
}
