/*
 * Answers the console discovery protocol on a UDP socket. A worker thread waits for datagrams and
 * parses the request line and header fields. It answers searches with the console's status and
 * checks wake requests against the stored credential. Replies and wakes pass through fault
 * settings that can silence, drop, delay, corrupt, duplicate or ignore them. start binds the
 * socket and launches the thread; stop cancels the wait and joins the thread before closing the
 * socket.
 */
#include "discovery_responder.h"

#include <charconv>
#include <cstring>

#include "platform/thread.h"

namespace sim {

namespace {

std::string_view next_line(std::string_view* text) {
  const std::size_t end = text->find('\n');
  std::string_view line = text->substr(0, end);
  *text = end == std::string_view::npos ? std::string_view() : text->substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void add_field(std::string* out, const char* key, const std::string& value) {
  // An empty value would make the whole reply invalid for the client.
  if (value.empty()) return;
  *out += key;
  *out += ':';
  *out += value;
  *out += '\n';
}

}  // namespace

std::optional<DiscoveryDatagram> parse_discovery_datagram(std::string_view text) {
  // Everything from the first NUL byte on is ignored, so a zero-padded buffer parses as its text.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  DiscoveryDatagram d;
  const std::string_view request_line = next_line(&text);
  if (request_line == "SRCH * HTTP/1.1")
    d.kind = DiscoveryDatagram::Kind::kSearch;
  else if (request_line == "WAKEUP * HTTP/1.1")
    d.kind = DiscoveryDatagram::Kind::kWakeup;
  else
    return std::nullopt;
  while (!text.empty()) {
    const std::string_view line = next_line(&text);
    const std::size_t colon = line.find(':');
    // Lines without a colon are skipped, and the value is taken exactly as it follows the colon.
    // For example, "user-credential: 5" has a leading space, so from_chars fails and no credential
    // is set.
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (key == "device-discovery-protocol-version") {
      d.protocol_version = std::string(value);
    } else if (key == "user-credential") {
      std::uint64_t v = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // The credential is decimal and must fill the whole value. A trailing character or a value
      // past 64 bits leaves it unset, and the wake is then refused.
      if (ec == std::errc() && end == value.data() + value.size()) d.credential = v;
    }
  }
  return d;
}

std::string format_search_reply(const ConsoleIdentity& identity, PowerState power) {
  // A console in standby answers 620 and leaves out the running-app fields.
  std::string out = power == PowerState::kReady ? "HTTP/1.1 200 Ok\n" : "HTTP/1.1 620 Server Standby\n";
  add_field(&out, "host-id", identity.host_id);
  add_field(&out, "host-type", kind_name(identity.kind));
  add_field(&out, "host-name", identity.name);
  add_field(&out, "host-request-port", std::to_string(identity.request_port));
  add_field(&out, "device-discovery-protocol-version", protocol_version(identity.kind));
  add_field(&out, "system-version", identity.system_version);
  if (power == PowerState::kReady) {
    add_field(&out, "running-app-name", identity.app_name);
    add_field(&out, "running-app-titleid", identity.app_titleid);
  }
  return out;
}

bool DiscoveryResponder::start(const platform::SockAddr& local, std::chrono::milliseconds wake_delay,
                               std::string* error) {
  wake_delay_ = wake_delay;
  int err = 0;
  socket_ = platform::UdpSocket::open(local.family, &err);
  if (!socket_.valid()) {
    *error = "cannot create the discovery socket: " + std::string(std::strerror(err));
    return false;
  }
  if ((err = socket_.bind(local)) != 0) {
    *error =
        "cannot bind " + platform::format_address(local) + ":" + std::to_string(local.port) + ": " + std::strerror(err);
    return false;
  }
  cancel_ = std::make_unique<platform::CancelToken>();
  thread_ = std::thread([this] { run(); });
  return true;
}

void DiscoveryResponder::stop() {
  if (cancel_) cancel_->cancel();
  if (thread_.joinable()) thread_.join();
  cancel_.reset();
  socket_.close();
}

void DiscoveryResponder::run() {
  platform::set_thread_name("Sim discovery");
  char buf[2048];
  for (;;) {
    const platform::WaitResult w = platform::wait_readable(socket_.fd(), cancel_.get(), -1);
    // Any other wait result, such as the cancellation from stop, ends the thread.
    if (w != platform::WaitResult::kReady) return;
    platform::SockAddr from;
    int error = 0;
    const long n = socket_.recv_from({reinterpret_cast<std::uint8_t*>(buf), sizeof(buf)}, &from, &error);
    // Under the silent fault the datagram is still read, so it leaves the socket, but nothing is
    // answered.
    if (n <= 0 || faults_.silent()) continue;
    const auto datagram = parse_discovery_datagram(std::string_view(buf, static_cast<std::size_t>(n)));
    const ConsoleKind kind = state_.identity().kind;
    // A console answers only the protocol generation it speaks.
    if (!datagram || datagram->protocol_version != protocol_version(kind)) continue;
    if (datagram->kind == DiscoveryDatagram::Kind::kSearch) {
      answer_search(from);
      continue;
    }
    // The expected credential is read again at each wake, so a credential set by a later link
    // applies at once. When none is stored, every wake is refused.
    const auto expected = state_.identity().credential;
    if (!datagram->credential || !expected || *datagram->credential != *expected) {
      events_("wake refused from " + platform::format_address(from));
      continue;
    }
    events_("wake accepted from " + platform::format_address(from));
    // An accepted wake is reported even when the ignore fault then skips scheduling it.
    if (!faults_.ignore_wake()) state_.schedule_wake(wake_delay_);
  }
}

void DiscoveryResponder::answer_search(const platform::SockAddr& from) {
  if (faults_.drop_this()) return;
  // The delay sleeps on the receive thread, so requests that arrive meanwhile wait behind it.
  if (const int delay = faults_.reply_delay_ms(); delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::string reply = faults_.malformed() ? std::string("HTTP/1.0 200 Ok\nhost-id:broken\n")
                                          : format_search_reply(state_.identity(), state_.power());
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
  // duplicates() counts extra copies: 0 sends the reply once, and 2 sends it three times.
  for (int i = 0; i <= faults_.duplicates(); i++) socket_.send_to(bytes, from);
}

}  // namespace sim
