// The corvane program's use of the services, on a virtual display: the
// console agent only with --owner, and a link's website code redeemed by the
// first start before its window, or by a later start before it hands over.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "child_output.h"
#include "launcher_home.h"
#include "test_env.h"
#include "virtual_display.h"

using test_env::ChildOutput;
using test_env::VirtualDisplay;

namespace {

constexpr int kStartMs = 20000;
// Nobody listens on the discard port of this machine: the exchange fails at
// once with no connection, whichever HTTP layer is built in.
constexpr const char* kDeadServer = "https://127.0.0.1:9";

long IndexOf(const ChildOutput& c, const std::string& text) {
  const auto lines = c.lines();
  for (std::size_t i = 0; i < lines.size(); i++)
    if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
  return -1;
}

// One display for the whole program, started on first use.
const std::string& Display() {
  static VirtualDisplay display;
  return display.display();
}

class LauncherServices : public testing::Test {
 protected:
  void SetUp() override {
    if (Display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    home_.emplace(Display(), "dummy");
    home_->SetEnv("LSAN_OPTIONS", "detect_leaks=0");
  }
  void Config(const std::string& extra) {
    test_env::WriteText(home_->DataDir() + "/config.ini", "vsync=0\nfullscreen=0\n" + extra);
  }
  // One run until its window is up, then SIGTERM; its whole output.
  ChildOutput Run(std::vector<std::string> args) {
    args.insert(args.end(), {"--engine", home_->str()});
    ChildOutput c(CORVANE_TEST_LAUNCHER, args);
    EXPECT_TRUE(c.wait_for_line("Renderer: ", kStartMs)) << c.text();
    c.signal(SIGTERM);
    EXPECT_EQ(c.finish(15000), 0) << c.text();
    return c;
  }

  std::optional<test_env::LauncherHome> home_;
};

TEST_F(LauncherServices, ConsoleAgentRunsOnlyWithOwner) {
  Config("agent_token=agent-secret\n");
  const ChildOutput plain = Run({});
  EXPECT_EQ(IndexOf(plain, "Console agent"), -1) << plain.text();
  EXPECT_NE(test_env::ReadText(home_->DataDir() + "/config.ini").find("agent_token"), std::string::npos)
      << "without --owner the token stays where it is";

  const ChildOutput owner = Run({"--owner"});
  EXPECT_NE(IndexOf(owner, "Console agent: on"), -1) << owner.text();
  EXPECT_NE(IndexOf(owner, "Console agent: reports need the website's address"), -1) << owner.text();
  EXPECT_EQ(test_env::ReadText(home_->DataDir() + "/config.ini").find("agent_token"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(home_->DataDir() + "/agent.dat"));
  EXPECT_EQ(owner.text().find("agent-secret"), std::string::npos);

  std::filesystem::remove(home_->DataDir() + "/agent.dat");
  const ChildOutput no_token = Run({"--owner"});
  EXPECT_NE(IndexOf(no_token, "Console agent: off (no agent_token)"), -1) << no_token.text();
}

TEST_F(LauncherServices, FirstStartRedeemsTheLinkCodeBeforeItsWindow) {
  Config("");
  const ChildOutput unconfigured = Run({"--url", "corvane://open?code=abc"});
  const long said =
      IndexOf(unconfigured, "Signing in needs the CORVANE server's address (account_server in config.ini).");
  EXPECT_NE(said, -1) << unconfigured.text();
  EXPECT_LT(said, IndexOf(unconfigured, "Renderer: "));

  Config(std::string("account_server=") + kDeadServer + "\naccount_key=test-key\n");
  const ChildOutput refused = Run({"--url", "corvane://open?code=abc"});
  const long refusal = IndexOf(refused, "The website sign-in link was refused (0).");
  EXPECT_NE(refusal, -1) << refused.text();
  EXPECT_LT(refusal, IndexOf(refused, "Renderer: "));
  EXPECT_FALSE(std::filesystem::exists(home_->DataDir() + "/session.dat"));
}

TEST_F(LauncherServices, LaterStartRedeemsTheCodeThenHandsOver) {
  Config(std::string("account_server=") + kDeadServer + "\naccount_key=test-key\n");
  ChildOutput first(CORVANE_TEST_LAUNCHER, {"--engine", home_->str()});
  ASSERT_TRUE(first.wait_for_line("Renderer: ", kStartMs)) << first.text();
  ChildOutput second(CORVANE_TEST_LAUNCHER, {"--url", "corvane://play?code=abc"});
  EXPECT_EQ(second.finish(15000), 0) << second.text();
  EXPECT_NE(IndexOf(second, "The website sign-in link was refused (0)."), -1) << second.text();
  // Not signed in: the plain play word, without the sign-in bit. The first
  // launcher takes the hand-over in its main loop, which a loaded machine
  // (sanitizers, parallel tests) can hold up for seconds.
  EXPECT_TRUE(first.wait_for_line("Link action 0x2", 15000)) << first.text();
  first.signal(SIGTERM);
  EXPECT_EQ(first.finish(15000), 0) << first.text();
}

}  // namespace
