/*
 * Reads a process's CPU time and resident memory from /proc: user plus system ticks from stat, and
 * current and peak resident size from status. Status lines that are absent leave those fields as
 * ProcessUsage initializes them.
 */
#include "platform/process_usage.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {

std::optional<ProcessUsage> process_usage(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name in parentheses may hold blanks: fields count from its end.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // close + 2 skips ") " to the state, which is field 3; eleven skips then reach utime, field 14.
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; i++) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  ProcessUsage usage;
  // Ticks become nanoseconds: 250 ticks at 100 per second give 2500000000 ns.
  usage.cpu_ns = (utime + stime) * 1000000000ull / static_cast<unsigned long long>(ticks);

  std::ifstream status(dir + "/status");
  while (std::getline(status, line)) {
    unsigned long long kb = 0;
    if (std::sscanf(line.c_str(), "VmHWM: %llu kB", &kb) == 1) usage.peak_resident = kb * 1024;
    if (std::sscanf(line.c_str(), "VmRSS: %llu kB", &kb) == 1) usage.resident = kb * 1024;
  }
  return usage;
}

}  // namespace platform
