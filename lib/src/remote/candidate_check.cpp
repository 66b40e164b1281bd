/*
 * Chooses a working path to a console by exchanging UDP probe packets with each of its candidates,
 * and keeps the winning socket. check_candidates builds a Check, whose run sends a request to
 * every candidate from the matching sockets. It then runs libevent rounds in which receive answers
 * the console's requests and waits for a response that carries our request id. The first such
 * response picks the socket and candidate. Every other socket and event is dropped, the chosen
 * socket is connected, and serve_late_probes keeps answering the console's requests on it until it
 * goes quiet. In random mode, many extra IPv4 sockets with a short TTL also probe the
 * internet-facing candidates.
 */
#include "remote/candidate_check.h"

#include <event2/event.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "byte_order.h"
#include "platform/file_limit.h"
#include "quorin/hex.h"
#include "quorin/random.h"

namespace quorin {

namespace {

// Probing sockets send with TTL 2, so their packets expire after two hops. A socket is raised to
// kReceivedTtl once any packet arrives on it.
constexpr int kProbingTtl = 2;
constexpr int kReceivedTtl = 64;
// Descriptors left for the rest of the process while random mode holds
// thousands of sockets.
constexpr std::size_t kReservedDescriptors = 128;
constexpr std::size_t kReceiveBuffer = 1500;

struct EventBaseFree {
  void operator()(event_base* b) const { event_base_free(b); }
};
struct EventFree {
  void operator()(event* e) const { event_free(e); }
};

std::uint32_t host_order(const platform::SockAddr& a) {
  const std::uint32_t be = a.ipv4_be();
  std::uint8_t bytes[4];
  std::memcpy(bytes, &be, sizeof(bytes));
  return load_be32(bytes);
}

// The family is picked from whether the text holds a colon, and the candidate's port is copied in.
// A failed resolve gives nullopt, which callers treat as "skip this candidate".
std::optional<platform::SockAddr> candidate_address(const Candidate& c) {
  const bool v6 = c.addr.find(':') != std::string::npos;
  platform::SockAddr a;
  if (platform::resolve_host(c.addr.c_str(), v6 ? platform::AddrFamily::kIPv6 : platform::AddrFamily::kIPv4, &a) !=
      platform::ResolveResult::kOk) {
    return std::nullopt;
  }
  a.port = c.port;
  return a;
}

void log_candidate(const QuorinLog* log, const Candidate& c) {
  QUORIN_LOGI(log, "check_candidates: %s %s:%u (mapped %s:%u)", candidate_type_name(c.type), c.addr.c_str(),
              static_cast<unsigned>(c.port), c.mapped_addr.c_str(), static_cast<unsigned>(c.mapped_port));
}

// One check: its sockets, their events and what has been seen so far.
class Check {
 public:
  // A fresh random request id is made for each check. Only responses that echo it can select a
  // candidate.
  Check(const ProbeIdentity& id, const CandidateCheckOptions& options, std::vector<Candidate> candidates,
        const QuorinLog* log)
      : id_(id), options_(options), list_(std::move(candidates)), log_(log) {
    random_bytes(request_id_.data(), request_id_.size());
  }

  QuorinError run(platform::UdpSocket main, platform::UdpSocket ipv6, CandidateCheckResult& out) {
    base_.reset(event_base_new());
    if (!base_) return QUORIN_ERR_MEMORY;
    if (main.valid()) sockets_.push_back({std::move(main), false});
    if (ipv6.valid()) sockets_.push_back({std::move(ipv6), false});
    if (options_.random_mode) open_probing_sockets(out);
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      if (!watch(i)) return QUORIN_ERR_MEMORY;
    }
    if (options_.cancel) {
      cancel_event_.reset(event_new(base_.get(), options_.cancel->wait_fd(), EV_READ, &Check::on_cancel, this));
      if (!cancel_event_ || event_add(cancel_event_.get(), nullptr) != 0) return QUORIN_ERR_MEMORY;
    }
    // One flag per candidate. receive grows the vector when find_or_derive appends a derived
    // candidate later.
    answered_.assign(list_.candidates().size(), false);

    send_to_all();
    bool data_before = false;
    // tries only advances after a round with no data that follows another round with no data, so
    // traffic keeps the resend count still. With resend_tries 2, two quiet rounds each trigger a
    // resend, and the round after tries reaches 3 is the last, using last_round_ms.
    for (int tries = 0;;) {
      const bool last = tries > options_.resend_tries;
      data_ = false;
      const int ms = last ? options_.last_round_ms : options_.round_ms;
      // The loop exit is armed anew each round; 2500 ms becomes {2, 500000}. The callbacks'
      // loopbreak ends a round early on selection, cancel or failure.
      const timeval round{ms / 1000, (ms % 1000) * 1000};
      event_base_loopexit(base_.get(), &round);
      event_base_dispatch(base_.get());
      if (canceled_) return QUORIN_ERR_CANCELED;
      if (error_ != QUORIN_ERR_SUCCESS) return error_;
      if (selected_) break;
      if (last) {
        QUORIN_LOGE(log_, "check_candidates: Waiting for candidate responses timed out");
        return QUORIN_ERR_HOST_UNREACH;
      }
      if (!data_ && !data_before) {
        if (++tries <= options_.resend_tries) {
          QUORIN_LOGI(log_, "check_candidates: Resending requests to all candidates TRY %d... waiting for 1st response",
                      tries);
          ++out.resends;
          send_to_all();
        }
      }
      data_before = data_;
    }

    // The selected socket stays, connected to the candidate; the rest go.
    const std::size_t chosen = selected_->socket;
    // The candidate is copied before the sockets are cleared, because list_ may still grow up to
    // that point and the reference must not outlive it.
    const Candidate candidate = list_.candidates()[selected_->candidate];
    // The events go before their sockets are moved or closed, so libevent never watches a closed
    // descriptor.
    events_.clear();
    cancel_event_.reset();
    platform::UdpSocket socket = std::move(sockets_[chosen].socket);
    sockets_.clear();
    QUORIN_LOGI(log_, "check_candidates: Selected Candidate");
    log_candidate(log_, candidate);
    if (const auto to = candidate_address(candidate); !to || socket.connect(*to) != 0) return QUORIN_ERR_NETWORK;

    // A QUORIN_ERR_TIMEOUT from here means no request arrived after selection. It only fails the
    // check when the console had not already been answered during the rounds.
    const QuorinError late = serve_late_probes(socket, id_, options_.late_probe_wait_ms, options_.cancel, log_);
    // Silence after the selection is fine when a request was answered before it.
    if (late != QUORIN_ERR_SUCCESS && !(late == QUORIN_ERR_TIMEOUT && answered_request_)) return late;
    out.selected = candidate;
    out.socket = std::move(socket);
    return QUORIN_ERR_SUCCESS;
  }

 private:
  struct Socket {
    platform::UdpSocket socket;
    bool probing = false;  // a random-mode socket, short-lived probes
  };
  struct Watch {
    Check* check;
    std::size_t index;
  };
  struct Selected {
    std::size_t socket;
    std::size_t candidate;
  };

  // Example: 40 descriptors in use, 1000 sockets wanted and 128 reserved ask for a limit of 1168.
  // If the system grants 1024, room is 1024 − 168 = 856, so at most 856 sockets open. The first
  // socket that fails to open or configure stops the loop, and out reports how many opened.
  void open_probing_sockets(CandidateCheckResult& out) {
    const std::size_t in_use = platform::open_file_count();
    const std::size_t limit = platform::raise_open_file_limit(in_use + options_.probing_sockets + kReservedDescriptors);
    const std::size_t room = limit > in_use + kReservedDescriptors ? limit - in_use - kReservedDescriptors : 0;
    const std::size_t wanted = std::min(options_.probing_sockets, room);
    std::size_t opened = 0;
    for (; opened < wanted; ++opened) {
      platform::UdpSocket s = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
      if (!s.valid() || s.set_reuse_address(true) != 0 || s.set_ttl(kProbingTtl) != 0 ||
          s.bind(platform::SockAddr::ipv4(0, 0)) != 0) {
        break;
      }
      sockets_.push_back({std::move(s), true});
    }
    out.probing_sockets = opened;
    QUORIN_LOGI(log_, "check_candidates: Opened %d NAT probing sockets", static_cast<int>(opened));
  }

  bool watch(std::size_t index) {
    // Each Watch lives behind its own unique_ptr, so the address given to libevent stays fixed
    // while watches_ grows.
    watches_.push_back(std::make_unique<Watch>(Watch{this, index}));
    std::unique_ptr<event, EventFree> e(event_new(base_.get(), sockets_[index].socket.fd(), EV_READ | EV_PERSIST,
                                                  &Check::on_readable, watches_.back().get()));
    if (!e || event_add(e.get(), nullptr) != 0) return false;
    events_.push_back(std::move(e));
    return true;
  }

  // An unresolvable address or a failed send is only logged. The other candidates are still tried,
  // and the resends retry this one.
  void send_request(std::size_t socket, const Candidate& c) {
    const auto to = candidate_address(c);
    if (!to) {
      QUORIN_LOGE(log_, "check_candidates: Could not resolve candidate %s", c.addr.c_str());
      return;
    }
    const auto request = probe_request(id_.local_id, id_.peer_id, id_.local_sid, id_.peer_sid, request_id_);
    if (const int err = sockets_[socket].socket.send_to(request, *to); err != 0) {
      QUORIN_LOGE(log_, "check_candidates: Failed to send request to %s:%u, error %d", c.addr.c_str(),
                  static_cast<unsigned>(c.port), err);
    }
  }

  // One request to every candidate: IPv6 ones from the IPv6 socket, IPv4
  // ones from the main socket, and in random mode the internet-facing ones
  // from every probing socket too.
  void send_to_all() {
    // Probing sockets are IPv4 only and skip LOCAL and DERIVED candidates. Every other socket
    // sends only to candidates of its own family.
    for (const Candidate& c : list_.candidates()) {
      const bool v6 = c.addr.find(':') != std::string::npos;
      for (std::size_t i = 0; i < sockets_.size(); ++i) {
        const Socket& s = sockets_[i];
        const bool v6_socket = s.socket.family() == platform::AddrFamily::kIPv6;
        if (s.probing) {
          if (!v6 && (c.type == CandidateType::STATIC || c.type == CandidateType::STUN)) send_request(i, c);
        } else if (v6 == v6_socket) {
          send_request(i, c);
        }
      }
    }
  }

  static void on_cancel(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<Check*>(arg);
    self->canceled_ = true;
    event_base_loopbreak(self->base_.get());
  }

  static void on_readable(evutil_socket_t, short, void* arg) {
    const Watch* w = static_cast<Watch*>(arg);
    w->check->receive(w->index);
  }

  // Any datagram, even one that is rejected later, marks the round as having data, which holds
  // back the resend count.
  void receive(std::size_t index) {
    Socket& s = sockets_[index];
    std::array<std::uint8_t, kReceiveBuffer> buf;
    platform::SockAddr from;
    int error = 0;
    const long n = s.socket.recv_from(buf, &from, &error);
    if (n < 0) return;
    data_ = true;
    const std::string addr = platform::format_address(from);
    const std::optional<std::size_t> found = list_.find_or_derive(addr, from.port, log_);
    if (!found) return;  // a fourth unknown sender
    if (answered_.size() < list_.candidates().size()) answered_.resize(list_.candidates().size(), false);
    // The TTL is raised once a packet arrives, so this socket's later replies can travel the full
    // distance.
    if (s.probing) s.socket.set_ttl(kReceivedTtl);
    const Candidate& c = list_.candidates()[*found];

    const std::optional<ProbePacket> probe = probe_parse(std::span(buf.data(), static_cast<std::size_t>(n)));
    if (!probe) {
      QUORIN_LOGE(log_, "check_candidates: Received a packet of %ld bytes that is no probe from %s:%u", n, addr.c_str(),
                  static_cast<unsigned>(from.port));
      // A non-probe packet fails the whole check, except from a DERIVED candidate, where it is
      // ignored.
      if (c.type != CandidateType::DERIVED) fail(QUORIN_ERR_INVALID_DATA);
      return;
    }
    QUORIN_LOGV(log_, "check_candidates: %s on socket %zu from %s:%u",
                probe->type == kProbeResponse ? "response" : "request", index, addr.c_str(),
                static_cast<unsigned>(from.port));
    if (probe->type == kProbeResponse) {
      // A response with our request id marks its candidate answered and selects that
      // socket-candidate pair. A response with another id is only logged.
      if (probe->request_id == request_id_) {
        answered_[*found] = true;
        selected_ = Selected{index, *found};
        event_base_loopbreak(base_.get());
      } else {
        QUORIN_LOGW(log_, "check_candidates: Received response with request id %s, expected %s",
                    hex_encode(probe->request_id).c_str(), hex_encode(request_id_).c_str());
      }
      return;
    }
    QUORIN_LOGI(log_, "check_candidates: Responding to request");
    // The response echoes the request back with the sender's address and port as we observed them.
    const auto response = probe_response(*probe, id_.local_id, id_.local_sid, host_order(from), from.port);
    if (s.socket.send_to(response, from) == 0) {
      QUORIN_LOGI(log_, "check_candidates: Sent response to %s:%u", addr.c_str(), static_cast<unsigned>(from.port));
    }
    // In random mode, answering requests does not excuse a silent late phase; only a fixed-path
    // check counts it.
    if (!options_.random_mode) answered_request_ = true;
    // A candidate that sends a request before answering ours gets a request back from the same
    // socket.
    if (!answered_[*found]) send_request(index, c);
  }

  void fail(QuorinError err) {
    error_ = err;
    event_base_loopbreak(base_.get());
  }

  ProbeIdentity id_;
  CandidateCheckOptions options_;
  CandidateList list_;
  const QuorinLog* log_;
  ProbeRequestId request_id_{};
  std::vector<Socket> sockets_;
  std::vector<bool> answered_;  // by candidate: a response came from it
  std::optional<Selected> selected_;
  bool data_ = false;
  bool canceled_ = false;
  bool answered_request_ = false;
  QuorinError error_ = QUORIN_ERR_SUCCESS;
  // Declared last: the events go before the base and the sockets they watch.
  std::unique_ptr<event_base, EventBaseFree> base_;
  // Owns the per-socket Watch records whose addresses are the callback arguments of the events.
  std::vector<std::unique_ptr<Watch>> watches_;
  std::vector<std::unique_ptr<event, EventFree>> events_;
  std::unique_ptr<event, EventFree> cancel_event_;
};

}  // namespace

QuorinError check_candidates(platform::UdpSocket main, platform::UdpSocket ipv6,
                             const std::vector<Candidate>& console_candidates, const ProbeIdentity& id,
                             const CandidateCheckOptions& options, CandidateCheckResult& out, const QuorinLog* log) {
  Check check(id, options, console_candidates, log);
  return check.run(std::move(main), std::move(ipv6), out);
}

// Answers probe requests on the connected socket until wait_ms passes with nothing read. It
// succeeds only if at least one response was sent. Extra responses are ignored, while a non-probe
// packet ends it with QUORIN_ERR_INVALID_DATA.
QuorinError serve_late_probes(platform::UdpSocket& socket, const ProbeIdentity& id, int wait_ms,
                              const platform::CancelToken* cancel, const QuorinLog* log) {
  bool answered = false;
  for (;;) {
    switch (platform::wait_readable(socket.fd(), cancel, wait_ms)) {
      case platform::WaitResult::kReady: break;
      case platform::WaitResult::kCanceled: return QUORIN_ERR_CANCELED;
      case platform::WaitResult::kTimeout: return answered ? QUORIN_ERR_SUCCESS : QUORIN_ERR_TIMEOUT;
      case platform::WaitResult::kError: return QUORIN_ERR_NETWORK;
    }
    std::array<std::uint8_t, kReceiveBuffer> buf;
    platform::SockAddr from;
    int error = 0;
    const long n = socket.recv_from(buf, &from, &error);
    if (n < 0) {
      // A connected socket learns of an unreachable peer this way; keep waiting.
      continue;
    }
    const std::optional<ProbePacket> probe = probe_parse(std::span(buf.data(), static_cast<std::size_t>(n)));
    if (!probe) {
      QUORIN_LOGE(log, "serve_late_probes: Received a packet of %ld bytes that is no probe", n);
      return QUORIN_ERR_INVALID_DATA;
    }
    if (probe->type == kProbeResponse) {
      QUORIN_LOGI(log, "Received an extra response, ignoring....");
      continue;
    }
    const auto response = probe_response(*probe, id.local_id, id.local_sid, host_order(from), from.port);
    // send works without an address because the socket is connected to the selected candidate.
    // Only successful sends count toward success.
    if (socket.send(response) == 0) answered = true;
  }
}

}  // namespace quorin
