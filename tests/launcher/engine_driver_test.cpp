/*
 * Runs EngineDriver against the fake engine, whose behaviour each test picks through
 * FAKE_ENGINE_MODE, and checks the handshake, the watch list, stop reports, the limit on messages
 * per update and a missing engine. Each test builds a Driver, calls Start, then pumps Update until
 * a condition holds or a time limit passes. The toast callback and message handler given to the
 * driver collect what it hands out. In the hello modes the fake writes each received frame type to
 * FAKE_ENGINE_RECORD, which the tests compare after Shutdown.
 */
#include <gtest/gtest.h>

#include <thread>

#include "engine_driver.h"
#include "test_env.h"

using corvane::EngineDriver;
using corvane::EngineMessage;
using test_env::ScopedEnv;
using test_env::TempDir;

namespace {

// Collects the driver's toasts and the types of messages passed to the handler. The driver is
// declared last, so it is destroyed before the vectors its callbacks write to.
struct Driver {
  std::vector<std::string> toasts;
  std::vector<std::uint16_t> handled;
  // Counts the Update calls made by UpdateUntil that returned true.
  int reports = 0;
  EngineDriver driver{false, [this](const std::string& t) { toasts.push_back(t); }};

  bool Update() {
    return driver.Update(false, false, [this](const EngineMessage& m) { handled.push_back(m.type); });
  }
  // Runs the loop until cond holds or the time is up; counts the stop reports.
  template <typename Cond>
  bool UpdateUntil(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond() && std::chrono::steady_clock::now() < deadline) {
      reports += Update() ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Cond is checked once more after the loop, so a condition met right at the deadline still
    // counts as success.
    return cond();
  }
};

}  // namespace

TEST(EngineDriver, HandshakeSendsTheWatchListAndShutdownStopsWatching) {
  TempDir dir;
  ScopedEnv mode("FAKE_ENGINE_MODE", "hello");
  ScopedEnv record("FAKE_ENGINE_RECORD", dir / "record");
  Driver d;
  d.driver.SetWatchAddresses({"192.0.2.7", "h.example"});
  testing::internal::CaptureStdout();
  ASSERT_TRUE(d.driver.Start(CORVANE_TEST_FAKE_ENGINE));
  EXPECT_TRUE(d.driver.running());
  const bool ready = d.UpdateUntil([&] { return d.driver.ready(); });
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ready);
  EXPECT_EQ(d.driver.version(), "fake-engine 9");
  EXPECT_NE(out.find("Engine fake-engine 9, protocol 5\n"), std::string::npos) << out;
  EXPECT_TRUE(d.driver.watching());

  d.driver.Shutdown();
  EXPECT_EQ(d.driver.host().ExitCode(), 0);
  // Hello, the watch list, then stop-watching before the input closed.
  EXPECT_EQ(test_env::ReadText(dir / "record"), "1\n10\n11\n");
  EXPECT_FALSE(d.Update());
  EXPECT_TRUE(d.toasts.empty());
}

TEST(EngineDriver, TruncatedHelloReplyLeavesTheEngineNotReady) {
  TempDir dir;
  ScopedEnv mode("FAKE_ENGINE_MODE", "short-hello");
  ScopedEnv record("FAKE_ENGINE_RECORD", dir / "record");
  Driver d;
  d.driver.SetWatchAddresses({"192.0.2.7"});
  testing::internal::CaptureStdout();
  ASSERT_TRUE(d.driver.Start(CORVANE_TEST_FAKE_ENGINE));
  d.UpdateUntil([] { return false; }, std::chrono::seconds(1));  // the reply has long arrived by then
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(d.driver.ready());
  EXPECT_FALSE(d.driver.watching());
  // Without a complete hello reply the driver is not ready and refuses to send the watch list, so
  // the record holds only the hello's type 1.
  EXPECT_FALSE(d.driver.SendWatchList());
  d.driver.Shutdown();
  EXPECT_EQ(test_env::ReadText(dir / "record"), "1\n");
}

TEST(EngineDriver, StoppedEngineIsReportedOnce) {
  ScopedEnv mode("FAKE_ENGINE_MODE", "broken");
  Driver d;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(d.driver.Start(CORVANE_TEST_FAKE_ENGINE));
  d.UpdateUntil([&] { return d.driver.problem_reported(); });
  // A further 100 ms of updates after the first report shows that no second report or toast
  // follows.
  d.UpdateUntil([] { return false; }, std::chrono::milliseconds(100));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(d.driver.problem_reported());
  EXPECT_FALSE(d.driver.ready());
  EXPECT_EQ(d.reports, 1);
  EXPECT_EQ(d.toasts, std::vector<std::string>{"The streaming engine stopped. Restart CORVANE."});
  // Only the valid type 149 frame reaches the handler; the next frame's length of 1 cannot even
  // hold the 2-byte type, so it is logged as broken.
  EXPECT_EQ(d.handled, std::vector<std::uint16_t>{149});
  EXPECT_NE(err.find("ERROR: The engine sent a broken frame (size 1)."), std::string::npos);
}

TEST(EngineDriver, AtMost256MessagesPerIteration) {
  ScopedEnv mode("FAKE_ENGINE_MODE", "many");
  ScopedEnv count("FAKE_ENGINE_COUNT", "300");
  Driver d;
  ASSERT_TRUE(d.driver.Start(CORVANE_TEST_FAKE_ENGINE));
  // The 300 frames (3000 bytes) come in one pipe write, which a pipe delivers
  // whole (it is below PIPE_BUF), and the reader queues what one read brings
  // in one step: once the first message can be taken, all are queued.
  auto first = d.driver.host().Take(5000);
  ASSERT_TRUE(first);
  d.Update();
  // Each frame is 10 bytes: a 6-byte header plus one u32, so 300 frames make 3000 bytes. The test
  // took one frame itself, leaving 299. The first Update hands over 256 and the second hands over
  // the remaining 43.
  EXPECT_EQ(d.handled.size(), 256u);
  d.Update();
  EXPECT_EQ(d.handled.size(), 299u);
}

TEST(EngineDriver, MissingEngineStaysQuiet) {
  Driver d;
  // An empty path makes Start fail. Update then reports nothing and raises no toast, and Shutdown
  // can still be called.
  EXPECT_FALSE(d.driver.Start(""));
  EXPECT_FALSE(d.driver.running());
  EXPECT_FALSE(d.Update());
  EXPECT_TRUE(d.toasts.empty());
  d.driver.Shutdown();
}
