// The Discovery Service: periodic pings over every search address and the
// table of consoles that answered recently.
#include <chrono>

#include "quorin/discovery.h"
#include "worker.h"

namespace quorin {

namespace {

// Replaces what differs; true when anything did.
bool update_host(DiscoveryHost* stored, const DiscoveryHost& reply) {
  // Compares the whole record, so a change in any field of the reply counts.
  if (*stored == reply) return false;
  *stored = reply;
  return true;
}

// Always called with state_mutex held, so the callback sees the table as it stands. The array it
// receives is the table's own storage, which later add_reply and drop_silent calls can move or
// shrink.
void service_call_back(QuorinDiscoveryService* service) {
  if (service->options.cb)
    service->options.cb(service->hosts->hosts().data(), service->hosts->hosts().size(), service->options.cb_user);
}

// Runs on the discovery receive thread for each reply. It stamps the host with the current
// ping_count so that drop_silent can measure how many pings it has gone unanswered.
void service_on_reply(DiscoveryHost* host, void* user) {
  auto* service = static_cast<QuorinDiscoveryService*>(user);
  std::lock_guard lock(service->state_mutex);
  // Only new or changed hosts reach the callback; replies without an id, replies that arrive when
  // the table is full, and repeats are not reported to it.
  switch (service->hosts->add_reply(*host, service->ping_count)) {
    case DiscoveryHostTable::Reply::kNoId:
      QUORIN_LOGE(service->log, "Discovery Service received host without id");
      return;
    case DiscoveryHostTable::Reply::kFull:
      QUORIN_LOGE(service->log, "Discovery Service received new host, but no space available");
      return;
    case DiscoveryHostTable::Reply::kNew:
      QUORIN_LOGI(service->log, "Discovery Service detected new host with id %s", host->host_id->c_str());
      service_call_back(service);
      return;
    case DiscoveryHostTable::Reply::kChanged: service_call_back(service); return;
    case DiscoveryHostTable::Reply::kUnchanged: return;
  }
}

// Sends one search request to send_addr and one to each extra address, overriding every port with
// the given one. A failed send is logged and the remaining addresses are still tried.
void send_searches(QuorinDiscoveryService* service, const char* version, std::uint16_t port, const char* main_fail,
                   const char* extra_fail) {
  DiscoveryRequest request;
  request.kind = DISCOVERY_CMD_SRCH;
  request.protocol_version = version;
  platform::SockAddr addr = service->options.send_addr;
  addr.port = port;
  if (discovery_send(&service->discovery, request, addr) != QUORIN_ERR_SUCCESS)
    QUORIN_LOGE(service->log, "%s", main_fail);
  for (platform::SockAddr extra : service->options.extra_addrs) {
    extra.port = port;
    if (discovery_send(&service->discovery, request, extra) != QUORIN_ERR_SUCCESS)
      QUORIN_LOGE(service->log, "%s", extra_fail);
  }
}

// The counter advances before dropping, so a host last seen at ping 5 with drop_after_pings 3
// survives ping 8 (8 - 5 = 3) and is dropped at ping 9 (9 - 5 = 4 > 3).
void service_ping(QuorinDiscoveryService* service) {
  {
    std::lock_guard lock(service->state_mutex);
    service->ping_count++;
    const std::vector<std::string> dropped =
        service->hosts->drop_silent(service->ping_count, service->options.drop_after_pings);
    for (const std::string& id : dropped)
      QUORIN_LOGI(service->log, "Discovery Service: Host with id %s is no longer available", id.c_str());
    if (!dropped.empty()) service_call_back(service);
  }

  // The hostname is resolved lazily at the first ping. On failure the ping returns without sending
  // and the next ping retries. On success the name is cleared, so the lookup happens only once.
  if (service->options.send_host_name) {
    platform::SockAddr resolved;
    switch (platform::resolve_host(service->options.send_host_name->c_str(), service->options.send_addr.family,
                                   &resolved)) {
      case platform::ResolveResult::kLookupFailed: QUORIN_LOGE(service->log, "getaddrinfo failed"); return;
      case platform::ResolveResult::kNoSuitableAddress:
        QUORIN_LOGE(service->log, "Failed to get addr for hostname");
        return;
      case platform::ResolveResult::kOk:
        service->options.send_addr = resolved;
        service->options.send_host_name.reset();
        break;
    }
  }

  send_searches(service, DISCOVERY_PROTOCOL_VERSION_PS4, DISCOVERY_PORT_PS4,
                "Discovery Service failed to send ping for PS4",
                "Discovery Service failed to send extra broadcast ping for PS4");
  send_searches(service, DISCOVERY_PROTOCOL_VERSION_PS5, DISCOVERY_PORT_PS5,
                "Discovery Service failed to send ping for PS5",
                "Discovery Service failed to send extra broadcast ping for PS5");
}

// If the receive thread cannot start, no pings are ever sent. The first wait uses
// first_ping_delay_ms and later waits use ping_interval_ms. The loop ends once
// sleep_unless_stopped returns false, and the receive thread is stopped before returning so no
// reply handler runs afterwards.
void service_thread_run(QuorinDiscoveryService* service, const std::stop_token& stop) {
  if (const QuorinError err =
          discovery_thread_start(&service->discovery_thread, &service->discovery, service_on_reply, service);
      err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(service->log, "Discovery Service failed to start discovery thread: %s", quorin_error_string(err));
    return;
  }
  std::uint64_t wait_ms = service->options.first_ping_delay_ms;
  while (sleep_unless_stopped(stop, std::chrono::milliseconds(wait_ms))) {
    service_ping(service);
    wait_ms = service->options.ping_interval_ms;
  }
  discovery_thread_stop(&service->discovery_thread);
}

}  // namespace

// Hosts are matched by comparing their optional ids. Every known host's last_ping_ entry is
// refreshed even when nothing else changed. last_ping_ stays index-parallel to hosts_.
DiscoveryHostTable::Reply DiscoveryHostTable::add_reply(const DiscoveryHost& host, std::uint64_t ping) {
  if (!host.host_id) return Reply::kNoId;
  for (std::size_t i = 0; i < hosts_.size(); i++) {
    if (hosts_[i].host_id == host.host_id) {
      last_ping_[i] = ping;
      return update_host(&hosts_[i], host) ? Reply::kChanged : Reply::kUnchanged;
    }
  }
  // Known hosts are still updated when the table is full; only unseen ids are refused.
  if (hosts_.size() >= max_hosts_) return Reply::kFull;
  hosts_.push_back(host);
  last_ping_.push_back(ping);
  return Reply::kNew;
}

// Removes every host whose last reply lies more than drop_after pings back and returns their ids.
// The ping > last_ping_ test keeps the unsigned subtraction from wrapping.
std::vector<std::string> DiscoveryHostTable::drop_silent(std::uint64_t ping, std::uint64_t drop_after) {
  std::vector<std::string> dropped;
  for (std::size_t i = 0; i < hosts_.size();) {
    if (ping > last_ping_[i] && ping - last_ping_[i] > drop_after) {
      dropped.push_back(hosts_[i].host_id.value_or(""));
      hosts_.erase(hosts_.begin() + static_cast<std::ptrdiff_t>(i));
      last_ping_.erase(last_ping_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;  // the next host moved into this slot
    }
    i++;
  }
  return dropped;
}

// The table, then the discovery socket, then the thread are set up. Each failure undoes the
// earlier steps so the service is left without a table.
QuorinError discovery_service_init(QuorinDiscoveryService* service, const QuorinDiscoveryServiceOptions& options,
                                   const QuorinLog* log) {
  service->log = log;
  service->options = options;
  service->ping_count = 0;
  try {
    service->hosts = std::make_unique<DiscoveryHostTable>(options.max_hosts);
  } catch (const std::bad_alloc&) {
    return QUORIN_ERR_MEMORY;
  }
  if (const QuorinError err = discovery_init(&service->discovery, log, options.send_addr.family);
      err != QUORIN_ERR_SUCCESS) {
    service->hosts.reset();
    return err;
  }
  const QuorinError err =
      start_named_thread(service->thread, "Quorin Discovery Service",
                         [service](const std::stop_token& stop) { service_thread_run(service, stop); });
  if (err != QUORIN_ERR_SUCCESS) {
    discovery_fini(&service->discovery);
    service->hosts.reset();
  }
  return err;
}

QuorinDiscoveryService::~QuorinDiscoveryService() {
  discovery_service_fini(this);
}

// The thread is stopped and joined first, which also stops the receive thread, so no reply handler
// touches the socket or the table while they are torn down.
void discovery_service_fini(QuorinDiscoveryService* service) {
  if (service->thread.joinable()) {
    service->thread.request_stop();
    service->thread.join();
  }
  discovery_fini(&service->discovery);
  service->hosts.reset();
}

}  // namespace quorin
