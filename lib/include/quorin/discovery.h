// Console discovery and wake datagrams: formatting, reply parsing, the
// discovery socket with its receive thread, the Discovery Service that pings
// and keeps a table of live consoles, and the wake-up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net_socket.h"
#include "platform/pipe_io.h"
#include "quorin/error.h"
#include "quorin/log.h"
#include "quorin/target.h"

namespace quorin {

inline constexpr std::uint16_t DISCOVERY_PORT_PS4 = 987;
inline constexpr std::uint16_t DISCOVERY_PORT_PS5 = 9302;
inline constexpr std::uint16_t DISCOVERY_LOCAL_PORT_FIRST = 9303;
inline constexpr std::uint16_t DISCOVERY_LOCAL_PORT_LAST = 9319;
inline constexpr const char* DISCOVERY_PROTOCOL_VERSION_PS4 = "00020020";
inline constexpr const char* DISCOVERY_PROTOCOL_VERSION_PS5 = "00030010";
inline constexpr std::size_t DISCOVERY_PACKET_SIZE = 512;

enum DiscoveryCmd : int { DISCOVERY_CMD_SRCH = 0, DISCOVERY_CMD_WAKEUP = 1 };

struct DiscoveryRequest {
  int kind = DISCOVERY_CMD_SRCH;
  const char* protocol_version = nullptr;
  std::uint64_t user_credential = 0;  // wakeup only
};

// Writes the request's text with its NUL into buf. Returns the text length
// (without the NUL), or -1 when the request cannot be formatted. A result of
// size or more means the text did not fit.
int discovery_request_format(char* buf, std::size_t size, const DiscoveryRequest& request);

enum DiscoveryHostState : int {
  DISCOVERY_HOST_STATE_UNKNOWN = 0,
  DISCOVERY_HOST_STATE_READY = 1,
  DISCOVERY_HOST_STATE_STANDBY = 2,
};

const char* discovery_host_state_string(DiscoveryHostState state);

// One console's reply. Texts absent from the reply stay empty optionals.
struct DiscoveryHost {
  DiscoveryHostState state = DISCOVERY_HOST_STATE_UNKNOWN;
  std::uint16_t host_request_port = 0;
  std::optional<std::string> sender_addr;
  std::optional<std::string> system_version;
  std::optional<std::string> device_discovery_protocol_version;
  std::optional<std::string> host_name;
  std::optional<std::string> host_type;
  std::optional<std::string> host_id;
  std::optional<std::string> running_app_titleid;
  std::optional<std::string> running_app_name;

  bool operator==(const DiscoveryHost&) const = default;
};

bool discovery_host_is_ps5(const DiscoveryHost& host);
QuorinTarget discovery_host_target(const DiscoveryHost& host);

// Parses one reply datagram (at most len bytes, up to a NUL). "Invalid data"
// when it is not a valid response header.
QuorinError discovery_reply_parse(const char* buf, std::size_t len, const std::string& sender_addr, DiscoveryHost* out);

// The discovery socket. Used by one thread at a time for sending; the receive
// thread only reads.
struct QuorinDiscovery {
  const QuorinLog* log = nullptr;
  platform::UdpSocket socket;
};

QuorinError discovery_init(QuorinDiscovery* discovery, const QuorinLog* log, platform::AddrFamily family);
void discovery_fini(QuorinDiscovery* discovery);
QuorinError discovery_send(QuorinDiscovery* discovery, const DiscoveryRequest& request, const platform::SockAddr& addr);

using QuorinDiscoveryCb = void (*)(DiscoveryHost* host, void* user);

// The receive thread "Quorin Discovery": hands each valid reply to cb.
struct QuorinDiscoveryThread {
  QuorinDiscovery* discovery = nullptr;
  QuorinDiscoveryCb cb = nullptr;
  void* cb_user = nullptr;
  std::unique_ptr<platform::CancelToken> stop_event;  // ends the socket wait
  std::jthread thread;

  QuorinDiscoveryThread() = default;
  QuorinDiscoveryThread(const QuorinDiscoveryThread&) = delete;
  QuorinDiscoveryThread& operator=(const QuorinDiscoveryThread&) = delete;
  ~QuorinDiscoveryThread();  // stops and joins a thread still running
};

QuorinError discovery_thread_start(QuorinDiscoveryThread* thread, QuorinDiscovery* discovery, QuorinDiscoveryCb cb,
                                   void* cb_user);
// Sets the stop event and joins the thread.
QuorinError discovery_thread_stop(QuorinDiscoveryThread* thread);

// Called with the whole host table, with the table lock held, on the receive
// thread or the service thread: copy what is needed, never call back into the
// service.
using QuorinDiscoveryServiceCb = void (*)(const DiscoveryHost* hosts, std::size_t hosts_count, void* user);

struct QuorinDiscoveryServiceOptions {
  std::size_t max_hosts = 16;
  std::uint64_t drop_after_pings = 3;
  std::uint64_t ping_interval_ms = 500;
  std::uint64_t first_ping_delay_ms = 0;
  platform::SockAddr send_addr;  // its port is filled in by the service
  std::vector<platform::SockAddr> extra_addrs;
  std::optional<std::string> send_host_name;
  QuorinDiscoveryServiceCb cb = nullptr;
  void* cb_user = nullptr;
};

// The live-console table: pure bookkeeping, without locks or sockets, so that
// its rules can be exercised directly.
class DiscoveryHostTable {
 public:
  enum class Reply { kNoId, kNew, kChanged, kUnchanged, kFull };

  explicit DiscoveryHostTable(std::size_t max_hosts) : max_hosts_(max_hosts) { hosts_.reserve(max_hosts); }

  // Records a reply heard at ping count `ping`.
  Reply add_reply(const DiscoveryHost& host, std::uint64_t ping);
  // Removes every host whose last answer is more than drop_after pings behind
  // `ping`; returns the ids of the removed hosts.
  std::vector<std::string> drop_silent(std::uint64_t ping, std::uint64_t drop_after);

  const std::vector<DiscoveryHost>& hosts() const { return hosts_; }

 private:
  std::size_t max_hosts_;
  std::vector<DiscoveryHost> hosts_;
  std::vector<std::uint64_t> last_ping_;
};

struct QuorinDiscoveryService {
  const QuorinLog* log = nullptr;
  QuorinDiscoveryServiceOptions options;

  std::mutex state_mutex;  // guards hosts and ping_count
  std::unique_ptr<DiscoveryHostTable> hosts;
  std::uint64_t ping_count = 0;

  QuorinDiscovery discovery;
  QuorinDiscoveryThread discovery_thread;
  std::jthread thread;

  QuorinDiscoveryService() = default;
  QuorinDiscoveryService(const QuorinDiscoveryService&) = delete;
  QuorinDiscoveryService& operator=(const QuorinDiscoveryService&) = delete;
  ~QuorinDiscoveryService();  // discovery_service_fini: a service is never left running
};

QuorinError discovery_service_init(QuorinDiscoveryService* service, const QuorinDiscoveryServiceOptions& options,
                                   const QuorinLog* log);
// Stops both threads (they have ended when it returns) and closes the socket.
// Safe to call twice; the destructor calls it.
void discovery_service_fini(QuorinDiscoveryService* service);

// The wake credential of a registration key: the key's text read as a
// hexadecimal number of 1 to 8 digits; nothing for any other text.
std::optional<std::uint64_t> discovery_wake_credential(std::string_view regist_key_text);

// Sends one wake packet with the credential to host (an address text) at the
// console port for its kind, through discovery or, when null, a temporary socket.
QuorinError discovery_wakeup(const QuorinLog* log, QuorinDiscovery* discovery, const char* host,
                             std::uint64_t user_credential, bool ps5);

}  // namespace quorin
