/*
 * Tests EngineHost on its own, against both the real engine and the scripted fake engine. It
 * covers frames split across reads, many frames in one read, a broken frame, a stop that needs its
 * grace period, Locate's search order and a failed start. Host keeps the host's log lines under a
 * mutex, and the tests read them under the same lock. A local ScopedEnv sets the fake's mode
 * before Start, so the started child sees it.
 */
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "engine_host.h"
#include "ostrel/engine_messages.h"
#include "ostrel/messages.h"

using corvane::EngineHost;
using corvane::EngineMessage;
using ostrel::Msg;
using ostrel::msg_type;

namespace {

// An engine host whose log lines are kept for the test.
struct Host {
  std::mutex mu;
  std::vector<std::string> lines;
  EngineHost host{[this](const std::string& l) {
    std::lock_guard lock(mu);
    lines.push_back(l);
  }};
};

struct ScopedEnv {
  // Overwrites any existing value, and the destructor unsets the name rather than restoring what
  // was there before.
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }
  const char* name_;
};

// Each fake-engine frame carries a single u32, so reading the first one identifies the frame.
std::uint32_t first_u32(const EngineMessage& m) {
  return ostrel::PayloadReader(m.payload).u32();
}

}  // namespace

TEST(EngineHost, TalksToTheRealEngineAndStopsIt) {
  Host h;
  ASSERT_TRUE(h.host.Start(EngineHost::Locate(CORVANE_TEST_ENGINE)));
  corvane::OutgoingMessage hello = ostrel::build_hello();
  ASSERT_TRUE(h.host.Send(hello));
  auto reply = h.host.Take(5000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, msg_type(Msg::HelloReply));
  const auto hello_reply = ostrel::read_hello_reply(reply->payload);
  ASSERT_TRUE(hello_reply);
  EXPECT_EQ(hello_reply->protocol, 5u);
  EXPECT_EQ(hello_reply->version, "ostrel-engine 1.3.2");
  // Take(0) returns nothing at once when no message is queued, which shows the engine sent only
  // the one reply.
  EXPECT_FALSE(h.host.Take(0));
  EXPECT_TRUE(h.host.Alive());

  h.host.Stop(3000);
  EXPECT_EQ(h.host.ExitCode(), 0);
  EXPECT_FALSE(h.host.Alive());
  // Once stopped, the host is not alive and a send fails instead of writing to a closed pipe.
  EXPECT_FALSE(h.host.SendEmpty(msg_type(Msg::SessionStop)));
}

TEST(EngineHost, LengthSplitAcrossReadsIsReassembled) {
  ScopedEnv mode("FAKE_ENGINE_MODE", "split");
  Host h;
  ASSERT_TRUE(h.host.Start(CORVANE_TEST_FAKE_ENGINE));
  auto a = h.host.Take(5000);
  // The fake writes the first frame in two parts, split inside its 4-byte length field with 100 ms
  // between them, then a second frame. Both must come out whole and in order.
  auto b = h.host.Take(5000);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->type, 140);
  EXPECT_EQ(first_u32(*a), 7u);
  EXPECT_EQ(b->type, 141);
  EXPECT_EQ(first_u32(*b), 8u);
}

TEST(EngineHost, ManyFramesInOneReadAreQueuedInOrder) {
  ScopedEnv mode("FAKE_ENGINE_MODE", "many");
  Host h;
  ASSERT_TRUE(h.host.Start(CORVANE_TEST_FAKE_ENGINE));
  // The fake sends its 200 frames with values 0 to 199 in a single write, and they must come out
  // in that order.
  for (std::uint32_t i = 0; i < 200; i++) {
    auto m = h.host.Take(5000);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(first_u32(*m), i);
  }
}

TEST(EngineHost, BrokenFrameEndsReadingAfterTheGoodOnes) {
  ScopedEnv mode("FAKE_ENGINE_MODE", "broken");
  Host h;
  ASSERT_TRUE(h.host.Start(CORVANE_TEST_FAKE_ENGINE));
  auto good = h.host.Take(5000);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->type, 149);
  // The reader stops at the broken frame although the engine still runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (h.host.Alive() && std::chrono::steady_clock::now() < deadline) h.host.Take(50);
  EXPECT_FALSE(h.host.Alive());
  std::lock_guard lock(h.mu);
  // Exactly one error line is logged, naming the announced size of 1; the valid frame before it
  // produces no log line.
  EXPECT_EQ(h.lines, std::vector<std::string>{"ERROR: The engine sent a broken frame (size 1)."});
}

TEST(EngineHost, EngineIgnoringClosedInputIsKilledAfterGrace) {
  ScopedEnv mode("FAKE_ENGINE_MODE", "ignore-eof");
  Host h;
  ASSERT_TRUE(h.host.Start(CORVANE_TEST_FAKE_ENGINE));
  ASSERT_TRUE(h.host.Take(5000));
  const auto start = std::chrono::steady_clock::now();
  // The fake pauses forever after its first frame, so Stop returns no sooner than its 300 ms grace
  // and the host then reports exit code 1.
  h.host.Stop(300);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(h.host.ExitCode(), 1);
  EXPECT_FALSE(h.host.Alive());
}

TEST(EngineHost, Locate) {
  // An explicit path must name a file; nothing else is searched then.
  EXPECT_EQ(EngineHost::Locate("/tmp"), "");
  EXPECT_EQ(EngineHost::Locate("/nonexistent/ostrel-engine"), "");
  EXPECT_EQ(EngineHost::Locate(CORVANE_TEST_FAKE_ENGINE), CORVANE_TEST_FAKE_ENGINE);
  {
    // The environment variable wins over the engine beside the program.
    ScopedEnv env("CORVANE_ENGINE", CORVANE_TEST_FAKE_ENGINE);
    // An empty argument lets the search run, and the variable is consulted first.
    EXPECT_EQ(EngineHost::Locate(""), CORVANE_TEST_FAKE_ENGINE);
  }
  {
    // Too long a value is skipped; the engine beside the test program is found instead.
    const std::string long_path(520, 'x');
    ScopedEnv env("CORVANE_ENGINE", long_path.c_str());
    // A 520-character value is passed over, and Locate falls back to the engine beside the test
    // program.
    EXPECT_EQ(EngineHost::Locate(""), CORVANE_TEST_ENGINE);
  }
}

TEST(EngineHost, StartFailureLeavesNoEngine) {
  Host h;
  EXPECT_FALSE(h.host.Start("/nonexistent/ostrel-engine"));
  EXPECT_FALSE(h.host.Alive());
  EXPECT_FALSE(h.host.SendEmpty(1));
  EXPECT_FALSE(h.host.Take(10));
  std::lock_guard lock(h.mu);
  ASSERT_EQ(h.lines.size(), 1u);
  // The missing file fails Start with errno 2, logged once. After that, sends and takes fail and
  // leave no engine behind.
  EXPECT_EQ(h.lines[0], "ERROR: Could not start the Ostrel Engine (error 2 (No such file or directory)).");
}
