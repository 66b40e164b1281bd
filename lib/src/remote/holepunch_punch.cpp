// Punching the control and data paths of a PSN session: the offers built
// from the PC's candidates, the OFFER/ACCEPT exchange with the console over
// session messages, and the probing that selects the path.
#include <new>

#include "platform/net_adapters.h"
#include "quorin/random.h"
#include "remote/candidate_check.h"
#include "remote/holepunch_session.h"
#include "remote/stun_servers.h"

namespace quorin {

namespace {

// How long the selected socket keeps answering the console's late probes before silence ends the
// punch.
constexpr int kLateProbeWaitMs = 1000;

const char* path_name(bool data) {
  return data ? "data" : "control";
}

// Gives a value in [0, bound) built from random bytes; a zero bound gives 0 instead of dividing by
// zero. It is handed to stun_server_order as that function's random source.
std::uint32_t random_below(std::uint32_t bound) {
  std::uint32_t r = 0;
  random_bytes(reinterpret_cast<std::uint8_t*>(&r), sizeof r);
  return bound ? r % bound : 0;
}

std::vector<StunServer> to_servers(const std::vector<QuorinStunServer>& list) {
  std::vector<StunServer> out;
  out.reserve(list.size());
  for (const QuorinStunServer& s : list) out.push_back({s.host, s.port});
  return out;
}

// peer_sid and peer_hashed_id are only known once take_console_offer has run, so the identity must
// be built after it.
ProbeIdentity probe_identity(const HolepunchSession* s) {
  ProbeIdentity id;
  id.local_id = s->local_hashed_id;
  id.peer_id = s->peer_hashed_id;
  id.local_sid = s->sid;
  id.peer_sid = s->peer_sid;
  return id;
}

// The console's OFFER for this path: its sid and hashed id become the
// peer's, and it is acknowledged.
QuorinError take_console_offer(HolepunchSession* s, bool data, std::vector<Candidate>* candidates) {
  SessionMessage offer;
  // Blocks until an OFFER arrives; other session messages are skipped, and a TERMINATE ends the
  // wait with CANCELED.
  QuorinError err = holepunch_session_wait_for_message(s, HOLEPUNCH_OFFER, &offer);
  if (err != QUORIN_ERR_SUCCESS) return err;
  if (!offer.conn_request) {
    QUORIN_LOGE(s->log, "quorin_holepunch_session_punch_holes: the console's offer carries no connection request");
    return QUORIN_ERR_INVALID_DATA;
  }
  // Narrowed to 16 bits because the probes carry the sids as uint16.
  s->peer_sid = static_cast<std::uint16_t>(offer.conn_request->sid);
  s->peer_hashed_id = offer.conn_request->local_hashed_id;
  *candidates = offer.conn_request->candidates;
  holepunch_session_set_state(s, data ? HOLEPUNCH_STATE_DATA_OFFER_RECEIVED : HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED);
  // The RESULT echoes the console's request id, the same way holepunch_session_wait_for_ack
  // matches ours. A failed send fails the punch even though the offer was already taken.
  return holepunch_session_send_message(s, HOLEPUNCH_RESULT, offer.request_id, 0, "{}");
}

// A downloaded STUN list; empty (after its line) when it cannot be had.
std::vector<StunServer> fetch_stun_list(HolepunchSession* s, const std::string& url, bool ipv6) {
  // An unset URL means no download and no request.
  if (url.empty()) return {};
  PsnRequest r;
  r.func = "fetch_stun_list";
  r.url = url;
  PsnResponse response;
  // A failed download is not fatal: the IPv4 order then rests on the built-in servers alone.
  if (s->http.perform(r, &response, s->log, &s->canceled) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGW(s->log, "fetch_stun_list: could not download the STUN server list %s", url.c_str());
    return {};
  }
  return parse_stun_list(response.body, ipv6);
}

// The servers the offers ask, with the lists downloaded once per session.
void prepare_stun_servers(HolepunchSession* s) {
  // The flag is set before the downloads, so a failed download is not retried in this session;
  // set_stun clears it so the new URLs are fetched.
  if (s->stun_lists_fetched) return;
  s->stun_lists_fetched = true;
  const std::vector<StunServer> downloaded = fetch_stun_list(s, s->stun_settings.ipv4_list_url, false);
  s->stun_servers6 = fetch_stun_list(s, s->stun_settings.ipv6_list_url, true);
  s->stun_servers = stun_server_order(downloaded, to_servers(s->stun_settings.builtin), &random_below);
}

}  // namespace

void quorin_holepunch_session_set_stun(HolepunchSession* session, const QuorinStunSettings& settings) {
  session->stun_settings = settings;
  // The next offer downloads the lists again from the new settings.
  session->stun_lists_fetched = false;
}

QuorinError quorin_holepunch_upnp_discover(HolepunchSession* session) {
  // Discovery starts at most once per session; a second call keeps the running gateway.
  if (session->upnp) return QUORIN_ERR_SUCCESS;
  // A nothrow allocation, so running out of memory becomes QUORIN_ERR_MEMORY instead of an
  // exception.
  session->upnp.reset(new (std::nothrow) UpnpGateway(session->log));
  if (!session->upnp) return QUORIN_ERR_MEMORY;
  // Discovery keeps running after this returns; create_offer waits for its result once, for at
  // most kUpnpWaitMs.
  session->upnp->start();
  return QUORIN_ERR_SUCCESS;
}

QuorinError holepunch_session_create_offer(HolepunchSession* session) {
  HolepunchSession* s = session;
  // The unused offer is dropped and its sockets close. offers_built already counts it, so the
  // offer built next is a data offer.
  if (s->offer) {
    QUORIN_LOGW(s->log,
                "Overwriting previously unsent offer message. Make sure you're punching the control hole before the "
                "data hole!");
    QUORIN_LOGW(s->log,
                "Overwriting previously unused message. Make sure you're punching the control hole before the data "
                "hole!");
    s->offer.reset();
  }
  // A cancel during the wait returns before upnp_waited is set, so a later call waits again.
  if (s->upnp && !s->upnp_waited) {
    s->upnp_found = s->upnp->wait(kUpnpWaitMs, &s->canceled);
    if (s->canceled) return QUORIN_ERR_CANCELED;
    s->upnp_waited = true;
  }
  prepare_stun_servers(s);
  // The number of offers built so far decides the path, not the port type: the first offer is the
  // control one and every later one is a data one.
  const bool data = s->offers_built > 0;
  OfferContext context;
  context.gateway = s->upnp_found ? s->upnp.get() : nullptr;
  context.stun_servers = s->stun_servers;
  context.nat = &s->nat;
  context.sid = s->sid;
  // The control offer is built before the console's OFFER, so its peer sid is 0; the data offer
  // already knows the peer sid.
  context.peer_sid = data ? s->peer_sid : 0;
  context.local_hashed_id = s->local_hashed_id;
  // Without a found gateway the local IPv4 address is offered, or an empty string when none is
  // found.
  if (!context.gateway) context.local_address = local_ipv4_address(platform::list_adapters()).value_or("");
  context.stun_options.cancel = &s->cancel_token;

  auto path = std::unique_ptr<OfferPath>(new (std::nothrow) OfferPath);
  if (!path) return QUORIN_ERR_MEMORY;
  const QuorinError err = create_offer(context, *path, s->log);
  if (err != QUORIN_ERR_SUCCESS) return err;
  // The mapped local port is kept per path so holepunch_session_release_network can delete the
  // mapping later.
  if (path->upnp_mapped) (data ? s->data_mapped_port : s->ctrl_mapped_port) = path->local_port;
  // Only the control path's local address is kept; quorin_holepunch_session_keys hands it out.
  if (!data) {
    s->local_addr = path->local.addr;
    s->local_family = path->local.family;
  }
  ++s->offers_built;
  s->offer = std::move(path);
  return QUORIN_ERR_SUCCESS;
}

QuorinError quorin_holepunch_session_punch_holes(HolepunchSession* session, QuorinHolepunchPortType type) {
  HolepunchSession* s = session;
  const bool data = type == QUORIN_HOLEPUNCH_PORT_TYPE_DATA;
  const std::uint32_t state = holepunch_session_state(s);
  // The control path needs customData1, which quorin_holepunch_session_start receives. The data
  // path needs the control path established. Both checks read one snapshot of the state.
  if (!data && !(state & HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED)) {
    QUORIN_LOGE(s->log, "quorin_holepunch_session_punch_holes: customData1 not received yet.");
    return QUORIN_ERR_UNINITIALIZED;
  }
  if (data && !(state & HOLEPUNCH_STATE_CTRL_ESTABLISHED)) {
    QUORIN_LOGE(s->log, "quorin_holepunch_session_punch_holes: Control port not open yet.");
    return QUORIN_ERR_UNINITIALIZED;
  }
  QuorinError err = QUORIN_ERR_SUCCESS;
  // An offer built earlier by holepunch_session_create_offer is used as is; otherwise one is built
  // now.
  if (!s->offer) {
    err = holepunch_session_create_offer(s);
    if (err != QUORIN_ERR_SUCCESS) return err;
  }
  // The offer is used up whatever happens below; its sockets close with it.
  const std::unique_ptr<OfferPath> offer = std::move(s->offer);

  std::vector<Candidate> console_candidates;
  // On failure the moved offer goes out of scope and its sockets close, so a retry builds a fresh
  // offer.
  err = take_console_offer(s, data, &console_candidates);
  if (err != QUORIN_ERR_SUCCESS) return err;
  // The control offer went out before the console's sid was known.
  offer->request.peer_sid = data ? s->peer_sid : 0;

  // Ids come from a shared counter; the ack wait below matches on this id and logs RESULTs for any
  // other id.
  const int offer_id = holepunch_session_take_request_id(s);
  err = holepunch_session_send_message(s, HOLEPUNCH_OFFER, offer_id, 0,
                                       connection_request_json(offer->request, s->account_id));
  if (err != QUORIN_ERR_SUCCESS) return err;
  err = holepunch_session_wait_for_ack(s, offer_id);
  if (err == QUORIN_ERR_TIMEOUT) {
    QUORIN_LOGE(s->log, "quorin_holepunch_session_punch_holes: Timed out waiting for ACK of our connection offer.");
  }
  if (err != QUORIN_ERR_SUCCESS) return err;

  const ProbeIdentity id = probe_identity(s);
  CandidateCheckOptions options;
  options.random_mode = s->nat.random;
  options.cancel = &s->cancel_token;
  CandidateCheckResult checked;
  // A default UdpSocket is passed for the IPv6 side, which check_candidates allows to be invalid,
  // so only the offer's IPv4 socket probes.
  err = check_candidates(std::move(offer->main), {}, console_candidates, id, options, checked, s->log);
  // The counts are kept whether or not the check succeeded.
  s->last_resends = checked.resends;
  s->last_probing_sockets = checked.probing_sockets;
  if (err != QUORIN_ERR_SUCCESS) {
    // A cancel returns without the failure log.
    if (err != QUORIN_ERR_CANCELED) {
      QUORIN_LOGE(s->log, "quorin_holepunch_session_punch_holes: Failed to find reachable candidate for %s connection.",
                  path_name(data));
    }
    return err;
  }

  const int accept_id = holepunch_session_take_request_id(s);
  // The ACCEPT names the candidate that answered, together with our local and static candidates.
  const ConnectionRequest accept =
      make_accept_request(s->sid, s->peer_sid, checked.selected, offer->local, offer->static_candidate);
  err =
      holepunch_session_send_message(s, HOLEPUNCH_ACCEPT, accept_id, 0, connection_request_json(accept, s->account_id));
  if (err != QUORIN_ERR_SUCCESS) return err;
  SessionMessage console_accept;
  // The console's own ACCEPT must arrive and be acknowledged by its request id before the path
  // counts as established.
  err = holepunch_session_wait_for_message(s, HOLEPUNCH_ACCEPT, &console_accept);
  if (err == QUORIN_ERR_TIMEOUT) {
    QUORIN_LOGE(s->log,
                "quorin_holepunch_session_punch_holes: Timed out waiting for ACCEPT holepunch session message.");
  }
  if (err != QUORIN_ERR_SUCCESS) return err;
  err = holepunch_session_send_message(s, HOLEPUNCH_RESULT, console_accept.request_id, 0, "{}");
  if (err != QUORIN_ERR_SUCCESS) return err;

  // Each path overwrites the console address; the console's control port is taken only from the
  // control path.
  s->console_addr = checked.selected.addr;
  s->console_family = checked.selected.family;
  platform::UdpSocket& socket = data ? s->data_socket : s->ctrl_socket;
  // The session owns the connected socket from here; quorin_holepunch_session_get_sock hands out
  // its descriptor.
  socket = std::move(checked.socket);
  if (data) {
    holepunch_session_set_state(s, HOLEPUNCH_STATE_DATA_ESTABLISHED);
    QUORIN_LOGI(s->log, "quorin_holepunch_session_punch_holes: Data connection established.");
  } else {
    s->console_ctrl_port = checked.selected.port;
    holepunch_session_set_state(s, HOLEPUNCH_STATE_CTRL_ESTABLISHED);
    QUORIN_LOGI(s->log, "quorin_holepunch_session_punch_holes: Control connection established.");
  }

  // The console may still be probing the path it chose; silence is fine.
  err = serve_late_probes(socket, id, kLateProbeWaitMs, &s->cancel_token, s->log);
  holepunch_session_log_state(s);
  // TIMEOUT means the console sent no late probe, which counts as success. Any other error, a
  // cancel included, is returned even though the state bit for the path is already set.
  return err == QUORIN_ERR_TIMEOUT ? QUORIN_ERR_SUCCESS : err;
}

int quorin_holepunch_session_get_sock(HolepunchSession* session, int type) {
  // Returns -1 while the path is not established and for any other type.
  if (type == QUORIN_HOLEPUNCH_PORT_TYPE_CTRL) return session->ctrl_socket.valid() ? session->ctrl_socket.fd() : -1;
  if (type == QUORIN_HOLEPUNCH_PORT_TYPE_DATA) return session->data_socket.valid() ? session->data_socket.fd() : -1;
  QUORIN_LOGE(session->log, "chose an invalid holepunch port type!");
  return -1;
}

QuorinError quorin_holepunch_session_console_address(HolepunchSession* session, std::string* addr, std::uint8_t* family,
                                                     std::uint16_t* ctrl_port) {
  // Needs the control path. The address is cut to kCandidateAddrMax characters.
  if (!(holepunch_session_state(session) & HOLEPUNCH_STATE_CTRL_ESTABLISHED)) return QUORIN_ERR_UNINITIALIZED;
  *addr = session->console_addr.substr(0, kCandidateAddrMax);
  *family = session->console_family;
  *ctrl_port = session->console_ctrl_port;
  return QUORIN_ERR_SUCCESS;
}

QuorinHolepunchNat quorin_holepunch_session_nat(HolepunchSession* session) {
  QuorinHolepunchNat nat;
  nat.port_step = session->nat.port_step;
  nat.random = session->nat.random;
  nat.predicted_port = session->nat.predicted_port;
  return nat;
}

void holepunch_session_release_network(HolepunchSession* session) {
  HolepunchSession* s = session;
  if (!s->upnp) return;
  QUORIN_LOGI(s->log, "Waiting for UPnP discovery thread to finish...");
  // Mappings are deleted only when the gateway was found; a zero port means that path made no
  // mapping.
  if (s->upnp_found) {
    const struct {
      std::uint16_t port;
      const char* deleted;
      const char* failed;
    } mappings[] = {
        {s->ctrl_mapped_port, "Deleted UPNP local port ctrl mapping", "Couldn't delete UPNP local port ctrl mapping"},
        {s->data_mapped_port, "Deleted UPNP local port data mapping", "Couldn't delete UPNP local port data mapping"},
    };
    for (const auto& m : mappings) {
      if (m.port == 0) continue;
      if (s->upnp->delete_mapping(m.port)) {
        QUORIN_LOGI(s->log, "%s", m.deleted);
      } else {
        QUORIN_LOGE(s->log, "%s", m.failed);
      }
    }
  }
  s->upnp.reset();  // joins the discovery
}

}  // namespace quorin
