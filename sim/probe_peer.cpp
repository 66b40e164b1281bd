/*
 * Runs one thread per peer. It sends 88-byte probe requests on a 100 ms timer, answers the
 * requests it receives, records which addresses answered its own, and hands datagrams of any other
 * size to the handler. The address lists are shared with callers under answered_mutex_, and the
 * counters are atomic. Stop cancels the wait and joins the thread, so neither the destructor nor
 * TakeSocket leaves the thread using the socket.
 */
#include "probe_peer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "platform/thread.h"

namespace sim {

namespace {

constexpr std::size_t kProbeSize = 88;
constexpr std::uint8_t kRequest = 0x06;
constexpr std::uint8_t kResponse = 0x07;
constexpr int kIntervalMs = 100;
constexpr int kRoundsAfterAnswer = 10;

}  // namespace

ProbePeer::ProbePeer(platform::UdpSocket socket, Identity id, OtherDatagrams other)
    : socket_(std::move(socket)), id_(id), other_(std::move(other)) {
  std::random_device random;
  // Five random bytes mark this peer's requests; a response counts only when it echoes them.
  for (std::uint8_t& b : request_id_) b = static_cast<std::uint8_t>(random());
}

ProbePeer::~ProbePeer() {
  Stop();
}

void ProbePeer::Start(std::vector<platform::SockAddr> targets) {
  targets_ = std::move(targets);
  thread_ = std::thread([this] {
    platform::set_thread_name("Sim Probe Peer");
    Run();
  });
}

void ProbePeer::Stop() {
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

bool ProbePeer::SendToOther(std::span<const std::uint8_t> datagram) {
  std::optional<platform::SockAddr> to;
  {
    std::lock_guard lock(answered_mutex_);
    to = other_from_;
  }
  return to && socket_.send_to(datagram, *to) == 0;
}

platform::UdpSocket ProbePeer::TakeSocket() {
  Stop();
  return std::move(socket_);
}

std::optional<platform::SockAddr> ProbePeer::first_answered() {
  std::lock_guard lock(answered_mutex_);
  if (answered_by_.empty()) return std::nullopt;
  return answered_by_.front();
}

// The type goes in byte 0, our id at 4, the client's id at 36, both sids big-endian at 68 and 70,
// and the request id at 75 to 79; all other bytes stay zero.
std::array<std::uint8_t, 88> ProbePeer::Request() const {
  std::array<std::uint8_t, kProbeSize> p{};
  p[0] = kRequest;
  std::memcpy(&p[4], id_.own_id.data(), 20);
  std::memcpy(&p[36], id_.client_id.data(), 20);
  p[68] = id_.own_sid >> 8;
  p[69] = id_.own_sid & 0xff;
  p[70] = id_.client_sid >> 8;
  p[71] = id_.client_sid & 0xff;
  std::memcpy(&p[75], request_id_.data(), request_id_.size());
  return p;
}

void ProbePeer::Run() {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Until some address answers, every target is probed on each tick; after that, only the
    // answerers are probed, for ten ticks. Adding 100 ms to next, not to now, keeps the rate
    // steady when a wait overruns.
    if (after_selection_ < kRoundsAfterAnswer && std::chrono::steady_clock::now() >= next) {
      const auto request = Request();
      std::vector<platform::SockAddr> answered;
      {
        std::lock_guard lock(answered_mutex_);
        answered = answered_by_;
      }
      if (!answered.empty()) {
        for (const auto& a : answered) socket_.send_to(request, a);
        ++after_selection_;
      } else {
        for (const auto& t : targets_) socket_.send_to(request, t);
      }
      next += std::chrono::milliseconds(kIntervalMs);
    }
    // The 20 ms wait bounds how late a probe tick or a cancellation is noticed.
    const auto w = platform::wait_readable(socket_.fd(), &stop_, 20);
    if (w == platform::WaitResult::kCanceled) return;
    if (w != platform::WaitResult::kReady) continue;
    std::uint8_t in[1500];
    platform::SockAddr from;
    int error = 0;
    const long n = socket_.recv_from(in, &from, &error);
    if (n < 0) continue;
    const std::span<const std::uint8_t> datagram(in, static_cast<std::size_t>(n));
    // A datagram of any other size is no probe. Its sender is noted before the handler runs, so
    // SendToOther can reach it; without a handler the datagram is dropped.
    if (datagram.size() != kProbeSize) {
      if (other_) {
        {
          std::lock_guard lock(answered_mutex_);
          other_from_ = from;
        }
        for (const auto& reply : other_(datagram)) socket_.send_to(reply, from);
      }
      continue;
    }
    Answer(datagram, from);
  }
}

void ProbePeer::Answer(std::span<const std::uint8_t> in, const platform::SockAddr& from) {
  // Each answering address is listed once, in the order of its first matching response.
  if (in[0] == kResponse && std::memcmp(&in[75], request_id_.data(), request_id_.size()) == 0) {
    ++responses_;
    std::lock_guard lock(answered_mutex_);
    if (std::find(answered_by_.begin(), answered_by_.end(), from) == answered_by_.end()) {
      answered_by_.push_back(from);
    }
  }
  if (in[0] != kRequest) return;
  // The response: our id, the requester's id, both sids, its request id,
  // and where we saw it come from, masked with the two sids.
  std::array<std::uint8_t, kProbeSize> r{};
  r[0] = kResponse;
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
  // Example: with our sid 0x1234 and port 10000 (0x2710), byte 84 is 0x27 ^ 0x12 = 0x35 and byte
  // 85 is 0x10 ^ 0x34 = 0x24; the four address bytes are masked with both sids.
  for (int i = 0; i < 4; ++i) r[80 + i] = seen_bytes[i] ^ mask[i];
  r[84] = (from.port >> 8) ^ r[68];
  r[85] = (from.port & 0xff) ^ r[69];
  if (socket_.send_to(r, from) == 0) ++answered_;
}

}  // namespace sim
