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

namespace {

using namespace quorin;
using testing_support::LogSink;

constexpr int kShortWaitMs = 300;

// A STUN server on 127.0.0.1 that answers every Binding Request with the
// address it is told to report, or keeps silent.
struct Report {
  std::string addr;
  std::uint16_t port;
};

class ScriptedServer {
 public:
  // nullopt: never answers.
  explicit ScriptedServer(std::optional<Report> reports) : reports_(std::move(reports)) {
    socket_ = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
    socket_.bind(platform::SockAddr::ipv4(*platform::parse_ipv4("127.0.0.1"), 0));
    port_ = socket_.local_address()->port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_.cancel();
    thread_.join();
  }
  StunServer server() const { return {"127.0.0.1", port_}; }
  int requests() const { return requests_; }

 private:
  void Serve() {
    for (;;) {
      if (platform::wait_readable(socket_.fd(), &stop_, -1) != platform::WaitResult::kReady) return;
      std::uint8_t in[64];
      platform::SockAddr from;
      int error = 0;
      const long n = socket_.recv_from(in, &from, &error);
      // A Binding Request: type 0x0001, length 0, the magic cookie.
      if (n != 20 || in[0] != 0x00 || in[1] != 0x01 || in[4] != 0x21 || in[5] != 0x12 || in[6] != 0xA4 ||
          in[7] != 0x42) {
        continue;
      }
      ++requests_;
      if (!reports_) continue;
      const std::uint32_t a = *platform::parse_ipv4(reports_->addr);  // network order
      std::uint8_t ip[4];
      std::memcpy(ip, &a, 4);
      const std::uint16_t port = reports_->port ^ 0x2112;
      std::vector<std::uint8_t> out = {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
      out.insert(out.end(), in + 8, in + 20);
      const std::uint8_t attr[] = {0x00,
                                   0x20,
                                   0x00,
                                   0x08,
                                   0x00,
                                   0x01,
                                   static_cast<std::uint8_t>(port >> 8),
                                   static_cast<std::uint8_t>(port),
                                   static_cast<std::uint8_t>(ip[0] ^ 0x21),
                                   static_cast<std::uint8_t>(ip[1] ^ 0x12),
                                   static_cast<std::uint8_t>(ip[2] ^ 0xA4),
                                   static_cast<std::uint8_t>(ip[3] ^ 0x42)};
      out.insert(out.end(), std::begin(attr), std::end(attr));
      socket_.send_to(out, from);
    }
  }

  std::optional<Report> reports_;
  platform::UdpSocket socket_;
  std::uint16_t port_ = 0;
  platform::CancelToken stop_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

platform::UdpSocket ClientSocket() {
  platform::UdpSocket s = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
  s.bind(platform::SockAddr::ipv4(*platform::parse_ipv4("127.0.0.1"), 0));
  return s;
}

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
  EXPECT_EQ(unused.requests(), 0);
}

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
  EXPECT_EQ(stun_measure_allocation(socket, {silent.server()}, nat, &sink.log, {kShortWaitMs, nullptr}),
            QUORIN_ERR_UNKNOWN);
  EXPECT_EQ(sink.count("Failed to get external address from any STUN server."), 1);

  // A cancelled wait ends the walk at once, whatever the servers left.
  platform::CancelToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.cancel();
  });
  EXPECT_EQ(stun_measure_allocation(socket, {silent.server(), silent.server()}, nat, &sink.log, {60000, &cancel}),
            QUORIN_ERR_CANCELED);
  canceller.join();
}

}  // namespace
