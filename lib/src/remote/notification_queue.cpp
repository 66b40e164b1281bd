/*
 * Keeps notifications in arrival order, stamped with rising sequence numbers under one lock, and
 * lets waits pick the first of the wanted types without taking it out. The wait hands back a
 * shared pointer to an element still queued, so the caller must call remove when done, or the next
 * wait finds that same element again.
 */
#include "remote/notification_queue.h"

#include <json-c/json.h>

#include <algorithm>
#include <chrono>

namespace quorin {

Notification::Notification(NotificationType t, json_object* j, std::string r) : type(t), json(j), raw(std::move(r)) {}

Notification::~Notification() {
  if (json) json_object_put(json);
}

void NotificationQueue::push(std::shared_ptr<Notification> n) {
  {
    std::lock_guard lock(mutex_);
    // Numbers start at 1, so a wait's last_seen of 0 lets its first scan see every element.
    n->seq = next_seq_++;
    items_.push_back(std::move(n));
  }
  cond_.notify_all();
}

QuorinError NotificationQueue::wait(int type_mask, int timeout_ms, NotificationPtr* out, const QuorinLog* log) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(mutex_);
  std::uint64_t last_seen = 0;
  for (;;) {
    for (const auto& n : items_) {
      if (n->seq <= last_seen) continue;
      last_seen = n->seq;
      if (n->type & type_mask) {
        *out = n;
        return QUORIN_ERR_SUCCESS;
      }
    }
    // Cancel is checked only after the scan, so a matching element already queued wins over a
    // pending cancel.
    if (cancel_) {
      cancel_ = false;
      return QUORIN_ERR_CANCELED;
    }
    // A spurious wake-up or a push just leads to a rescan. At the deadline, newly arrived elements
    // get one more scan; if none matches, the next wait_until times out at once with nothing new,
    // and the wait returns TIMEOUT.
    if (cond_.wait_until(lock, deadline) == std::cv_status::timeout && std::chrono::steady_clock::now() >= deadline) {
      // One last look: an element may have come with the time-out.
      const bool more = std::any_of(items_.begin(), items_.end(), [&](const auto& n) { return n->seq > last_seen; });
      if (!more) {
        QUORIN_LOGE(log, "wait_for_notification: Timed out waiting for holepunch session messages");
        return QUORIN_ERR_TIMEOUT;
      }
    }
  }
}

void NotificationQueue::remove(const NotificationPtr& n) {
  std::lock_guard lock(mutex_);
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const auto& item) { return item.get() == n.get(); }),
               items_.end());
}

void NotificationQueue::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancel_ = true;
  }
  cond_.notify_all();
}

void NotificationQueue::clear_cancel() {
  std::lock_guard lock(mutex_);
  cancel_ = false;
}

std::size_t NotificationQueue::size() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace quorin
