/*
 * Checks the engine's network rules against fixed inputs and prints one "ok" or "FAIL" line per
 * check, plus an info line with this PC's real subnets. RunSelfTest starts the library first,
 * because the RUDP checks use it, then runs the groups in a fixed order. Checks counts every line,
 * and its failed count becomes the exit code. Only SubnetInfo reads live adapter data, and it
 * neither counts as a check nor sends anything.
 */
#include "self_test.h"

#include <cstdio>
#include <string>
#include <vector>

#include "engine_log.h"
#include "internet_codes.h"
#include "link_driver.h"
#include "networks.h"
#include "platform/net_socket.h"
#include "quorin/quorin.h"
#include "quorin/self_test.h"
#include "session_rules.h"
#include "wake.h"

namespace ostrel {

namespace {

// Counts and prints the check lines.
class Checks {
 public:
  void line(bool ok, const std::string& text) {
    ++total_;
    if (!ok) ++failed_;
    // Each line is flushed as it is printed, so a script reading the pipe sees each result at
    // once, even if a later check hangs.
    std::printf("%s %s\n", ok ? "ok" : "FAIL", text.c_str());
    std::fflush(stdout);
  }
  int failed() const { return failed_; }
  int total() const { return total_; }

 private:
  int failed_ = 0;
  int total_ = 0;
};

std::uint32_t ipv4(const char* text) {
  // Text that does not parse gives 0; every address in the fixed data here parses.
  return platform::parse_ipv4(text).value_or(0);
}

// One subnet as the adapter walk would report it.
Subnet MakeSubnet(const char* name, const char* address, const char* mask) {
  const std::uint32_t a = ipv4(address);
  return Subnet{name, a, a | ~ipv4(mask)};
}

// The wake destinations, separated by single spaces.
std::string Destinations(const std::string& neighbour, const std::string& saved, const std::vector<Subnet>& subnets,
                         bool sandbox) {
  std::string out;
  for (const WakeTarget& t : WakeTargets(neighbour, saved, subnets, sandbox)) {
    if (!out.empty()) out += ' ';
    out += t.address;
  }
  return out;
}

void WakeCheck(Checks& checks, const char* text, const std::string& expected, const std::string& neighbour,
               const std::string& saved, const std::vector<Subnet>& subnets, bool sandbox) {
  const std::string got = Destinations(neighbour, saved, subnets, sandbox);
  // The printed line ends with the list actually produced, so a failing line shows the wrong list
  // right after the expectation named in its text.
  checks.line(got == expected, std::string(text) + " " + got);
}

void RudpChecks(Checks& checks, const quorin::QuorinLog* log) {
  const quorin::RudpSelfTest rudp = quorin::self_test_rudp(log);
  checks.line(rudp.ends_made, "two RUDP ends on 127.0.0.1");
  // Without the two ends, the other four RUDP checks are skipped rather than failed, which is why
  // the total drops.
  if (!rudp.ends_made) return;
  checks.line(rudp.init_sent == quorin::QUORIN_ERR_SUCCESS, "RUDP init message sent");
  // The first receive must both succeed and yield the init request; its error text is appended
  // either way.
  checks.line(rudp.first_receive == quorin::QUORIN_ERR_SUCCESS && rudp.first_is_init_request,
              std::string("C1: receive after two WSAEWOULDBLOCK answers succeeds (") +
                  quorin::quorin_error_string(rudp.first_receive) + ")");
  // Exactly two spurious wakeups, with no simulated answer left over, match the two WSAEWOULDBLOCK
  // answers of the previous check.
  checks.line(rudp.spurious_wakeups == 2 && rudp.simulated_left == 0,
              "C1: both were counted as spurious wakeups (" + std::to_string(rudp.spurious_wakeups) + ")");
  checks.line(
      rudp.second_receive == quorin::QUORIN_ERR_TIMEOUT,
      std::string("C1: nothing to read ends as a timeout (") + quorin::quorin_error_string(rudp.second_receive) + ")");
}

void StunCheck(Checks& checks) {
  struct Case {
    const char* text;
    bool private_address;
  };
  static constexpr Case kCases[] = {
      {"10.1.2.3", true},     {"172.16.0.1", true},      {"172.31.255.1", true}, {"172.32.0.1", false},
      {"192.168.1.1", true},  {"100.64.0.1", true},      {"100.127.9.9", true},  {"100.128.0.1", false},
      {"169.254.3.4", true},  {"127.0.0.1", true},       {"8.8.8.8", false},     {"203.0.113.5", false},
      {"81.2.69.160", false}, {"not an address", false},
  };
  std::string text =
      "C14: private STUN answers recognised (10/8, 172.16/12, 192.168/16, 100.64/10, link-local, loopback)";
  bool ok = true;
  // All cases share one line; each case that gives the wrong answer is appended to it, so a
  // failure names every mismatching text.
  for (const Case& c : kCases) {
    if (quorin::stun_answer_is_private(c.text) == c.private_address) continue;
    ok = false;
    text += ' ';
    text += c.text;
  }
  checks.line(ok, text);
}

void NeighbourChecks(Checks& checks) {
  const Mac console{0xaa, 0xbb, 0xcc, 0x00, 0x11, 0x22};
  const Mac other{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  const NeighbourEntry stale{"192.168.1.20", console, false};
  // Two rows share the console's MAC, the stale .20 and the reachable .23; the third row has
  // another MAC.
  const std::vector<NeighbourEntry> table = {stale, {"192.168.1.23", console, true}, {"192.168.1.30", other, true}};
  checks.line(FindNeighbourAddress(table, console) == "192.168.1.23",
              "C3: neighbour table: the reachable row for the console's MAC wins");
  checks.line(FindNeighbourAddress({stale}, console) == "192.168.1.20",
              "C3: neighbour table: a stale row is used when it is the only one");
  const Mac nobody{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  checks.line(FindNeighbourAddress(table, Mac{}).empty() && FindNeighbourAddress(table, nobody).empty(),
              "C3: neighbour table: no MAC / not there = nothing");
}

void WakeChecks(Checks& checks) {
  const std::vector<Subnet> wifi = {MakeSubnet("Wi-Fi", "192.168.1.5", "255.255.255.0")};
  // The expected order is the neighbour address, then the saved address, then each subnet
  // broadcast.
  WakeCheck(checks, "C3: wake goes to the neighbour-table address, the saved one and the subnet broadcast:",
            "192.168.1.23 192.168.1.20 192.168.1.255", "192.168.1.23", "192.168.1.20", wifi, false);
  WakeCheck(checks, "C3: linked through PSN, never seen here (no address): the subnet broadcast:", "192.168.1.255", "",
            "", wifi, false);
  WakeCheck(checks, "C3: no address and no subnet found: 255.255.255.255:", "255.255.255.255", "", "", {}, false);
  WakeCheck(checks, "C3: the same address twice is sent to once:", "192.168.1.23", "192.168.1.23", "192.168.1.23", {},
            false);
  WakeCheck(checks, "C9: an IPv6 address is left out:", "192.168.1.255", "", "fe80::1", wifi, false);
  // In the sandbox a non-loopback address gives no destination at all, and the subnet broadcast is
  // not used either.
  checks.line(Destinations("192.168.1.23", "192.168.1.20", wifi, true).empty(), "sandbox: nothing leaves this PC");
  WakeCheck(checks, "sandbox: 127.0.0.1 only:", "127.0.0.1", "", "127.0.0.1", {}, true);
}

void SubnetInfo() {
  const std::vector<Subnet> subnets = ListSubnets();
  std::printf("info this PC's subnets (read only, nothing sent): %s\n",
              subnets.empty() ? "none" : DescribeSubnets(subnets).c_str());
}

void CodeChecks(Checks& checks) {
  checks.line(IsVpnAdapter("NordLynx NordLynx Tunnel", 6) && IsVpnAdapter("x", 53) &&
                  !IsVpnAdapter("Wi-Fi Intel(R) Wi-Fi 6 AX200 160MHz", 71) &&
                  !IsVpnAdapter("Ethernet Realtek PCIe 2.5GbE", 6),
              "C8: VPN adapters are told from home network ones");

  const bool stages = std::string(link_failure_for_stage(1).code) == "no-answer" &&
                      std::string(link_failure_for_stage(3).code) == "connect-failed" &&
                      std::string(link_failure_for_stage(5).code) == "refused" &&
                      std::string(link_failure_for_stage(7).code) == "psn-connection" &&
                      std::string(link_failure_for_stage(0).code) == "bad-response";
  checks.line(stages, "C12: link stages become codes");

  SessionEndFacts psn;
  psn.reason = quorin::QUORIN_QUIT_REASON_PSN_REGIST_FAILED;
  psn.psn_keys_timeout = true;
  // The same facts are reused. Once the timeout flag is cleared, the console's reason appears in
  // the code as eight lowercase hex digits after "psn-regist:".
  checks.line(EndOfSession(psn).code == "psn-timeout", "C2: a PSN link that ran out of time is psn-timeout");
  psn.psn_keys_timeout = false;
  psn.rp_application_reason = 0x80108b02;
  checks.line(EndOfSession(psn).code == "psn-regist:80108b02", "C2: a refused PSN link carries the console's reason");

  SessionEndFacts in_use;
  in_use.reason = quorin::QUORIN_QUIT_REASON_SESSION_REQUEST_RP_IN_USE;
  SessionEndFacts stopped;
  stopped.reason = quorin::QUORIN_QUIT_REASON_STOPPED;
  checks.line(EndOfSession(in_use).code == "in-use" && EndOfSession(stopped).code.empty(), "C15: in use / stopped");

  checks.line(PsnLinkCode("internet:console-start:timeout", 0) == "internet:console-start:timeout" &&
                  PsnLinkCode("psn-timeout", 0) == "psn-timeout",
              "C13: a PSN link that did not reach the console says which step");

  checks.line(std::string(InternetErrorClass(quorin::QUORIN_ERR_TIMEOUT)) == "timeout" &&
                  std::string(InternetErrorClass(quorin::QUORIN_ERR_HTTP_NONOK)) == "http" &&
                  std::string(InternetErrorClass(quorin::QUORIN_ERR_HOST_UNREACH)) == "unreachable",
              "C14: error words");
}

}  // namespace

int RunSelfTest() {
  EngineLog log;
  // Without the library no check can run; the exit code 1 then looks the same as one failed check.
  if (quorin::quorin_lib_init() != quorin::QUORIN_ERR_SUCCESS) {
    std::printf("FAIL libquorin init\n");
    return 1;
  }
  Checks checks;
  RudpChecks(checks, log.quorin());
  StunCheck(checks);
  NeighbourChecks(checks);
  WakeChecks(checks);
  SubnetInfo();
  CodeChecks(checks);
  // 23 checks, or 19 when the RUDP ends could not be made.
  std::printf("%d of %d checks failed\n", checks.failed(), checks.total());
  return checks.failed();
}

}  // namespace ostrel
