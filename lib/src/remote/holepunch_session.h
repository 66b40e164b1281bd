// The PSN remote-play session behind quorin_holepunch_session_*: its record,
// the session messages to and from the console, and the waits that hole
// punching builds on.
//
// Thread-safety: one thread drives the session; the push channel's thread
// appends notifications and sends acknowledgements; cancel may come from
// any thread. The state bits have their own lock and condition.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/pipe_io.h"
#include "quorin/holepunch.h"
#include "remote/holepunch_state.h"
#include "remote/notification_queue.h"
#include "remote/offer_builder.h"
#include "remote/psn_http.h"
#include "remote/push_channel.h"
#include "remote/session_message.h"

namespace quorin {

inline constexpr int kNotificationWaitMs = 30000;
inline constexpr int kWsOpenWaitSeconds = 30;
inline constexpr int kDeletionWaitMs = 3000;
inline constexpr std::size_t kSessionIdLength = 36;

struct HolepunchSession {
  HolepunchSession(const QuorinPsnHosts* h, const QuorinLog* l) : hosts(h), log(l) {}

  const QuorinPsnHosts* hosts;
  const QuorinLog* log;
  std::string auth_header;
  // Guards what the push channel's thread reads of the session's identity
  // (session id, account id, console id and type); the driving thread writes
  // them under it.
  std::mutex ids_mutex;
  std::string session_id;
  std::string session_ids_header;
  std::int64_t account_id = 0;
  std::string online_id;
  std::string push_context_id;
  QuorinHolepunchConsoleType console_type = QUORIN_HOLEPUNCH_CONSOLE_PS5;
  std::array<std::uint8_t, 32> console_id{};
  std::string push_server;

  std::mutex state_mutex;
  std::condition_variable state_cond;
  std::uint32_t state = 0;

  NotificationQueue queue;
  std::atomic<bool> canceled{false};

  std::mutex request_mutex;
  int next_request_id = 1;

  std::uint16_t sid = 0;
  std::uint16_t peer_sid = 0;
  std::array<std::uint8_t, 20> local_hashed_id{};
  std::array<std::uint8_t, 20> peer_hashed_id{};
  std::array<std::uint8_t, 16> data1{};
  std::array<std::uint8_t, 16> data2{};
  std::array<std::uint8_t, 16> console_key{};

  // Hole punching: only the driving thread touches these, but for the
  // token, which cancel fires from any thread.
  platform::CancelToken cancel_token;  // wakes probing and STUN waits
  std::unique_ptr<UpnpGateway> upnp;
  bool upnp_waited = false;
  bool upnp_found = false;
  QuorinStunSettings stun_settings;
  bool stun_lists_fetched = false;
  std::vector<StunServer> stun_servers;   // in the order they are asked
  std::vector<StunServer> stun_servers6;  // the downloaded IPv6 list, not asked
  NatResult nat;
  std::unique_ptr<OfferPath> offer;  // built and not yet sent
  int offers_built = 0;              // the first is the control path's
  std::uint16_t ctrl_mapped_port = 0;
  std::uint16_t data_mapped_port = 0;
  platform::UdpSocket ctrl_socket;
  platform::UdpSocket data_socket;
  std::string local_addr;  // the control offer's LOCAL candidate
  std::uint8_t local_family = 0;
  std::string console_addr;
  std::uint8_t console_family = 0;
  std::uint16_t console_ctrl_port = 0;
  // What the last check took, for the figures of tests and logs.
  int last_resends = 0;
  std::size_t last_probing_sockets = 0;

  PsnHttp http;
  std::unique_ptr<PushChannel> push;  // last: its thread ends before the rest goes
};

// Removes the UPnP mappings of the offers and waits for the discovery; part
// of fini.
void holepunch_session_release_network(HolepunchSession* session);

std::uint32_t holepunch_session_state(HolepunchSession* session);
void holepunch_session_set_state(HolepunchSession* session, std::uint32_t bits);
// "Holepunch session state: %d = %s".
void holepunch_session_log_state(HolepunchSession* session);

// The next request id for our own messages.
int holepunch_session_take_request_id(HolepunchSession* session);

// Sends one message to the console; conn_request is the escaped JSON of a
// connection request, or "{}".
QuorinError holepunch_session_send_message(HolepunchSession* session, int action, int request_id, int error,
                                           const std::string& conn_request);

// Waits for a session message whose action is in action_mask; a TERMINATE
// ends the wait with CANCELED, others are logged and dropped.
QuorinError holepunch_session_wait_for_message(HolepunchSession* session, int action_mask, SessionMessage* out);

// Waits for the RESULT that acknowledges request_id.
QuorinError holepunch_session_wait_for_ack(HolepunchSession* session, int request_id);

}  // namespace quorin
