// The console's side of probing, for tests: it sends its requests to the
// addresses it was told, answers every request it gets, and notes the
// responses to its own. Packets are written here byte by byte from the
// probe layout, not with the library's code.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/net_socket.h"

namespace testing_support {

class ProbePeer {
 public:
  struct Identity {
    std::array<std::uint8_t, 20> own_id{};
    std::array<std::uint8_t, 20> client_id{};
    std::uint16_t own_sid = 0;
    std::uint16_t client_sid = 0;
  };

  ProbePeer(platform::UdpSocket socket, Identity id) : socket_(std::move(socket)), id_(id) {}
  ~ProbePeer() { Stop(); }

  // Probes `targets` every 100 ms until one answers; then, for another
  // second, probes every address that has answered (the client keeps only
  // the socket it selected, which may not be the first to answer here).
  // Answers what comes until Stop().
  void Start(std::vector<platform::SockAddr> targets) {
    targets_ = std::move(targets);
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  int responses_received() const { return responses_; }
  int requests_answered() const { return answered_; }

  // A request from this peer to the client.
  std::array<std::uint8_t, 88> Request() const {
    std::array<std::uint8_t, 88> p{};
    p[0] = 0x06;
    std::memcpy(&p[4], id_.own_id.data(), 20);
    std::memcpy(&p[36], id_.client_id.data(), 20);
    p[68] = id_.own_sid >> 8;
    p[69] = id_.own_sid & 0xff;
    p[70] = id_.client_sid >> 8;
    p[71] = id_.client_sid & 0xff;
    std::memcpy(&p[75], request_id_, 5);
    return p;
  }

 private:
  void Run() {
    auto next = std::chrono::steady_clock::now();
    while (true) {
      if (after_selection_ < 10 && std::chrono::steady_clock::now() >= next) {
        const auto request = Request();
        if (!answered_by_.empty()) {
          for (const auto& a : answered_by_) socket_.send_to(request, a);
          ++after_selection_;
        } else {
          for (const auto& t : targets_) socket_.send_to(request, t);
        }
        next += std::chrono::milliseconds(100);
      }
      const auto w = platform::wait_readable(socket_.fd(), &stop_, 20);
      if (w == platform::WaitResult::kCanceled) return;
      if (w != platform::WaitResult::kReady) continue;
      std::uint8_t in[200];
      platform::SockAddr from;
      int error = 0;
      const long n = socket_.recv_from(in, &from, &error);
      if (n != 88) continue;
      if (in[0] == 0x07 && std::memcmp(&in[75], request_id_, 5) == 0) {
        ++responses_;
        if (std::find(answered_by_.begin(), answered_by_.end(), from) == answered_by_.end()) {
          answered_by_.push_back(from);
        }
      }
      if (in[0] != 0x06) continue;
      // The response: our id, the requester's id, both sids, its request id,
      // and where we saw it come from, masked with the two sids.
      std::array<std::uint8_t, 88> r{};
      r[0] = 0x07;
      std::memcpy(&r[4], id_.own_id.data(), 20);
      std::memcpy(&r[36], &in[4], 20);
      r[68] = id_.own_sid >> 8;
      r[69] = id_.own_sid & 0xff;
      r[70] = in[68];
      r[71] = in[69];
      std::memcpy(&r[75], &in[75], 5);
      const std::uint32_t seen = from.ipv4_be();
      std::uint8_t seen_bytes[4];
      std::memcpy(seen_bytes, &seen, 4);
      const std::uint8_t mask[4] = {r[68], r[69], r[70], r[71]};
      for (int i = 0; i < 4; ++i) r[80 + i] = seen_bytes[i] ^ mask[i];
      r[84] = (from.port >> 8) ^ r[68];
      r[85] = (from.port & 0xff) ^ r[69];
      if (socket_.send_to(r, from) == 0) ++answered_;
    }
  }

  platform::UdpSocket socket_;
  Identity id_;
  std::uint8_t request_id_[5] = {0x51, 0x52, 0x53, 0x54, 0x55};
  std::vector<platform::SockAddr> targets_;
  std::vector<platform::SockAddr> answered_by_;
  int after_selection_ = 0;
  platform::CancelToken stop_;
  std::atomic<int> responses_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace testing_support
