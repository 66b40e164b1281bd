// The OFFER of one path (control, then data): the sockets it is made from
// and the candidates it names, from the router's UPnP mapping when there is
// a gateway, else from what the STUN servers see and the router's measured
// way of allocating ports.
//
// Thread-safety: runs on the calling thread; the cancel token may be
// cancelled from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net_adapters.h"
#include "platform/net_socket.h"
#include "platform/pipe_io.h"
#include "quorin/error.h"
#include "quorin/log.h"
#include "remote/candidate.h"
#include "remote/port_prediction.h"
#include "remote/probe_packet.h"
#include "remote/stun_client.h"
#include "remote/upnp_gateway.h"

namespace quorin {

// The PC's address on its home network without a gateway to ask: the first
// usable address of the last Ethernet adapter, unless a Wi-Fi adapter comes
// first in the walk, which ends it.
std::optional<std::string> local_ipv4_address(const std::vector<platform::Adapter>& adapters);

struct OfferContext {
  UpnpGateway* gateway = nullptr;  // a connected gateway, or none
  std::vector<StunServer> stun_servers;
  NatResult* nat = nullptr;  // the session's: port_step -1 until measured
  std::uint32_t sid = 0;
  std::uint32_t peer_sid = 0;  // 0 for the control offer
  HashedId local_hashed_id{};
  std::string local_address;  // the walk's answer, used without a gateway
  StunQueryOptions stun_options;
};

struct OfferPath {
  platform::UdpSocket main;  // IPv4, where the path's probes go out
  std::uint16_t local_port = 0;
  Candidate local;             // the client's own LOCAL candidate
  Candidate static_candidate;  // and its STATIC one
  bool upnp_mapped = false;    // a mapping of local_port to remove at the end
  ConnectionRequest request;
};

QuorinError create_offer(OfferContext& context, OfferPath& out, const QuorinLog* log);

}  // namespace quorin
