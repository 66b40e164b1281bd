// The cloud bridge's queue of engine messages for the main loop: first in,
// first out, bounded so that a main loop that falls behind loses picture
// and sound, never a session state.
//
// Thread safety: every call may come from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "engine_host.h"

namespace corvane {

// Above this many waiting messages, the queued video and audio data go
// before the next message is appended.
inline constexpr std::size_t kBridgeQueueLimit = 2000;

class BridgeQueue {
 public:
  void Push(EngineMessage message);
  // The oldest message, waiting up to timeout for one.
  std::optional<EngineMessage> Take(std::chrono::milliseconds timeout);
  void Clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<EngineMessage> queue_;
};

}  // namespace corvane
