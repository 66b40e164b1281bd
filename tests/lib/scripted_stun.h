// A scripted STUN server for tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net_socket.h"
#include "remote/stun_servers.h"

namespace testing_support {

// A STUN server on 127.0.0.1 that answers every Binding Request with the
// address it is told to report (port 0: the port the request came from),
// or keeps silent. Its answers are written here from the STUN layout.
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
  quorin::StunServer server() const { return {"127.0.0.1", port_}; }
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
      const std::uint16_t port = (reports_->port ? reports_->port : from.port) ^ 0x2112;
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

}  // namespace testing_support
