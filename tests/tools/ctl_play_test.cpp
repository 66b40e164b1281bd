// ostrel-ctl play's own pieces: the --input line form, the recording and the PIN prompt.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "../launcher/test_env.h"
#include "line_child.h"
#include "ostrel/messages.h"
#include "platform/terminal.h"
#include "play_input.h"
#include "recorder.h"

using test_env::TempDir;

// Each line is TIME BUTTONS [L2 R2 [LX LY RX RY]]. BUTTONS is hexadecimal with or without 0x, so
// "1002" gives 0x1002. The comment and blank lines yield no state, so five lines give three
// states.
TEST(CtlPlayInput, LineFormAndItsErrors) {
  std::vector<ctl::TimedControllerState> states;
  std::string error;
  ASSERT_TRUE(
      ctl::parse_play_input("# press cross, then the left stick\n"
                            "0 0x1\n"
                            "\n"
                            "0.5 0 0 255\n"
                            "1.25 1002 10 20 -32768 32767 5 -5\n",
                            &states, &error))
      << error;
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].buttons, 1u);
  // "0.5 0 0 255" sets L2 to 0 and R2 to 255.
  EXPECT_EQ(states[1].r2, 255);
  EXPECT_DOUBLE_EQ(states[2].seconds, 1.25);
  EXPECT_EQ(states[2].buttons, 0x1002u);
  // The sticks are in LX LY RX RY order, so sticks[3] is RY, which is -5.
  EXPECT_EQ(states[2].sticks[0], -32768);
  EXPECT_EQ(states[2].sticks[3], -5);

  // "0 1 0" has three fields, which matches none of the allowed counts of 2, 4 or 8.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"1 0\n0.5 0\n", "line 2: TIME goes back"},
      {"x 0\n", "line 1: TIME must be seconds, 0 or more"},
      {"-1 0\n", "line 1: TIME must be seconds, 0 or more"},
      {"0 zz\n", "line 1: BUTTONS must be hexadecimal bits"},
      {"0 1 256 0\n", "line 1: L2 and R2 must be 0 to 255"},
      {"0 1 0 0 0 0 0 40000\n", "line 1: sticks must be -32768 to 32767"},
      {"0 1 0\n", "line 1: expected TIME BUTTONS [L2 R2 [LX LY RX RY]]"},
  };
  for (const auto& b : bad) {
    std::vector<ctl::TimedControllerState> none;
    // error is reused, so each failing parse must write its own message.
    EXPECT_FALSE(ctl::parse_play_input(b.text, &none, &error)) << b.text;
    EXPECT_EQ(error, b.error);
  }
}

TEST(CtlPlayInput, ControllerStateMessageIsTheWhole57Bytes) {
  ctl::TimedControllerState s;
  s.buttons = 0x2001;
  s.l2 = 7;
  s.sticks[2] = -2;
  auto m = ctl::controller_state_message(s);
  const auto frame = m.finish();
  // The payload is whatever follows the frame header, and it must be exactly 57 bytes.
  std::vector<std::uint8_t> payload(frame.begin() + ostrel::kFrameHeaderSize, frame.end());
  ASSERT_EQ(payload.size(), 57u);
  const auto state = ostrel::read_controller_state(payload);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->buttons, 0x2001u);
  EXPECT_EQ(state->l2, 7);
  // sticks[2] is RX, so it comes back as right_x.
  EXPECT_EQ(state->right_x, -2);
  EXPECT_EQ(state->touches[0].id, 255);  // no touch
  EXPECT_FALSE(state->has_motion);
}

namespace {

// Access units of an Annex B H.264 stream written with access unit
// delimiters, each unit starting at its delimiter.
std::vector<std::vector<std::uint8_t>> AccessUnits(const std::vector<std::uint8_t>& s) {
  // Looks for the 00 00 00 01 start code followed by a NAL header whose low five bits are 9, the
  // access unit delimiter. The i + 4 < size bound keeps s[i + 4] in range.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 4 < s.size(); i++)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1f) == 9) starts.push_back(i);
  std::vector<std::vector<std::uint8_t>> units;
  for (std::size_t k = 0; k < starts.size(); k++) {
    // Each unit runs up to the next delimiter, and the last one runs to the end of the stream.
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                       s.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return units;
}

}  // namespace

TEST(CtlRecorder, VideoAsReceivedAndAudioOpenInFfprobe) {
  TempDir dir;
  const std::string h264 = dir / "in.h264";
  // aud=1 makes x264 write a delimiter before every frame, which AccessUnits depends on to find 30
  // units.
  testing_support::command_output(
      "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 30 -c:v libx264 "
      "-x264-params aud=1:keyint=15 -f h264 " +
      h264);
  std::ifstream in(h264, std::ios::binary);
  const std::vector<std::uint8_t> stream((std::istreambuf_iterator<char>(in)), {});
  const auto units = AccessUnits(stream);
  ASSERT_EQ(units.size(), 30u);

  std::string error;
  const std::string mkv = dir / "out.mkv";
  // The size asked for here is 1280x720. The check below expects the stream's own 320x240 instead.
  auto rec = ctl::Recorder::open(mkv, ctl::Recorder::Video::kH264, 1280, 720, &error);
  ASSERT_TRUE(rec) << error;
  rec->audio_format(2, 48000);
  // One second of silence in 10 ms frames beside 30 frames 1/30 s apart.
  const std::vector<std::uint8_t> pcm(480 * 4);
  for (int i = 0; i < 100; i++) {
    rec->audio(pcm);
    // Video timestamps are in nanoseconds from 5 s, 1/30 s apart. The duration check expects about
    // 1 s, so that starting offset must not count toward it.
    if (i < 30) rec->video(units[static_cast<std::size_t>(i)], 5'000'000'000ull + i * 33'333'333ull);
  }
  EXPECT_EQ(rec->video_frames(), 30u);
  ASSERT_TRUE(rec->finish(&error)) << error;

  const std::string video = testing_support::command_output(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
      "stream=codec_name,nb_read_frames -of csv=p=0 " +
      mkv);
  EXPECT_EQ(video, "h264,30\n");
  // The size comes from the stream, not from what was asked for.
  EXPECT_EQ(testing_support::command_output(
                "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + mkv),
            "320,240\n");
  const std::string audio = testing_support::command_output(
      "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,channels -of csv=p=0 " + mkv);
  EXPECT_EQ(audio, "pcm_s16le,2\n");
  const std::string duration =
      testing_support::command_output("ffprobe -v error -show_entries format=duration -of csv=p=0 " + mkv);
  // Empty output is read as 0 so std::stod does not throw.
  EXPECT_NEAR(std::stod(duration.empty() ? "0" : duration), 1.0, 0.05) << duration;
}

// The login PIN prompt on a pseudo-terminal: what is typed is not echoed,
// and the terminal's echo comes back after the read and after a Ctrl-C.
TEST(CtlPinPrompt, TypedPinIsNotEchoedAndEchoComesBack) {
  // A pseudo-terminal pair: the slave is the terminal read_hidden_line works on, and the master
  // shows what it displayed and types for the user.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // Reads the slave's ECHO flag as the terminal currently has it.
  const auto echo_on = [&] {
    termios t{};
    return ::tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) != 0;
  };
  ASSERT_TRUE(echo_on());

  std::optional<std::string> pin;
  // The reader blocks until a line arrives. The callback returning false means the prompt is never
  // given up.
  std::thread reader([&] { pin = platform::read_hidden_line(slave, "PIN: ", [] { return false; }); });
  // Type only once the echo is off, as a user at the prompt would.
  for (int i = 0; i < 500 && echo_on(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(echo_on());
  ASSERT_EQ(::write(master, "4321\n", 5), 5);
  reader.join();
  ASSERT_TRUE(pin);
  EXPECT_EQ(*pin, "4321");
  EXPECT_TRUE(echo_on());
  std::string shown;
  char buf[256];
  pollfd p{master, POLLIN, 0};
  // Collects everything the terminal displayed until it stays quiet for 200 ms.
  while (::poll(&p, 1, 200) > 0) {
    const ssize_t n = ::read(master, buf, sizeof(buf));
    if (n <= 0) break;
    shown.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(shown.find("PIN: "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("4321"), std::string::npos) << shown;

  // Given up (Ctrl-C caught as a flag): no PIN, and the echo is back.
  EXPECT_FALSE(platform::read_hidden_line(slave, "PIN: ", [] { return true; }));
  EXPECT_TRUE(echo_on());
  ::close(slave);
  ::close(master);
}
