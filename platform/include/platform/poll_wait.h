// Waiting on one descriptor with a cancel token and a deadline: the one wait
// loop every socket, pipe and local-socket reader goes through.
#pragma once

#include <chrono>

#include "platform/pipe_io.h"

namespace platform {

// When a wait, or a series of waits sharing one budget, has to end.
class Deadline {
 public:
  // timeout_ms from now; a negative timeout has no limit.
  static Deadline after_ms(int timeout_ms) { return Deadline(timeout_ms); }
  static Deadline none() { return Deadline(-1); }

  bool unlimited() const { return unlimited_; }
  // Milliseconds left (at least 0), or -1 without a limit.
  int left_ms() const {
    if (unlimited_) return -1;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
  }
  bool expired() const { return !unlimited_ && left_ms() == 0; }

 private:
  using Clock = std::chrono::steady_clock;
  explicit Deadline(int timeout_ms)
      : unlimited_(timeout_ms < 0), end_(Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms)) {}

  bool unlimited_;
  Clock::time_point end_;
};

enum class WaitResult { kReady, kCanceled, kTimeout, kError };
enum class WaitFor { kRead, kWrite };

// Waits until fd is ready for `what` (an error or hang-up counts as ready, so
// that the following call reports it), the token is cancelled (when given; it
// wins when both happen at once) or the deadline passes. Interrupted waits go
// on with the time that is left.
WaitResult poll_until(int fd, WaitFor what, const CancelToken* cancel, const Deadline& deadline);

}  // namespace platform
