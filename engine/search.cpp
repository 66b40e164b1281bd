/*
 * Runs at most one library Discovery Service at a time. It pings the broadcast address (loopback
 * in the sandbox), each subnet's broadcast and each accepted direct address, and on_hosts turns
 * each host-table report into a ConsolesFound frame. A SearchStart with a new address list
 * rebuilds the service, and the first SearchStart also starts the network watch, whose callback
 * rebuilds the service when the subnet description changes. The *_locked methods expect mutex_
 * held; start_locked does nothing while running, so every restart stops first.
 */
#include "search.h"

#include "networks.h"
#include "platform/net_socket.h"

namespace ostrel {

namespace {

constexpr std::uint32_t kLoopback = 0x0100007f;  // 127.0.0.1 in network order
constexpr std::uint32_t kAllOnes = 0xffffffff;

std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& s : items) {
    if (!text.empty()) text += ", ";
    text += s;
  }
  return text;
}

}  // namespace

std::vector<std::string> ReadSearchAddresses(PayloadReader& r) {
  return read_search_start(r.rest());
}

std::vector<std::string> AcceptDirectAddresses(const std::vector<std::string>& addresses, bool sandbox) {
  std::vector<std::string> accepted;
  for (const std::string& a : addresses) {
    const auto addr = platform::parse_ipv4(a);
    if (addr && platform::ipv4_is_loopback(*addr) == sandbox) accepted.push_back(a);
  }
  return accepted;
}

MessageBuilder BuildConsolesFound(const quorin::DiscoveryHost* hosts, std::size_t count) {
  std::vector<FoundConsole> consoles(count);
  for (std::size_t i = 0; i < count; i++) {
    const quorin::DiscoveryHost& h = hosts[i];
    FoundConsole& c = consoles[i];
    // Any state other than ready or standby becomes Unknown, and text fields the host lacks become
    // empty strings.
    c.state = h.state == quorin::DISCOVERY_HOST_STATE_READY     ? ConsoleState::Ready
              : h.state == quorin::DISCOVERY_HOST_STATE_STANDBY ? ConsoleState::Standby
                                                                : ConsoleState::Unknown;
    c.name = h.host_name.value_or("");
    c.address = h.sender_addr.value_or("");
    c.host_id = h.host_id.value_or("");
    c.system_version = h.system_version.value_or("");
    c.running_app = h.running_app_name.value_or("");
    c.ps5 = quorin::discovery_host_is_ps5(h);
    c.target = static_cast<std::uint32_t>(quorin::discovery_host_target(h));
  }
  return build_consoles_found(consoles);
}

ConsoleSearch::~ConsoleSearch() {
  // The watch calls back into the search: it goes first.
  watch_.stop();
  stop();
}

void ConsoleSearch::on_search_start(PayloadReader& r) {
  std::vector<std::string> list = ReadSearchAddresses(r);
  std::lock_guard lock(mutex_);
  // The same list while running is a no-op, so a repeated SearchStart does not restart the
  // service.
  if (running_ && list == direct_) return;
  direct_ = std::move(list);
  stop_locked();
  start_locked("");
  if (!watch_started_) {
    watch_started_ = true;
    watch_.start(log_, [this] { on_network_change(); });
  }
}

void ConsoleSearch::stop() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

void ConsoleSearch::start_locked(const std::string& suffix) {
  if (running_) return;
  const bool sandbox = NetSandbox();
  std::vector<std::string> skipped;
  // In the sandbox no adapters are walked, so subnets and skipped stay empty and only the loopback
  // send address is used.
  const std::vector<Subnet> subnets = sandbox ? std::vector<Subnet>{} : ListSubnets(&skipped);
  description_ = DescribeSubnets(subnets);

  quorin::QuorinDiscoveryServiceOptions options;
  options.max_hosts = 16;
  options.drop_after_pings = 3;
  options.ping_interval_ms = 500;
  options.first_ping_delay_ms = 0;
  options.send_addr = platform::SockAddr::ipv4(sandbox ? kLoopback : kAllOnes, 0);
  for (const Subnet& s : subnets) options.extra_addrs.push_back(platform::SockAddr::ipv4(s.broadcast, 0));
  const std::vector<std::string> accepted = AcceptDirectAddresses(direct_, sandbox);
  for (const std::string& a : accepted)
    options.extra_addrs.push_back(platform::SockAddr::ipv4(*platform::parse_ipv4(a), 0));
  // on_hosts is static; cb_user carries this object so the callback can reach writer_.
  options.cb = &ConsoleSearch::on_hosts;
  options.cb_user = this;

  auto service = std::make_unique<quorin::QuorinDiscoveryService>();
  if (const quorin::QuorinError err = quorin::discovery_service_init(service.get(), options, log_.quorin());
      err != quorin::QUORIN_ERR_SUCCESS) {
    log_.log(LogLevel::Error, "Discovery failed to start: %s", quorin::quorin_error_string(err));
    // On failure running_ stays false and the service is freed. The next SearchStart tries again,
    // even with the same list, while network changes are ignored until then.
    return;
  }
  service_ = std::move(service);
  running_ = true;
  const std::string direct_text = join(accepted);
  const std::string skipped_text = join(skipped);
  // Example: two subnets, one accepted direct address, nothing skipped, no sandbox and an empty
  // suffix give "Discovery running on 2 subnet(s): <description>; also searched directly:
  // <address>".
  log_.log(LogLevel::Info, "Discovery running on %zu subnet(s)%s%s%s%s%s%s%s", subnets.size(),
           subnets.empty() ? "" : ": ", description_.c_str(),
           accepted.empty() ? "" : "; also searched directly: ", direct_text.c_str(),
           skipped.empty() ? "" : "; not searched: ", skipped_text.c_str(),
           sandbox ? " (sandbox: this PC only)" : suffix.c_str());
}

void ConsoleSearch::stop_locked() {
  if (!running_) return;
  quorin::discovery_service_fini(service_.get());
  service_.reset();
  running_ = false;
}

void ConsoleSearch::on_network_change() {
  std::lock_guard lock(mutex_);
  // Rebuilds only a running search outside the sandbox, and only when the subnet description
  // differs from the one recorded at the last start.
  if (!running_ || NetSandbox()) return;
  const std::string now = DescribeSubnets(ListSubnets());
  if (now == description_) return;
  const std::string was = description_.empty() ? "none" : description_;
  log_.log(LogLevel::Info, "Discovery: the network changed (was: %s)", was.c_str());
  stop_locked();
  start_locked("; rebuilt after a network change");
}

// Runs on the library's thread without taking mutex_; it touches only writer_ through self.
void ConsoleSearch::on_hosts(const quorin::DiscoveryHost* hosts, std::size_t count, void* user) {
  auto* self = static_cast<ConsoleSearch*>(user);
  MessageBuilder msg = BuildConsolesFound(hosts, count);
  self->writer_.send(msg);
}

}  // namespace ostrel
