/*
 * Routes what the console receives on its two PSN paths to the local network's responders.
 * Control-path datagrams enter on_control_datagram, which passes them to the RUDP state under
 * rudp_mu_. That state calls back into on_request for registration and session requests, and into
 * on_ctrl_bytes for Ctrl frames; those frames go through a pipe to the Ctrl thread that take_ctrl
 * starts. The Ctrl thread sends through send_ctrl under the same mutex, and its stream switch
 * moves the data path's socket from the network test to the stream under data_mu_. keys_mu_ guards
 * the PSN join values and the keys issued for registrations and later sessions.
 */
#include "psn_services.h"

#include <cstring>

#include "linking.h"
#include "platform/pipe_io.h"
#include "platform/secure_wipe.h"

namespace sim {

namespace {

// Ctrl over the RUDP connection: what the client sends arrives through a
// pipe that the control path fills; what Ctrl sends leaves as one Ctrl
// Message per piece.
class RudpCtrlLink : public CtrlLink {
 public:
  // in is the pipe's read end, which on_ctrl_bytes fills; send is send_ctrl, so every send takes
  // rudp_mu_ and returns false once the control path is detached.
  RudpCtrlLink(platform::UniqueFd in, std::function<bool(std::span<const std::uint8_t>)> send)
      : in_(std::move(in)), send_(std::move(send)) {}
  bool send(std::span<const std::uint8_t> bytes, const platform::CancelToken*) override { return send_(bytes); }
  int readable_fd() const override { return in_.get(); }
  // A negative count means the read failed, and errno is then copied into *error for the caller.
  long recv(std::span<std::uint8_t> out, int* error) override {
    const long n = platform::read_some(in_.get(), out, never_);
    if (n < 0) *error = errno;
    return n;
  }
  bool over_psn() const override { return true; }

 private:
  platform::UniqueFd in_;
  std::function<bool(std::span<const std::uint8_t>)> send_;
  platform::CancelToken never_;  // the wait before each read is the cancellable one
};

}  // namespace

// Takes the first 16 bytes of each value: data1 becomes the key, data2 the IV seed, and the
// console's key the value.
quorin::RpCipherPsnKeys psn_regist_keys(const PsnJoinValues& values) {
  quorin::RpCipherPsnKeys keys;
  std::memcpy(keys.key, values.data1.data(), 16);
  std::memcpy(keys.iv_seed, values.data2.data(), 16);
  std::memcpy(keys.value, values.console_key.data(), 16);
  return keys;
}

PsnServices::PsnServices(const quorin::QuorinKeyMaterial& keys, PsnServicesConfig config, EventSink events)
    : keys_(keys), config_(std::move(config)), events_(std::move(events)), rudp_([this] {
        RudpConsoleConfig c;
        c.handler = [this](std::span<const std::uint8_t> request) { return on_request(request); };
        c.on_ctrl = [this](std::span<const std::uint8_t> bytes) { on_ctrl_bytes(bytes); };
        return c;
      }()) {
  RegistConfig regist;
  regist.ps5 = config_.ps5;
  regist.nickname = config_.nickname;
  regist.mac = config_.mac;
  // The keys handed out through PSN are the ones its later sessions show.
  auto issue = [this] {
    std::lock_guard lock(keys_mu_);
    // Keys are made on the first successful registration only; every later registration returns a
    // copy of the same set.
    if (!issued_) issued_ = make_issued_keys();
    return *issued_;
  };
  regist_ = std::make_unique<RegistResponder>(keys_, regist, regist_faults_, issue, events_);
  config_.session.ps5 = config_.ps5;
  sessions_ = std::make_unique<SessionResponder>(
      keys_, config_.session, session_faults_,
      [this] {
        // Sessions only read the issued keys: before any registration the optional is empty.
        std::lock_guard lock(keys_mu_);
        return issued_;
      },
      events_, nullptr);
  // The Ctrl thread calls this hook before it acknowledges the switch to the stream connection.
  sessions_->set_stream_switch([this] { switch_to_stream(); });
}

bool PsnServices::set_fault(std::string_view assignment) {
  // The setters are tried in this order and || stops at the first that accepts, so a name that two
  // groups know only reaches the earlier one.
  return set_regist_fault(regist_faults_, assignment) || set_session_fault(session_faults_, assignment) ||
         set_takion_fault(takion_faults_, assignment) || set_stream_fault(stream_faults_, assignment) ||
         set_media_option(media_settings_, assignment) || set_senkusha_option(senkusha_config_, assignment);
}

std::string PsnServices::faults_usage() {
  return std::string(regist_faults_usage()) + session_faults_usage() + takion_faults_usage() + stream_faults_usage() +
         media_options_usage() + senkusha_options_usage();
}

void PsnServices::set_join_values(const PsnJoinValues& values) {
  std::lock_guard lock(keys_mu_);
  // Each call replaces the previous values. Until the first call, registrations over PSN are
  // refused with 403.
  psn_keys_ = psn_regist_keys(values);
}

void PsnServices::attach_control(ControlSend send) {
  std::lock_guard lock(rudp_mu_);
  // Without a control path the current Ctrl has no client left: closing its
  // pipe ends it as a closed connection would.
  if (!send) ctrl_in_.reset();
  send_ = std::move(send);
}

std::vector<std::vector<std::uint8_t>> PsnServices::on_control_datagram(std::span<const std::uint8_t> datagram) {
  std::vector<std::vector<std::uint8_t>> replies;
  std::optional<std::string> ctrl_header;
  platform::PipePair pipe;
  {
    std::lock_guard lock(rudp_mu_);
    // on_datagram may call on_request and on_ctrl_bytes before it returns; that is how
    // pending_ctrl_ gets set.
    replies = rudp_.on_datagram(datagram);
    for (const std::string& problem : rudp_.problems) events_("rudp problem: " + problem);
    rudp_.problems.clear();
    ctrl_header = std::move(pending_ctrl_);
    // Moving out of an optional leaves it engaged, so this reset is what keeps the next datagram
    // from starting the same Ctrl again.
    pending_ctrl_.reset();
    if (ctrl_header) {
      pipe = platform::make_pipe();
      // The new write end replaces the old one, which closes the previous Ctrl's input.
      ctrl_in_ = std::move(pipe.write);
    }
  }
  // Starting a Ctrl may wait for the one it replaces, whose sends need the
  // lock: it happens outside it.
  if (ctrl_header) {
    if (!pipe.read.valid()) {
      events_("error: no pipe for Ctrl");
    } else {
      sessions_->take_ctrl(std::make_unique<RudpCtrlLink>(
                               std::move(pipe.read), [this](std::span<const std::uint8_t> b) { return send_ctrl(b); }),
                           *ctrl_header);
    }
  }
  return replies;
}

// Under rudp_mu_, on the control path's thread.
std::optional<std::vector<std::uint8_t>> PsnServices::on_request(std::span<const std::uint8_t> request) {
  // The first word of the raw HTTP text picks the branch: POST is a registration, GET is a session
  // request or Ctrl, and anything else is refused.
  const std::string_view text(reinterpret_cast<const char*>(request.data()), request.size());
  events_("psn rudp request " + std::to_string(request.size()) + " bytes");
  std::string reply;
  if (text.rfind("POST ", 0) == 0) {
    std::string header;
    std::vector<std::uint8_t> payload;
    std::optional<quorin::RpCipherPsnKeys> psn_keys;
    {
      std::lock_guard lock(keys_mu_);
      // The values are copied so that the lock is not held during the registration's cipher work.
      // The copy is wiped after the answer.
      psn_keys = psn_keys_;
    }
    // With this fault, the request gets no reply at all.
    if (regist_faults_.withhold_keys.load()) {
      events_("regist over psn withheld");
      return std::nullopt;
    }
    if (!psn_keys) {
      events_("regist over psn refused: no PSN values");
      reply = "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b02\r\nContent-Length: 0\r\n\r\n";
    } else if (!split_regist_request(request, &header, &payload)) {
      events_("regist over psn refused: request incomplete");
      reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    } else {
      reply = regist_->answer(header, payload, &*psn_keys);
      platform::secure_wipe(&*psn_keys, sizeof(*psn_keys));
    }
  } else if (text.rfind("GET ", 0) == 0) {
    const std::size_t end = text.find("\r\n\r\n");
    // The header runs through the blank line, or to the end of the text when no blank line is
    // found.
    const std::string header(text.substr(0, end == std::string_view::npos ? text.size() : end + 4));
    const std::size_t path_end = header.find(' ', 4);
    // The path lies between "GET " and the next space; with no space it is empty. For example,
    // "GET /a/ctrl HTTP/1.1" gives "/a/ctrl", which takes the Ctrl branch.
    const std::string path = header.substr(4, path_end == std::string::npos ? 0 : path_end - 4);
    if (path.size() >= 5 && path.compare(path.size() - 5, 5, "/ctrl") == 0) {
      // Ctrl keeps the connection: its reply comes from the Ctrl thread.
      pending_ctrl_ = header;
      return std::nullopt;
    }
    reply = sessions_->answer_session_request(header);
  } else {
    events_("psn rudp request refused: neither a registration nor a session");
    reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
  }
  // The reply is copied out and the string is wiped, because a registration reply carries the
  // issued keys.
  std::vector<std::uint8_t> out(reply.begin(), reply.end());
  platform::secure_wipe(reply);
  return out;
}

// Under rudp_mu_.
void PsnServices::on_ctrl_bytes(std::span<const std::uint8_t> bytes) {
  // Without a current Ctrl, or for an empty piece, the bytes are dropped.
  if (!ctrl_in_.valid() || bytes.empty()) return;
  if (!platform::write_all(ctrl_in_.get(), bytes)) events_("error: Ctrl no longer reads");
}

bool PsnServices::send_ctrl(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(rudp_mu_);
  if (!send_) return false;
  // The RUDP state frames the piece as a Ctrl Message before send_ puts it on the control path.
  return send_(rudp_.ctrl_message(bytes));
}

void PsnServices::attach_data(platform::UdpSocket socket) {
  std::lock_guard lock(data_mu_);
  // A new session's data path: the last one's test or stream is over.
  if (stream_) stream_->stop();
  if (senkusha_) senkusha_->stop();
  stream_.reset();
  senkusha_.reset();
  // With the network test off, the socket goes straight to the stream, so a later switch_to_stream
  // finds stream_ set and does nothing.
  if (senkusha_config_.off.load()) {
    events_("psn data path: no network test");
    // The stream asks the session responder for its cipher through this callback.
    stream_ = std::make_unique<StreamConsole>(
        StreamConfig{config_.ps5, [this](quorin::RpCipher* out) { return sessions_->session_cipher(out); }},
        stream_faults_, takion_faults_, media_settings_, events_);
    stream_->start_on(std::move(socket));
    return;
  }
  senkusha_ = std::make_unique<SenkushaConsole>(senkusha_config_, takion_faults_, events_);
  senkusha_->start_on(std::move(socket));
  events_("psn data path: network test waiting");
}

// On the Ctrl thread, before the switch is acknowledged.
void PsnServices::switch_to_stream() {
  std::lock_guard lock(data_mu_);
  // The data path is already streaming (test off, or a repeated switch): there is nothing to move.
  if (stream_) return;
  if (!senkusha_) {
    events_("error: switch to stream without a data path");
    return;
  }
  // The stream takes over the network test's socket, so the punched data path is reused rather
  // than opened again.
  platform::UdpSocket socket = senkusha_->stop_and_release();
  senkusha_.reset();
  stream_ = std::make_unique<StreamConsole>(
      StreamConfig{config_.ps5, [this](quorin::RpCipher* out) { return sessions_->session_cipher(out); }},
      stream_faults_, takion_faults_, media_settings_, events_);
  stream_->start_on(std::move(socket));
  events_("psn data path: stream waiting");
}

void PsnServices::stop() {
  // Ctrl first: it may still switch the data path over.
  if (sessions_) sessions_->stop();
  // Sessions were stopped before this lock was taken, because switch_to_stream needs the same
  // mutex.
  std::lock_guard lock(data_mu_);
  if (stream_) stream_->stop();
  if (senkusha_) senkusha_->stop();
}

}  // namespace sim
