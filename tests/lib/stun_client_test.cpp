// STUN from a socket: the walk over the servers, the answers that count, and
// the allocation measured from them, against scripted servers on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "log_sink.h"
#include "platform/net_socket.h"
#include "remote/stun_client.h"
#include "scripted_stun.h"

namespace {

using namespace quorin;
using testing_support::LogSink;
using testing_support::Report;
using testing_support::ScriptedServer;

// A silent scripted server costs only 300 ms before the walk moves on to the next one.
constexpr int kShortWaitMs = 300;

platform::UdpSocket ClientSocket() {
  platform::UdpSocket s = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
  s.bind(platform::SockAddr::ipv4(*platform::parse_ipv4("127.0.0.1"), 0));
  return s;
}

// The servers answer in the order silent, a, home, b, c, d. The four usable answers have ports
// 40000, 40002, 40004 and 40006, which gives a step of 2 and not random. The walk stops before
// unused.
TEST(StunClient, MeasuresFromTheFirstFourThatAnswer) {
  ScriptedServer silent(std::nullopt);
  ScriptedServer home(Report{"192.168.1.10", 40000});
  ScriptedServer a(Report{"203.0.113.7", 40000});
  ScriptedServer b(Report{"203.0.113.7", 40002});
  ScriptedServer c(Report{"203.0.113.7", 40004});
  ScriptedServer d(Report{"203.0.113.7", 40006});
  ScriptedServer unused(Report{"203.0.113.7", 50000});
  LogSink sink;
  platform::UdpSocket socket = ClientSocket();
  NatResult nat;
  ASSERT_EQ(
      stun_measure_allocation(
          socket, {silent.server(), a.server(), home.server(), b.server(), c.server(), d.server(), unused.server()},
          nat, &sink.log, {kShortWaitMs, nullptr}),
      QUORIN_ERR_SUCCESS);
  EXPECT_EQ(nat.port_step, 2);
  EXPECT_FALSE(nat.random);
  EXPECT_EQ(nat.external_addr, "203.0.113.7");
  // The silent server and the one reporting a home address were passed over.
  EXPECT_EQ(sink.count("retrying with another STUN server"), 2);
  EXPECT_EQ(sink.count("answered with a private address (192.168.1.10)"), 1);
  // Zero requests show the walk ended after the fourth usable answer without asking this server.
  EXPECT_EQ(unused.requests(), 0);
}

// A single answer is enough here: the silent server is passed over, a's 40010 is taken and b is
// never asked.
TEST(StunClient, LaterQueriesTakeTheFirstAnswer) {
  ScriptedServer silent(std::nullopt);
  ScriptedServer a(Report{"203.0.113.7", 40010});
  ScriptedServer b(Report{"203.0.113.7", 40012});
  LogSink sink;
  platform::UdpSocket socket = ClientSocket();
  StunAnswer answer;
  ASSERT_EQ(stun_external_address(socket, {silent.server(), a.server(), b.server()}, answer, &sink.log,
                                  {kShortWaitMs, nullptr}),
            QUORIN_ERR_SUCCESS);
  EXPECT_EQ(answer.addr, "203.0.113.7");
  EXPECT_EQ(answer.port, 40010);
  EXPECT_EQ(b.requests(), 0);
}

TEST(StunClient, NoAnswerAndCancel) {
  ScriptedServer silent(std::nullopt);
  LogSink sink;
  platform::UdpSocket socket = ClientSocket();
  NatResult nat;
  // With only a silent server the walk fails with QUORIN_ERR_UNKNOWN and logs the failure once.
  EXPECT_EQ(stun_measure_allocation(socket, {silent.server()}, nat, &sink.log, {kShortWaitMs, nullptr}),
            QUORIN_ERR_UNKNOWN);
  EXPECT_EQ(sink.count("Failed to get external address from any STUN server."), 1);

  // A cancelled wait ends the walk at once, whatever the servers left.
  platform::CancelToken cancel;
  // The cancel comes after 100 ms while each server would be waited on for 60 s.
  // QUORIN_ERR_CANCELED shows the walk ended without waiting for either server.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.cancel();
  });
  EXPECT_EQ(stun_measure_allocation(socket, {silent.server(), silent.server()}, nat, &sink.log, {60000, &cancel}),
            QUORIN_ERR_CANCELED);
  canceller.join();
}

}  // namespace
