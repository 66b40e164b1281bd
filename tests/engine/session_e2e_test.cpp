// The session driver end to end: the engine process plays console-sim
// processes on loopback, with the network sandbox on.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "console_fixture.h"
#include "console_found.h"
#include "frame_pipe.h"
#include "line_child.h"
#include "ostrel/messages.h"
#include "platform/terminal.h"
#include "session_e2e.h"
#include "test_keys.h"

using namespace session_e2e;

TEST_F(SessionE2E, RequestsThatNeverStartASession) {
  FramePipe engine(CORVANE_TEST_ENGINE);
  // A 41 without a session is still acknowledged.
  EXPECT_TRUE(stop(engine));

  // Cut before the console id.
  MessageBuilder cut(msg_type(Msg::SessionStart));
  cut.string("127.0.0.1").u8(1).zeros(16 + 16 + 8).u32(720).u32(60).u32(0).u8(0).u8(0).u8(0).string("").zeros(31);
  ASSERT_TRUE(engine.send(cut));
  auto s = next_state(engine);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, kEnded);
  EXPECT_TRUE(s->failed);
  EXPECT_EQ(s->text, "bad session request");
  EXPECT_EQ(s->code, "");

  start(engine, "192.168.1.20", true, Keys{});
  s = next_state(engine);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, kEnded);
  EXPECT_EQ(s->text, "sandbox: only consoles on this PC");
  EXPECT_TRUE(stop(engine));
}

TEST_F(SessionE2E, Ps5AndPs4SessionsStreamAndEndCleanlyOnStop) {
  struct Case {
    const char* address;
    bool ps5;
    std::uint32_t target;
    std::uint8_t codec;
    const char* connecting;
  } cases[] = {
      {"127.0.3.1", true, 1000100, 0, "Connecting to 127.0.3.1 (PS5, 700p, 100000 kbps, H.264)"},
      {"127.0.3.6", true, 1000100, 1, "Connecting to 127.0.3.6 (PS5, 700p, 100000 kbps, HEVC)"},
      {"127.0.3.2", false, 1000, 0, "Connecting to 127.0.3.2 (PS4, 700p, 100000 kbps, H.264)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connecting);
    auto sim = console(c.address, c.ps5);
    FramePipe engine(CORVANE_TEST_ENGINE);
    const auto keys = link(engine, c.address, c.target);
    ASSERT_TRUE(keys);
    start(engine, c.address, c.ps5, *keys, 700, c.codec);

    Seen seen;
    ASSERT_TRUE(read_until(
        engine, seen, [](const Seen& s) { return s.has_state(kStreaming) || s.has_state(kEnded); }, 20000));
    ASSERT_FALSE(seen.has_state(kEnded)) << seen.states.back().text;
    EXPECT_EQ(seen.states.front().state, kProgress);
    EXPECT_EQ(seen.states.front().text, "");
    const auto logs = seen.logs;
    EXPECT_TRUE(has_line(logs, c.connecting));
    // No option differs from its default: no options line.
    for (const auto& l : logs) EXPECT_EQ(l.rfind("Session options:", 0), std::string::npos) << l;

    // Each control line makes the console send one frame of three units.
    for (int i = 0; i < 5; i++) ASSERT_TRUE(sim->send_line("stream video 3"));
    EXPECT_TRUE(read_until(
        engine, seen, [](const Seen& s) { return s.count(Msg::VideoFrame) >= 5 && s.count(Msg::StreamStats) >= 2; },
        15000))
        << seen.count(Msg::VideoFrame) << " frames, " << seen.count(Msg::StreamStats) << " statistics";
    std::uint64_t last_time = 0;
    for (const auto& f : seen.frames) {
      if (f.type != msg_type(Msg::VideoFrame)) continue;
      const auto frame = ostrel::read_video_frame(f.payload);
      ASSERT_TRUE(frame);
      EXPECT_GT(frame->bytes.size(), 0u);
      EXPECT_GE(frame->receive_time, last_time);
      last_time = frame->receive_time;
    }
    for (const auto& f : seen.frames) {
      if (f.type != msg_type(Msg::StreamStats)) continue;
      EXPECT_EQ(f.payload.size(), ostrel::kStreamStatsSize);
    }
    // While the console streams, the statistics count the packets that arrive.
    // The count is of the moment (the congestion report starts it again), so
    // the console keeps sending while the engine reports.
    const auto counted_packets = [](const Seen& s) {
      return std::any_of(s.frames.begin(), s.frames.end(), [](const testing_support::Frame& f) {
        const auto stats = f.type == msg_type(Msg::StreamStats) ? ostrel::read_stream_stats(f.payload) : std::nullopt;
        return stats && stats->packets_received > 0;
      });
    };
    bool counted = false;
    for (int i = 0; i < 100 && !counted; i++) {
      ASSERT_TRUE(sim->send_line("stream video 3"));
      counted = read_until(engine, seen, counted_packets, 100, false);
    }
    EXPECT_TRUE(counted);

    // 41: the session ends as stopped (not a failure), then 152.
    MessageBuilder stop_msg = ostrel::build_session_stop(false);
    ASSERT_TRUE(engine.send(stop_msg));
    Seen end;
    ASSERT_TRUE(read_until(
        engine, end, [](const Seen& s) { return s.count(Msg::SessionStopped) > 0; }, 10000));
    ASSERT_TRUE(end.has_state(kEnded));
    EXPECT_FALSE(end.states.back().failed);
    EXPECT_EQ(end.states.back().code, "");
    EXPECT_EQ(end.frames.back().type, msg_type(Msg::SessionStopped));
  }
}

TEST_F(SessionE2E, ConsoleDisconnectEndsWithItsCodeAndRestModeOnStop) {
  auto sim = console("127.0.3.7", true);
  FramePipe engine(CORVANE_TEST_ENGINE);
  auto keys = link(engine, "127.0.3.7", 1000100);
  ASSERT_TRUE(keys);
  start(engine, "127.0.3.7", true, *keys);
  Seen seen;
  ASSERT_TRUE(read_until(
      engine, seen, [](const Seen& s) { return s.has_state(kStreaming); }, 20000));
  ASSERT_TRUE(sim->send_line("stream disconnect Server shutting down"));
  ASSERT_TRUE(read_until(
      engine, seen, [](const Seen& s) { return s.has_state(kEnded); }, 10000));
  EXPECT_NE(seen.states.back().text.find("Server shutting down"), std::string::npos) << seen.states.back().text;
  EXPECT_TRUE(stop(engine));
  // The console has seen the ended session's control connection close, and
  // the client say it is gone though the console went first (either may be
  // printed first).
  EXPECT_TRUE(sim->wait_line("ctrl closed by the client", 10000));
  const std::string client_disconnect = "stream disconnect \"Client Disconnecting\"";
  const bool seen_disconnect = std::any_of(sim->lines().begin(), sim->lines().end(), [&](const std::string& l) {
    return l.find(client_disconnect) != std::string::npos;
  });
  EXPECT_TRUE(seen_disconnect || sim->wait_line(client_disconnect, 10000));

  // Rest mode on 41 while streaming.
  start(engine, "127.0.3.7", true, *keys);
  Seen again;
  ASSERT_TRUE(read_until(
      engine, again, [](const Seen& s) { return s.has_state(kStreaming); }, 20000));
  MessageBuilder rest = ostrel::build_session_stop(true);
  ASSERT_TRUE(engine.send(rest));
  ASSERT_TRUE(read_until(
      engine, again, [](const Seen& s) { return s.count(Msg::SessionStopped) > 0; }, 10000));
  EXPECT_TRUE(has_line(again.logs, "Rest mode asked of the console before stopping (sent)"));
  EXPECT_TRUE(sim->wait_line("standby", 10000));
  // The engine's own search then finds the console in rest mode.
  MessageBuilder search = ostrel::build_search_start({"127.0.3.7"});
  ASSERT_TRUE(engine.send(search));
  EXPECT_TRUE(testing_support::read_consoles(
      engine, [](const auto& c) { return c.size() == 1 && c[0].state == ostrel::ConsoleState::Standby; }, 10000));
}

TEST_F(SessionE2E, ConsoleMessagesAndInputCrossThePipe) {
  auto sim = console("127.0.3.8", true);
  FramePipe engine(CORVANE_TEST_ENGINE);
  auto keys = link(engine, "127.0.3.8", 1000100);
  ASSERT_TRUE(keys);
  start(engine, "127.0.3.8", true, *keys, 720, 0, true);
  Seen seen;
  ASSERT_TRUE(read_until(
      engine, seen, [](const Seen& s) { return s.has_state(kStreaming); }, 20000));
  EXPECT_TRUE(has_line(seen.logs,
                       "Session options: minimum bitrate 0 kbps, loss reported up to 5.0 %, packet priority off, "
                       "on-screen keyboard taken over"));

  // The console's keyboard and display notices reach the client.
  ASSERT_TRUE(sim->send_line("kb-open hello"));
  auto open = engine.read_type(msg_type(Msg::KeyboardOpen), 10000);
  ASSERT_TRUE(open);
  EXPECT_EQ(ostrel::read_text_message(open->payload), "hello");
  // Content that may not be streamed: the display notice, then the restriction.
  ASSERT_TRUE(sim->send_line("display 1"));
  ASSERT_TRUE(sim->send_line("restrict 0102"));
  auto blocked = engine.read_type(msg_type(Msg::DisplayBlocked), 10000);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(ostrel::read_display_blocked(blocked->payload), true);

  // The client's keyboard text and controller reach the console.
  MessageBuilder text = ostrel::build_text_message(Msg::KeyboardText, "abc");
  ASSERT_TRUE(engine.send(text));
  EXPECT_TRUE(sim->wait_line("616263", 10000));
  ostrel::ControllerState controller;
  controller.buttons = 1;
  controller.left_x = 12345;
  MessageBuilder pad = ostrel::build_controller_state(controller);
  ASSERT_TRUE(engine.send(pad));
  // The console prints each new controller state it is sent; the stick is
  // what tells this one from the idle states sent before it.
  const auto state = sim->wait_line("left=12345,", 10000);
  EXPECT_TRUE(state);

  // The microphone: switched on, then two 10 ms frames of PCM encoded for the console.
  MessageBuilder mic_on = ostrel::build_microphone_switch(true);
  ASSERT_TRUE(engine.send(mic_on));
  MessageBuilder mic(msg_type(Msg::MicrophoneAudio));
  for (int i = 0; i < 10 * 960; i++) mic.i16(static_cast<std::int16_t>(8000 * std::sin(i * 0.07)));
  mic.zeros(7);  // the bytes after the last whole frame are dropped
  ASSERT_TRUE(engine.send(mic));
  Seen logs;
  read_until(
      engine, logs, [](const Seen& s) { return has_line(s.logs, "Microphone connected"); }, 10000);
  EXPECT_TRUE(has_line(logs.logs, "Microphone connected"));
  // The console decodes the sound and reports its level once a second: keep
  // talking (100 ms a message) until it does.
  std::optional<std::string> level;
  for (int i = 0; i < 50 && !level; i++) {
    ASSERT_TRUE(engine.send(mic));
    level = sim->wait_line("media microphone level", 100);
  }
  ASSERT_TRUE(level);
  EXPECT_EQ(level->find("-120"), std::string::npos) << *level;  // heard sound, not silence
  EXPECT_TRUE(stop(engine));
}

// Packet priority reaches the stream's own socket once the session connects.
TEST_F(SessionE2E, PacketPriorityMarksTheStreamSocket) {
  auto sim = console("127.0.3.10", true);
  FramePipe engine(CORVANE_TEST_ENGINE);
  auto keys = link(engine, "127.0.3.10", 1000100);
  ASSERT_TRUE(keys);
  start(engine, "127.0.3.10", true, *keys, 720, 0, false, true);
  Seen seen;
  ASSERT_TRUE(read_until(
      engine, seen, [](const Seen& s) { return s.has_state(kStreaming); }, 20000));
  const auto outcome = std::find_if(seen.logs.begin(), seen.logs.end(),
                                    [](const std::string& l) { return l.rfind("Packet priority: ", 0) == 0; });
  ASSERT_NE(outcome, seen.logs.end());
  // Whether this machine lets the marking through varies; the socket must be found.
  EXPECT_EQ(outcome->find("not open"), std::string::npos) << *outcome;
  EXPECT_TRUE(stop(engine));
}

TEST_F(SessionE2E, LossBeyondRepairCountsFailedFramesAndAsksForKeyFrames) {
  auto sim = console("127.0.3.9", true, {"--fault", "takion-seed=7"});
  FramePipe engine(CORVANE_TEST_ENGINE);
  auto keys = link(engine, "127.0.3.9", 1000100);
  ASSERT_TRUE(keys);
  start(engine, "127.0.3.9", true, *keys, 720, 0);
  Seen seen;
  ASSERT_TRUE(read_until(
      engine, seen, [](const Seen& s) { return s.has_state(kStreaming); }, 20000));
  ASSERT_TRUE(sim->send_line("fault takion-loss=30"));
  for (int i = 0; i < 40; i++) ASSERT_TRUE(sim->send_line("stream video 3"));
  // Failed frames and key-frame requests show in the statistics.
  std::uint64_t failed = 0, keyframes = 0;
  read_until(
      engine, seen,
      [&](const Seen& s) {
        for (const auto& f : s.frames) {
          if (f.type != msg_type(Msg::StreamStats)) continue;
          const auto stats = ostrel::read_stream_stats(f.payload);
          if (!stats) continue;
          failed = stats->failed_frames;
          keyframes = stats->keyframe_requests;
        }
        return failed > 0;
      },
      15000);
  EXPECT_GT(failed, 0u);
  EXPECT_GE(keyframes, failed);
  EXPECT_TRUE(stop(engine));
}

TEST_F(SessionE2E, LoginPinOverThePipe) {
  auto sim = console("127.0.3.3", true, {"--login-pin", "1111"});
  FramePipe engine(CORVANE_TEST_ENGINE);
  const auto keys = link(engine, "127.0.3.3", 1000100);
  ASSERT_TRUE(keys);
  start(engine, "127.0.3.3", true, *keys);
  auto first = next_pin_request(engine);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  login_pin(engine, "2222");
  EXPECT_TRUE(sim->wait_line("login PIN wrong", 10000));
  auto again = next_pin_request(engine);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  login_pin(engine, "1111");
  EXPECT_TRUE(sim->wait_line("login PIN accepted", 10000));
  Seen seen;
  EXPECT_TRUE(read_until(
      engine, seen, [](const Seen& s) { return s.has_state(kStreaming); }, 20000));
  EXPECT_TRUE(stop(engine));
}

TEST_F(SessionE2E, ASignInTheConsoleRefusedEndsAsLoginRefused) {
  auto sim = console("127.0.3.14", true, {"--login-pin", "1111", "--fault", "ctrl-login-state=2"});
  FramePipe engine(CORVANE_TEST_ENGINE);
  const auto keys = link(engine, "127.0.3.14", 1000100);
  ASSERT_TRUE(keys);
  start(engine, "127.0.3.14", true, *keys);
  ASSERT_TRUE(next_pin_request(engine));
  login_pin(engine, "1111");
  EXPECT_TRUE(sim->wait_line("login refused with state 2", 10000));
  Seen seen;
  ASSERT_TRUE(read_until(
      engine, seen, [](const Seen& s) { return s.has_state(kStreaming); }, 20000));
  MessageBuilder m = ostrel::build_session_stop(false);
  ASSERT_TRUE(engine.send(m));
  ASSERT_TRUE(read_until(
      engine, seen, [](const Seen& s) { return s.count(Msg::SessionStopped) > 0; }, 10000));
  ASSERT_TRUE(seen.has_state(kEnded));
  const State& end = seen.states.back();
  EXPECT_EQ(end.code, "login-refused");
  EXPECT_EQ(end.text, "The console turned the session down when it started (its sign-in step)");
}

TEST_F(SessionE2E, EndOfInputStopsARunningSession) {
  auto sim = console("127.0.3.4", true, {"--login-pin", "1111"});
  FramePipe engine(CORVANE_TEST_ENGINE);
  const auto keys = link(engine, "127.0.3.4", 1000100);
  ASSERT_TRUE(keys);
  start(engine, "127.0.3.4", true, *keys);
  // The session waits for the login PIN when the input ends.
  ASSERT_TRUE(next_pin_request(engine));
  engine.close_input();
  EXPECT_EQ(engine.wait_exit(10000), 0);
}

TEST_F(SessionE2E, CtlPlaysALinkedConsoleUntilTheSessionEnds) {
  auto sim = console("127.0.3.5", true, {"--login-pin", "1111"});
  const std::string store = dir_ + "/registration.dat";
  LineChild linker(CORVANE_TEST_CTL,
                   {"--engine", CORVANE_TEST_ENGINE, "link", "127.0.3.5", kLinkPin, "--store", store});
  EXPECT_EQ(linker.wait_exit(20000), 0);

  // Wrong input: a clear message and exit code 2, before any engine starts.
  for (const std::vector<std::string>& wrong : {std::vector<std::string>{"play", "127.0.3.5", "--codec", "vp9"},
                                                {"play", "Nobody", "--store", store},
                                                {"play", "127.0.3.5", "--seconds", "0"},
                                                {"play"}}) {
    std::vector<std::string> args = {"--engine", CORVANE_TEST_ENGINE};
    args.insert(args.end(), wrong.begin(), wrong.end());
    LineChild bad(CORVANE_TEST_CTL, args);
    EXPECT_EQ(bad.wait_exit(10000), 2) << wrong.back();
  }

  const std::string mkv = dir_ + "/play.mkv";
  LineChild play(CORVANE_TEST_CTL, {"--engine", CORVANE_TEST_ENGINE, "play", "127.0.3.5", "--store", store, "--pin",
                                    "1111", "--height", "700", "--seconds", "6", "--record", mkv});
  EXPECT_TRUE(play.wait_line("playing 'PS5-Sim' at 127.0.3.5", 15000));
  EXPECT_TRUE(play.wait_line("session: connecting", 15000));
  EXPECT_TRUE(sim->wait_line("login PIN accepted", 15000));
  ASSERT_TRUE(play.wait_line("session: streaming", 15000));
  EXPECT_TRUE(play.wait_line("stats: frames ", 5000));
  const auto recorded = play.wait_line("recorded ", 20000);
  ASSERT_TRUE(recorded);
  const int frames = std::stoi(recorded->substr(recorded->find("recorded ") + 9));
  EXPECT_GE(frames, 4) << *recorded;
  EXPECT_EQ(play.wait_exit(15000), 0);
  // Every frame it counted is in the file.
  EXPECT_EQ(command_output("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                           "stream=nb_read_packets -of csv=p=0 " +
                           mkv),
            std::to_string(frames) + "\n");
}

TEST_F(SessionE2E, SoundAndConsoleFeedbackReachThePipe) {
  auto sim = console("127.0.3.11", true);
  FramePipe engine(CORVANE_TEST_ENGINE);
  auto keys = link(engine, "127.0.3.11", 1000100);
  ASSERT_TRUE(keys);
  start(engine, "127.0.3.11", true, *keys, 720, 0, false, false, 5000);

  // The console's Opus tone: its format first, then the decoded samples.
  Seen seen;
  ASSERT_TRUE(read_until(
      engine, seen, [](const Seen& s) { return s.count(Msg::AudioSamples) >= 50; }, 30000))
      << seen.count(Msg::AudioSamples) << " audio messages";
  const auto first = [&](Msg type) {
    return std::find_if(seen.frames.begin(), seen.frames.end(),
                        [&](const testing_support::Frame& f) { return f.type == msg_type(type); });
  };
  const auto format = first(Msg::AudioFormat);
  ASSERT_NE(format, seen.frames.end());
  EXPECT_LT(format - seen.frames.begin(), first(Msg::AudioSamples) - seen.frames.begin());
  const auto audio = ostrel::read_audio_format(format->payload);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->channels, 2u);
  EXPECT_EQ(audio->rate, 48000u);
  int peak = 0;
  for (const auto& f : seen.frames) {
    if (f.type != msg_type(Msg::AudioSamples)) continue;
    ASSERT_EQ(f.payload.size() % 4, 0u);
    for (std::size_t i = 0; i + 1 < f.payload.size(); i += 2)
      peak = std::max(peak, std::abs(static_cast<std::int16_t>(f.payload[i] | (f.payload[i + 1] << 8))));
  }
  EXPECT_GT(peak, 2000);  // the tone, not silence

  // Rumble: the console's bytes 1 and 2 are the motors.
  ASSERT_TRUE(sim->send_line("stream rumble 00c040"));
  auto rumble = engine.read_type(msg_type(Msg::Rumble), 10000);
  ASSERT_TRUE(rumble);
  EXPECT_EQ(rumble->payload, (std::vector<std::uint8_t>{0xc0, 0x40}));

  // Trigger effects: the types (bytes 1, 2) then each side's 10 bytes.
  ASSERT_TRUE(
      sim->send_line("stream trigger 0021260000"
                     "0102030405060708090a"
                     "1112131415161718191a"));
  auto trigger = engine.read_type(msg_type(Msg::TriggerEffects), 10000);
  ASSERT_TRUE(trigger);
  EXPECT_EQ(trigger->payload,
            (std::vector<std::uint8_t>{0x21, 0x26, 1,    2,    3,    4,    5,    6,    7,    8,    9,
                                       10,   0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a}));

  // Intensities from the pad info: haptics Medium, then triggers Weak, then
  // haptics Strong; each 147 carries both, the other as last sent (0 at first).
  const auto pad17 = [](int haptics, int triggers) {
    char line[64];
    std::snprintf(line, sizeof(line), "stream pad17 0100000000000000000000000%d0%d000000", haptics, triggers);
    return std::string(line);
  };
  ASSERT_TRUE(sim->send_line(pad17(2, 3)));
  std::vector<std::vector<std::uint8_t>> intensities;
  for (int i = 0; i < 2; i++) {
    auto f = engine.read_type(msg_type(Msg::FeedbackIntensity), 10000);
    ASSERT_TRUE(f);
    intensities.push_back(f->payload);
  }
  ASSERT_TRUE(sim->send_line(pad17(1, 3)));
  auto strong = engine.read_type(msg_type(Msg::FeedbackIntensity), 10000);
  ASSERT_TRUE(strong);
  intensities.push_back(strong->payload);
  EXPECT_EQ(intensities, (std::vector<std::vector<std::uint8_t>>{{2, 0}, {2, 1}, {3, 1}}));
  EXPECT_TRUE(stop(engine));
}

// Without --pin the login PIN is asked for; with no terminal it comes from
// standard input, and it is never repeated on the output.
TEST_F(SessionE2E, CtlAsksForTheLoginPinWhenNotGiven) {
  if (platform::open_terminal()) GTEST_SKIP() << "a terminal is attached: the prompt would wait on it";
  auto sim = console("127.0.3.13", true, {"--login-pin", "1111"});
  const std::string store = dir_ + "/registration.dat";
  LineChild linker(CORVANE_TEST_CTL,
                   {"--engine", CORVANE_TEST_ENGINE, "link", "127.0.3.13", kLinkPin, "--store", store});
  ASSERT_EQ(linker.wait_exit(20000), 0);
  LineChild play(CORVANE_TEST_CTL,
                 {"--engine", CORVANE_TEST_ENGINE, "play", "127.0.3.13", "--store", store, "--seconds", "8"});
  // A wrong PIN first: asked again.
  ASSERT_TRUE(play.send_line("2222"));
  EXPECT_TRUE(sim->wait_line("login PIN wrong", 15000));
  ASSERT_TRUE(play.send_line("1111"));
  EXPECT_TRUE(sim->wait_line("login PIN accepted", 15000));
  EXPECT_TRUE(play.wait_line("session: streaming", 15000));
  EXPECT_EQ(play.wait_exit(20000), 0);
  for (const auto& line : play.lines()) {
    EXPECT_EQ(line.find("1111"), std::string::npos) << line;
    EXPECT_EQ(line.find("2222"), std::string::npos) << line;
  }
}
