// The console watch list's periodic refresh: it keeps a running search going
// and never starts one that linking or play has stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "engine_driver.h"
#include "test_env.h"

using corvane::EngineDriver;
using test_env::ScopedEnv;
using test_env::TempDir;

namespace {

void UpdateFor(EngineDriver& d, std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    d.Update(false, false, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST(EngineWatch, RefreshKeepsASearchGoingButNeverRestartsAStoppedOne) {
  TempDir dir;
  ScopedEnv mode("FAKE_ENGINE_MODE", "hello");
  ScopedEnv record("FAKE_ENGINE_RECORD", dir / "record");
  EngineDriver d(false, nullptr);
  d.SetWatchAddresses({"192.0.2.7"});
  d.SetWatchRefresh(std::chrono::milliseconds(100));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(d.Start(CORVANE_TEST_FAKE_ENGINE));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!d.ready() && std::chrono::steady_clock::now() < deadline) UpdateFor(d, std::chrono::milliseconds(5));
  ASSERT_TRUE(d.ready());
  UpdateFor(d, std::chrono::milliseconds(450));
  // What a link does before it sends its request: the search stops, and
  // stays stopped however long the link takes.
  d.StopWatching();
  UpdateFor(d, std::chrono::milliseconds(600));
  EXPECT_FALSE(d.watching());
  d.Shutdown();
  testing::internal::GetCapturedStdout();

  const auto lines = Lines(test_env::ReadText(dir / "record"));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "1");
  EXPECT_EQ(lines.back(), "11") << test_env::ReadText(dir / "record");
  // The hello's list and at least two refreshes while watching.
  EXPECT_GE(std::count(lines.begin(), lines.end(), "10"), 3);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "11"), 1);
}
