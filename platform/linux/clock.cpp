/*
 * Reads the monotonic clock as one nanosecond count, unaffected by changes to the wall clock.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform {

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace platform
