// PSN's push-notification WebSocket on its own thread ("Quorin Holepunch
// WS"): Boost.Beast over OpenSSL with peer and host verification, the trust
// repair when the server's chain is incomplete, a ping every 5 s that must be
// answered by the next one, and every text or binary frame handed to the
// owner.
//
// Thread-safety: start and stop from the owner's thread; the callbacks run
// on the channel's thread and must not call stop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "quorin/log.h"

namespace quorin {

inline constexpr int kPushPingIntervalMs = 5000;
inline constexpr int kPushConnectTimeoutMs = 30000;

class PushChannel {
 public:
  struct Callbacks {
    std::function<void()> opened;
    // One whole frame; returns false to end the channel.
    std::function<bool(const std::string& frame)> frame;
    // Once, when the thread ends (opened or not).
    std::function<void(bool ever_opened)> ended;
  };

  // server: host name with optional ":port"; auth_header: the whole
  // "Authorization: Bearer ..." line.
  PushChannel(std::string server, std::string auth_header, const QuorinLog* log, Callbacks callbacks);
  ~PushChannel();
  PushChannel(const PushChannel&) = delete;
  PushChannel& operator=(const PushChannel&) = delete;

  // false when the thread cannot be created.
  bool start();
  // Ends the connection and joins the thread.
  void stop();

  struct Run;

 private:
  std::shared_ptr<Run> run_;
  std::thread thread_;
};

}  // namespace quorin
