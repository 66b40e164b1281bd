/*
 * Learns the address and port that the router shows the internet by querying STUN servers over one
 * UDP socket. stun_query resolves a server over IPv4 and sends one Binding Request with a fresh
 * random transaction id. It then waits for the socket to become readable and passes the received
 * bytes to stun_parse_response and stun_answer_usable. ask_servers walks the list in order and
 * keeps successful answers until it has the number wanted: stun_measure_allocation wants
 * kAllocationAnswers for analyse_port_allocation, and stun_external_address wants one.
 */
#include "remote/stun_client.h"

#include <cerrno>

#include "quorin/random.h"
#include "remote/stun_message.h"

namespace quorin {

namespace {

// Asks the servers in order from one socket until `wanted` have answered or
// the list, the socket or the caller ends the walk.
QuorinError ask_servers(platform::UdpSocket& socket, const std::vector<StunServer>& servers, std::size_t wanted,
                        std::vector<StunAnswer>& answers, const QuorinLog* log, const StunQueryOptions& options) {
  // Failures other than cancellation are logged and passed over, so the walk can end with fewer
  // answers than wanted while still reporting success; each caller checks the count itself.
  for (const StunServer& server : servers) {
    if (answers.size() >= wanted) break;
    // A failed send in stun_query closes the socket, and this check ends the walk there instead of
    // failing once more for every remaining server.
    if (!socket.valid()) break;
    StunAnswer answer;
    const QuorinError err = stun_query(socket, server, answer, log, options);
    // Cancellation returns at once and leaves whatever answers were already collected unused.
    if (err == QUORIN_ERR_CANCELED) return err;
    if (err == QUORIN_ERR_SUCCESS) {
      answers.push_back(answer);
      continue;
    }
    QUORIN_LOGW(log, "Failed to get external address from %s:%d, retrying with another STUN server...",
                server.host.c_str(), server.port);
  }
  return QUORIN_ERR_SUCCESS;
}

}  // namespace

QuorinError stun_query(platform::UdpSocket& socket, const StunServer& server, StunAnswer& out, const QuorinLog* log,
                       const StunQueryOptions& options) {
  if (!socket.valid()) return QUORIN_ERR_DISCONNECTED;
  platform::SockAddr to;
  // Only IPv4 resolution is asked for, so a host with no IPv4 address fails here with PARSE_ADDR.
  if (platform::resolve_host(server.host.c_str(), platform::AddrFamily::kIPv4, &to) != platform::ResolveResult::kOk) {
    QUORIN_LOGE(log, "remote/stun.h: Failed to resolve STUN server '%s', error was %d", server.host.c_str(), errno);
    return QUORIN_ERR_PARSE_ADDR;
  }
  to.port = server.port;

  // A new random id for each query lets stun_parse_response reject a late answer to an earlier
  // query on the same socket.
  StunTransactionId id{};
  if (random_bytes(id.data(), id.size()) != 0) return QUORIN_ERR_UNKNOWN;
  const auto request = stun_binding_request(id);
  if (const int err = socket.send_to(request, to); err != 0) {
    QUORIN_LOGE(log, "remote/stun.h: Failed to send STUN request to %s:%d, error was %d", server.host.c_str(),
                server.port, err);
    socket.close();
    return QUORIN_ERR_NETWORK;
  }

  switch (platform::wait_readable(socket.fd(), options.cancel, options.wait_ms)) {
    case platform::WaitResult::kReady: break;
    case platform::WaitResult::kCanceled: return QUORIN_ERR_CANCELED;
    case platform::WaitResult::kTimeout:
      QUORIN_LOGE(log, "remote/stun.h: Timed out waiting for STUN response from %s:%d", server.host.c_str(),
                  server.port);
      return QUORIN_ERR_TIMEOUT;
    case platform::WaitResult::kError: return QUORIN_ERR_NETWORK;
  }
  std::uint8_t buffer[kStunMaxResponse];
  int error = 0;
  // The sender's address is not requested, so an answer is tied to its query only by the
  // transaction id check in the parser.
  const long n = socket.recv_from(buffer, nullptr, &error);
  if (n < 0) {
    QUORIN_LOGE(log, "remote/stun.h: Failed to receive STUN response, error was %d", error);
    return QUORIN_ERR_NETWORK;
  }
  StunMapped mapped;
  const QuorinError parsed =
      stun_parse_response(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)), id, mapped, log);
  if (parsed != QUORIN_ERR_SUCCESS) return parsed;
  // A well-formed answer that carries a private IPv4 address still fails the query, so ask_servers
  // moves on to the next server.
  if (!stun_answer_usable(mapped, server.host.c_str(), server.port, log)) return QUORIN_ERR_INVALID_RESPONSE;
  out.addr = mapped.addr;
  out.port = mapped.port;
  return QUORIN_ERR_SUCCESS;
}

QuorinError stun_measure_allocation(platform::UdpSocket& socket, const std::vector<StunServer>& servers, NatResult& out,
                                    const QuorinLog* log, const StunQueryOptions& options) {
  std::vector<StunAnswer> answers;
  if (const QuorinError err = ask_servers(socket, servers, kAllocationAnswers, answers, log, options);
      err != QUORIN_ERR_SUCCESS) {
    return err;
  }
  // When fewer than kAllocationAnswers servers answered, the shortfall is passed on for
  // analyse_port_allocation to judge.
  return analyse_port_allocation(answers, out, log);
}

QuorinError stun_external_address(platform::UdpSocket& socket, const std::vector<StunServer>& servers, StunAnswer& out,
                                  const QuorinLog* log, const StunQueryOptions& options) {
  std::vector<StunAnswer> answers;
  if (const QuorinError err = ask_servers(socket, servers, 1, answers, log, options); err != QUORIN_ERR_SUCCESS) {
    return err;
  }
  // This is reached when every server failed, the list was empty or the socket was closed, because
  // ask_servers reports success in all three cases.
  if (answers.empty()) {
    QUORIN_LOGE(log, "Failed to get external address from any STUN server.");
    return QUORIN_ERR_UNKNOWN;
  }
  out = answers.front();
  return QUORIN_ERR_SUCCESS;
}

}  // namespace quorin
