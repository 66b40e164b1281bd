// HapticsDevice on SDL's disk audio driver: the stand-in DualSense device's
// samples are read back from the file the driver writes.
#include "haptics_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "../test_env.h"
#include "media_fixture.h"
#include "sound_stand_in.h"

using corvane::HapticsDevice;
using media_test::LogCapture;
using media_test::SoundDevices;
using media_test::StandInOutputs;

namespace {

constexpr char kUsing[] = "Haptics: using the DualSense actuators (DualSense Wireless Controller).";
constexpr char kAdvice[] =
    "Haptics: the DualSense sound device is set to 2 channels. Set it to 4 channels (Quadraphonic) in Windows Sound "
    "settings > DualSense > Speaker setup to get real haptics. Using rumble instead.";

// Haptics sample frames (left, right) as the message carries them.
std::vector<std::uint8_t> Frames(std::initializer_list<std::pair<std::int16_t, std::int16_t>> frames) {
  std::vector<std::uint8_t> out;
  for (const auto& [l, r] : frames)
    for (std::int16_t v : {l, r}) {
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xFF));
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
    }
  return out;
}

class HapticsDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_AUDIO), 0) << SDL_GetError();
    devices_.file = dir_ / "haptics.raw";
  }
  void TearDown() override {
    device_.reset();
    SDL_Quit();
  }
  HapticsDevice& Make() {
    device_ = std::make_unique<HapticsDevice>(std::make_unique<StandInOutputs>(&devices_));
    return *device_;
  }

  test_env::TempDir dir_;
  SoundDevices devices_;
  std::unique_ptr<HapticsDevice> device_;
};

TEST_F(HapticsDeviceTest, PlaysOnTheFirstDualSenseThatOpensUpsampledIntoChannels2And3) {
  devices_.names = {"Speakers", "DualSense Audio (broken)", "DualSense Wireless Controller"};
  devices_.refuses = {false, true, false};
  LogCapture log;
  HapticsDevice& d = Make();
  ASSERT_TRUE(d.Available(5000));
  EXPECT_EQ(devices_.tried, (std::vector<int>{1, 2}));
  EXPECT_EQ(devices_.want.freq, 48000);
  EXPECT_EQ(devices_.want.format, AUDIO_S16LSB);
  EXPECT_EQ(devices_.want.channels, 4);
  EXPECT_EQ(devices_.want.samples, 480);
  EXPECT_EQ(devices_.allowed_changes, SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
  EXPECT_EQ(log.Count(kUsing), 1) << log.text();

  // (0, 0) then (1600, -1600); then a 6-byte payload, played as one frame (3200, 0).
  auto six = Frames({{3200, 0}});
  six.push_back(0xff);
  six.push_back(0x7f);
  // Locked, the driver's thread takes both payloads in one go.
  SDL_LockAudioDevice(d.device_id());
  d.Play(Frames({{0, 0}, {1600, -1600}}));
  d.Play(six);
  SDL_UnlockAudioDevice(d.device_id());
  ASSERT_TRUE(media_test::WaitFor([&] { return SDL_GetQueuedAudioSize(d.device_id()) == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last buffer reaches the file
  d.Close();

  // Each input frame becomes 16 output frames of 4 channels; channels 0 and 1 stay 0.
  std::vector<std::int16_t> expected;
  for (int k = 1; k <= 16; k++) expected.insert(expected.end(), {0, 0, 0, 0});
  for (int k = 1; k <= 16; k++)
    expected.insert(expected.end(), {0, 0, static_cast<std::int16_t>(100 * k), static_cast<std::int16_t>(-100 * k)});
  for (int k = 1; k <= 16; k++)
    expected.insert(expected.end(),
                    {0, 0, static_cast<std::int16_t>(1600 + 100 * k), static_cast<std::int16_t>(-1600 + 100 * k)});
  const std::string file = test_env::ReadText(devices_.file);
  std::vector<std::int16_t> written(file.size() / 2);
  std::memcpy(written.data(), file.data(), written.size() * 2);
  // The driver pads with silence around what was queued; the frames that
  // are not silence are the second and third input frames' 32, in order.
  std::vector<std::int16_t> sounding;
  std::size_t first = written.size();
  for (std::size_t i = 0; i + 3 < written.size(); i += 4)
    if (written[i + 2] != 0 || written[i + 3] != 0 || written[i] != 0 || written[i + 1] != 0) {
      first = std::min(first, i);
      sounding.insert(sounding.end(), written.begin() + static_cast<long>(i),
                      written.begin() + static_cast<long>(i + 4));
    }
  EXPECT_EQ(sounding, std::vector<std::int16_t>(expected.begin() + 64, expected.end()));
  // The 32 sounding frames are one run (nothing in between).
  EXPECT_EQ(std::vector<std::int16_t>(written.begin() + static_cast<long>(first),
                                      written.begin() + static_cast<long>(std::min(first + 128, written.size()))),
            std::vector<std::int16_t>(expected.begin() + 64, expected.end()));
}

TEST_F(HapticsDeviceTest, MoreThan40MsQueuedIsDropped) {
  devices_.names = {"DualSense Wireless Controller"};
  HapticsDevice& d = Make();
  ASSERT_TRUE(d.Available(5000));
  // The driver's thread waits while the device is locked, so the queue holds
  // exactly what was put there.
  SDL_LockAudioDevice(d.device_id());
  const std::vector<std::uint8_t> forty_ms(120 * 4, 0x10);  // 120 frames: 15360 bytes
  d.Play(forty_ms);
  d.Play(Frames({{1, 1}}));
  EXPECT_EQ(SDL_GetQueuedAudioSize(d.device_id()), 15360u + 128u);  // 15360 is not more than the limit
  d.Play(Frames({{1, 1}}));
  EXPECT_EQ(SDL_GetQueuedAudioSize(d.device_id()), 128u);
  SDL_UnlockAudioDevice(d.device_id());
}

TEST_F(HapticsDeviceTest, AStereoDualSenseIsAdvisedAgainstOnceAndTriedAgainAfter3s) {
  devices_.names = {"Speakers", "DualSense Wireless Controller", "DualSense Wireless Controller 2"};
  devices_.channels = 2;
  LogCapture log;
  HapticsDevice& d = Make();
  EXPECT_FALSE(d.Available(10000));
  EXPECT_EQ(devices_.tried, (std::vector<int>{1}));  // the first DualSense decides
  EXPECT_FALSE(d.is_open());
  EXPECT_FALSE(d.Available(12999));
  EXPECT_EQ(devices_.tried.size(), 1u);
  EXPECT_FALSE(d.Available(13000));
  EXPECT_EQ(devices_.tried.size(), 2u);
  EXPECT_EQ(log.Count(kAdvice), 1) << log.text();

  // Without any DualSense nothing is opened.
  devices_.names = {"Speakers"};
  devices_.tried.clear();
  EXPECT_FALSE(d.Available(20000));
  EXPECT_TRUE(devices_.tried.empty());
}

TEST_F(HapticsDeviceTest, ADeviceThatWentAwayIsClosedAndTriedAgainAtOnce) {
  devices_.names = {"DualSense Wireless Controller"};
  LogCapture log;
  HapticsDevice& d = Make();
  ASSERT_TRUE(d.Available(5000));
  SDL_CloseAudioDevice(d.device_id());  // unplugged
  d.Play(Frames({{100, 100}}));
  EXPECT_EQ(log.Count("Haptics: the DualSense sound device went away."), 1) << log.text();
  EXPECT_FALSE(d.is_open());
  EXPECT_TRUE(d.Available(5001));
  EXPECT_EQ(devices_.tried.size(), 2u);
}

}  // namespace
