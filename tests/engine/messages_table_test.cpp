// Every message builder against the layout PROTOCOL.md gives for it, byte
// for byte, and every reader back from those bytes and from each shorter cut.
// The expected bytes are written here field by field from the document's
// widths (little-endian by hand), never by the builders' own encoding.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/engine_messages.h"
#include "ostrel/link_messages.h"
#include "ostrel/media_messages.h"
#include "ostrel/search_messages.h"
#include "ostrel/session_messages.h"

using namespace ostrel;

namespace {

// A payload as PROTOCOL.md lays it out: each field at its width, little-endian.
struct Layout {
  // Expected payload bytes, appended in call order.
  std::vector<std::uint8_t> b;

  // Writes the low width bytes of v, least significant first: le(0x1234, 2) appends 34 12, and any
  // higher bytes of v are dropped.
  Layout& le(std::uint64_t v, int width) {
    for (int i = 0; i < width; i++) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Layout& u8(std::uint8_t v) { return le(v, 1); }
  Layout& u16(std::uint16_t v) { return le(v, 2); }
  Layout& u32(std::uint32_t v) { return le(v, 4); }
  Layout& u64(std::uint64_t v) { return le(v, 8); }
  // Casting to the unsigned type of the same width keeps the two's-complement bits, so i16(-5)
  // appends fb ff.
  Layout& i16(std::int16_t v) { return le(static_cast<std::uint16_t>(v), 2); }
  Layout& i32(std::int32_t v) { return le(static_cast<std::uint32_t>(v), 4); }
  // Copies the float's bit pattern rather than converting its value: with IEEE-754 floats, -0.25f
  // is 0xbe800000 and appends 00 00 80 be.
  Layout& f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return le(bits, 4);
  }
  // A 4-byte little-endian length and then the bytes, with no terminator: str("ab") appends 02 00
  // 00 00 61 62, and str("") only the four zero bytes.
  Layout& str(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Layout& zeros(std::size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  // n raw bytes first, first + 1, ...
  Layout& raw(std::size_t n, std::uint8_t first) {
    // raw(3, 0x10) appends 10 11 12; values past 0xff wrap around.
    for (std::size_t i = 0; i < n; i++) b.push_back(static_cast<std::uint8_t>(first + i));
    return *this;
  }
};

// Same sequence as Layout::raw, so a field filled with counting<N>(x) must appear as raw(N, x) in
// the expected bytes.
template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t first) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; i++) a[i] = static_cast<std::uint8_t>(first + i);
  return a;
}

// finish gives the whole frame; dropping the first kFrameHeaderSize bytes leaves just the payload
// the rows describe.
std::vector<std::uint8_t> payload_of(MessageBuilder& m) {
  const auto frame = m.finish();
  return {frame.begin() + kFrameHeaderSize, frame.end()};
}

// Every field gets a distinct value so a field written out of place shows as a mismatch; options
// are added only on request, covering both the short and the long form.
SessionStart sample_start(bool with_options) {
  SessionStart s;
  s.address = "127.0.0.9";
  s.ps5 = true;
  s.regist_key = counting<16>(0x10);
  s.rp_key = counting<16>(0x20);
  s.psn_account_id = counting<8>(0x30);
  s.height = 720;
  s.fps = 60;
  s.bitrate = 15000;
  s.codec = static_cast<std::uint8_t>(VideoCodec::HevcHdr10);
  s.dualsense = true;
  s.internet = false;
  s.psn_token = "tok";
  s.console_id = counting<32>(0x40);
  if (with_options) s.options = SessionStartOptions{3000, 120, true, true};
  return s;
}

// Expected bytes for sample_start field by field; the options tail is u32, u32, u8, u8, ten bytes
// in all, which the cut test relies on.
Layout sample_start_layout(bool with_options) {
  Layout l;
  l.str("127.0.0.9").u8(1).raw(16, 0x10).raw(16, 0x20).raw(8, 0x30);
  l.u32(720).u32(60).u32(15000).u8(2).u8(1).u8(0).str("tok").raw(32, 0x40);
  if (with_options) l.u32(3000).u32(120).u8(1).u8(1);
  return l;
}

FoundConsole sample_console() {
  FoundConsole c;
  c.state = ConsoleState::Standby;
  c.name = "PS5";
  c.address = "1.2.3.4";
  c.host_id = "AB";
  c.system_version = "08050001";
  c.running_app = "Astro";
  c.ps5 = true;
  c.target = 1000100;
  return c;
}

// Stick values at both int16 limits and one touch near the bottom edge; the second touch is left
// at its default.
ControllerState sample_pad() {
  ControllerState s;
  s.buttons = 0x80000001u;
  s.l2 = 7;
  s.r2 = 250;
  s.left_x = -5;
  s.left_y = 6;
  s.right_x = -32768;
  s.right_y = 32767;
  s.touches[0] = {3, 100, 1079};
  s.has_motion = true;
  s.gyro = {0.5f, -1.0f, 2.0f};
  s.accel = {0.0f, 1.0f, -0.25f};
  s.timestamp_us = 0x0102030405060708ull;
  return s;
}

// One table entry: the name msg_name must start with, the expected type number, how to build the
// message and the payload it must produce.
struct Row {
  const char* name;
  std::uint16_t type;
  std::function<MessageBuilder()> build;
  Layout expected;
};

}  // namespace

TEST(MessageLayouts, EveryBuilderWritesTheDocumentedLayout) {
  // Captured by reference in the VideoFrame lambda; the lambdas run inside the loop below, while
  // this array still exists.
  const std::uint8_t frame_bytes[] = {0xde, 0xad, 0xbe, 0xef};
  const std::vector<Row> rows = {
      {"Hello", 1, [] { return build_hello(); }, Layout().u32(5)},
      {"SearchStart", 10,
       [] {
         // The count of addresses comes first, then each address as a length-prefixed string.
         return build_search_start({"10.0.0.9", "127.0.0.1"});
       },
       Layout().u32(2).str("10.0.0.9").str("127.0.0.1")},
      {"Wake without MAC", 12,
       [] {
         WakeRequest w;
         w.address = "10.0.0.2";
         w.regist_key = counting<16>('a');
         w.ps5 = false;
         return build_wake(w);
       },
       Layout().str("10.0.0.2").raw(16, 'a').u8(0)},
      {"Wake with MAC", 12,
       [] {
         WakeRequest w;
         w.regist_key = counting<16>('0');
         w.ps5 = true;
         // Only with a MAC does the payload grow by six bytes after the flag; the address here is
         // empty and writes just its zero length.
         w.mac = counting<6>(0xf0);
         return build_wake(w);
       },
       Layout().str("").raw(16, '0').u8(1).raw(6, 0xf0)},
      {"LinkLocal", 20,
       [] {
         LinkLocal l;
         l.address = "255.255.255.255";
         l.target = 1000;
         l.psn_account_id = counting<8>(1);
         l.pin = 12345678;
         l.console_pin = 4321;
         return build_link_local(l);
       },
       Layout().str("255.255.255.255").u32(1000).raw(8, 1).u32(12345678).u32(4321)},
      {"SessionStart without options", 40, [] { return build_session_start(sample_start(false)); },
       sample_start_layout(false)},
      {"SessionStart with options", 40, [] { return build_session_start(sample_start(true)); },
       sample_start_layout(true)},
      {"SessionStop", 41, [] { return build_session_stop(true); }, Layout().u8(1)},
      {"MakeDeviceId", 31, [] { return build_make_device_id(9); }, Layout().u32(9)},
      {"ControllerState", 42, [] { return build_controller_state(sample_pad()); },
       Layout()
           .u32(0x80000001u)
           .u8(7)
           .u8(250)
           .i16(-5)
           .i16(6)
           .i16(-32768)
           .i16(32767)
           .u8(3)
           .u16(100)
           .u16(1079)
           .u8(255)
           .u16(0)
           .u16(0)
           .u8(1)
           .f32(0.5f)
           .f32(-1.0f)
           .f32(2.0f)
           .f32(0.0f)
           .f32(1.0f)
           .f32(-0.25f)
           .u64(0x0102030405060708ull)},
      {"LoginPin", 43, [] { return build_text_message(Msg::LoginPin, "1234"); }, Layout().str("1234")},
      {"MicrophoneSwitch", 45, [] { return build_microphone_switch(true); }, Layout().u8(1)},
      {"KeyboardText", 47, [] { return build_text_message(Msg::KeyboardText, "abc"); }, Layout().str("abc")},
      {"PipeProbe", 50,
       [] {
         // Both fields are written at fixed width with nothing after them.
         return build_pipe_probe({0x1122334455667788ull, 4096});
       },
       Layout().u64(0x1122334455667788ull).u32(4096)},
      {"HelloReply", 101,
       [] {
         return build_hello_reply({5, "ostrel-engine 1.3.2"});
       },
       Layout().u32(5).str("ostrel-engine 1.3.2")},
      {"LogLine", 102, [] { return build_log_line(LogLevel::Warning, "[quorin] ", "line"); },
       Layout().u8(1).str("[quorin] line")},
      {"DeviceIdReply", 131,
       [] {
         return build_device_id_reply({9, "0000000700410080ab"});
       },
       Layout().u32(9).str("0000000700410080ab")},
      {"ConsolesFound", 110,
       [] {
         const FoundConsole c = sample_console();
         // A span over one console; the payload starts with the count 1 and then the entry.
         return build_consoles_found({&c, 1});
       },
       Layout().u32(1).u8(2).str("PS5").str("1.2.3.4").str("AB").str("08050001").str("Astro").u8(1).u32(1000100)},
      {"WakeResult", 111,
       [] {
         return build_wake_result({true, "", "10.0.0.2", 1, 2, "sent to x"});
       },
       Layout().u8(1).str("").str("10.0.0.2").u32(1).u32(2).str("sent to x")},
      {"LinkResult failure", 120,
       [] {
         LinkResult l;
         l.message = "the console refused the link";
         l.code = "refused";
         l.app_reason = 0x80108b09;
         l.http_status = 403;
         // A failure writes the message, code, application reason and HTTP status after the zero
         // flag, and none of the success fields.
         return build_link_result(l);
       },
       Layout().u8(0).str("the console refused the link").str("refused").u32(0x80108b09).u32(403)},
      {"LinkResult success", 120,
       [] {
         LinkResult l;
         l.ok = true;
         l.nickname = "PS5-123";
         l.mac = counting<6>(0xa0);
         l.target = 1000100;
         l.regist_key = counting<16>(0x10);
         l.rp_key = counting<16>(0x20);
         l.key_type = 3;
         l.pin = 1234;
         // A success still writes the message, as an empty string, before the nickname.
         return build_link_result(l);
       },
       Layout().u8(1).str("").str("PS5-123").raw(6, 0xa0).u32(1000100).raw(16, 0x10).raw(16, 0x20).u32(3).u32(1234)},
      {"LinkProgress", 121, [] { return build_text_message(Msg::LinkProgress, "Asking the console for its keys..."); },
       Layout().str("Asking the console for its keys...")},
      {"SessionState", 140,
       [] {
         return build_session_state({SessionStateKind::Ended, true, "Remote disconnected", "disconnected"});
       },
       Layout().u8(3).u8(1).str("Remote disconnected").str("disconnected")},
      {"VideoFrame", 141,
       [&] {
         return build_video_frame({0x0a0b0c0d0e0f1011ull, -2, true, frame_bytes});
       },
       Layout().u64(0x0a0b0c0d0e0f1011ull).i32(-2).u8(1).u8(0xde).u8(0xad).u8(0xbe).u8(0xef)},
      {"AudioFormat", 142,
       [] {
         return build_audio_format({2, 48000});
       },
       Layout().u32(2).u32(48000)},
      {"Rumble", 145,
       [] {
         return build_rumble({0xc0, 0x40});
       },
       Layout().u8(0xc0).u8(0x40)},
      {"TriggerEffects", 146,
       [] {
         TriggerEffects t;
         t.type_left = 0x21;
         t.type_right = 0x26;
         t.left = counting<10>(1);
         t.right = counting<10>(0x11);
         return build_trigger_effects(t);
       },
       Layout().u8(0x21).u8(0x26).raw(10, 1).raw(10, 0x11)},
      {"FeedbackIntensity", 147,
       [] {
         return build_feedback_intensity({Intensity::Medium, Intensity::Weak});
       },
       Layout().u8(2).u8(1)},
      {"PinRequest", 148, [] { return build_pin_request(true); }, Layout().u8(1)},
      {"ConsoleNickname", 149, [] { return build_text_message(Msg::ConsoleNickname, "Living room"); },
       Layout().str("Living room")},
      {"DisplayBlocked", 150, [] { return build_display_blocked(true); }, Layout().u8(1)},
      {"StreamStats", 151,
       [] {
         return build_stream_stats({1000, 20, 1500, 3, 4, 15000});
       },
       Layout().u64(1000).u64(20).u32(1500).u64(3).u64(4).u32(15000)},
      {"KeyboardOpen", 153, [] { return build_text_message(Msg::KeyboardOpen, "hello"); }, Layout().str("hello")},
      {"KeyboardTextChanged", 154, [] { return build_text_message(Msg::KeyboardTextChanged, ""); }, Layout().str("")},
      {"PipeProbeReply", 160,
       [] {
         // The third value is not written as a number: it becomes that many zero bytes after the
         // two u64 fields.
         return build_pipe_probe_reply({7, 9, 3});
       },
       Layout().u64(7).u64(9).zeros(3)},
  };
  for (const Row& row : rows) {
    MessageBuilder m = row.build();
    EXPECT_EQ(m.type(), row.type) << row.name;
    // Row names may add a variant after the message name, such as "Wake without MAC"; cutting the
    // row name to msg_name's length compares only the leading part, so "Wake" must match.
    EXPECT_STREQ(msg_name(m.type()), std::string(row.name).substr(0, std::strlen(msg_name(m.type()))).c_str())
        << row.name;
    EXPECT_EQ(payload_of(m), row.expected.b) << row.name;
  }
}

// Reads fixed bytes written field by field and checks a sample of the values that come back.
TEST(MessageLayouts, ReadersGiveBackWhatTheLayoutHolds) {
  const auto start = read_session_start(sample_start_layout(true).b);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->address, "127.0.0.9");
  EXPECT_TRUE(start->ps5);
  EXPECT_EQ(start->rp_key, counting<16>(0x20));
  EXPECT_EQ(start->bitrate, 15000u);
  EXPECT_EQ(start->codec, 2);
  EXPECT_EQ(start->psn_token, "tok");
  EXPECT_EQ(start->console_id, counting<32>(0x40));
  ASSERT_TRUE(start->options);
  EXPECT_EQ(start->options->loss_max, 120u);
  EXPECT_TRUE(start->options->keyboard);

  // Reads the builder's own output back; the unused second touch must come back as kNoTouch.
  const auto pad = read_controller_state(build_controller_state(sample_pad()).finish().subspan(kFrameHeaderSize));
  ASSERT_TRUE(pad);
  EXPECT_EQ(pad->right_x, -32768);
  EXPECT_EQ(pad->touches[0].y, 1079);
  EXPECT_EQ(pad->touches[1].id, kNoTouch);
  EXPECT_EQ(pad->accel[2], -0.25f);
  EXPECT_EQ(pad->timestamp_us, 0x0102030405060708ull);

  // A state byte of 1 must read as Ready, and a zero flag with target 900 as a non-ps5 console.
  const auto found = read_consoles_found(
      Layout().u32(1).u8(1).str("PS5").str("1.2.3.4").str("AB").str("08050001").str("").u8(0).u32(900).b);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].state, ConsoleState::Ready);
  EXPECT_EQ((*found)[0].host_id, "AB");
  EXPECT_FALSE((*found)[0].ps5);
  EXPECT_EQ((*found)[0].target, 900u);

  const auto stats = read_stream_stats(Layout().u64(1000).u64(20).u32(1500).u64(3).u64(4).u32(15000).b);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->packets_lost, 20u);
  EXPECT_EQ(stats->rtt_us, 1500u);
  EXPECT_EQ(stats->keyframe_requests, 4u);
  EXPECT_EQ(stats->console_kbps, 15000u);

  // The head is 8 + 4 + 1 = 13 bytes; the two bytes after it, 9 and 8, are the frame data.
  const std::vector<std::uint8_t> frame_payload = Layout().u64(5).i32(-1).u8(0).u8(9).u8(8).b;
  const auto frame = read_video_frame(frame_payload);  // a view into frame_payload
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->frames_lost, -1);
  EXPECT_EQ(std::vector<std::uint8_t>(frame->bytes.begin(), frame->bytes.end()), (std::vector<std::uint8_t>{9, 8}));

  // A state byte of 2 must read as Streaming, with both strings empty.
  const auto state = read_session_state(Layout().u8(2).u8(0).str("").str("").b);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, SessionStateKind::Streaming);
}

// A reader of a layout without optional fields gives nothing for every cut
// short of the whole; optional tails take their defaults.
TEST(MessageLayouts, EveryCutShortOfTheLayoutIsRefused) {
  using Reader = std::function<bool(std::span<const std::uint8_t>)>;
  // Each case pairs a reader, reduced to whether it returned a value, with a complete payload it
  // must accept.
  struct Case {
    const char* name;
    Reader read;
    std::vector<std::uint8_t> whole;
  };
  const Case cases[] = {
      {"SessionStart", [](auto p) { return read_session_start(p).has_value(); }, sample_start_layout(false).b},
      {"SessionState", [](auto p) { return read_session_state(p).has_value(); },
       Layout().u8(3).u8(1).str("t").str("c").b},
      {"StreamStats", [](auto p) { return read_stream_stats(p).has_value(); },
       Layout().u64(1).u64(2).u32(3).u64(4).u64(5).u32(6).b},
      {"ConsolesFound", [](auto p) { return read_consoles_found(p).has_value(); },
       Layout().u32(1).u8(1).str("n").str("a").str("h").str("v").str("r").u8(1).u32(1).b},
      {"Wake", [](auto p) { return read_wake(p).has_value(); }, Layout().str("a").raw(16, '1').u8(1).b},
      {"WakeResult", [](auto p) { return read_wake_result(p).has_value(); },
       Layout().u8(1).str("").str("n").u32(1).u32(0).str("s").b},
      {"LinkLocal", [](auto p) { return read_link_local(p).has_value(); },
       Layout().str("a").u32(1).raw(8, 0).u32(2).u32(3).b},
      {"ControllerState", [](auto p) { return read_controller_state(p).has_value(); },
       std::vector<std::uint8_t>(kControllerStateSize, 0)},
      {"VideoFrame head", [](auto p) { return read_video_frame(p).has_value(); }, Layout().u64(1).i32(0).u8(0).b},
      {"AudioFormat", [](auto p) { return read_audio_format(p).has_value(); }, Layout().u32(2).u32(48000).b},
      {"TriggerEffects", [](auto p) { return read_trigger_effects(p).has_value(); }, Layout().u8(1).u8(2).raw(20, 0).b},
      {"HelloReply", [](auto p) { return read_hello_reply(p).has_value(); }, Layout().u32(5).str("v").b},
      {"DeviceIdReply", [](auto p) { return read_device_id_reply(p).has_value(); }, Layout().u32(5).str("d").b},
      {"LogLine", [](auto p) { return read_log_line(p).has_value(); }, Layout().u8(2).str("x").b},
      {"PipeProbeReply", [](auto p) { return read_pipe_probe_reply(p).has_value(); }, Layout().u64(1).u64(2).b},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.read(c.whole)) << c.name;
    // Every length from zero up to one short of the whole must be refused: the 8-byte AudioFormat
    // payload is tried at lengths 0 through 7.
    for (std::size_t n = 0; n < c.whole.size(); n++)
      EXPECT_FALSE(c.read(std::span<const std::uint8_t>(c.whole.data(), n))) << c.name << " cut at " << n;
  }

  // SessionStart's options are read only when all ten bytes follow the console id.
  const auto with = sample_start_layout(true).b;
  const auto without = sample_start_layout(false).b;
  // Lengths from the short layout up to one short of the long one leave the ten option bytes
  // partly present; each must still read, without options, and the defaults give loss_max 50.
  for (std::size_t n = without.size(); n < with.size(); n++) {
    const auto s = read_session_start(std::span<const std::uint8_t>(with.data(), n));
    ASSERT_TRUE(s) << n;
    EXPECT_FALSE(s->options) << n;
    EXPECT_EQ(s->options_or_defaults().loss_max, 50u);
  }

  // Absent trailing fields that have defaults.
  EXPECT_FALSE(read_session_stop({}));
  EXPECT_EQ(read_hello({}), 0u);
  EXPECT_EQ(read_make_device_id({}), 0u);
  EXPECT_FALSE(read_microphone_switch({}));
  // A requested size of 5,000,000 must read back as kProbeMaxSize.
  const PipeProbe probe = read_pipe_probe(Layout().u64(3).u32(5'000'000).b);
  EXPECT_EQ(probe.size, kProbeMaxSize);
  // Five bytes after the flag are one short of a MAC, so the wake still reads but without one.
  EXPECT_FALSE(read_wake(Layout().str("").raw(16, '1').u8(1).raw(5, 0).b)->mac);
}

TEST(MessageLayouts, SearchStartAndConsolesFoundKeepToTheirLimits) {
  // 16 addresses are read; empty and 64-byte ones are dropped.
  Layout many;
  many.u32(20).str("10.0.0.9").str("").str(std::string(64, '1')).str(std::string(63, '2'));
  for (int i = 0; i < 16; i++) many.str("192.168.0." + std::to_string(i));
  const auto list = read_search_start(many.b);
  ASSERT_EQ(list.size(), 14u);
  EXPECT_EQ(list.back(), "192.168.0.11");
  // Reading stops at the first string that does not fit.
  EXPECT_EQ(read_search_start(Layout().u32(3).str("10.0.0.1").u32(50).b), (std::vector<std::string>{"10.0.0.1"}));

  // A count above what the search keeps is not the engine's, even with the bytes behind it.
  Layout seventeen;
  // Each entry is complete (a state byte, five empty strings, a flag, target 0), so only the count
  // of 17 can cause the refusal.
  seventeen.u32(17);
  for (int i = 0; i < 17; i++) seventeen.u8(1).str("").str("").str("").str("").str("").u8(1).u32(0);
  EXPECT_FALSE(read_consoles_found(seventeen.b));
  // A huge count with no entries must be refused, while a count of zero is a valid empty list.
  EXPECT_FALSE(read_consoles_found(Layout().u32(0xffffffffu).b));
  EXPECT_TRUE(read_consoles_found(Layout().u32(0).b));
}
