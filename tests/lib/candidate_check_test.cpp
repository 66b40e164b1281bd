// Probing the console's candidates on loopback: the first that answers is
// selected and connected, silence ends as unreachable after the resends, a
// foreign packet from a candidate ends the check, unknown senders become at
// most three DERIVED candidates, and a cancel ends it at once.
#include <gtest/gtest.h>

#include <thread>

#include "log_sink.h"
#include "platform/net_socket.h"
#include "probe_peer.h"
#include "remote/candidate_check.h"

namespace {

using namespace quorin;
using sim::ProbePeer;
using testing_support::LogSink;

// Every socket and candidate in these tests uses this address.
const std::uint32_t kLoopback = *platform::parse_ipv4("127.0.0.1");

// Port 0 lets the system choose a free port, read back through local_address().
platform::UdpSocket Bound() {
  platform::UdpSocket s = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
  s.bind(platform::SockAddr::ipv4(kLoopback, 0));
  return s;
}

Candidate LocalCandidate(std::uint16_t port) {
  Candidate c;
  c.type = CandidateType::LOCAL;
  c.addr = "127.0.0.1";
  c.port = port;
  return c;
}

struct Ends {
  ProbeIdentity client;
  ProbePeer::Identity console;
};

// The console mirrors the client: its own id and sid are the client's peer values, and its client
// values are the client's local ones. Probes from either end therefore match what the other
// expects.
Ends Identities() {
  Ends e;
  e.client.local_id.fill(0xC1);
  e.client.peer_id.fill(0xC0);
  e.client.local_sid = 0x1234;
  e.client.peer_sid = 0x4321;
  e.console.own_id = e.client.peer_id;
  e.console.client_id = e.client.local_id;
  e.console.own_sid = e.client.peer_sid;
  e.console.client_sid = e.client.local_sid;
  return e;
}

// Short rounds and two resends keep the unreachable case quick. The cancel test overrides round_ms
// so only the cancel can end it.
CandidateCheckOptions Quick() {
  CandidateCheckOptions o;
  o.round_ms = 50;
  o.resend_tries = 2;
  o.last_round_ms = 100;
  o.late_probe_wait_ms = 300;
  return o;
}

TEST(CandidateCheck, TheAnsweringCandidateIsSelectedAndConnected) {
  const Ends ids = Identities();
  platform::UdpSocket main = Bound();
  const std::uint16_t client_port = main.local_address()->port;
  platform::UdpSocket console_socket = Bound();
  const std::uint16_t console_port = console_socket.local_address()->port;
  ProbePeer console(std::move(console_socket), ids.console);
  // The console answers probes and sends its own to the client's main port.
  console.Start({platform::SockAddr::ipv4(kLoopback, client_port)});

  LogSink sink;
  CandidateCheckResult result;
  // A candidate nobody listens on comes first; the answering one wins.
  const std::vector<Candidate> candidates = {LocalCandidate(9), LocalCandidate(console_port)};
  ASSERT_EQ(check_candidates(std::move(main), {}, candidates, ids.client, Quick(), result, &sink.log),
            QUORIN_ERR_SUCCESS);
  console.Stop();
  EXPECT_EQ(result.selected.port, console_port);
  EXPECT_EQ(result.selected.type, CandidateType::LOCAL);
  ASSERT_TRUE(result.socket.valid());
  // The result keeps the socket passed in as main, so its local port is unchanged.
  EXPECT_EQ(result.socket.local_address()->port, client_port);
  EXPECT_GE(console.responses_received(), 1);
  EXPECT_GE(console.requests_answered(), 1);
  EXPECT_EQ(sink.count("check_candidates: Selected Candidate"), 1);
  EXPECT_GE(sink.count("check_candidates: Responding to request"), 1);
}

TEST(CandidateCheck, SilenceEndsAsUnreachableAfterTheResends) {
  const Ends ids = Identities();
  platform::UdpSocket silent = Bound();  // bound, never answers
  LogSink sink;
  CandidateCheckResult result;
  EXPECT_EQ(check_candidates(Bound(), {}, {LocalCandidate(silent.local_address()->port)}, ids.client, Quick(), result,
                             &sink.log),
            QUORIN_ERR_HOST_UNREACH);
  // Two resends, matching resend_tries in Quick().
  EXPECT_EQ(result.resends, 2);
  EXPECT_EQ(sink.count("Resending requests to all candidates TRY 2... waiting for 1st response"), 1);
  EXPECT_EQ(sink.count("check_candidates: Waiting for candidate responses timed out"), 1);
}

TEST(CandidateCheck, SendersBeyondTheCandidates) {
  const Ends ids = Identities();
  platform::UdpSocket main = Bound();
  const platform::SockAddr client = platform::SockAddr::ipv4(kLoopback, main.local_address()->port);
  platform::UdpSocket candidate = Bound();
  const std::uint16_t candidate_port = candidate.local_address()->port;

  // Four strangers probe the client before anything else happens; then the
  // candidate itself sends something that is no probe.
  std::vector<platform::UdpSocket> strangers;
  // One valid request built with the console's identity. Sending it from four separate sockets
  // makes each sender a new address.
  const auto request = ProbePeer(Bound(), ids.console).Request();
  for (int i = 0; i < 4; ++i) {
    strangers.push_back(Bound());
    strangers.back().send_to(request, client);
  }
  // Twelve bytes, 1, 2, 3 and then zeros, sent from the candidate's own address as a packet that
  // is not a probe.
  const std::uint8_t junk[12] = {1, 2, 3};
  std::thread late([&] {
    // The delay lets the strangers' requests be handled first.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    candidate.send_to(junk, client);
  });
  LogSink sink;
  CandidateCheckResult result;
  CandidateCheckOptions options = Quick();
  // Enough resends that the check cannot end as unreachable before the junk arrives.
  options.resend_tries = 20;
  EXPECT_EQ(
      check_candidates(std::move(main), {}, {LocalCandidate(candidate_port)}, ids.client, options, result, &sink.log),
      QUORIN_ERR_INVALID_DATA);
  late.join();
  // Only three of the four strangers become candidates and get a response; the fourth is past the
  // limit.
  EXPECT_EQ(sink.count("check_candidates: Received new candidate at 127.0.0.1:"), 3);
  EXPECT_EQ(sink.count("check_candidates: Sent response to 127.0.0.1:"), 3);
}

TEST(CandidateCheck, CancelEndsTheWait) {
  const Ends ids = Identities();
  platform::UdpSocket silent = Bound();
  platform::CancelToken cancel;
  CandidateCheckOptions options = Quick();
  // A one-minute round, so only the cancel can end the wait within the test's time.
  options.round_ms = 60000;
  options.cancel = &cancel;
  std::thread canceller([&] {
    // Fires 100 ms in, during the first round.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.cancel();
  });
  LogSink sink;
  CandidateCheckResult result;
  EXPECT_EQ(check_candidates(Bound(), {}, {LocalCandidate(silent.local_address()->port)}, ids.client, options, result,
                             &sink.log),
            QUORIN_ERR_CANCELED);
  canceller.join();
}

}  // namespace
