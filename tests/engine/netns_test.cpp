// Search and wake across two network namespaces joined by a veth pair: the
// engine in one, the simulated console in the other, outside the sandbox.
// Needs root and `ip netns`; skipped (with the reason) elsewhere. No packet
// leaves the two namespaces.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_found.h"
#include "frame_pipe.h"
#include "line_child.h"
#include "ostrel/messages.h"
#include "ostrel/search_messages.h"

using namespace ostrel;
using testing_support::FramePipe;
using testing_support::LineChild;
using testing_support::read_consoles;

namespace {

// Runs a shell command with its output and errors thrown away and returns std::system's raw
// status, so callers only compare it against zero; nonzero covers both a failing command and a
// shell that could not start.
int run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// Trailing newlines and spaces are cut so a one-line answer such as a MAC address compares
// exactly; trimming stops at the first other character, so inner newlines stay.
std::string output_of(const std::string& cmd) {
  std::string out = testing_support::command_output(cmd);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Two namespaces, "client" and "console", with 10.77.0.1/24 and 10.77.0.2/24
// on the two ends of a veth pair. Removed when the fixture goes, whatever
// happened in between.
class TwoNamespaces : public ::testing::Test {
 protected:
  // Every missing requirement skips rather than fails the test: root, the ip tool, permission to
  // add namespaces, or any later setup step.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    ip_ = testing_support::find_tool("ip");
    if (ip_.empty()) GTEST_SKIP() << "the ip tool (iproute2) is not installed";
    // Leftovers are cleared first, so a namespace left by a dead run whose pid this process now
    // reuses cannot make the adds below fail on its name.
    remove_leftovers();
    const std::string id = std::to_string(::getpid());
    client_ns_ = "cvn-client-" + id;
    console_ns_ = "cvn-console-" + id;
    // Linux allows interface names of at most 15 characters, so the prefixes are short: "cvvpna"
    // plus a seven-digit pid is 13.
    client_if_ = "cvc" + id;
    console_if_ = "cvs" + id;
    vpn_a_ = "cvvpna" + id;
    vpn_b_ = "cvvpnb" + id;
    // Only this first add is checked for permission; created_ is set straight after it, so
    // TearDown removes the namespace even when a later step skips the test.
    if (run(ip_ + " netns add " + client_ns_) != 0) GTEST_SKIP() << "ip netns add is not permitted here";
    created_ = true;
    // Order matters: the console namespace must exist before the veth pair is placed across both
    // namespaces, and addresses are assigned before the links go up. The VPN-named pair lies
    // wholly in the client namespace, so the engine sees an adapter that is up and must still
    // report it as not searched.
    const std::vector<std::string> steps = {
        ip_ + " netns add " + console_ns_,
        ip_ + " link add " + client_if_ + " netns " + client_ns_ + " type veth peer name " + console_if_ + " netns " +
            console_ns_,
        ip_ + " -n " + client_ns_ + " addr add 10.77.0.1/24 dev " + client_if_,
        ip_ + " -n " + console_ns_ + " addr add 10.77.0.2/24 dev " + console_if_,
        ip_ + " -n " + client_ns_ + " link set lo up",
        ip_ + " -n " + console_ns_ + " link set lo up",
        ip_ + " -n " + client_ns_ + " link set " + client_if_ + " up",
        ip_ + " -n " + console_ns_ + " link set " + console_if_ + " up",
        // A pair whose names say VPN: up, but never searched.
        ip_ + " -n " + client_ns_ + " link add " + vpn_a_ + " type veth peer name " + vpn_b_,
        ip_ + " -n " + client_ns_ + " link set " + vpn_a_ + " up",
        ip_ + " -n " + client_ns_ + " link set " + vpn_b_ + " up",
    };
    for (const std::string& s : steps) {
      // Steps already done are still undone, because TearDown runs after a skip and created_ is
      // already true.
      if (run(s) != 0) GTEST_SKIP() << "could not set up the namespaces: " << s;
    }
  }

  void TearDown() override {
    // A skip before the client namespace existed leaves nothing to remove.
    if (!created_) return;
    // Deleting a namespace takes its end of the veth pair, and so the pair, with it.
    run(ip_ + " netns del " + client_ns_);
    // Both deletes are attempted; a namespace that was never added just makes ip fail quietly,
    // since run discards its output.
    run(ip_ + " netns del " + console_ns_);
  }

  // Namespaces of an earlier run that died before its clean-up (its process is gone).
  void remove_leftovers() const {
    // Names starting "cvn-" are cut from the list, and the text after the last dash is taken as
    // the owning pid. For "cvn-client-4242 (id: 0)" the name is "cvn-client-4242" and the pid
    // "4242".
    std::string list = output_of(ip_ + " netns list");
    std::size_t pos = 0;
    while ((pos = list.find("cvn-", pos)) != std::string::npos) {
      const std::size_t end = list.find_first_of(" \n", pos);
      const std::string name = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      // Moving pos past the name makes the next find start after it.
      pos += name.size();
      const std::size_t dash = name.rfind('-');
      const std::string pid = name.substr(dash + 1);
      // Every match starts with "cvn-", so a dash is always found; a tail that is not all digits,
      // as in "cvn-test", is left alone.
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // Only ESRCH, meaning no such process, deletes the namespace; a living pid, or EPERM for
      // another user's process, keeps it.
      if (::kill(std::stoi(pid), 0) != 0 && errno == ESRCH) run(ip_ + " netns del " + name);
    }
  }

  // The caller passes the ip tool as the program, so for ns "cvn-console-42" and {"sim"} the child
  // runs `ip netns exec cvn-console-42 sim`.
  std::vector<std::string> in_ns(const std::string& ns, const std::vector<std::string>& argv) const {
    std::vector<std::string> args = {"netns", "exec", ns};
    args.insert(args.end(), argv.begin(), argv.end());
    return args;
  }

  std::string ip_, client_ns_, console_ns_, client_if_, console_if_, vpn_a_, vpn_b_;
  // True once the client namespace exists; TearDown does nothing while it is false.
  bool created_ = false;
};

}  // namespace

// With the sandbox variable cleared the engine searches real adapters, so discovery must find the
// console by broadcast, the wake must resolve its address from the MAC alone, and adding an
// address must trigger a rebuild.
TEST_F(TwoNamespaces, SearchByBroadcastAndWakeThroughTheNeighbourTable) {
  ::unsetenv("OSE_NET_SANDBOX");
  // The veth end's MAC is not fixed, so it is read from sysfs inside the console namespace.
  const std::string console_mac =
      output_of(ip_ + " netns exec " + console_ns_ + " cat /sys/class/net/" + console_if_ + "/address");
  // Six two-digit hex pairs joined by five colons make 17 characters.
  ASSERT_EQ(console_mac.size(), 17u) << console_mac;
  // "0a:1b:2c:3d:4e:5f" becomes "0A1B2C3D4E5F", the form given to the simulator as its host id.
  std::string host_id;
  for (char ch : console_mac)
    if (ch != ':') host_id += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  LineChild sim(ip_, in_ns(console_ns_, {CORVANE_TEST_CONSOLE_SIM, "--state", "standby", "--host-id", host_id,
                                         "--regist-key", "5c3d1e2f", "--wake-delay-ms", "200"}));
  // Waiting for the listen line before the engine starts means the first broadcast cannot go out
  // before the console can answer.
  ASSERT_TRUE(sim.wait_line("listening on 0.0.0.0:9302"));
  FramePipe engine(ip_, in_ns(client_ns_, {CORVANE_TEST_ENGINE}));

  // With no direct addresses, the console can only be found by broadcast on the client's subnet.
  MessageBuilder start = build_search_start({});
  ASSERT_TRUE(engine.send(start));
  auto found = read_consoles(
      engine, [](const auto& c) { return c.size() == 1; }, 8000);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)[0].address, "10.77.0.2");
  EXPECT_EQ((*found)[0].state, ConsoleState::Standby);
  const auto& logs = engine.logs();
  const auto running =
      std::find_if(logs.begin(), logs.end(), [](const std::string& l) { return l.rfind("Discovery running", 0) == 0; });
  ASSERT_NE(running, logs.end()) << ::testing::PrintToString(logs);
  EXPECT_EQ(running->rfind("Discovery running on 1 subnet(s): 10.77.0.255 ('" + client_if_ + "'); not searched: ", 0),
            0u)
      << *running;
  EXPECT_NE(running->find(vpn_a_ + " (VPN)"), std::string::npos) << *running;
  EXPECT_NE(running->find(vpn_b_ + " (VPN)"), std::string::npos) << *running;

  // No saved address: the console's address comes from the neighbour table by its MAC.
  WakeRequest request;
  auto& mac = request.mac.emplace();
  // All six fields must be filled, or the request would carry part of the MAC.
  ASSERT_EQ(std::sscanf(console_mac.c_str(), "%2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx", &mac[0], &mac[1], &mac[2], &mac[3],
                        &mac[4], &mac[5]),
            6);
  // The key is the eight characters of the simulator's --regist-key, given as text.
  request.regist_key = {'5', 'c', '3', 'd', '1', 'e', '2', 'f'};
  request.ps5 = true;
  MessageBuilder wake = build_wake(request);
  ASSERT_TRUE(engine.send(wake));
  auto reply = engine.read_type(msg_type(Msg::WakeResult), 5000);
  ASSERT_TRUE(reply);
  const auto result = read_wake_result(reply->payload);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->code, "");
  // The search above already exchanged packets with the console, so the client's neighbour table
  // holds its MAC.
  EXPECT_EQ(result->neighbour, "10.77.0.2");
  EXPECT_EQ(result->sent_direct, 1u);
  EXPECT_EQ(result->sent_broadcast, 1u);
  EXPECT_EQ(result->summary,
            "sent to 10.77.0.2:9302 (neighbour table), 10.77.0.255:9302 (broadcast, '" + client_if_ + "')");

  ASSERT_TRUE(sim.wait_line("wake accepted from 10.77.0.1"));
  ASSERT_TRUE(read_consoles(engine, [](const auto& c) { return c.size() == 1 && c[0].state == ConsoleState::Ready; }));

  // A second address on the client's adapter: after the quiet period the
  // watch rebuilds the search over both subnets.
  ASSERT_EQ(run(ip_ + " -n " + client_ns_ + " addr add 10.78.0.1/24 dev " + client_if_), 0);
  const std::string was = "Discovery: the network changed (was: 10.77.0.255 ('" + client_if_ + "'))";
  const std::string rebuilt = "Discovery running on 2 subnet(s): 10.77.0.255 ('" + client_if_ + "'), 10.78.0.255 ('" +
                              client_if_ + "'); not searched: ";
  // Only the start and the ending are checked, so the not-searched list between them may hold
  // anything.
  const auto is_rebuilt = [&](const std::string& l) {
    return l.rfind(rebuilt, 0) == 0 && l.ends_with("; rebuilt after a network change");
  };
  // logs is a reference into the engine's log store, and reading frames of type 0xffff (result
  // ignored) fills it; the loop polls every 200 ms for up to 8 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::none_of(logs.begin(), logs.end(), is_rebuilt) && std::chrono::steady_clock::now() < deadline)
    engine.read_type(0xffff, 200);
  EXPECT_NE(std::find(logs.begin(), logs.end(), was), logs.end()) << ::testing::PrintToString(logs);
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), is_rebuilt)) << ::testing::PrintToString(logs);
}
