// How many files this process may hold open, for work that opens thousands
// of sockets at once.
#pragma once

#include <cstddef>

namespace platform {

// Raises the soft limit on open descriptors toward `wanted` (never above the
// hard limit, never lowering it) and returns the limit in force afterwards.
std::size_t raise_open_file_limit(std::size_t wanted);

// The descriptors this process holds open now.
std::size_t open_file_count();

}  // namespace platform
