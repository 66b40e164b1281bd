/*
 * Handles a wake request. The credential is derived from the registration key, and the request is
 * dropped at once. A target list is built: the neighbour-table address found by MAC, then the
 * saved address, then subnet broadcasts or, as a last resort, the all-hosts broadcast. A wake-up
 * is sent to each target through a discovery socket opened on first use. WakeLogGate holds back
 * repeated identical log lines, and the client always gets one wake result, whatever the outcome.
 */
#include "wake.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/net_socket.h"
#include "platform/secure_wipe.h"

namespace ostrel {

namespace {

constexpr std::string_view kFailedMark = "; failed: ";

bool is_ipv6_text(const std::string& address) {
  // Any colon marks the text as IPv6, and such addresses never become targets.
  return address.find(':') != std::string::npos;
}

void append_entry(std::string* list, const std::string& entry) {
  if (!list->empty()) *list += ", ";
  *list += entry;
}

}  // namespace

std::optional<std::uint64_t> WakeCredential(std::span<const std::uint8_t, kRegistKeySize> key,
                                            std::size_t* text_length) {
  // The key text runs to the first zero byte, or the whole key if there is none. Its length is
  // reported back even when the library rejects the key.
  std::size_t n = 0;
  while (n < key.size() && key[n] != 0) n++;
  *text_length = n;
  return quorin::discovery_wake_credential({reinterpret_cast<const char*>(key.data()), n});
}

std::vector<WakeTarget> WakeTargets(const std::string& neighbour, const std::string& client,
                                    const std::vector<Subnet>& subnets, bool sandbox) {
  std::vector<WakeTarget> targets;
  // The neighbour-table address comes first; in the sandbox it is kept only when it is a loopback
  // address.
  if (!neighbour.empty() && !is_ipv6_text(neighbour) && (!sandbox || platform::ipv4_text_is_loopback(neighbour)))
    targets.push_back({neighbour, "neighbour table", false});
  if (!client.empty() && !is_ipv6_text(client)) {
    // Inside the sandbox a saved address on the network ends the list: the
    // sandbox never sends off this PC.
    if (sandbox && !platform::ipv4_text_is_loopback(client)) return targets;
    // A saved address equal to the neighbour address is not sent to twice.
    if (client != neighbour) targets.push_back({client, "saved address", false});
  }
  if (sandbox) return targets;
  for (const Subnet& s : subnets)
    targets.push_back({platform::format_ipv4(s.broadcast), "broadcast, '" + s.name + "'", true});
  // The all-hosts broadcast is used only when there is neither a subnet nor a known address.
  if (subnets.empty() && targets.empty()) targets.push_back({"255.255.255.255", "broadcast", true});
  return targets;
}

bool WakeLogGate::should_log(const std::string& failure_part, bool sent_any, std::uint64_t now_ms) {
  // A line is held back only when something was sent, the failures read the same as the last
  // logged ones, and less than kWakeLogRepeatMs has passed. A wake that sent nothing always logs
  // and leaves the remembered state alone.
  if (sent_any && have_last_ && failure_part == last_failure_ && now_ms - last_ms_ < kWakeLogRepeatMs) return false;
  if (sent_any) {
    have_last_ = true;
    last_failure_ = failure_part;
    last_ms_ = now_ms;
  }
  return true;
}

WakeHandler::~WakeHandler() {
  // Only a socket whose init succeeded is finished.
  if (socket_ok_) quorin::discovery_fini(&discovery_);
}

quorin::QuorinDiscovery* WakeHandler::socket() {
  // Opening is tried once. After a failure, every later call returns null without trying again.
  if (!socket_tried_) {
    socket_tried_ = true;
    socket_ok_ =
        quorin::discovery_init(&discovery_, log_.quorin(), platform::AddrFamily::kIPv4) == quorin::QUORIN_ERR_SUCCESS;
  }
  return socket_ok_ ? &discovery_ : nullptr;
}

void WakeHandler::reply(bool ok, const char* code, const std::string& neighbour, std::uint32_t direct,
                        std::uint32_t broadcast, const std::string& summary) {
  MessageBuilder msg = build_wake_result({ok, code, neighbour, direct, broadcast, summary});
  writer_.send(msg);
}

void WakeHandler::on_wake(PayloadReader& r) {
  std::optional<WakeRequest> request = read_wake(r.rest());
  if (!request) return;
  // Everything needed later is copied out here, before the request is reset.
  const std::string client = request->address;
  const bool ps5 = request->ps5;
  const bool have_mac = request->mac.has_value();
  const Mac mac = request->mac.value_or(Mac{});

  std::size_t key_length = 0;
  const std::optional<std::uint64_t> credential = WakeCredential(request->regist_key, &key_length);
  // The key is a secret: the request's copy goes as soon as it is read.
  request.reset();
  if (!credential) {
    log_.log(LogLevel::Error,
             "Wake: unexpected registration key format (invalid key length %zu): link the console again", key_length);
    reply(false, "bad-key", "", 0, 0, "");
    return;
  }

  // Without a MAC there is nothing to look up in the neighbour table.
  const std::string neighbour = have_mac ? FindNeighbourAddress(ReadNeighbourTable(), mac) : std::string();
  const bool sandbox = NetSandbox();
  // In the sandbox the subnets are not even listed, since no broadcast will be sent.
  const std::vector<Subnet> subnets = sandbox ? std::vector<Subnet>{} : ListSubnets();
  const std::vector<WakeTarget> targets = WakeTargets(neighbour, client, subnets, sandbox);
  const std::string mac_text = have_mac ? FormatMac(mac) : "(no MAC)";
  if (targets.empty()) {
    log_.log(LogLevel::Warning, "Wake: console %s: no address known and no local network to send to", mac_text.c_str());
    reply(false, "no-target", neighbour, 0, 0, "");
    return;
  }

  // The port is only used to build the logged entry text; discovery_wakeup gets ps5 instead.
  const unsigned port = ps5 ? quorin::DISCOVERY_PORT_PS5 : quorin::DISCOVERY_PORT_PS4;
  quorin::QuorinDiscovery* discovery = socket();
  std::uint32_t sent_direct = 0;
  std::uint32_t sent_broadcast = 0;
  std::string sent_list;
  std::string failed_list;
  // Every target is tried, even after a failure. Successes are counted by kind, and both lists are
  // kept for the summary, which reads like "sent to A:port (saved address); failed: B:port
  // (broadcast, 'name'): error".
  for (const WakeTarget& t : targets) {
    const std::string entry = t.address + ":" + std::to_string(port) + " (" + t.label + ")";
    const quorin::QuorinError err =
        quorin::discovery_wakeup(log_.quorin(), discovery, t.address.c_str(), *credential, ps5);
    if (err == quorin::QUORIN_ERR_SUCCESS) {
      (t.broadcast ? sent_broadcast : sent_direct)++;
      append_entry(&sent_list, entry);
    } else {
      append_entry(&failed_list, entry + ": " + quorin::quorin_error_string(err));
    }
  }
  const bool sent_any = sent_direct + sent_broadcast > 0;
  const std::string failure_part = failed_list.empty() ? std::string() : std::string(kFailedMark) + failed_list;
  const std::string summary = "sent to " + (sent_any ? sent_list : std::string("nothing")) + failure_part;

  // The gate works in milliseconds, so the monotonic nanoseconds are divided down.
  if (gate_.should_log(failure_part, sent_any, platform::monotonic_ns() / 1000000)) {
    log_.log(sent_any ? LogLevel::Info : LogLevel::Error,
             "Wake: console %s, credential from registration key (%zu hex chars) ok; neighbour table says %s "
             "(saved %s); %s",
             mac_text.c_str(), key_length, neighbour.empty() ? "nothing" : neighbour.c_str(),
             client.empty() ? "none" : client.c_str(), summary.c_str());
  }
  // With ok false the reply codes are bad-key, no-target and send-failed. The code is empty when
  // at least one send succeeded.
  if (!sent_any) {
    reply(false, "send-failed", neighbour, 0, 0, summary);
    return;
  }
  reply(true, "", neighbour, sent_direct, sent_broadcast, summary);
}

}  // namespace ostrel
