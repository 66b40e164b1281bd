// The console's side of probing a punched path: it sends its requests to
// the addresses it was told, answers every request it gets, and notes the
// responses to its own. Packets are written here byte by byte from the
// probe layout, apart from the client library's code. Datagrams that are no
// probe (RUDP once the hole is punched) go to a handler whose replies return
// to their sender.
//
// Thread-safety: Start and Stop from the owner's thread; the counters and
// first_answered() from any thread. The handler runs on the peer's own
// thread ("Sim Probe Peer").
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/net_socket.h"
#include "platform/pipe_io.h"

namespace sim {

class ProbePeer {
 public:
  struct Identity {
    std::array<std::uint8_t, 20> own_id{};
    std::array<std::uint8_t, 20> client_id{};
    std::uint16_t own_sid = 0;
    std::uint16_t client_sid = 0;
  };

  using OtherDatagrams = std::function<std::vector<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;

  ProbePeer(platform::UdpSocket socket, Identity id, OtherDatagrams other = {});
  ~ProbePeer();
  ProbePeer(const ProbePeer&) = delete;
  ProbePeer& operator=(const ProbePeer&) = delete;

  // Probes `targets` every 100 ms until one answers; then, for another
  // second, probes every address that has answered (the client keeps only
  // the socket it selected, which may not be the first to answer here).
  // Answers what comes until Stop().
  void Start(std::vector<platform::SockAddr> targets);
  void Stop();
  int responses_received() const { return responses_; }
  int requests_answered() const { return answered_; }
  // The first address that answered one of our requests.
  std::optional<platform::SockAddr> first_answered();
  // Sends to whoever sent the last datagram that was no probe (the RUDP
  // client), from any thread. False when there is none yet.
  bool SendToOther(std::span<const std::uint8_t> datagram);
  // Stops and hands over the socket (the path's next user takes it).
  platform::UdpSocket TakeSocket();

  // A request from this peer to the client.
  std::array<std::uint8_t, 88> Request() const;

 private:
  void Run();
  void Answer(std::span<const std::uint8_t> in, const platform::SockAddr& from);

  platform::UdpSocket socket_;
  Identity id_;
  OtherDatagrams other_;
  std::array<std::uint8_t, 5> request_id_{};
  std::vector<platform::SockAddr> targets_;
  std::mutex answered_mutex_;
  std::vector<platform::SockAddr> answered_by_;   // the peer's thread writes under answered_mutex_
  std::optional<platform::SockAddr> other_from_;  // likewise
  int after_selection_ = 0;
  platform::CancelToken stop_;
  std::atomic<int> responses_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace sim
