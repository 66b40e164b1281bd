// Process-wide values the engine and the stream connection share: the
// minimum bandwidth the launch specification announces (set by the engine
// before a session) and the target bitrate the console last announced (set by
// the stream connection, read by the engine). Thread-safe.
#pragma once

#include <cstdint>

namespace quorin {

void stream_set_minimum_bitrate(std::uint32_t kbps);
std::uint32_t stream_minimum_bitrate();

void stream_set_target_bitrate(std::uint32_t kbps);
std::uint32_t stream_target_bitrate();

}  // namespace quorin
