// The console's controller feedback end to end: the simulated console sends
// intensities, a trigger effect and haptics frames with chosen bytes; the
// real engine turns them into messages 144 to 147, which the launcher's
// feedback path plays on an SDL virtual DualSense and a stand-in DualSense
// sound device on SDL's disk audio driver.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "../../engine/session_e2e.h"
#include "../test_env.h"
#include "controller_feedback.h"
#include "sound_stand_in.h"
#include "virtual_pad.h"

using namespace session_e2e;

namespace {

constexpr char kConsole[] = "127.0.20.5";

bool IsFeedback(const testing_support::Frame& f) {
  return f.type == msg_type(Msg::HapticsSamples) || f.type == msg_type(Msg::TriggerEffects) ||
         f.type == msg_type(Msg::FeedbackIntensity);
}

TEST_F(SessionE2E, TheConsolesFeedbackReachesTheDualSense) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER | SDL_INIT_AUDIO), 0) << SDL_GetError();
  test_env::TempDir dir;
  media_test::SoundDevices devices;
  devices.names = {"Speakers", "DualSense Wireless Controller"};
  devices.file = dir / "haptics.raw";
  std::size_t haptics_messages = 0;
  {
    media_test::VirtualPad pad;
    pad.Attach(true, "DualSense");
    corvane::ControllerManager controllers;
    controllers.OpenFirst();
    corvane::ControllerFeedback feedback(controllers, std::make_unique<media_test::StandInOutputs>(&devices));
    feedback.StartOfPlay();

    auto sim = console(kConsole, true);
    FramePipe engine(CORVANE_TEST_ENGINE);
    auto keys = link(engine, kConsole, 1000100);
    ASSERT_TRUE(keys);
    start(engine, kConsole, true, *keys, 720, 0, false, false, 5000);
    Seen seen;
    ASSERT_TRUE(read_until(
        engine, seen, [](const Seen& s) { return s.has_state(kStreaming); }, 30000));

    // Vibration strong and triggers medium (the console's 1 and 2; it reports
    // changes only, and the stream starts at strong), a trigger effect, then
    // haptics frames of (1600, -1600), (3200, 0). The stream's first haptics
    // frame has the index the receiver starts from and is not passed on.
    ASSERT_TRUE(sim->send_line("stream pad17 0100000000000000000000000202000000"));
    ASSERT_TRUE(sim->send_line("stream pad17 0100000000000000000000000102000000"));
    ASSERT_TRUE(
        sim->send_line("stream trigger 0021260000"
                       "0102030405060708090a"
                       "1112131415161718191a"));
    ASSERT_TRUE(sim->send_line("stream haptics 3 4006c0f9800c0000"));
    const auto feedback_count = [](const Seen& s) {
      return std::count_if(s.frames.begin(), s.frames.end(), IsFeedback);
    };
    ASSERT_TRUE(read_until(
        engine, seen,
        [&](const Seen& s) { return s.count(Msg::HapticsSamples) >= 2 && s.count(Msg::TriggerEffects) >= 1; }, 20000))
        << seen.count(Msg::HapticsSamples) << " haptics, " << seen.count(Msg::TriggerEffects) << " trigger effects"
        << [&] {
             std::string all;
             for (const auto& l : sim->lines()) all += "sim: " + l + "\n";
             return all;
           }();
    EXPECT_GE(feedback_count(seen), 5);
    haptics_messages = seen.count(Msg::HapticsSamples);
    // In arrival order, as the launcher's main loop hands them over.
    for (const auto& f : seen.frames)
      if (IsFeedback(f)) feedback.OnMessage(f.type, f.payload);

    EXPECT_EQ(controllers.vibration_intensity(), 3);
    EXPECT_EQ(controllers.trigger_intensity(), 2);
    const std::vector<std::uint8_t> effect{0x0C, 0x40, 0,    0,    0,    0,    0,    0,    0,    0,    0x26, 0x11,
                                           0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x21, 1,    2,
                                           3,    4,    5,    6,    7,    8,    9,    10,   0,    0,    0,    0,
                                           0x60, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
    ASSERT_FALSE(pad.effects.empty());
    EXPECT_EQ(pad.effects.back(), effect);

    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the queue drains into the file
    feedback.EndOfPlay();
    EXPECT_TRUE(stop(engine));
  }
  SDL_Quit();

  // Each input frame as 16 frames of 4 channels, ramping from the frame before.
  std::vector<std::int16_t> expected;
  const auto ramp = [&](int l0, int r0, int l1, int r1) {
    for (int k = 1; k <= 16; k++)
      expected.insert(expected.end(), {0, 0, static_cast<std::int16_t>(l0 + k * (l1 - l0) / 16),
                                       static_cast<std::int16_t>(r0 + k * (r1 - r0) / 16)});
  };
  ramp(0, 0, 1600, -1600);
  ramp(1600, -1600, 3200, 0);
  for (std::size_t i = 1; i < haptics_messages; i++) {
    ramp(3200, 0, 1600, -1600);
    ramp(1600, -1600, 3200, 0);
  }
  const std::string file = test_env::ReadText(devices.file);
  std::vector<std::int16_t> written(file.size() / 2);
  std::memcpy(written.data(), file.data(), written.size() * 2);
  std::vector<std::int16_t> sounding;
  for (std::size_t i = 0; i + 3 < written.size(); i += 4)
    if (written[i] || written[i + 1] || written[i + 2] || written[i + 3])
      sounding.insert(sounding.end(), written.begin() + static_cast<long>(i),
                      written.begin() + static_cast<long>(i + 4));
  EXPECT_EQ(sounding, expected);
}

}  // namespace
