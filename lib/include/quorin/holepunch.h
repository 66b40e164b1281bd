// The PSN web services of internet play: the account's console list, the
// remote-play session on PSN's session manager with its push-notification
// WebSocket, asking the console to join, and the session's deletion.
//
// Thread-safety: quorin_holepunch_list_devices may run on any number of
// threads at once. One thread drives a session (init, create, start, fini);
// quorin_holepunch_session_cancel may be called from any other thread at any
// time between init and fini.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "quorin/error.h"
#include "quorin/log.h"

namespace quorin {

// The PSN host names. They are deployment values: the library has none built
// in, and an operation whose host is empty fails with QUORIN_ERR_UNINITIALIZED
// after a line naming the missing host. Each is a host name, optionally with
// ":port"; requests go to "https://" + host + path.
struct QuorinPsnHosts {
  std::string api;          // the PSN web API: console list, session manager, commands
  std::string push_lookup;  // the push-server lookup endpoint
  std::string profile;      // the profile lookup endpoint (PS4 wake-up)
};

enum QuorinHolepunchConsoleType : int {
  QUORIN_HOLEPUNCH_CONSOLE_PS4 = 0,
  QUORIN_HOLEPUNCH_CONSOLE_PS5 = 1,
};

inline constexpr std::size_t kQuorinDeviceNameMax = 32;
inline constexpr std::size_t kQuorinDeviceIdSize = 32;

struct QuorinDeviceInfo {
  QuorinHolepunchConsoleType type = QUORIN_HOLEPUNCH_CONSOLE_PS5;
  std::string name;  // at most 32 bytes
  std::array<std::uint8_t, kQuorinDeviceIdSize> device_id{};
  bool remote_play_enabled = false;
};

// The account's consoles of the given type. Only PS5 is supported: other
// types fail after their log line. On failure *out is left empty.
QuorinError quorin_holepunch_list_devices(const QuorinPsnHosts& hosts, const std::string& access_token,
                                          QuorinHolepunchConsoleType type, std::vector<QuorinDeviceInfo>* out,
                                          const QuorinLog* log);

struct HolepunchSession;

// A session with its random identities made; nullptr when memory or the
// random source fails. The hosts and the log must outlive the session.
HolepunchSession* quorin_holepunch_session_init(const QuorinPsnHosts* hosts, const std::string& access_token,
                                                const QuorinLog* log);
// Opens the push channel, creates the session on PSN and waits until PSN
// confirms it and our membership.
QuorinError quorin_holepunch_session_create(HolepunchSession* session);
// Asks the console to join (a PS5 command or a PS4 wake-up) and waits until
// it has joined and sent its customData1. console_id: 32 bytes.
QuorinError quorin_holepunch_session_start(HolepunchSession* session, const std::uint8_t* console_id,
                                           QuorinHolepunchConsoleType console_type);
// Wakes every wait of the session; a wait that sees it returns
// QUORIN_ERR_CANCELED. Any thread.
void quorin_holepunch_session_cancel(HolepunchSession* session);
// Leaves the session on PSN (when it was created), stops the push channel
// and frees everything. Null is allowed.
void quorin_holepunch_session_fini(HolepunchSession* session);

// The keys the session request needs once the console has joined.
struct QuorinHolepunchKeys {
  std::array<std::uint8_t, 16> data1{};
  std::array<std::uint8_t, 16> data2{};
  std::array<std::uint8_t, 16> console_key{};
  // The PC's own address on its home network (its LOCAL candidate) with its
  // family marker; empty until the control path's offer is built.
  std::string local_addr;
  std::uint8_t local_family = 0;
};
QuorinError quorin_holepunch_session_keys(HolepunchSession* session, QuorinHolepunchKeys* out);

// Hole punching: the control path first (RUDP), then the data path (the
// stream), each an OFFER and ACCEPT exchanged with the console through the
// session's messages and a UDP path probed through both routers. Every call
// below runs on the thread that drives the session.

enum QuorinHolepunchPortType : int {
  QUORIN_HOLEPUNCH_PORT_TYPE_CTRL = 0,
  QUORIN_HOLEPUNCH_PORT_TYPE_DATA = 1,
};

// A STUN server, "host" and port. Host names are deployment values.
struct QuorinStunServer {
  std::string host;
  std::uint16_t port = 0;
};

// Where the offers' STUN servers come from. The lists are downloaded once,
// at the session's first offer, as text lines of "host:port" (IPv4) and
// "[address]:port" (IPv6, kept but not asked); a list that cannot be had is
// logged and passed over. The servers are asked in this order: the
// downloaded IPv4 list, then the built-in list with its first entry kept
// first and the rest shuffled. Without any, an offer that needs STUN fails
// after its log line.
struct QuorinStunSettings {
  std::string ipv4_list_url;  // "https://..."; empty: no downloaded list
  std::string ipv6_list_url;
  std::vector<QuorinStunServer> builtin;
};
void quorin_holepunch_session_set_stun(HolepunchSession* session, const QuorinStunSettings& settings);

// Starts looking for a UPnP gateway on the PC's network in the background;
// the first offer waits for it (7 s at most). Always succeeds unless memory
// runs out.
QuorinError quorin_holepunch_upnp_discover(HolepunchSession* session);

// Builds the next OFFER (the control path's, then the data path's); a
// previous one not yet sent is replaced. Punching a path without one
// builds it first.
QuorinError holepunch_session_create_offer(HolepunchSession* session);

// Punches the path: the console's OFFER acknowledged, ours sent and
// acknowledged, the console's candidates probed until one answers, ACCEPTs
// exchanged. The control path needs the console's customData1; the data
// path needs the control path. QUORIN_ERR_HOST_UNREACH when no candidate
// answered, QUORIN_ERR_TIMEOUT, QUORIN_ERR_CANCELED (cancel, or the console
// terminated).
QuorinError quorin_holepunch_session_punch_holes(HolepunchSession* session, QuorinHolepunchPortType type);

// The punched socket of a path, connected to the console; it stays the
// session's and closes at fini. -1 (after "chose an invalid holepunch port
// type!" for an unknown type) when there is none.
int quorin_holepunch_session_get_sock(HolepunchSession* session, int type);

// The console's address on the selected path (at most 64 characters), its
// family marker and the control path's port; UNINITIALIZED before the
// control path is up.
QuorinError quorin_holepunch_session_console_address(HolepunchSession* session, std::string* addr, std::uint8_t* family,
                                                     std::uint16_t* ctrl_port);

// How the PC's router allocates external ports: port step (-1 when not
// tested), whether it seems random, and the predicted external port.
struct QuorinHolepunchNat {
  int port_step = -1;
  bool random = false;
  int predicted_port = 0;
};
QuorinHolepunchNat quorin_holepunch_session_nat(HolepunchSession* session);

}  // namespace quorin
