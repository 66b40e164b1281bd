// The console's end of an RUDP connection: it answers Init with a cookie it
// checks later, Cookie with its own counter, a request carried in a Session
// Message with the handler's reply, the closing Ack with Finish, and every
// Ctrl Message with an acknowledgement. Written from the wire layout alone.
//
// RudpConsole itself is a state machine over datagrams and is not
// thread-safe; RudpConsoleSocket runs one on a UDP socket in its own thread
// ("Sim Rudp") and guards it with a mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/net_socket.h"
#include "platform/pipe_io.h"

namespace sim {

struct RudpWireMessage {
  std::uint16_t size_field = 0;
  std::uint16_t type = 0;
  std::vector<std::uint8_t> data;
};

// The console's own reading of a datagram. Messages whose size field runs
// past the datagram end the reading; nullopt if the datagram holds none.
std::optional<std::vector<RudpWireMessage>> rudp_wire_split(std::span<const std::uint8_t> datagram);
void rudp_wire_append(std::vector<std::uint8_t>& datagram, std::uint16_t type, std::span<const std::uint8_t> data);

struct RudpConsoleConfig {
  std::uint16_t first_counter = 0x1234;
  // Reply to a request: the bytes after the Ctrl Message's counter. None
  // keeps the connection open without a reply for now (Ctrl answers later
  // with ctrl_message(), and its Acks get no Finish).
  std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t> request)> handler;
  // Takes the bytes of every Ctrl Message outside a request (the Ctrl
  // frames); without it they are only recorded in ctrl_frames.
  std::function<void(std::span<const std::uint8_t> frame)> on_ctrl;
  bool finish_on_ack = true;  // registration and session request close with Finish
  int init_data_size = 24;    // 8 bytes then the cookie; under 8 tests the client's check
  bool ack_ctrl_messages = true;
  bool extra_message_after_init = false;  // a second message in the Init Response's datagram
};

class RudpConsole {
 public:
  explicit RudpConsole(RudpConsoleConfig config);

  // One datagram from the client; the datagrams the console sends back.
  std::vector<std::vector<std::uint8_t>> on_datagram(std::span<const std::uint8_t> datagram);
  // A datagram with one Ctrl Message of the console's own carrying bytes.
  std::vector<std::uint8_t> ctrl_message(std::span<const std::uint8_t> bytes);

  // What the console has seen.
  std::vector<std::string> problems;  // violations of the wire format by the client
  std::vector<std::vector<std::uint8_t>> requests;
  std::vector<std::vector<std::uint8_t>> ctrl_frames;  // frames of Ctrl Messages outside a request
  std::vector<std::uint16_t> ctrl_counters;            // their counters, repeats included
  std::vector<std::uint16_t> acked;                    // what the client's Acks acknowledged
  int finishes = 0;

 private:
  std::uint16_t next_counter() { return counter_++; }
  std::vector<std::uint8_t> counter_bytes(std::uint16_t c) const;

  RudpConsoleConfig config_;
  std::uint16_t counter_;
  std::vector<std::uint8_t> cookie_;
  std::uint32_t init_value_ = 0;
  std::optional<std::uint16_t> expected_ack_;  // what the client should acknowledge next
  bool kept_open_ = false;                     // the last request left the connection open
};

// A RudpConsole on a loopback UDP socket, answering the address each
// datagram came from.
class RudpConsoleSocket {
 public:
  explicit RudpConsoleSocket(RudpConsoleConfig config);
  ~RudpConsoleSocket();
  RudpConsoleSocket(const RudpConsoleSocket&) = delete;
  RudpConsoleSocket& operator=(const RudpConsoleSocket&) = delete;

  bool ok() const { return socket_.valid(); }
  platform::SockAddr address() const { return address_; }
  // Runs f on the console under its lock.
  template <typename F>
  auto inspect(F&& f) {
    std::lock_guard lock(mutex_);
    return f(console_);
  }

 private:
  void run();

  std::mutex mutex_;
  RudpConsole console_;
  platform::UdpSocket socket_;
  platform::SockAddr address_;
  platform::CancelToken cancel_;
  std::thread thread_;
};

}  // namespace sim
