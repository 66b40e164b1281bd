/*
 * Finds the PC's home-network address and builds one path's OFFER: a fresh IPv4 UDP socket, its
 * LOCAL candidate, and either a STATIC candidate from a UPnP mapping or candidates derived from
 * STUN. The first offer built through STUN measures the router's port allocation into the shared
 * NatResult. Later offers only ask for the external address and reuse that measurement.
 */
#include "remote/offer_builder.h"

namespace quorin {

namespace {

// Every candidate built here is IPv4 and carries this family value.
constexpr std::uint8_t kIpv4Marker = 4;

Candidate candidate(CandidateType type, const std::string& addr, std::uint16_t port) {
  Candidate c;
  c.type = type;
  c.addr = addr;
  c.family = kIpv4Marker;
  c.port = port;
  return c;
}

}  // namespace

std::optional<std::string> local_ipv4_address(const std::vector<platform::Adapter>& adapters) {
  std::optional<std::string> found;
  for (const platform::Adapter& a : adapters) {
    const bool wifi = a.if_type == platform::kIfTypeWifi;
    if (!wifi && a.if_type != platform::kIfTypeEthernet) continue;
    for (const platform::AdapterAddressV4& address : a.ipv4) {
      if (address.address_be == 0) continue;
      found = platform::format_ipv4(address.address_be);
      break;
    }
    // The test covers any address found so far, so a Wi-Fi adapter without one still ends the walk
    // once an earlier Ethernet adapter gave one. Otherwise each later Ethernet adapter with an
    // address replaces the earlier answer.
    if (wifi && found) break;
  }
  return found;
}

QuorinError create_offer(OfferContext& context, OfferPath& out, const QuorinLog* log) {
  // The path's IPv4 socket on a port the system chooses. An IPv6 socket on
  // the same port would follow here, but the console takes no IPv6 path.
  out.main = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
  if (!out.main.valid() || out.main.set_reuse_address(true) != 0 ||
      out.main.bind(platform::SockAddr::ipv4(0, 0)) != 0) {
    QUORIN_LOGE(log, "holepunch_session_create_offer: Could not open the offer's socket");
    return QUORIN_ERR_NETWORK;
  }
  // Binding to port 0 lets the system pick the port, which is read back because every candidate
  // names it.
  out.local_port = out.main.local_address()->port;

  const std::string lan = context.gateway ? context.gateway->lan_address() : context.local_address;
  if (lan.empty()) {
    QUORIN_LOGE(log, "Couldn't find a valid local address!");
    return QUORIN_ERR_UNKNOWN;
  }
  out.local = candidate(CandidateType::LOCAL, lan, out.local_port);

  std::vector<Candidate> candidates;
  // A gateway that maps the port and reports an external address gives STATIC then LOCAL and skips
  // STUN. If the external address is empty, upnp_mapped stays true while the STUN branch below
  // still runs.
  if (context.gateway && context.gateway->add_mapping(out.local_port)) {
    out.upnp_mapped = true;
    QUORIN_LOGI(log, "holepunch_session_create_offer: Added local UPNP port mapping to port %u",
                static_cast<unsigned>(out.local_port));
    const std::string external = context.gateway->external_address();
    if (!external.empty()) {
      out.static_candidate = candidate(CandidateType::STATIC, external, out.local_port);
      candidates = {out.static_candidate, out.local};
    }
  }

  if (candidates.empty()) {
    NatResult& nat = *context.nat;
    std::string external;
    int predicted = 0;
    QuorinError err;
    // port_step is -1 until the first offer built through STUN measures it. For example, the
    // control offer fills nat, and the data offer then asks once for the external address and
    // keeps nat's step.
    if (nat.port_step == -1) {
      err = stun_measure_allocation(out.main, context.stun_servers, nat, log, context.stun_options);
      external = nat.external_addr;
      predicted = nat.predicted_port;
    } else {
      StunAnswer answer;
      err = stun_external_address(out.main, context.stun_servers, answer, log, context.stun_options);
      external = answer.addr;
      predicted = answer.port;
    }
    if (err != QUORIN_ERR_SUCCESS) {
      QUORIN_LOGE(log, "holepunch_session_create_offer: Could not get remote address from STUN");
      // CANCELED is passed through so the caller can tell a cancel from a failure; every other
      // error becomes UNKNOWN.
      return err == QUORIN_ERR_CANCELED ? err : QUORIN_ERR_UNKNOWN;
    }
    out.static_candidate = candidate(CandidateType::STATIC, external, out.local_port);
    candidates = offer_candidates(nat, external, predicted, out.local_port, out.local, log);
  }

  QUORIN_LOGI(log,
              "holepunch_session_create_offer: IPV6 NOT supported by your PlayStation console. Skipping IPV6 "
              "connection");
  out.request = make_offer_request(context.sid, context.peer_sid, context.local_hashed_id, std::move(candidates));
  return QUORIN_ERR_SUCCESS;
}

}  // namespace quorin
