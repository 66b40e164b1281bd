// AudioPlayer and IntroSound through SDL's disk audio driver, which writes
// what the device plays to a file at the pace of a real device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <list>

#include "../test_env.h"
#include "audio_player.h"
#include "intro_sound.h"
#include "media_fixture.h"

using corvane::AudioPlayer;
using corvane::IntroSound;
using media_test::LogCapture;
using media_test::WaitFor;

namespace {

class AudioTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.emplace_back("SDL_AUDIODRIVER", "disk");
    env_.emplace_back("SDL_DISKAUDIOFILE", File());
    ASSERT_EQ(SDL_Init(SDL_INIT_AUDIO), 0) << SDL_GetError();
  }
  void TearDown() override { SDL_Quit(); }

  std::string File() const { return dir_ / "played.raw"; }

  // What the device wrote, without the silence it plays while its queue is empty.
  std::vector<std::int16_t> Played() const {
    const std::string bytes = test_env::ReadText(File());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    std::erase(samples, std::int16_t{0});
    return samples;
  }

  // Samples that are never zero, numbered from first.
  static std::vector<std::uint8_t> Block(std::size_t count, std::int16_t first) {
    std::vector<std::uint8_t> bytes(count * 2);
    for (std::size_t i = 0; i < count; i++) {
      const auto v = static_cast<std::int16_t>(first + static_cast<std::int16_t>(i % 20000));
      std::memcpy(bytes.data() + 2 * i, &v, 2);
    }
    return bytes;
  }
  static std::vector<std::int16_t> Samples(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), bytes.size());
    return s;
  }

  test_env::TempDir dir_;
  std::list<test_env::ScopedEnv> env_;
};

TEST_F(AudioTest, ABacklogOverTwoHundredMillisecondsIsDroppedWhole) {
  LogCapture log;
  AudioPlayer player;
  ASSERT_TRUE(player.OpenFormat(2, 48000));
  EXPECT_EQ(player.bytes_per_second(), 192000u);
  // 150 ms, then 150 ms more: the second finds less than 200 ms waiting and is
  // queued; the third finds more and clears the queue before it goes in.
  const auto a = Block(14400, 1);
  const auto b = Block(14400, 20001);
  const auto c = Block(4800, -30000);
  player.Queue(a);
  player.Queue(b);
  player.Queue(c);
  const auto sent_c = Samples(c);
  ASSERT_TRUE(WaitFor([&] {
    const auto played = Played();
    return played.size() >= sent_c.size() && std::equal(sent_c.begin(), sent_c.end(), played.end() - sent_c.size());
  }));
  player.Close();
  // The device played a prefix of a + b (what it had taken before the clear), then all of c.
  auto played = Played();
  played.resize(played.size() - sent_c.size());
  auto ab = Samples(a);
  const auto sent_b = Samples(b);
  ab.insert(ab.end(), sent_b.begin(), sent_b.end());
  ASSERT_LT(played.size(), ab.size());
  EXPECT_TRUE(std::equal(played.begin(), played.end(), ab.begin()));
  EXPECT_EQ(log.Count("Audio: 2 channels, 48000 Hz"), 1);
  EXPECT_EQ(log.Count("First audio received."), 1);
}

TEST_F(AudioTest, AFormatMessageReopensTheDevice) {
  LogCapture log;
  AudioPlayer player;
  ASSERT_TRUE(player.OpenFormat(2, 48000));
  player.Queue(Block(960, 1));
  ASSERT_TRUE(WaitFor([&] { return Played().size() == 960; }));
  // The disk driver starts a new file for every device it opens.
  ASSERT_TRUE(player.OpenFormat(1, 22050));
  EXPECT_EQ(player.bytes_per_second(), 44100u);
  const auto mono = Block(2205, 5);
  player.Queue(mono);
  ASSERT_TRUE(WaitFor([&] { return Played().size() == mono.size() / 2; }));
  EXPECT_EQ(Played(), Samples(mono));
  // Same format again: still a new device.
  ASSERT_TRUE(player.OpenFormat(1, 22050));
  EXPECT_EQ(log.Count("Audio: 1 channels, 22050 Hz"), 2);
  EXPECT_EQ(log.Count("First audio received."), 2);
}

TEST_F(AudioTest, UnsupportedFormatsStaySilent) {
  struct Case {
    std::uint32_t channels, rate;
    const char* line;
  };
  for (const Case c : {Case{0, 48000, "Audio: unsupported format (0 channels, 48000 Hz)."},
                       Case{9, 48000, "Audio: unsupported format (9 channels, 48000 Hz)."},
                       Case{2, 7999, "Audio: unsupported format (2 channels, 7999 Hz)."},
                       Case{2, 192001, "Audio: unsupported format (2 channels, 192001 Hz)."}}) {
    LogCapture log;
    AudioPlayer player;
    ASSERT_TRUE(player.OpenFormat(2, 48000));
    EXPECT_FALSE(player.OpenFormat(c.channels, c.rate));
    EXPECT_FALSE(player.open());
    player.Queue(Block(100, 1));
    EXPECT_EQ(log.Count(c.line), 1) << log.text();
    EXPECT_EQ(log.Count("First audio received."), 0);
  }
  // The range's ends are accepted.
  AudioPlayer player;
  EXPECT_TRUE(player.OpenFormat(8, 192000));
  EXPECT_TRUE(player.OpenFormat(1, 8000));
}

TEST(IntroSoundSynthesis, SevenPointTwoSecondsThatSwellChimeAndFadeToSilence) {
  const auto s = IntroSound::Synthesize();
  ASSERT_EQ(s.size(), 2u * 345600);
  EXPECT_EQ(IntroSound::Synthesize(), s);
  auto peak = [&](double from, double to) {
    int p = 0;
    for (auto k = static_cast<std::size_t>(from * 48000); k < static_cast<std::size_t>(to * 48000); k++)
      p = std::max({p, std::abs(static_cast<int>(s[2 * k])), std::abs(static_cast<int>(s[2 * k + 1]))});
    return p;
  };
  // Nothing before the swell starts at 0.1 s, and the reverb tail brings none.
  EXPECT_EQ(peak(0, 0.1), 0);
  EXPECT_GT(peak(1.5, 2.3), 1000);
  // The chime's thump and partials are the loudest part; tanh keeps it under 27000.
  EXPECT_GT(peak(2.3, 2.6), peak(1.5, 2.3));
  EXPECT_LT(peak(0, 7.2), 27000);
  // The last second fades out to silence.
  EXPECT_GT(peak(6.0, 6.2), 500);
  EXPECT_LT(peak(7.19, 7.2), 5);
  // The partials and the bell are panned, so the channels differ.
  int differ = 0;
  for (std::size_t k = 2 * 48000 * 3; k < 2 * 48000 * 4; k += 2) differ += s[k] != s[k + 1];
  EXPECT_GT(differ, 40000);
}

TEST_F(AudioTest, SkippingTheIntroFadesFromWherePlaybackIs) {
  IntroSound intro;
  ASSERT_TRUE(intro.Play());
  ASSERT_TRUE(WaitFor([&] { return SDL_GetQueuedAudioSize(intro.device()) < 345600u * 4 - 2 * 48000 * 4; }));
  intro.FadeOut();
  // At most 250 ms remain, continuing the sound where it was and fading linearly.
  const Uint32 queued = SDL_GetQueuedAudioSize(intro.device());
  EXPECT_LE(queued, 12000u * 4);
  ASSERT_TRUE(WaitFor([&] { return SDL_GetQueuedAudioSize(intro.device()) == 0; }));
  SDL_Delay(50);
  intro.Close();
  const std::string bytes = test_env::ReadText(File());
  std::vector<std::int16_t> played(bytes.size() / 2);
  std::memcpy(played.data(), bytes.data(), played.size() * 2);
  while (!played.empty() && played.back() == 0) played.pop_back();  // silence after the end
  // The device wrote silence while paused; from the sound's first non-zero
  // sample on, it played the sound, then the fade continuing from there.
  const auto& all = intro.samples();
  const auto first_sound = std::find_if(all.begin(), all.end(), [](std::int16_t v) { return v != 0; });
  const auto first_played = std::find_if(played.begin(), played.end(), [](std::int16_t v) { return v != 0; });
  const auto [played_end, sound_end] = std::mismatch(first_played, played.end(), first_sound, all.end());
  ASSERT_GT(sound_end - all.begin(), 2 * 48000 * 2);
  const auto fade_end = std::min(played.end(), played_end + 12000 * 2);
  auto q = sound_end;
  for (auto p = played_end; p < fade_end; ++p, ++q) EXPECT_LE(std::abs(*p), std::abs(*q) + 1);
  EXPECT_LE(played.end() - played_end, 12000 * 2);
}

}  // namespace
