// The console's side of a play session: the session request and the Ctrl
// channel, both on the registration port (the listener hands GET requests
// here by path). It checks the registration key it handed out when linking,
// answers with a fresh nonce, decrypts and checks every Ctrl request header
// with the session cipher it derives itself, and then runs the Ctrl dialogue:
// the login PIN, the session id, heartbeats, and whatever its control input
// asks for. Every Ctrl message it receives is reported in one line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net_stream.h"
#include "platform/pipe_io.h"
#include "quorin/key_material.h"
#include "quorin/rpcrypt.h"
#include "regist_responder.h"

namespace sim {

// Faults of the session request and Ctrl, read afresh for every request.
struct SessionFaults {
  std::mutex mu;
  std::vector<std::string> versions;     // refuse the next requests in turn as a version mismatch naming these
  std::atomic<std::uint32_t> reason{0};  // refuse every request with this application reason
  std::atomic<bool> short_nonce{false};  // a nonce of 15 bytes
  std::atomic<bool> no_session_id{false};
  std::atomic<bool> short_session_id{false};   // 24 bytes with its first byte
  std::atomic<bool> ctrl_overflow{false};      // announce a frame longer than the client's buffer
  std::atomic<bool> ctrl_ignore_first{false};  // leave the first Ctrl request of each session unanswered
  std::atomic<int> server_type{2};             // the RP-Server-Type's first byte
  std::atomic<bool> prohibit{false};           // RP-Prohibit: 1
  std::atomic<int> login_state{0};             // the login result for the right PIN (0 success)
};

// Applies "session-NAME[=VALUE]"; false when it names none.
bool set_session_fault(SessionFaults& faults, std::string_view assignment);
const char* session_faults_usage();

// Where a Ctrl connection's bytes travel: a TCP connection on the local
// network, or Ctrl Messages of the RUDP connection that a session reached
// through PSN keeps open. Each send is one piece the client reads as a unit
// (the reply header, or one frame).
class CtrlLink {
 public:
  virtual ~CtrlLink() = default;
  virtual bool send(std::span<const std::uint8_t> bytes, const platform::CancelToken* stop) = 0;
  // A descriptor that turns readable when bytes from the client wait.
  virtual int readable_fd() const = 0;
  // After readable_fd() turned readable: the count, 0 when the client has
  // gone, or -1 with *error set.
  virtual long recv(std::span<std::uint8_t> out, int* error) = 0;
  // Through PSN the client's counters run differently (Ctrl over RUDP).
  virtual bool over_psn() const { return false; }
};

struct SessionConfig {
  bool ps5 = true;
  std::optional<std::string> login_pin;  // asked for before the session id when set
  int heartbeat_ms = 1000;
};

class SessionResponder {
 public:
  using EventSink = std::function<void(const std::string& line)>;
  using KeySource = std::function<std::optional<IssuedKeys>()>;

  SessionResponder(const quorin::QuorinKeyMaterial& keys, SessionConfig config, SessionFaults& faults, KeySource issued,
                   EventSink events, std::function<void()> enter_rest_mode);
  SessionResponder(const SessionResponder&) = delete;
  SessionResponder& operator=(const SessionResponder&) = delete;
  ~SessionResponder() { stop(); }

  // Takes a GET request the registration listener received: its header and
  // the bytes that came after it.
  void take(platform::TcpStream stream, const std::string& header);
  // The reply to a session request (path and header as the client sent them).
  std::string answer_session_request(const std::string& header);
  // Starts the Ctrl dialogue for a Ctrl request that came over another link
  // (PSN): replaces any earlier Ctrl, as take() does.
  void take_ctrl(std::unique_ptr<CtrlLink> link, const std::string& header);
  // Called on the Ctrl thread when a client reached through PSN asks to
  // switch to the stream connection, before the console acknowledges it.
  void set_stream_switch(std::function<void()> on_switch) { on_switch_ = std::move(on_switch); }
  void stop();

  // Control input: "kb-open TEXT", "kb-text TEXT", "kb-close", "display N",
  // "restrict HEX", "heartbeat". False when the line is none of these.
  bool control(const std::string& line);

  // The session cipher of the last accepted session request (the stream's
  // launch specification is encrypted with it); false when there is none.
  bool session_cipher(quorin::RpCipher* out);

 private:
  struct Ctrl;
  void run_ctrl(std::shared_ptr<Ctrl> ctrl, std::string header);
  std::shared_ptr<Ctrl> current();

  const quorin::QuorinKeyMaterial& keys_;
  SessionConfig config_;
  SessionFaults& faults_;
  KeySource issued_;
  EventSink events_;
  std::function<void()> enter_rest_mode_;
  std::function<void()> on_switch_;

  std::mutex mu_;
  // The session the last accepted request opened.
  std::int32_t target_ = 0;
  std::uint8_t nonce_[16] = {};
  bool have_session_ = false;
  int ctrl_requests_ = 0;
  std::shared_ptr<Ctrl> ctrl_;
  std::thread ctrl_thread_;
  bool stopped_ = false;
};

}  // namespace sim
