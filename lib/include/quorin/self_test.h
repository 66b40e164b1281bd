// What the engine's self-test asks of the library: RUDP's receive on two
// connected loopback ends, with spurious wake-ups simulated, and the rule
// that decides whether a STUN answer is this network's internet address.
#pragma once

#include <cstdint>
#include <string_view>

#include "quorin/error.h"
#include "quorin/log.h"

namespace quorin {

struct RudpSelfTest {
  bool ends_made = false;                      // both RUDP connections exist
  QuorinError init_sent = QUORIN_ERR_UNKNOWN;  // the second end's Init Request
  // The first end's receive after two simulated would-block answers.
  QuorinError first_receive = QUORIN_ERR_UNKNOWN;
  bool first_is_init_request = false;
  std::uint64_t spurious_wakeups = 0;               // counted by that receive
  std::uint32_t simulated_left = 0;                 // simulated would-blocks not used up
  QuorinError second_receive = QUORIN_ERR_UNKNOWN;  // nothing sent: a timeout
};

// Runs the exchange on two UDP sockets bound to 127.0.0.1 and connected to
// each other; resets the process's diagnostics record first. Everything it
// made is released before it returns, and the simulated count is back at 0.
RudpSelfTest self_test_rudp(const QuorinLog* log);

// True when a STUN answer with this address would be skipped as private;
// false for anything that is not a dotted IPv4 address.
bool stun_answer_is_private(std::string_view address);

}  // namespace quorin
