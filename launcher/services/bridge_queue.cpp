/*
 * A mutex-guarded FIFO of engine messages: Push appends and wakes one waiter, and Take waits up to
 * its timeout for the oldest message. Past kBridgeQueueLimit, Push first drops all queued video
 * frames and audio samples, never other messages.
 */
#include "bridge_queue.h"

#include <algorithm>
#include <utility>

#include "ostrel/messages.h"

namespace corvane {

namespace {

bool IsMediaData(const EngineMessage& m) {
  return m.type == ostrel::msg_type(ostrel::Msg::VideoFrame) || m.type == ostrel::msg_type(ostrel::Msg::AudioSamples);
}

}  // namespace

void BridgeQueue::Push(EngineMessage message) {
  {
    std::lock_guard lock(mutex_);
    // The test is strictly greater, so trimming starts at 2001 waiting; with no media queued,
    // nothing goes and the queue keeps growing.
    if (queue_.size() > kBridgeQueueLimit) std::erase_if(queue_, IsMediaData);
    queue_.push_back(std::move(message));
  }
  ready_.notify_one();
}

std::optional<EngineMessage> BridgeQueue::Take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, timeout, [this] { return !queue_.empty(); })) return std::nullopt;
  EngineMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

void BridgeQueue::Clear() {
  std::lock_guard lock(mutex_);
  queue_.clear();
}

std::size_t BridgeQueue::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace corvane
