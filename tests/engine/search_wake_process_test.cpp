// The engine's search and wake end to end, in its network sandbox, against
// the simulated console on loopback addresses of its own.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_found.h"
#include "frame_pipe.h"
#include "line_child.h"
#include "ostrel/messages.h"
#include "ostrel/search_messages.h"

using namespace ostrel;
using testing_support::ConsoleFound;
using testing_support::FramePipe;
using testing_support::LineChild;
using testing_support::read_consoles;

namespace {

class SandboxedEngine : public ::testing::Test {
 protected:
  // Set before each test so every engine or control tool it starts inherits the sandbox and
  // searches only this machine.
  void SetUp() override { ::setenv("OSE_NET_SANDBOX", "1", 1); }

  static void search(FramePipe& engine, const std::vector<std::string>& addresses) {
    MessageBuilder m = build_search_start(addresses);
    ASSERT_TRUE(engine.send(m));
  }

  static LineChild console(const std::vector<std::string>& args) {
    LineChild sim(CORVANE_TEST_CONSOLE_SIM, args);
    // A failed start is recorded, but the child is returned either way.
    EXPECT_TRUE(sim.wait_line("listening on")) << "console-sim did not start";
    return sim;
  }
};

int count_lines(const std::vector<std::string>& logs, const std::string& prefix) {
  int n = 0;
  // rfind with start 0 is a starts-with test, so only lines beginning with the prefix count.
  for (const auto& l : logs) n += l.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace

TEST_F(SandboxedEngine, SearchFindsTheConsoleAndFollowsItsState) {
  LineChild sim = console({"--bind", "127.0.0.41", "--state", "standby", "--name", "Living room"});
  FramePipe engine(CORVANE_TEST_ENGINE);
  search(engine, {"127.0.0.41", "192.168.1.20"});

  auto found = read_consoles(engine, [](const auto& c) { return c.size() == 1; });
  ASSERT_TRUE(found);
  const ConsoleFound& c = (*found)[0];
  EXPECT_EQ(c.state, ConsoleState::Standby);
  EXPECT_EQ(c.name, "Living room");
  EXPECT_EQ(c.address, "127.0.0.41");
  // Host id, version, kind and target come from the simulator's defaults, since only bind, state
  // and name are passed.
  EXPECT_EQ(c.host_id, "F0F0F0000005");
  EXPECT_EQ(c.system_version, "08050001");
  EXPECT_EQ(c.running_app, "");
  EXPECT_TRUE(c.ps5);
  EXPECT_EQ(c.target, 1000100u);

  // The same list again changes nothing: the service is not restarted.
  search(engine, {"127.0.0.41", "192.168.1.20"});
  // A single "Discovery running" line over these 700 ms shows the repeated search did not restart
  // the service.
  const auto logs = engine.drain_logs(700);
  EXPECT_EQ(count_lines(logs, "Discovery running"), 1);
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "Discovery running on 0 subnet(s); also searched directly: 127.0.0.41 (sandbox: this PC only)"),
            logs.end());

  // Lines on the simulator's input change its state; the app is set before the state turns ready.
  sim.send_line("app Astro Bot");
  sim.send_line("state ready");
  ASSERT_TRUE(read_consoles(engine, [](const auto& c) {
    return c.size() == 1 && c[0].state == ConsoleState::Ready && c[0].running_app == "Astro Bot";
  }));

  // Three pings without an answer, and the console is gone from the next 110.
  sim.send_line("silent on");
  ASSERT_TRUE(read_consoles(
      engine, [](const auto& c) { return c.empty(); }, 4000));

  // Stopped: nothing more is reported, even when the console answers again.
  MessageBuilder stop(msg_type(Msg::SearchStop));
  ASSERT_TRUE(engine.send(stop));
  // Draining first gives the engine time to act on the stop before the console answers again.
  engine.drain_logs(300);
  sim.send_line("silent off");
  EXPECT_FALSE(engine.read_type(msg_type(Msg::ConsolesFound), 1500));
}

namespace {

// The key's characters are copied without their terminating zero; a MAC is added only when given,
// otherwise mac stays empty.
MessageBuilder wake_request(const std::string& address, const char* key, bool ps5, const std::uint8_t* mac = nullptr) {
  WakeRequest w;
  w.address = address;
  std::memcpy(w.regist_key.data(), key, std::strlen(key));
  w.ps5 = ps5;
  if (mac) std::memcpy(w.mac.emplace().data(), mac, 6);
  return build_wake(w);
}

// No WakeResult within 5000 ms gives nullopt; a frame that fails to parse is flagged and also
// gives an empty result.
std::optional<WakeResult> read_wake(FramePipe& engine) {
  auto f = engine.read_type(msg_type(Msg::WakeResult), 5000);
  if (!f) return std::nullopt;
  auto w = read_wake_result(f->payload);
  EXPECT_TRUE(w);
  return w;
}

}  // namespace

TEST_F(SandboxedEngine, WakeBringsTheConsoleFromRestModeToReady) {
  LineChild sim =
      console({"--bind", "127.0.0.42", "--state", "standby", "--regist-key", "5c3d1e2f", "--wake-delay-ms", "200"});
  FramePipe engine(CORVANE_TEST_ENGINE);
  search(engine, {"127.0.0.42"});
  ASSERT_TRUE(
      read_consoles(engine, [](const auto& c) { return c.size() == 1 && c[0].state == ConsoleState::Standby; }));

  // A credential from another key is sent but ignored by the console.
  auto wrong = wake_request("127.0.0.42", "5c3d1e20", true);
  ASSERT_TRUE(engine.send(wrong));
  auto w = read_wake(engine);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->ok);
  EXPECT_EQ(w->code, "");
  EXPECT_EQ(w->sent_direct, 1u);
  // No broadcast in the sandbox, where no subnet is searched.
  EXPECT_EQ(w->sent_broadcast, 0u);
  EXPECT_EQ(w->summary, "sent to 127.0.0.42:9302 (saved address)");
  // The engine reports ok because it only sends; the console itself checks the credential and
  // refuses it.
  ASSERT_TRUE(sim.wait_line("wake refused"));

  auto right = wake_request("127.0.0.42", "5c3d1e2f", true);
  ASSERT_TRUE(engine.send(right));
  ASSERT_TRUE(read_wake(engine));
  ASSERT_TRUE(sim.wait_line("wake accepted"));
  ASSERT_TRUE(read_consoles(engine, [](const auto& c) { return c.size() == 1 && c[0].state == ConsoleState::Ready; }));

  // Two identical wakes within a minute: one log line.
  const auto logs = engine.drain_logs(300);
  // The wrong and right keys are both eight hex characters and the text names no key, so both
  // wakes produce this same line.
  EXPECT_EQ(count_lines(logs,
                        "Wake: console (no MAC), credential from registration key (8 hex chars) ok; neighbour "
                        "table says nothing (saved 127.0.0.42); sent to 127.0.0.42:9302 (saved address)"),
            1);
}

TEST_F(SandboxedEngine, WakeCodesAndDroppedRequests) {
  FramePipe engine(CORVANE_TEST_ENGINE);
  const std::uint8_t mac[6] = {0xf0, 0xf0, 0xf0, 0x00, 0x00, 0x05};

  // Without the is-PS5 byte the request is dropped: the next reply is the next request's.
  MessageBuilder truncated(msg_type(Msg::Wake));
  // One '1' followed by fifteen zero bytes; the frame carries address and key but no is-PS5 byte.
  std::uint8_t key[16] = {'1'};
  truncated.string("127.0.0.1").bytes({key, 16});
  ASSERT_TRUE(engine.send(truncated));

  // A nine-character key gives bad-key with an empty summary, and the log names length 9.
  auto bad = wake_request("127.0.0.1", "123456789", true);
  ASSERT_TRUE(engine.send(bad));
  auto w = read_wake(engine);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->ok);
  EXPECT_EQ(w->code, "bad-key");
  EXPECT_EQ(w->summary, "");

  auto lan = wake_request("192.168.1.20", "1a2b", true, mac);
  ASSERT_TRUE(engine.send(lan));
  w = read_wake(engine);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->ok);
  EXPECT_EQ(w->code, "no-target");

  // A PS4 wake with a four-character key is sent, to port 987 rather than 9302.
  auto ps4 = wake_request("127.0.0.43", "1a2b", false);
  ASSERT_TRUE(engine.send(ps4));
  w = read_wake(engine);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->ok);
  EXPECT_EQ(w->summary, "sent to 127.0.0.43:987 (saved address)");

  const auto logs = engine.drain_logs(300);
  EXPECT_EQ(
      count_lines(logs, "Wake: unexpected registration key format (invalid key length 9): link the console again"), 1);
  EXPECT_EQ(count_lines(logs, "Wake: console f0:f0:f0:00:00:05: no address known and no local network to send to"), 1);
}

TEST_F(SandboxedEngine, CtlSearchAndWake) {
  LineChild sim = console({"--bind", "127.0.0.44", "--kind", "ps4", "--state", "standby", "--regist-key", "00c0ffee",
                           "--wake-delay-ms", "100"});
  // The control tool starts the engine given by --engine and prints its one-line result.
  LineChild wake(CORVANE_TEST_CTL,
                 {"--engine", CORVANE_TEST_ENGINE, "wake", "--address", "127.0.0.44", "--key", "00c0ffee", "--ps4"});
  EXPECT_TRUE(
      wake.wait_line("wake: ok; neighbour table: nothing; 1 direct, 0 broadcast; sent to 127.0.0.44:987 "
                     "(saved address)"));
  EXPECT_EQ(wake.wait_exit(5000), 0);
  // The simulator becomes ready after its 100 ms wake delay.
  ASSERT_TRUE(sim.wait_line("ready"));

  LineChild search(CORVANE_TEST_CTL,
                   {"--engine", CORVANE_TEST_ENGINE, "search", "--address", "127.0.0.44", "--duration", "1.5"});
  EXPECT_TRUE(
      search.wait_line("ready   PS4 'PS4-Sim' at 127.0.0.44, host id F0F0F0000004, system 08000000, target "
                       "1000"));
  EXPECT_EQ(search.wait_exit(5000), 0);
}
