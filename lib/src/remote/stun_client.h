// Asking STUN servers for this network's internet address from one of the
// session's sockets: one Binding Request and its answer, and the walk over
// the server list that measures how the router allocates ports.
//
// Thread-safety: one caller per socket; the cancel token may be cancelled
// from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/net_socket.h"
#include "platform/pipe_io.h"
#include "quorin/error.h"
#include "quorin/log.h"
#include "remote/port_prediction.h"
#include "remote/stun_servers.h"

namespace quorin {

inline constexpr int kStunAnswerWaitMs = 5000;

struct StunQueryOptions {
  int wait_ms = kStunAnswerWaitMs;
  const platform::CancelToken* cancel = nullptr;  // wakes a waiting query
};

// One Binding Request to `server` from `socket`. A failed send closes the
// socket (later queries then stop at once). TIMEOUT without an answer,
// CANCELED, INVALID_RESPONSE for a malformed or private answer.
QuorinError stun_query(platform::UdpSocket& socket, const StunServer& server, StunAnswer& out, const QuorinLog* log,
                       const StunQueryOptions& options = {});

// The first external-address query of a session: the servers in order until
// four have answered, and the analysis of their answers. UNKNOWN (after its
// line) when none answered, CANCELED when cancelled.
QuorinError stun_measure_allocation(platform::UdpSocket& socket, const std::vector<StunServer>& servers, NatResult& out,
                                    const QuorinLog* log, const StunQueryOptions& options = {});

// A later query of the same session: the first server that answers; the
// step and random flag of the first query stay.
QuorinError stun_external_address(platform::UdpSocket& socket, const std::vector<StunServer>& servers, StunAnswer& out,
                                  const QuorinLog* log, const StunQueryOptions& options = {});

}  // namespace quorin
