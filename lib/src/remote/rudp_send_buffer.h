// The RUDP resend buffer: every Ctrl Message datagram waits here until the
// console acknowledges its number. An entry silent for more than 400 ms is
// sent again; after 25 resends it, and every entry before it, is given up.
//
// Thread-safety: push, ack, size and tick may be called from any thread; the
// thread "Quorin Rudp Send Buffer" runs tick between start and stop. Tests
// drive tick themselves on their own clock without starting the thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "quorin/error.h"
#include "quorin/log.h"
#include "worker.h"

namespace quorin {

inline constexpr std::size_t kRudpSendBufferSize = 16;
inline constexpr std::uint64_t kRudpResendAfterMs = 400;
inline constexpr std::uint64_t kRudpSendBufferTickMs = 200;
inline constexpr std::uint64_t kRudpMaxTries = 25;

class RudpSendBuffer {
 public:
  using SendFn = std::function<void(std::span<const std::uint8_t> datagram)>;
  // Milliseconds of a monotonic clock; the system's unless a test gives its own.
  using ClockFn = std::function<std::uint64_t()>;

  RudpSendBuffer(const QuorinLog* log, SendFn send, ClockFn now_ms = {});
  ~RudpSendBuffer();
  RudpSendBuffer(const RudpSendBuffer&) = delete;
  RudpSendBuffer& operator=(const RudpSendBuffer&) = delete;

  QuorinError start();
  void stop();

  // Takes a datagram that has just been sent once.
  QuorinError push(std::uint16_t seq_num, std::vector<std::uint8_t> datagram);
  // Removes every entry at or before seq_num in 16-bit serial order.
  void ack(std::uint16_t seq_num);
  std::size_t size();
  // One pass at the clock's time.
  void tick();

 private:
  struct Entry {
    std::uint16_t seq_num = 0;
    std::uint64_t tries = 0;
    std::uint64_t last_send_ms = 0;
    std::vector<std::uint8_t> datagram;
  };
  void tick_locked();
  void remove_up_to(std::uint16_t seq_num, bool log_each);
  void run(std::stop_token stop);

  const QuorinLog* log_;
  SendFn send_;
  ClockFn now_ms_;
  std::mutex mutex_;
  std::condition_variable_any cond_;
  std::vector<Entry> entries_;
  Worker worker_;  // last: joined before the rest goes
};

}  // namespace quorin
