// The session's queue of push notifications: the push channel appends, the
// session's waits take. A wait scans from the front once and then only what
// arrives after the last element it examined, so an element it passed over
// is not looked at again while it waits, and one that came in a burst with
// others is not missed.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "quorin/error.h"
#include "quorin/log.h"
#include "remote/holepunch_state.h"

struct json_object;

namespace quorin {

struct Notification {
  Notification(NotificationType t, json_object* j, std::string r);
  ~Notification();
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  NotificationType type;
  json_object* json;  // owned
  std::string raw;
  std::uint64_t seq = 0;
};

using NotificationPtr = std::shared_ptr<const Notification>;

class NotificationQueue {
 public:
  void push(std::shared_ptr<Notification> n);

  // The first element whose type is in type_mask. TIMEOUT after timeout_ms
  // (with its log line); CANCELED when cancel() was called, which the wait
  // then clears.
  QuorinError wait(int type_mask, int timeout_ms, NotificationPtr* out, const QuorinLog* log);
  // Drops an element the caller is done with.
  void remove(const NotificationPtr& n);
  // Wakes every wait; the next wait to see it returns CANCELED.
  void cancel();
  void clear_cancel();
  std::size_t size();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::shared_ptr<Notification>> items_;
  std::uint64_t next_seq_ = 1;
  bool cancel_ = false;
};

}  // namespace quorin
