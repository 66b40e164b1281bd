/*
 * Keeps the minimum and target bit rates, in kbps, in process-wide atomics that any thread may set
 * or read. Both start at 0.
 */
#include "quorin/stream_values.h"

#include <atomic>

namespace quorin {

namespace {
std::atomic<std::uint32_t> g_minimum_bitrate{0};
std::atomic<std::uint32_t> g_target_bitrate{0};
}  // namespace

void stream_set_minimum_bitrate(std::uint32_t kbps) {
  g_minimum_bitrate.store(kbps);
}
std::uint32_t stream_minimum_bitrate() {
  return g_minimum_bitrate.load();
}
void stream_set_target_bitrate(std::uint32_t kbps) {
  g_target_bitrate.store(kbps);
}
std::uint32_t stream_target_bitrate() {
  return g_target_bitrate.load();
}

}  // namespace quorin
