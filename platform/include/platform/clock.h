// Monotonic time.
#pragma once

#include <cstdint>

namespace platform {

// Nanoseconds of a monotonic clock; the unit of the time fields that cross the
// launcher-engine pipes.
std::uint64_t monotonic_ns();

}  // namespace platform
