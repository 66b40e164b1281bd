// The console's side of discovery: answers search datagrams with its
// identity and power state, and leaves rest mode on a wake datagram that
// carries its credential.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "console_state.h"
#include "faults.h"
#include "platform/net_socket.h"
#include "platform/pipe_io.h"

namespace sim {

// One parsed discovery datagram as a console reads it.
struct DiscoveryDatagram {
  enum class Kind { kSearch, kWakeup } kind = Kind::kSearch;
  std::string protocol_version;
  std::optional<std::uint64_t> credential;  // wakeup only
};

// Parses "SRCH * HTTP/1.1" and "WAKEUP * HTTP/1.1" datagrams; nothing for
// anything else.
std::optional<DiscoveryDatagram> parse_discovery_datagram(std::string_view text);

// The reply a console in this state gives to a search.
std::string format_search_reply(const ConsoleIdentity& identity, PowerState power);

class DiscoveryResponder {
 public:
  using EventSink = std::function<void(const std::string& line)>;

  DiscoveryResponder(ConsoleState& state, Faults& faults, EventSink events)
      : state_(state), faults_(faults), events_(std::move(events)) {}
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;
  ~DiscoveryResponder() { stop(); }

  // Binds bind_addr:port and starts answering. False with *error set when
  // the socket cannot be bound.
  bool start(const platform::SockAddr& local, std::chrono::milliseconds wake_delay, std::string* error);
  void stop();

 private:
  void run();
  void answer_search(const platform::SockAddr& from);

  ConsoleState& state_;
  Faults& faults_;
  EventSink events_;
  std::chrono::milliseconds wake_delay_{0};
  platform::UdpSocket socket_;
  std::unique_ptr<platform::CancelToken> cancel_;
  std::thread thread_;
};

}  // namespace sim
