// Probing the console's candidates from the offer's sockets until one
// answers, then serving the console's late probes on the selected socket.
// In random mode thousands of extra sockets probe too, with a short time to
// live until one of them receives, to meet a router that hands out ports at
// random.
//
// Thread-safety: runs on the calling thread; the cancel token may be
// cancelled from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/net_socket.h"
#include "platform/pipe_io.h"
#include "quorin/error.h"
#include "quorin/log.h"
#include "remote/candidate.h"
#include "remote/probe_packet.h"

namespace quorin {

struct ProbeIdentity {
  HashedId local_id{};
  HashedId peer_id{};
  std::uint16_t local_sid = 0;
  std::uint16_t peer_sid = 0;
};

struct CandidateCheckOptions {
  bool random_mode = false;
  std::size_t probing_sockets = 4000;  // random mode: at most this many
  int round_ms = 500;
  int resend_tries = 20;
  int last_round_ms = 5000;
  int late_probe_wait_ms = 1000;
  const platform::CancelToken* cancel = nullptr;
};

struct CandidateCheckResult {
  Candidate selected;
  platform::UdpSocket socket;  // connected to the selected candidate
  int resends = 0;             // rounds that sent the requests again
  std::size_t probing_sockets = 0;
};

// `main` is the offer's IPv4 socket, `ipv6` its IPv6 one (may be invalid);
// both are consumed: the selected one ends in `out.socket`, the rest are
// closed. HOST_UNREACH when no candidate answered in time, TIMEOUT when the
// console never probed back, CANCELED, INVALID_DATA for a foreign packet
// from one of the console's own candidates.
QuorinError check_candidates(platform::UdpSocket main, platform::UdpSocket ipv6,
                             const std::vector<Candidate>& console_candidates, const ProbeIdentity& id,
                             const CandidateCheckOptions& options, CandidateCheckResult& out, const QuorinLog* log);

// Answers the console's requests on the selected, connected socket until a
// wait of wait_ms passes in silence. SUCCESS when that happens after a
// request was answered, TIMEOUT when the first wait passes in silence.
QuorinError serve_late_probes(platform::UdpSocket& socket, const ProbeIdentity& id, int wait_ms,
                              const platform::CancelToken* cancel, const QuorinLog* log);

}  // namespace quorin
