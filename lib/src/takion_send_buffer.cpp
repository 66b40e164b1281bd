/*
 * Keeps copies of sent data chunks by sequence number and resends any that stay unacknowledged
 * longer than kTakionSendBufferResendMs. Resends run on the worker thread or on a direct
 * resend_due call. push appends under mutex_ and wakes the thread when the buffer stops being
 * empty, and ack removes every entry at or before a number. The thread sleeps while the buffer is
 * empty and otherwise checks every 100 ms. All entry state sits behind mutex_.
 */
#include "takion_send_buffer.h"

#include <algorithm>
#include <chrono>

#include "platform/clock.h"
#include "reorder_queue.h"

namespace quorin {

namespace {

constexpr auto kCheckInterval = std::chrono::milliseconds(100);

std::uint64_t system_now_ms() {
  return platform::monotonic_ns() / 1000000;
}

}  // namespace

// Falls back to the monotonic system clock when no clock is given.
TakionSendBuffer::TakionSendBuffer(const QuorinLog* log, SendFn send, std::size_t capacity, ClockFn now_ms)
    : log_(log), send_(std::move(send)), capacity_(capacity), now_ms_(now_ms ? std::move(now_ms) : system_now_ms) {}

TakionSendBuffer::~TakionSendBuffer() {
  stop();
}

QuorinError TakionSendBuffer::start() {
  return worker_.start("Quorin Takion Send Buffer", [this](std::stop_token stop) { run(std::move(stop)); });
}

// The worker is joined before the entries are cleared, so no pass is running at that point; the
// destructor calls this too.
void TakionSendBuffer::stop() {
  worker_.stop();
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::size_t TakionSendBuffer::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

QuorinError TakionSendBuffer::push(std::uint32_t seq_num, std::vector<std::uint8_t> packet) {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.seq_num == seq_num) {
      QUORIN_LOGE(log_, "Tried to push duplicate seqnum into Takion Send Buffer");
      return QUORIN_ERR_INVALID_DATA;
    }
  }
  if (entries_.size() >= capacity_) {
    QUORIN_LOGE(log_, "Takion Send Buffer overflow");
    return QUORIN_ERR_OVERFLOW;
  }
  const bool was_empty = entries_.empty();
  // last_send_ms starts at push time, so the first resend comes only after more than 200 ms.
  entries_.push_back(Entry{seq_num, 0, now_ms_(), std::move(packet)});
  QUORIN_LOGV(log_, "Pushed seq num %#llx into Takion Send Buffer", static_cast<unsigned long long>(seq_num));
  // The thread waits without a timeout only while the buffer is empty, so only the change from
  // empty to non-empty needs a wake-up.
  if (was_empty) cond_.notify_all();
  return QUORIN_ERR_SUCCESS;
}

std::vector<std::uint32_t> TakionSendBuffer::remove_up_to(std::uint32_t seq_num) {
  std::vector<std::uint32_t> removed;
  std::erase_if(entries_, [&](const Entry& e) {
    if (!serial_le(e.seq_num, seq_num)) return false;
    removed.push_back(e.seq_num);
    return true;
  });
  return removed;
}

std::vector<std::uint32_t> TakionSendBuffer::ack(std::uint32_t seq_num) {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> removed = remove_up_to(seq_num);
  for (std::uint32_t s : removed)
    QUORIN_LOGV(log_, "Acked seq num %#llx from Takion Send Buffer", static_cast<unsigned long long>(s));
  return removed;
}

void TakionSendBuffer::resend_due() {
  std::lock_guard lock(mutex_);
  resend_due_locked();
}

void TakionSendBuffer::resend_due_locked() {
  const std::uint64_t now = now_ms_();
  for (std::size_t i = 0; i < entries_.size();) {
    Entry& e = entries_[i];
    // Uses an unsigned difference: with the last send at 1000 ms, time 1200 still waits and 1201
    // resends.
    if (now - e.last_send_ms <= kTakionSendBufferResendMs) {
      ++i;
      continue;
    }
    // Giving up removes this entry and every entry at or before its number.
    if (e.tries >= kTakionSendBufferMaxTries) {
      QUORIN_LOGE(log_, "Hit max retries of %d tries... giving up on packet with seqnum %#llx",
                  static_cast<int>(kTakionSendBufferMaxTries), static_cast<unsigned long long>(e.seq_num));
      remove_up_to(e.seq_num);
      i = 0;  // the removal may have taken entries before this one
      continue;
    }
    ++e.tries;
    e.last_send_ms = now;
    QUORIN_LOGI(log_, "Takion Send Buffer re-sending packet with seqnum %#llx, tries: %llu",
                static_cast<unsigned long long>(e.seq_num), static_cast<unsigned long long>(e.tries));
    // Sending is a non-blocking datagram write, cheap enough under the lock.
    send_(e.packet.data(), e.packet.size());
    ++i;
  }
}

void TakionSendBuffer::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (entries_.empty())
      cond_.wait(lock, stop, [&] { return !entries_.empty(); });
    else
      cond_.wait_for(lock, stop, kCheckInterval, [] { return false; });
    if (stop.stop_requested()) break;
    resend_due_locked();
  }
}

}  // namespace quorin
