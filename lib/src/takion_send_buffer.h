// The resend buffer of Takion data chunks. Every data chunk sent is kept
// until the console acknowledges it; an entry silent for 200 ms is sent again,
// and after 25 resends it (and everything before it) is given up.
//
// Thread-safety: push and ack may be called from any thread; the resend
// thread ("Quorin Takion Send Buffer") runs between start and stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "quorin/error.h"
#include "quorin/log.h"

namespace quorin {

inline constexpr std::size_t kTakionSendBufferSize = 16;
inline constexpr std::uint64_t kTakionSendBufferResendMs = 200;
inline constexpr std::uint64_t kTakionSendBufferMaxTries = 25;

class TakionSendBuffer {
 public:
  using SendFn = std::function<void(const std::uint8_t* buf, std::size_t size)>;

  TakionSendBuffer(const QuorinLog* log, SendFn send, std::size_t capacity = kTakionSendBufferSize);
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

 private:
  struct Entry {
    std::uint32_t seq_num = 0;
    std::uint64_t tries = 0;
    std::uint64_t last_send_ms = 0;
    std::vector<std::uint8_t> packet;
  };
  void run();
  void resend_due(std::unique_lock<std::mutex>& lock);
  std::vector<std::uint32_t> remove_up_to(std::uint32_t seq_num);

  const QuorinLog* log_;
  SendFn send_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool should_stop_ = false;
  std::vector<Entry> entries_;
  std::thread thread_;
};

}  // namespace quorin
