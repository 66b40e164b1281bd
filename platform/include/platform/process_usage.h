// What a running process has used so far, read from outside it (for
// benchmarks that watch a child).
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

struct ProcessUsage {
  std::uint64_t cpu_ns = 0;         // user plus system time, all threads
  std::uint64_t peak_resident = 0;  // bytes, the high-water mark of resident memory
  std::uint64_t resident = 0;       // bytes, now
};

// Nothing when the process cannot be read (gone, or not this user's).
std::optional<ProcessUsage> process_usage(int pid);

}  // namespace platform
