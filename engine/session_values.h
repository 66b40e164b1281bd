// Values the engine and the protocol library share for the one session of
// the process: cleared at every session set-up, read when the session ends
// and in the statistics.
#pragma once

#include <atomic>
#include <cstdint>

namespace ostrel {

struct SessionValues {
  std::atomic<std::uint32_t> min_bitrate{0};     // kbit/s, read by the launch specification
  std::atomic<std::uint32_t> target_bitrate{0};  // kbit/s, as the console last announced it
  std::atomic<std::uint64_t> spurious_wakeups{0};
  std::atomic<std::int32_t> regist_stage{0};
  std::atomic<std::uint32_t> regist_http_status{0};
  std::atomic<std::uint32_t> rp_application_reason{0};
  std::atomic<bool> psn_keys_timeout{false};
};

SessionValues& session_values();

// The set-up's clearing: everything but the minimum bitrate, which the
// set-up stores afresh.
void reset_session_values();

}  // namespace ostrel
