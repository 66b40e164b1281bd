// What went wrong in the one session of the process, for the engine to
// explain its end: one record, written by the library where each event
// happens, cleared by the engine when it sets a session up and read when the
// session ends. The registration part is also cleared when a registration run
// starts (regist_diagnostics() reads it). Thread-safe.
#pragma once

#include <cstdint>

#include "quorin/regist.h"

namespace quorin {

struct QuorinDiagnostics {
  // Socket waits that reported a datagram when there was none to read.
  std::uint64_t spurious_wakeups = 0;
  // The last registration run (stage, HTTP status, RP-Application-Reason, search).
  RegistDiagnostics regist;
  // The last RP-Application-Reason a console refused a request with: the
  // registration's or the session request's.
  std::uint32_t rp_application_reason = 0;
  // A link through PSN reached the console but got no keys within 20 s.
  bool psn_keys_timeout = false;
};

void diagnostics_reset();
QuorinDiagnostics diagnostics_read();

// Makes the next `count` Takion and RUDP receives fail as after a spurious wake-up,
// without reading; for the engine's self-test, which checks the counting.
void diagnostics_simulate_would_block(std::uint32_t count);
std::uint32_t diagnostics_simulated_would_block();

}  // namespace quorin
