/*
 * Keeps sent datagrams, each under the sequence number the console will acknowledge, and resends
 * them from its own thread until they are acknowledged or run out of tries. push adds an entry and
 * wakes the thread when the list was empty. ack removes every entry at or before a number. run
 * wakes once per tick interval and calls tick_locked, which resends entries whose last send is too
 * old. All access to entries_ goes through mutex_, which the thread holds while resending; resends
 * need start, and stop clears whatever remains.
 */
#include "remote/rudp_send_buffer.h"

#include <chrono>
#include <cstdio>

#include "byte_order.h"
#include "platform/clock.h"
#include "remote/rudp_message.h"
#include "serial16.h"

namespace quorin {

namespace {

std::uint64_t system_now_ms() {
  return platform::monotonic_ns() / 1000000;
}

// Ordering goes through serial16_older rather than a plain comparison, and equal numbers count as
// at or before.
bool at_or_before(std::uint16_t a, std::uint16_t b) {
  return a == b || serial16_older(a, b);
}

}  // namespace

// Without a clock from the caller, time comes from the platform's monotonic clock in milliseconds.
RudpSendBuffer::RudpSendBuffer(const QuorinLog* log, SendFn send, ClockFn now_ms)
    : log_(log), send_(std::move(send)), now_ms_(now_ms ? std::move(now_ms) : system_now_ms) {}

RudpSendBuffer::~RudpSendBuffer() {
  stop();
}

QuorinError RudpSendBuffer::start() {
  return worker_.start("Quorin Rudp Send Buffer", [this](std::stop_token stop) { run(std::move(stop)); });
}

void RudpSendBuffer::stop() {
  worker_.stop();
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::size_t RudpSendBuffer::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Duplicate numbers and a full buffer are refused before anything is stored. Only the first entry
// needs a notify, because with entries present the thread is already in its timed wait.
QuorinError RudpSendBuffer::push(std::uint16_t seq_num, std::vector<std::uint8_t> datagram) {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.seq_num == seq_num) {
      QUORIN_LOGE(log_, "Tried to push duplicate seqnum into Rudp Send Buffer");
      return QUORIN_ERR_INVALID_DATA;
    }
  }
  if (entries_.size() >= kRudpSendBufferSize) {
    QUORIN_LOGE(log_, "Rudp Send Buffer overflow");
    return QUORIN_ERR_OVERFLOW;
  }
  const bool was_empty = entries_.empty();
  entries_.push_back(Entry{seq_num, 0, now_ms_(), std::move(datagram)});
  QUORIN_LOGV(log_, "Pushed seq num %#lx into Rudp Send Buffer", static_cast<unsigned long>(seq_num));
  if (was_empty) cond_.notify_all();
  return QUORIN_ERR_SUCCESS;
}

void RudpSendBuffer::remove_up_to(std::uint16_t seq_num, bool log_each) {
  std::erase_if(entries_, [&](const Entry& e) {
    if (!at_or_before(e.seq_num, seq_num)) return false;
    if (log_each) QUORIN_LOGV(log_, "Acked seq num %#lx from Rudp Send Buffer", static_cast<unsigned long>(e.seq_num));
    return true;
  });
}

void RudpSendBuffer::ack(std::uint16_t seq_num) {
  std::lock_guard lock(mutex_);
  remove_up_to(seq_num, true);
}

void RudpSendBuffer::tick() {
  std::lock_guard lock(mutex_);
  tick_locked();
}

void RudpSendBuffer::tick_locked() {
  const std::uint64_t now = now_ms_();
  for (std::size_t i = 0; i < entries_.size();) {
    Entry& e = entries_[i];
    // Uses unsigned subtraction. An entry is resent only once more than kRudpResendAfterMs has
    // passed since its last send, which push set to the time of the first write.
    if (now - e.last_send_ms <= kRudpResendAfterMs) {
      ++i;
      continue;
    }
    // An entry that is out of tries is not resent; it is dropped together with every entry at or
    // before its number, the same sweep an ack makes.
    if (e.tries >= kRudpMaxTries) {
      QUORIN_LOGE(log_, "Hit max retries of %d tries giving up on packet with seqnum %#lx",
                  static_cast<int>(kRudpMaxTries), static_cast<unsigned long>(e.seq_num));
      remove_up_to(e.seq_num, false);
      i = 0;  // the removal may have taken entries before this one
      continue;
    }
    ++e.tries;
    e.last_send_ms = now;
    const std::uint16_t type = e.datagram.size() >= kRudpHeaderSize ? load_be16(&e.datagram[6]) : std::uint16_t{0};
    if (const char* name = rudp_type_name(type)) {
      QUORIN_LOGI(log_, "rudp Send Buffer re-sending packet with seqnum %#lx and type %s, tries: %llu",
                  static_cast<unsigned long>(e.seq_num), name, static_cast<unsigned long long>(e.tries));
    } else {
      char undefined[40];
      std::snprintf(undefined, sizeof undefined, "Undefined packet type 0x%04x", type);
      QUORIN_LOGI(log_, "rudp Send Buffer re-sending packet with seqnum %#lx and type %s, tries: %llu",
                  static_cast<unsigned long>(e.seq_num), undefined, static_cast<unsigned long long>(e.tries));
    }
    // A datagram write does not block, so it is cheap enough under the lock.
    send_(e.datagram);
    ++i;
  }
}

// Holds the lock except while waiting. With no entries, it sleeps until push adds one or stop is
// requested. Otherwise the always-false predicate makes each wait last a full tick unless stop
// cuts it short, and a tick follows.
void RudpSendBuffer::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (entries_.empty())
      cond_.wait(lock, stop, [&] { return !entries_.empty(); });
    else
      cond_.wait_for(lock, stop, std::chrono::milliseconds(kRudpSendBufferTickMs), [] { return false; });
    if (stop.stop_requested()) break;
    tick_locked();
  }
}

}  // namespace quorin
