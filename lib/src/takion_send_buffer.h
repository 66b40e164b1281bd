// The resend buffer of Takion data chunks. Every data chunk sent is kept
// until the console acknowledges it; an entry silent for 200 ms is sent again,
// and after 25 resends it (and everything before it) is given up.
//
// Thread-safety: push, ack and resend_due may be called from any thread; the
// resend thread ("Quorin Takion Send Buffer") runs between start and stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "quorin/error.h"
#include "quorin/log.h"
#include "worker.h"

namespace quorin {

inline constexpr std::size_t kTakionSendBufferSize = 16;
inline constexpr std::uint64_t kTakionSendBufferResendMs = 200;
inline constexpr std::uint64_t kTakionSendBufferMaxTries = 25;

class TakionSendBuffer {
 public:
  using SendFn = std::function<void(const std::uint8_t* buf, std::size_t size)>;
  // Milliseconds of a monotonic clock; the system's unless a test gives its own.
  using ClockFn = std::function<std::uint64_t()>;

  TakionSendBuffer(const QuorinLog* log, SendFn send, std::size_t capacity = kTakionSendBufferSize,
                   ClockFn now_ms = {});
  ~TakionSendBuffer();
  TakionSendBuffer(const TakionSendBuffer&) = delete;
  TakionSendBuffer& operator=(const TakionSendBuffer&) = delete;

  QuorinError start();
  void stop();

  // Takes the copy of a sent chunk.
  QuorinError push(std::uint32_t seq_num, std::vector<std::uint8_t> packet);
  // Removes every entry at or before seq_num; returns their numbers.
  std::vector<std::uint32_t> ack(std::uint32_t seq_num);
  std::size_t size();
  // One pass at the clock's time: resends what has waited too long, gives
  // up what was resent too often. The thread runs it every 100 ms while it
  // holds entries.
  void resend_due();

 private:
  struct Entry {
    std::uint32_t seq_num = 0;
    std::uint64_t tries = 0;
    std::uint64_t last_send_ms = 0;
    std::vector<std::uint8_t> packet;
  };
  void run(std::stop_token stop);
  void resend_due_locked();
  std::vector<std::uint32_t> remove_up_to(std::uint32_t seq_num);

  const QuorinLog* log_;
  SendFn send_;
  std::size_t capacity_;
  ClockFn now_ms_;
  std::mutex mutex_;
  std::condition_variable_any cond_;
  std::vector<Entry> entries_;
  Worker worker_;  // last: joined before the rest goes
};

}  // namespace quorin
