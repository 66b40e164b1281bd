// One client's push-notification WebSocket. The frames are written and
// read here rather than by a WebSocket library, so that the service can
// leave a ping unanswered and check the client's answers to its own ping.
// Everything runs on the connection's executor; other threads only post.
#pragma once

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "faults.h"
#include "server.h"

namespace service_sim {

class PushSocket : public std::enable_shared_from_this<PushSocket> {
 public:
  PushSocket(TlsStream& tls, const Faults& faults);

  // Writes the "101 Switching Protocols" for this upgrade; false when the
  // write fails.
  static bool AcceptUpgrade(const HttpRequest& request, TlsStream& tls);

  // From the connection's thread: starts reading, then blocks until the
  // socket has ended and no operation on it is left.
  void Run();
  // From any thread: queues text messages, the first after delay_ms.
  void Send(std::vector<std::string> texts, int delay_ms = 0);
  bool ended() const;

 private:
  void Read();
  void Parse();
  void Frame(int opcode, const std::string& payload);
  void Write(int opcode, const std::string& payload);
  void Flush();
  void End(const std::string& why);
  void Done();  // one operation finished

  TlsStream& tls_;
  const Faults& faults_;
  std::string in_;
  std::string message_;  // a fragmented message so far
  int message_opcode_ = 0;
  char chunk_[16384];
  std::list<std::string> out_;
  bool writing_ = false;
  bool closing_ = false;  // a close frame is queued: nothing else goes out
  std::list<boost::asio::steady_timer> timers_;
  std::string ping_payload_;  // our ping waiting for its pong

  mutable std::mutex mutex_;  // guards the two below
  std::condition_variable idle_;
  int pending_ = 0;  // operations started and not yet finished
  bool ended_ = false;
};

}  // namespace service_sim
