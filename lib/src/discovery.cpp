// Discovery datagrams, the discovery socket and its receive thread, and the wake-up.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input_record.h"
#include "platform/hex.h"
#include "quorin/discovery.h"
#include "quorin/http.h"
#include "worker.h"

namespace quorin {

namespace {

// Replies longer than this are cut: consoles send a few hundred bytes at most.
constexpr std::size_t kReplyMax = DISCOVERY_PACKET_SIZE - 1;

// A default address of the given family with only the port set, used for binding to every local
// interface.
platform::SockAddr any_address(platform::AddrFamily family, std::uint16_t port) {
  platform::SockAddr a;
  a.family = family;
  a.port = port;
  return a;
}

// Runs on the discovery thread until it is stopped or hits a socket error that is not skipped.
// Each valid reply is parsed and handed to the callback on this thread.
void discovery_thread_run(QuorinDiscoveryThread* thread, const std::stop_token& stop) {
  // The socket wait watches the event, not the token.
  const std::stop_callback wake(stop, [thread] { thread->stop_event->cancel(); });
  QuorinDiscovery* discovery = thread->discovery;
  char buf[DISCOVERY_PACKET_SIZE];
  for (;;) {
    // Blocks until a datagram arrives or the stop event is cancelled; the stop callback above
    // cancels it when a stop is requested.
    const platform::WaitResult w = platform::wait_readable(discovery->socket.fd(), thread->stop_event.get(), -1);
    if (w == platform::WaitResult::kCanceled) return;
    if (w != platform::WaitResult::kReady) {
      QUORIN_LOGE(discovery->log, "Discovery thread failed to select");
      return;
    }
    platform::SockAddr from;
    int error = 0;
    // Reads at most one byte less than the buffer, so the terminator written below always fits.
    const long n = discovery->socket.recv_from({reinterpret_cast<std::uint8_t*>(buf), kReplyMax}, &from, &error);
    if (n < 0) {
      // Would-block, over-long datagrams and connection resets are passed over; any other receive
      // error is logged and ends the thread.
      if (platform::socket_error_would_block(error) || platform::socket_error_message_too_long(error) ||
          platform::socket_error_connection_reset(error))
        continue;
      QUORIN_LOGE(discovery->log, "Discovery thread failed to read from socket: socket error %d", error);
      return;
    }
    if (n == 0) continue;
    buf[n] = '\0';
    DiscoveryHost host;
    // Records the raw reply before parsing, so invalid replies are recorded too.
    record_input("discovery_reply", {reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)});
    if (discovery_reply_parse(buf, static_cast<std::size_t>(n), platform::format_address(from), &host) !=
        QUORIN_ERR_SUCCESS) {
      QUORIN_LOGI(discovery->log, "Discovery Response invalid");
      continue;
    }
    // The host is a local that is rebuilt on the next iteration, so the callback must copy
    // whatever it keeps.
    thread->cb(&host, thread->cb_user);
  }
}

}  // namespace

// Returns snprintf's result, the full length wanted, so the caller must check it against the size.
// Returns -1 when no protocol version is set or the kind is neither search nor wake-up. Lines end
// in a bare newline.
int discovery_request_format(char* buf, std::size_t size, const DiscoveryRequest& request) {
  if (!request.protocol_version) return -1;
  switch (request.kind) {
    case DISCOVERY_CMD_SRCH:
      return std::snprintf(buf, size, "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:%s\n",
                           request.protocol_version);
    case DISCOVERY_CMD_WAKEUP:
      return std::snprintf(buf, size,
                           "WAKEUP * HTTP/1.1\nclient-type:vr\nauth-type:R\nmodel:w\napp-type:r\n"
                           "user-credential:%" PRIu64 "\ndevice-discovery-protocol-version:%s\n",
                           request.user_credential, request.protocol_version);
    default: return -1;
  }
}

const char* discovery_host_state_string(DiscoveryHostState state) {
  switch (state) {
    case DISCOVERY_HOST_STATE_READY: return "ready";
    case DISCOVERY_HOST_STATE_STANDBY: return "standby";
    default: return "unknown";
  }
}

// True only when the reply carried a protocol version equal to the PS5 constant; a reply without
// one counts as not PS5.
bool discovery_host_is_ps5(const DiscoveryHost& host) {
  return host.device_discovery_protocol_version &&
         *host.device_discovery_protocol_version == DISCOVERY_PROTOCOL_VERSION_PS5;
}

// strtoll reads only leading digits, so a missing or non-numeric version gives 0 and the unknown
// PS4 target. Example: "8050001" gives PS5_1 from a PS5 host but PS4_10 otherwise, and "7000000"
// gives PS4_9 from either.
QuorinTarget discovery_host_target(const DiscoveryHost& host) {
  const long long v = host.system_version ? std::strtoll(host.system_version->c_str(), nullptr, 10) : 0;
  const bool ps5 = discovery_host_is_ps5(host);
  if (ps5 && v >= 8050001) return QUORIN_TARGET_PS5_1;
  if (ps5 && v == 8050000) return QUORIN_TARGET_PS5_UNKNOWN;
  if (v >= 8000000) return QUORIN_TARGET_PS4_10;
  if (v >= 7000000) return QUORIN_TARGET_PS4_9;
  if (v >= 1) return QUORIN_TARGET_PS4_8;
  return QUORIN_TARGET_PS4_UNKNOWN;
}

QuorinError discovery_reply_parse(const char* buf, std::size_t len, const std::string& sender_addr,
                                  DiscoveryHost* out) {
  HttpResponse response;
  if (const QuorinError err = http_response_parse(&response, buf, len); err != QUORIN_ERR_SUCCESS) return err;
  DiscoveryHost host;
  // Status 200 means ready and 620 means standby; any other status still yields a host, with
  // unknown state.
  host.state = response.code == 200   ? DISCOVERY_HOST_STATE_READY
               : response.code == 620 ? DISCOVERY_HOST_STATE_STANDBY
                                      : DISCOVERY_HOST_STATE_UNKNOWN;
  host.sender_addr = sender_addr;
  struct Field {
    std::string_view key;
    std::optional<std::string> DiscoveryHost::*member;
  };
  // Maps header names to optional members of DiscoveryHost; an absent header leaves its member
  // empty.
  static const Field kFields[] = {
      {"system-version", &DiscoveryHost::system_version},
      {"device-discovery-protocol-version", &DiscoveryHost::device_discovery_protocol_version},
      {"host-name", &DiscoveryHost::host_name},
      {"host-type", &DiscoveryHost::host_type},
      {"host-id", &DiscoveryHost::host_id},
      {"running-app-titleid", &DiscoveryHost::running_app_titleid},
      {"running-app-name", &DiscoveryHost::running_app_name},
  };
  for (const Field& f : kFields) {
    if (const std::string_view* v = response.find(f.key)) host.*f.member = std::string(*v);
  }
  if (const std::string_view* v = response.find("host-request-port")) {
    const std::string port(*v);
    // Base 0 accepts decimal, 0x-prefixed hex or leading-zero octal. Unparsable text becomes 0,
    // and larger values are cut to 16 bits by the cast.
    host.host_request_port = static_cast<std::uint16_t>(std::strtoul(port.c_str(), nullptr, 0));
  }
  *out = std::move(host);
  return QUORIN_ERR_SUCCESS;
}

QuorinError discovery_init(QuorinDiscovery* discovery, const QuorinLog* log, platform::AddrFamily family) {
  discovery->log = log;
  discovery->socket = platform::UdpSocket::open(family);
  if (!discovery->socket.valid()) {
    QUORIN_LOGE(log, "Discovery failed to create socket");
    return QUORIN_ERR_NETWORK;
  }
  // Consoles answer to the port the search came from; a fixed range lets a
  // firewall rule allow the replies.
  bool bound = false;
  // Walks the fixed local range, logging each failure, and stops at the first port that binds.
  for (std::uint16_t port = DISCOVERY_LOCAL_PORT_FIRST; port <= DISCOVERY_LOCAL_PORT_LAST; port++) {
    if (discovery->socket.bind(any_address(family, port)) == 0) {
      bound = true;
      break;
    }
    if (port < DISCOVERY_LOCAL_PORT_LAST)
      QUORIN_LOGI(log, "Discovery failed to bind port %u, trying one higher", static_cast<unsigned>(port));
    else
      QUORIN_LOGI(log, "Discovery failed to bind port %u, trying random", static_cast<unsigned>(port));
  }
  // If the whole range is taken, binds to port 0 so the system picks one. Only if that also fails
  // is the socket closed and an error returned.
  if (!bound && discovery->socket.bind(any_address(family, 0)) != 0) {
    QUORIN_LOGE(log, "Discovery failed to bind");
    discovery->socket.close();
    return QUORIN_ERR_NETWORK;
  }
  // A failure to set the broadcast option is only logged, and init still succeeds.
  if (discovery->socket.set_broadcast(true) != 0) QUORIN_LOGE(log, "Discovery failed to setsockopt SO_BROADCAST");
  return QUORIN_ERR_SUCCESS;
}

void discovery_fini(QuorinDiscovery* discovery) {
  discovery->socket.close();
}

QuorinError discovery_send(QuorinDiscovery* discovery, const DiscoveryRequest& request,
                           const platform::SockAddr& addr) {
  // The address must match the socket's family; for example, an IPv6 address on an IPv4 socket is
  // refused.
  if (addr.family != discovery->socket.family()) return QUORIN_ERR_INVALID_DATA;
  char buf[DISCOVERY_PACKET_SIZE];
  const int len = discovery_request_format(buf, sizeof(buf), request);
  if (len < 0) return QUORIN_ERR_UNKNOWN;
  // A result at or above the buffer size means snprintf cut the text.
  if (static_cast<std::size_t>(len) >= sizeof(buf)) return QUORIN_ERR_BUF_TOO_SMALL;
  // The console expects the terminating NUL as part of the datagram.
  const int error =
      discovery->socket.send_to({reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(len) + 1}, addr);
  // A send error is returned only for IPv4; for IPv6 the call still reports success.
  if (error != 0 && addr.family == platform::AddrFamily::kIPv4) {
    QUORIN_LOGE(discovery->log, "Discovery failed to send: socket error %d", error);
    return QUORIN_ERR_NETWORK;
  }
  return QUORIN_ERR_SUCCESS;
}

// Creates the stop event before the thread, so the thread's first wait can watch it. If the event
// or the thread fails, the event is released and nothing runs.
QuorinError discovery_thread_start(QuorinDiscoveryThread* thread, QuorinDiscovery* discovery, QuorinDiscoveryCb cb,
                                   void* cb_user) {
  thread->discovery = discovery;
  thread->cb = cb;
  thread->cb_user = cb_user;
  thread->stop_event = std::make_unique<platform::CancelToken>();
  if (!thread->stop_event->valid()) {
    thread->stop_event.reset();
    return QUORIN_ERR_UNKNOWN;
  }
  // The lambda holds the raw thread pointer, so the QuorinDiscoveryThread must stay alive until
  // discovery_thread_stop has joined; the destructor does that.
  const QuorinError err = start_named_thread(thread->thread, "Quorin Discovery", [thread](const std::stop_token& stop) {
    discovery_thread_run(thread, stop);
  });
  if (err != QUORIN_ERR_SUCCESS) thread->stop_event.reset();
  return err;
}

QuorinDiscoveryThread::~QuorinDiscoveryThread() {
  discovery_thread_stop(this);
}

// Requesting a stop fires the thread's stop callback, which cancels the event and ends its wait.
// The event is released only after the join. A second call finds nothing joinable and just resets
// the already empty pointer.
QuorinError discovery_thread_stop(QuorinDiscoveryThread* thread) {
  if (thread->thread.joinable()) {
    thread->thread.request_stop();
    thread->thread.join();
  }
  thread->stop_event.reset();
  return QUORIN_ERR_SUCCESS;
}

std::optional<std::uint64_t> discovery_wake_credential(std::string_view regist_key_text) {
  return platform::hex_parse_number(regist_key_text, 8);
}

QuorinError discovery_wakeup(const QuorinLog* log, QuorinDiscovery* discovery, const char* host,
                             std::uint64_t user_credential, bool ps5) {
  // A colon in the host text selects IPv6, otherwise IPv4, and resolution then looks only in that
  // family.
  const platform::AddrFamily family =
      std::strchr(host, ':') ? platform::AddrFamily::kIPv6 : platform::AddrFamily::kIPv4;
  platform::SockAddr addr;
  switch (platform::resolve_host(host, family, &addr)) {
    case platform::ResolveResult::kLookupFailed:
      QUORIN_LOGE(log, "DiscoveryManager failed to getaddrinfo for wakeup");
      return QUORIN_ERR_NETWORK;
    case platform::ResolveResult::kNoSuitableAddress:
      QUORIN_LOGE(log, "DiscoveryManager failed to get suitable address from getaddrinfo for wakeup");
      return QUORIN_ERR_UNKNOWN;
    case platform::ResolveResult::kOk: break;
  }
  // The port and the protocol version come from the ps5 flag, not from the resolved address.
  addr.port = ps5 ? DISCOVERY_PORT_PS5 : DISCOVERY_PORT_PS4;

  DiscoveryRequest request;
  request.kind = DISCOVERY_CMD_WAKEUP;
  request.protocol_version = ps5 ? DISCOVERY_PROTOCOL_VERSION_PS5 : DISCOVERY_PROTOCOL_VERSION_PS4;
  request.user_credential = user_credential;
  // When a discovery is given, its socket is used, so its family must match the resolved address.
  // Otherwise a temporary socket is opened, bound as in discovery_init, used once and closed.
  if (discovery) return discovery_send(discovery, request, addr);

  QuorinDiscovery temporary;
  if (const QuorinError err = discovery_init(&temporary, log, addr.family); err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Failed to init temporary discovery for wakeup: %s", quorin_error_string(err));
    return err;
  }
  const QuorinError err = discovery_send(&temporary, request, addr);
  discovery_fini(&temporary);
  return err;
}

}  // namespace quorin
