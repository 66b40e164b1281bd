// Direct-mode signalling end to end: the launcher's own WebSocket to the
// scripted agent (agent-sim) on loopback, with the agent's certificate
// trusted through CORVANE_CA_FILE. The agent checks every message it takes
// and prints what it got; the launcher's side is read from the bridge.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_output.h"
#include "direct_agent.h"
#include "home_link.h"
#include "ostrel/session_messages.h"
#include "test_env.h"

using namespace corvane;

namespace {

struct Agent {
  test_env::TempDir dir;
  std::string cert = dir / "agent.pem";
  test_env::ChildOutput child;
  std::string address;

  explicit Agent(const std::string& script)
      : child(CORVANE_TEST_AGENT_SIM, {"--token", "home-token", "--script", script, "--cert-out", cert}) {
    address = test_env::ListeningAddress(child, "agent-sim: listening on ", 10000);
  }
  ~Agent() {
    child.signal(SIGTERM);
    child.finish(5000);
  }
};

// The states the bridge delivers until one ends the play (or the time is up).
std::vector<ostrel::SessionState> StatesUntil(HomeLink& link, const std::string& text, int timeout_ms) {
  std::vector<ostrel::SessionState> states;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto m = link.Take(std::chrono::milliseconds(50));
    if (!m || m->type != 140) continue;
    if (auto s = ostrel::read_session_state(m->payload)) states.push_back(*s);
    if (!states.empty() && (states.back().text == text || states.back().state == ostrel::SessionStateKind::Ended))
      break;
  }
  return states;
}

TEST(HomeLinkAgentTest, DirectModePlaysAnswersAndStops) {
  Agent agent("accepted");
  ASSERT_FALSE(agent.address.empty());
  test_env::ScopedEnv trust("CORVANE_CA_FILE", agent.cert);
  std::string offer;
  HomeLinkSeams seams;
  seams.sockets = WebSocketSignalSockets();
  seams.offer = [&](const std::string& sdp) {
    offer = sdp;
    return OfferResult{true, "v=0\r\no=launcher\r\n", {}};
  };
  seams.log = [](std::string_view) {};
  HomeLink link(std::move(seams));
  link.Start(test_env::DirectHomeRequest(agent.address));
  const auto states = StatesUntil(link, "Starting the PS5 stream", 15000);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].text, "Connecting to CORVANE");
  EXPECT_EQ(states[1].text, "Starting the PS5 stream");
  EXPECT_TRUE(agent.child.wait_for_line("agent-sim: got play h264 720p30 5000 kbps", 10000));
  EXPECT_TRUE(agent.child.wait_for_line("agent-sim: got answer", 10000));

  link.Stop();
  EXPECT_TRUE(agent.child.wait_for_line("agent-sim: got stop", 10000));
  // Read once the stop has joined the socket's thread, which wrote it.
  EXPECT_EQ(offer.rfind("v=0\r\n", 0), 0u);
  for (const auto& line : agent.child.lines()) EXPECT_EQ(line.find("agent-sim: bad"), std::string::npos) << line;
}

TEST(HomeLinkAgentTest, TheAgentsEndArrivesOnceAsTheEndedState) {
  Agent agent("error-after-ended:console_unavailable");
  ASSERT_FALSE(agent.address.empty());
  test_env::ScopedEnv trust("CORVANE_CA_FILE", agent.cert);
  HomeLinkSeams seams;
  seams.sockets = WebSocketSignalSockets();
  seams.offer = [](const std::string&) { return OfferResult{true, "v=0\r\n", {}}; };
  seams.log = [](std::string_view) {};
  HomeLink link(std::move(seams));
  link.Start(test_env::DirectHomeRequest(agent.address));
  const auto states = StatesUntil(link, "", 15000);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().state, ostrel::SessionStateKind::Ended);
  EXPECT_EQ(states.back().text, "The PS5 did not answer. Try again in a moment.");
  EXPECT_EQ(states.back().code, "console_unavailable");
  // The error the agent sent after its end changes nothing.
  EXPECT_FALSE(link.Take(std::chrono::milliseconds(300)).has_value());
}

}  // namespace
