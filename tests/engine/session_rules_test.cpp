/*
 * Checks the engine's session rules, each fed inputs built in place and compared with fixed
 * expectations. SessionStart payloads are written with MessageBuilder and read back with
 * PayloadReader after the frame header is dropped, so ReadSessionRequest sees the bytes a client
 * would send. The other tests call the rule functions directly: video profile choice, the loopback
 * sandbox, controller and keyboard input, end-of-session codes, gyro integration, socket priority
 * marking, and the PSN and internet wording. Each test builds its own inputs. The only system
 * resource used is one UDP socket, in the priority-marking test.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

#include "internet_codes.h"
#include "internet_play.h"
#include "link_driver.h"
#include "orientation.h"
#include "ostrel/wire.h"
#include "platform/packet_priority.h"
#include "psn_hosts.h"
#include "session_rules.h"

using namespace ostrel;

namespace {

// A SessionStart payload, built field by field; optional = the four optional fields.
std::vector<std::uint8_t> StartPayload(std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate,
                                       std::uint8_t codec, bool optional, std::uint32_t min_bitrate = 0,
                                       std::uint32_t loss = 50, bool priority = false, bool keyboard = false) {
  MessageBuilder m(40);
  // Each key and id byte gets a value from its index (0x10+i, 0x20+i, 0x40+i), so a reader test
  // can check one end byte of each: regist_key[15] is 0x1f, rp_key[0] is 0x20, console_id[31] is
  // 0x5f.
  std::uint8_t regist[16], rp[16], account[8], console[32];
  for (int i = 0; i < 16; i++)
    regist[i] = static_cast<std::uint8_t>(0x10 + i), rp[i] = static_cast<std::uint8_t>(0x20 + i);
  for (int i = 0; i < 8; i++) account[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 32; i++) console[i] = static_cast<std::uint8_t>(0x40 + i);
  // Field order: address string, a u8 that reads back as ps5, the two 16-byte keys, 8 account
  // bytes, then height, fps, bitrate and the codec byte.
  m.string("127.0.0.60").u8(1).bytes(regist).bytes(rp).bytes(account).u32(height).u32(fps).u32(bitrate).u8(codec);
  m.u8(1).u8(0).string("").bytes(console);
  // The optional tail is 10 bytes, two u32 then two u8, and it goes right after the 32-byte
  // console id.
  if (optional) m.u32(min_bitrate).u32(loss).u8(priority ? 1 : 0).u8(keyboard ? 1 : 0);
  auto frame = m.finish();
  // finish() returns the whole frame, and dropping the first kFrameHeaderSize bytes leaves the
  // payload that ReadSessionRequest parses.
  return {frame.begin() + kFrameHeaderSize, frame.end()};
}

// An empty result means the payload was refused as a request.
std::optional<SessionRequest> Read(const std::vector<std::uint8_t>& payload) {
  PayloadReader r(payload);
  return ReadSessionRequest(r);
}

}  // namespace

TEST(SessionStartRules, ProfilesFromHeightFrameRateBitrateAndCodec) {
  // Each row holds three request values, a codec byte and the profile expected from them.
  struct Case {
    std::uint32_t height, fps, bitrate;
    std::uint8_t codec;
    std::int32_t width, out_height, out_fps, out_bitrate, out_codec;
  } cases[] = {
      {360, 30, 0, 0, 640, 360, 30, 2000, quorin::QUORIN_CODEC_H264},
      {361, 31, 0, 1, 960, 540, 60, 6000, quorin::QUORIN_CODEC_H265},
      {700, 45, 0, 2, 1280, 720, 60, 10000, quorin::QUORIN_CODEC_H265_HDR},
      {720, 60, 250000, 3, 1280, 720, 60, 100000, quorin::QUORIN_CODEC_H264},
      {721, 0, 20000, 255, 1920, 1080, 30, 20000, quorin::QUORIN_CODEC_H264},
      {0, 60, 1, 0, 640, 360, 60, 1, quorin::QUORIN_CODEC_H264},
  };
  // Read across rows: height 0 and 360 give 640x360, 361 gives 960x540, 700 and 720 give 1280x720,
  // and 721 gives 1920x1080. Rates of 30 stay, 31 and 45 rise to 60, and 0 becomes 30. A bitrate
  // of 0 takes the profile's own (2000, 6000, 10000), 250000 drops to 100000, and 20000 and 1 are
  // kept. Codec 1 gives H265, 2 gives H265 HDR, and 0, 3 and 255 give H264.
  for (const auto& c : cases) {
    // The rows share one loop, so the trace labels any failure with its inputs.
    SCOPED_TRACE(::testing::Message() << c.height << "/" << c.fps << "/" << c.bitrate << "/" << int(c.codec));
    const auto p = ChooseVideoProfile(c.height, c.fps, c.bitrate, c.codec);
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.out_height);
    EXPECT_EQ(p.max_fps, c.out_fps);
    EXPECT_EQ(p.bitrate, c.out_bitrate);
    EXPECT_EQ(p.codec, c.out_codec);
  }
}

TEST(SessionStartRules, OptionalFieldsAndTheirDefaults) {
  // Without the tail, options is false and options_or_defaults() fills in minimum bitrate 0, loss
  // 50 and both flags off.
  const auto without = Read(StartPayload(700, 45, 250000, 1, false));
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->options);
  EXPECT_EQ(without->address, "127.0.0.60");
  EXPECT_TRUE(without->ps5);
  EXPECT_EQ(without->regist_key[15], 0x1f);
  EXPECT_EQ(without->rp_key[0], 0x20);
  EXPECT_EQ(without->console_id[31], 0x5f);
  EXPECT_EQ(without->options_or_defaults().min_bitrate, 0u);
  EXPECT_EQ(without->options_or_defaults().loss_max, 50u);
  EXPECT_FALSE(without->options_or_defaults().packet_priority);
  EXPECT_FALSE(without->options_or_defaults().keyboard);
  // With no options and a minimum of 0, there is no options line at all.
  EXPECT_EQ(SessionOptionsLine(*without, 0, false), "");
  // The line takes the requested height (700) and shows codec byte 1 as HEVC, but the bitrate is
  // the one passed in (100000), not the requested 250000.
  EXPECT_EQ(ConnectingLine(*without, 100000), "Connecting to 127.0.0.60 (PS5, 700p, 100000 kbps, HEVC)");

  // The tail asks for 3000 kbps minimum, loss 1500, priority on and keyboard on, and all four come
  // back as given.
  const auto with = Read(StartPayload(1080, 60, 0, 0, true, 3000, 1500, true, true));
  ASSERT_TRUE(with);
  ASSERT_TRUE(with->options);
  EXPECT_EQ(with->options_or_defaults().min_bitrate, 3000u);
  EXPECT_EQ(with->options_or_defaults().loss_max, 1500u);
  EXPECT_TRUE(with->options_or_defaults().packet_priority);
  EXPECT_TRUE(with->options_or_defaults().keyboard);
  // The loss setting is capped at 1000 tenths.
  EXPECT_EQ(SessionOptionsLine(*with, 3000, false),
            "Session options: minimum bitrate 3000 kbps, loss reported up to 100.0 %, packet priority on, "
            "on-screen keyboard taken over");
  // With true as the last argument the line is empty, even though options are set.
  EXPECT_EQ(SessionOptionsLine(*with, 0, true), "");

  // Fewer than 10 bytes after the console id: all four keep their defaults.
  auto short_tail = StartPayload(720, 60, 0, 0, false);
  // Nine bytes is one short of the 10-byte tail, so the tail is ignored while the request itself
  // still reads.
  short_tail.insert(short_tail.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9});
  const auto partial = Read(short_tail);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->options_or_defaults().min_bitrate, 0u);
  EXPECT_EQ(partial->options_or_defaults().loss_max, 50u);
}

TEST(SessionStartRules, ARequestCutBeforeTheConsoleIdIsBad) {
  auto payload = StartPayload(720, 60, 0, 0, false);
  // Dropping the final byte cuts the console id, and that alone makes the whole request
  // unreadable.
  payload.resize(payload.size() - 1);
  EXPECT_FALSE(Read(payload));
  EXPECT_FALSE(Read({}));
}

// Only dotted 127.x.y.z addresses with every part in 0..255 pass. Trailing text, a part of 256, an
// empty string and a host name fail. The internet flag fails even on 127.0.0.1.
TEST(SessionStartRules, SandboxAllowsOnlyThisPc) {
  SessionRequest r;
  for (const char* ok : {"127.0.0.1", "127.255.0.60"}) {
    r.address = ok;
    EXPECT_TRUE(SandboxAllows(r)) << ok;
  }
  for (const char* bad : {"192.168.1.2", "128.0.0.1", "127.0.0.1x", "127.0.0.256", "", "localhost"}) {
    r.address = bad;
    EXPECT_FALSE(SandboxAllows(r)) << bad;
  }
  r.address = "127.0.0.1";
  r.internet = true;
  EXPECT_FALSE(SandboxAllows(r));
}

TEST(SessionInputRules, ButtonMapping) {
  struct Case {
    std::uint32_t client, library;
  } cases[] = {
      {0x00000001, 0x40},   {0x00000002, 0x80},   {0x00000004, 0x10},   {0x00000008, 0x20},
      {0x00000010, 0x01},   {0x00000080, 0x08},   {0x00000f00, 0x0f00}, {0x00001000, 0x2000},
      {0x00002000, 0x1000}, {0x0000c000, 0xc000}, {0xffff0000, 0},      {0xffffffff, 0xffff},
  };
  // Read from the rows: bits 0x1, 0x2, 0x4, 0x8 become 0x40, 0x80, 0x10, 0x20, and 0x10 and 0x80
  // become 0x01 and 0x08. Bits 0xf00 and 0xc000 are kept, 0x1000 and 0x2000 swap, and the upper 16
  // bits are dropped, so all ones gives 0xffff.
  for (const auto& c : cases) EXPECT_EQ(MapButtons(c.client), c.library) << std::hex << c.client;
}

TEST(SessionInputRules, ControllerReportNeedsAll57Bytes) {
  MessageBuilder m(42);
  // The size is 4 + 1 + 1 + 4×2 = 14 bytes of buttons, triggers and sticks, then two touches of 5
  // bytes each (u8 id, u16 x, u16 y) for 24. A motion flag, six floats and a u64 timestamp add 33,
  // for 57.
  m.u32(0x1).u8(10).u8(250).i16(-5).i16(6).i16(-7).i16(8);
  m.u8(3).u16(100).u16(200).u8(255).u16(0).u16(0);
  m.u8(1).f32(0.5f).f32(0).f32(0).f32(0).f32(1).f32(0).u64(123456);
  auto frame = m.finish();
  std::vector<std::uint8_t> payload(frame.begin() + kFrameHeaderSize, frame.end());
  ASSERT_EQ(payload.size(), 57u);
  PayloadReader r(payload);
  const auto report = ReadControllerReport(r);
  ASSERT_TRUE(report);
  // Client bit 0x1 maps to 0x40, as in ButtonMapping.
  EXPECT_EQ(report->state.button_bits, 0x40u);
  EXPECT_EQ(report->state.right_trigger, 250);
  EXPECT_EQ(report->state.left_stick_x, -5);
  EXPECT_EQ(report->state.touches[0].id, 3);
  EXPECT_EQ(report->state.touches[0].y, 200);
  // The second touch was written with id byte 255, which reads as -1.
  EXPECT_EQ(report->state.touches[1].id, -1);
  EXPECT_TRUE(report->has_motion);
  EXPECT_EQ(report->gyro[0], 0.5f);
  EXPECT_EQ(report->timestamp_us, 123456u);

  // With 56 bytes the report is refused rather than read with zeros.
  payload.pop_back();
  PayloadReader cut(payload);
  EXPECT_FALSE(ReadControllerReport(cut));
}

TEST(SessionInputRules, KeyboardTextCut) {
  // Byte 4,096 is the second byte of a three-byte character: the text ends before it.
  std::string text(4095, 'a');
  text += "\xe2\x82\xac";
  text += std::string(900, 'b');
  // The cut never splits a character: 4095 bytes are kept because the next character would cross
  // the 4096-byte limit.
  EXPECT_EQ(CutKeyboardText(text), std::string(4095, 'a'));
  // Plain text is capped at exactly 4096 bytes.
  EXPECT_EQ(CutKeyboardText(std::string(5000, 'c')).size(), 4096u);
  // The text ends at the first NUL byte.
  EXPECT_EQ(CutKeyboardText(std::string("ab\0cd", 5)), "ab");
  // Short text with multi-byte characters comes back whole.
  EXPECT_EQ(CutKeyboardText("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
}

TEST(SessionEventRules, IntensityMapping) {
  // Read in pairs: 0 stays 0, 1 gives 3, 2 stays 2, 3 gives 1, and anything above 3, up to 255,
  // gives 3.
  const std::uint8_t expected[] = {0, 3, 2, 1, 3, 3};
  const std::uint8_t in[] = {0, 1, 2, 3, 4, 255};
  for (int i = 0; i < 6; i++) EXPECT_EQ(MapIntensity(in[i]), expected[i]) << int(in[i]);
}

// The defaults let each row name only the facts it changes. Argument order is reason, console
// text, keys timeout, rp reason, sign-in refused.
SessionEndFacts F(quorin::QuorinQuitReason reason, std::string_view console = "", bool keys_timeout = false,
                  std::uint32_t rp_reason = 0, bool login_refused = false) {
  return {reason, console, keys_timeout, rp_reason, login_refused};
}

TEST(SessionEventRules, EndCodesAndTexts) {
  using namespace quorin;
  struct Case {
    SessionEndFacts facts;
    const char* text;
    const char* code;
    bool failed;
  } cases[] = {
      {F(QUORIN_QUIT_REASON_STOPPED), "Stopped", "", false},
      {F(QUORIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN, "bye"), nullptr, "", false},
      {F(QUORIN_QUIT_REASON_SESSION_REQUEST_CONNECTION_REFUSED), nullptr, "refused", true},
      {F(QUORIN_QUIT_REASON_SESSION_REQUEST_RP_IN_USE), nullptr, "in-use", true},
      {F(QUORIN_QUIT_REASON_SESSION_REQUEST_RP_CRASH), nullptr, "crash", true},
      {F(QUORIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH), nullptr, "version", true},
      {F(QUORIN_QUIT_REASON_CTRL_UNKNOWN), nullptr, "ctrl", true},
      {F(QUORIN_QUIT_REASON_CTRL_CONNECTION_REFUSED), nullptr, "ctrl", true},
      {F(QUORIN_QUIT_REASON_STREAM_CONNECTION_UNKNOWN), nullptr, "disconnected", true},
      {F(QUORIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_DISCONNECTED), nullptr, "disconnected", true},
      {F(QUORIN_QUIT_REASON_PSN_REGIST_FAILED, "", true),
       "The console was reached through PSN but did not send its keys in time", "psn-timeout", true},
      {F(QUORIN_QUIT_REASON_PSN_REGIST_FAILED, "", false, 0x80108b02), nullptr, "psn-regist:80108b02", true},
      {F(QUORIN_QUIT_REASON_PSN_REGIST_FAILED), nullptr, "psn-regist", true},
      {F(QUORIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN, "", false, 0, true),
       "The console turned the session down when it started (its sign-in step)", "login-refused", true},
      // A code of its own wins over the sign-in refusal.
      {F(QUORIN_QUIT_REASON_CTRL_UNKNOWN, "", false, 0, true), nullptr, "ctrl", true},
      {F(static_cast<QuorinQuitReason>(99)), "Unknown", "", true},
  };
  // A null text means only the code and the failed flag are checked for that row.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.facts.reason));
    const SessionEnd end = EndOfSession(c.facts);
    if (c.text) {
      EXPECT_EQ(end.text, c.text);
    }
    EXPECT_EQ(end.code, c.code);
    EXPECT_EQ(end.failed, c.failed);
  }
  // The console's own reason follows the reason's text.
  EXPECT_EQ(EndOfSession(F(QUORIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_DISCONNECTED, "Server shutting down")).text,
            std::string(quit_reason_string(QUORIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_DISCONNECTED)) +
                ": Server shutting down");
}

TEST(OrientationTracker, IntegratesGyroAndResets) {
  OrientationTracker t;
  quorin::ControllerState s;
  const float still[3] = {0, 0, 0};
  const float down[3] = {0, 1, 0};
  // A quarter turn around y at pi/2 rad/s for one second, in 10 ms steps.
  const float turn[3] = {0, static_cast<float>(M_PI / 2), 0};
  // 101 updates 10 ms apart span exactly one second. A rotation of pi/2 about y has the quaternion
  // y = sin(pi/4) and w = cos(pi/4).
  for (int i = 0; i <= 100; i++) t.update(turn, down, 1000000 + i * 10000ull);
  t.apply(s);
  EXPECT_NEAR(s.orient_y, std::sin(M_PI / 4), 1e-3);
  EXPECT_NEAR(s.orient_w, std::cos(M_PI / 4), 1e-3);
  // apply() also passes on the latest raw gyro reading.
  EXPECT_EQ(s.gyro_y, turn[1]);
  // A long gap or a clock going back integrates nothing.
  t.update(turn, down, 9000000);
  t.update(turn, down, 8000000);
  quorin::ControllerState after;
  t.apply(after);
  EXPECT_NEAR(after.orient_y, s.orient_y, 1e-6);

  // After reset the orientation is the identity again, w 1 and y 0.
  t.reset();
  t.update(still, down, 5);
  t.apply(s);
  EXPECT_EQ(s.orient_w, 1.0f);
  EXPECT_EQ(s.orient_y, 0.0f);
}

TEST(PacketPriority, TrafficClassFromOseQosType) {
  for (const char* voice : {"voice", "VOICE", "Voice"}) {
    const auto c = platform::traffic_class_from_value(voice);
    EXPECT_STREQ(c.name, "voice");
    EXPECT_EQ(c.dscp, 56);
  }
  // Only an exact "voice", in any letter case, selects the voice class. Trailing spaces, other
  // words, empty and null all fall back to audio/video, DSCP 40.
  for (const char* other : {"", "video", "voice ", "voicevoicevoicevoice"}) {
    const auto c = platform::traffic_class_from_value(other);
    EXPECT_STREQ(c.name, "audio/video");
    EXPECT_EQ(c.dscp, 40);
  }
  EXPECT_EQ(platform::traffic_class_from_value(nullptr).dscp, 40);
}

TEST(PacketPriority, MarksTheSocketAndSaysHow) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  const auto voice = platform::mark_socket(fd, platform::traffic_class_from_value("voice"));
  EXPECT_TRUE(voice.marked);
  EXPECT_EQ(voice.text, "class voice, DSCP 56");
  int tos = 0;
  socklen_t len = sizeof(tos);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len), 0);
  // IP_TOS carries DSCP in its upper six bits, so 56 reads back as 224.
  EXPECT_EQ(tos, 56 << 2);
  const auto av = platform::mark_socket(fd, platform::traffic_class_from_value(nullptr));
  EXPECT_EQ(av.text, "class audio/video, DSCP 40");
  ::close(fd);

  // A descriptor that is no socket: the failed call and its error.
  const auto failed = platform::mark_socket(-1, platform::traffic_class_from_value(nullptr));
  EXPECT_FALSE(failed.marked);
  EXPECT_EQ(failed.text, "setsockopt IP_TOS failed (error 9 (Bad file descriptor))");
}

TEST(InternetCodes, ErrorClassesAndPsnLinkCodes) {
  struct Class {
    quorin::QuorinError error;
    const char* word;
  };
  const Class classes[] = {
      {quorin::QUORIN_ERR_NETWORK, "network"},
      {quorin::QUORIN_ERR_DISCONNECTED, "network"},
      {quorin::QUORIN_ERR_CONNECTION_REFUSED, "refused"},
      {quorin::QUORIN_ERR_HOST_DOWN, "unreachable"},
      {quorin::QUORIN_ERR_HOST_UNREACH, "unreachable"},
      {quorin::QUORIN_ERR_CANCELED, "canceled"},
      {quorin::QUORIN_ERR_TIMEOUT, "timeout"},
      {quorin::QUORIN_ERR_HTTP_NONOK, "http"},
      {quorin::QUORIN_ERR_INVALID_DATA, "other"},
      {quorin::QUORIN_ERR_UNKNOWN, "other"},
  };
  // Both network errors share "network", both host errors give "unreachable", and anything
  // unlisted, invalid data included, gives "other".
  for (const Class& c : classes) EXPECT_STREQ(ostrel::InternetErrorClass(c.error), c.word) << c.error;

  struct Link {
    const char* session_code;
    int stage;
    const char* link_code;
  };
  const Link links[] = {
      {"internet:punch:unreachable", 5, "internet:punch:unreachable"},
      {"psn-timeout", 5, "psn-timeout"},
      {"psn-regist:80108b02", 5, "refused"},
      {"disconnected", 0, "psn-connection"},
      {"", 3, "psn-connection"},
  };
  // Internet codes and psn-timeout pass through unchanged. A psn-regist code becomes "refused",
  // and any other or empty code becomes "psn-connection".
  for (const Link& l : links) EXPECT_EQ(ostrel::PsnLinkCode(l.session_code, l.stage), l.link_code) << l.session_code;
}

TEST(InternetCodes, RouterLineRulesHoldInTheirOrder) {
  struct Case {
    quorin::QuorinHolepunchNat nat;
    const char* words;
  };
  const Case cases[] = {
      // Random wins over any step, tested or not.
      {{2, true, 0}, "changes ports at random (hard to punch through)"},
      {{-1, true, 0}, "changes ports at random (hard to punch through)"},
      {{-1, false, 0}, "was not tested"},
      {{0, false, 0}, "keeps ports as they are"},
      {{1, false, 0}, "rewrites ports in steps (port rewriting NAT detected)"},
  };
  // Random ports decide first, whatever the step. After that, step -1 means untested, 0 means kept
  // and 1 means stepped.
  for (const Case& c : cases)
    EXPECT_STREQ(ostrel::router_behaviour(c.nat), c.words) << c.nat.port_step << " " << c.nat.random;
}

TEST(InternetCodes, PsnLinkFailureMessages) {
  struct Case {
    const char* end_text;
    const char* end_code;
    int stage;
    const char* message;
    const char* code;
    bool details;
  };
  const Case cases[] = {
      {"internet connection failed (offer: Timeout)", "internet:offer:timeout", 0,
       "the console could not be reached through PlayStation Network (offer: Timeout). It has to be on (or in rest "
       "mode with its internet connection kept), signed in to this account, with Remote Play enabled",
       "internet:offer:timeout", false},
      {"The console was reached through PSN but did not send its keys in time", "psn-timeout", 0,
       "the console was reached through PlayStation Network but did not hand over its keys in time", "psn-timeout",
       false},
      {"", "", 0, "the console did not answer", "psn-connection", false},
      {"Regist failed", "psn-regist:80108b09", 5, "Regist failed", "refused", true},
  };
  // In the rows, a known internet or PSN timeout code gets a longer message with its code kept. An
  // empty end becomes "the console did not answer", and a regist code keeps its own text, becomes
  // "refused" and turns details on.
  for (const Case& c : cases) {
    const ostrel::PsnLinkFailure f = ostrel::psn_link_failure(c.end_text, c.end_code, c.stage);
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.with_details, c.details) << c.end_code;
  }
}

TEST(InternetCodes, StunServersFromTheirSetting) {
  // Entries split at commas or spaces, and each keeps only a non-empty host and a non-zero port.
  // The host is everything before the last colon, so "a:b:7" gives host "a:b" on port 7.
  // "nohost:0", "noport" and ":5" are dropped.
  const auto servers = ostrel::parse_stun_servers("stun.example.test:3478, 192.0.2.7:19302 nohost:0 noport :5 a:b:7 ");
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].host, "stun.example.test");
  EXPECT_EQ(servers[0].port, 3478);
  EXPECT_EQ(servers[1].host, "192.0.2.7");
  EXPECT_EQ(servers[1].port, 19302);
  EXPECT_EQ(servers[2].host, "a:b");
  EXPECT_TRUE(ostrel::parse_stun_servers("").empty());
}
