// Values of the one session of the process that the library reports and the
// engine reads when the session ends: cleared at every session set-up. (The
// minimum and target bitrates live with the stream, quorin/stream_values.h.)
#pragma once

#include <atomic>
#include <cstdint>

namespace ostrel {

struct SessionValues {
  std::atomic<std::uint64_t> spurious_wakeups{0};
  std::atomic<std::int32_t> regist_stage{0};
  std::atomic<std::uint32_t> regist_http_status{0};
  std::atomic<std::uint32_t> rp_application_reason{0};
  std::atomic<bool> psn_keys_timeout{false};
};

SessionValues& session_values();

void reset_session_values();

}  // namespace ostrel
