#include "remote/session_psn_connection.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "diagnostics_record.h"
#include "platform/net_socket.h"
#include "platform/secure_wipe.h"
#include "quorin/regist.h"
#include "quorin/target.h"
#include "session_internal.h"

namespace quorin {

namespace {

constexpr std::chrono::milliseconds kKeysWait(20000);

platform::AddrFamily family_of(const std::string& addr) {
  return addr.find(':') != std::string::npos ? platform::AddrFamily::kIPv6 : platform::AddrFamily::kIPv4;
}

// The registration's request over our RUDP: one session message, the reply
// from the Ctrl Message that answers it, then Ack and Finish.
class RegistOverRudp : public RegistPsnTransport {
 public:
  RegistOverRudp(Rudp* rudp, const QuorinLog* log) : rudp_(rudp), log_(log) {}

  QuorinError exchange(std::span<const std::uint8_t> request, std::string* reply, std::int32_t* stage,
                       const platform::CancelToken&) override {
    QUORIN_LOGI(log_, "REGIST - Starting RUDP session");
    if (!rudp_) {
      QUORIN_LOGE(log_, "REGIST - Failed to init rudp");
      *stage = REGIST_STAGE_RUDP_INIT;
      return QUORIN_ERR_DISCONNECTED;
    }
    std::vector<std::uint8_t> bytes;
    RudpRequestStep step = RudpRequestStep::init;
    const QuorinError err = rudp_request(*rudp_, request, bytes, RudpAfterReply::close, nullptr, &step);
    // Stopped (the session's stop ends the connection's waits): a cancel, not a failure.
    if (err == QUORIN_ERR_CANCELED) return err;
    if (err != QUORIN_ERR_SUCCESS) {
      switch (step) {
        case RudpRequestStep::init:
          QUORIN_LOGE(log_, "REGIST - Failed to init rudp");
          *stage = REGIST_STAGE_RUDP_INIT;
          return err;
        case RudpRequestStep::cookie:
          QUORIN_LOGE(log_, "REGIST - Failed to pass rudp cookie");
          *stage = REGIST_STAGE_RUDP_COOKIE;
          return err;
        case RudpRequestStep::request: QUORIN_LOGE(log_, "Didn't receive http session message response"); return err;
        case RudpRequestStep::close:
          // The reply is in; the console may simply not have closed cleanly.
          QUORIN_LOGW(log_, "REGIST - Failed to finish rudp, continuing...");
          break;
      }
    }
    reply->assign(bytes.begin(), bytes.end());
    platform::secure_wipe(bytes);
    return QUORIN_ERR_SUCCESS;
  }

 private:
  Rudp* rudp_;
  const QuorinLog* log_;
};

// What the registration's callback (on the registration's thread) and the
// waiting session thread share, under the session's state mutex.
struct RegistWait {
  QuorinSession* session;
  bool ended = false;
};

void raise_event(QuorinSession* s, const SessionEvent& e) {
  session_send_event(s, e);
}

void on_regist(const RegistEvent* event, void* user) {
  RegistWait* wait = static_cast<RegistWait*>(user);
  QuorinSession* s = wait->session;
  const QuorinLog* log = s->log;
  if (event->type != REGIST_EVENT_TYPE_FINISHED_SUCCESS || !event->result) {
    QUORIN_LOGE(log, event->type == REGIST_EVENT_TYPE_FINISHED_CANCELED ? "PSN regist was canceled, exiting..."
                                                                        : "PSN regist failed, exiting...");
    std::lock_guard lock(s->state_mutex);
    s->quit_reason = QUORIN_QUIT_REASON_PSN_REGIST_FAILED;
    s->should_stop = true;
    wait->ended = true;
    s->state_cond.notify_all();
    return;
  }
  const RegistResult& result = *event->result;
  char nickname[sizeof(result.console_nickname) + 1] = {};
  std::memcpy(nickname, result.console_nickname, sizeof(result.console_nickname));
  QUORIN_LOGI(log, "%s successfully registered for Remote Play", nickname);
  // Set before the session starts and never changed: read without the lock.
  const bool register_only = s->params.register_only;
  const bool ps5 = s->params.ps5;
  if (register_only) {
    SessionEvent e;
    e.type = SESSION_EVENT_REGIST;
    e.regist = &result;
    raise_event(s, e);
  }
  {
    std::lock_guard lock(s->state_mutex);
    std::memcpy(s->params.rp_key, result.rp_key, sizeof(s->params.rp_key));
    std::memcpy(s->params.regist_key, result.regist_key, sizeof(s->params.regist_key));
  }
  if (!ps5 && !register_only) {
    SessionEvent e;
    e.type = SESSION_EVENT_NICKNAME_RECEIVED;
    std::memcpy(e.nickname, result.console_nickname, sizeof(e.nickname));
    raise_event(s, e);
  }
  std::lock_guard lock(s->state_mutex);
  s->psn_regist_done = true;
  wait->ended = true;
  s->state_cond.notify_all();
}

}  // namespace

HolepunchPsnConnection::HolepunchPsnConnection(HolepunchSession* holepunch, const QuorinLog* log)
    : holepunch_(holepunch), log_(log) {}

void HolepunchPsnConnection::open() {
  std::uint8_t family = 0;
  if (quorin_holepunch_session_console_address(holepunch_, &console_addr_, &family, &console_port_) !=
      QUORIN_ERR_SUCCESS) {
    console_addr_.clear();
    console_port_ = 0;
  }
  const int fd = quorin_holepunch_session_get_sock(holepunch_, QUORIN_HOLEPUNCH_PORT_TYPE_CTRL);
  if (fd < 0) return;
  auto transport = RudpSocketTransport::borrow(fd, family_of(console_addr_), log_);
  std::unique_ptr<Rudp> rudp;
  if (transport->ok()) rudp = Rudp::create(*transport, log_);
  std::lock_guard lock(stop_mutex_);
  transport_ = std::move(transport);
  rudp_ = std::move(rudp);
  if (stopped_) transport_->stop();
}

HolepunchPsnConnection::~HolepunchPsnConnection() {
  rudp_.reset();  // its send buffer's thread sends through the transport
  transport_.reset();
}

std::string HolepunchPsnConnection::host_text() const {
  return console_addr_;
}

std::uint16_t HolepunchPsnConnection::port() const {
  return console_port_;
}

// The transport's stop event is set under the lock: a cancel is not safe
// from two threads at once.
void HolepunchPsnConnection::stop_transport() {
  std::lock_guard lock(stop_mutex_);
  if (transport_) transport_->stop();
}

void HolepunchPsnConnection::stop() {
  std::lock_guard lock(stop_mutex_);
  stopped_ = true;
  if (transport_) transport_->stop();
  // Only a punch in progress is canceled: a cancel with no wait running
  // would stay pending for the owner's next wait on the session.
  if (punching_) quorin_holepunch_session_cancel(holepunch_);
}

QuorinError HolepunchPsnConnection::register_console(QuorinSession* s, std::unique_lock<std::mutex>& lock) {
  open();
  if (!rudp_) QUORIN_LOGE(log_, "Initializing rudp failed");
  if (s->should_stop) return QUORIN_ERR_CANCELED;

  QuorinHolepunchKeys keys;
  RegistParams params;
  params.target = s->params.ps5 ? QUORIN_TARGET_PS5_1 : QUORIN_TARGET_PS4_10;
  params.keys = s->params.keys;
  std::array<std::uint8_t, 8> account{};
  std::memcpy(account.data(), s->params.psn_account_id, account.size());
  params.psn_account_id = account;
  RegistOverRudp transport(rudp_.get(), log_);
  params.psn_transport = &transport;
  if (quorin_holepunch_session_keys(holepunch_, &keys) == QUORIN_ERR_SUCCESS) {
    // The cipher's key and IV seed are the two values we sent the console
    // when starting, the value it transforms is the key the console sent
    // back (customData1); the console derives the same cipher from them.
    RegistPsnKeys psn_keys;
    std::memcpy(psn_keys.keys.key, keys.data1.data(), 16);
    std::memcpy(psn_keys.keys.iv_seed, keys.data2.data(), 16);
    std::memcpy(psn_keys.keys.value, keys.console_key.data(), 16);
    psn_keys.host = keys.local_addr.substr(0, 64);
    params.psn_keys = psn_keys;
    platform::secure_wipe(psn_keys.keys.key, sizeof(psn_keys.keys.key));
    platform::secure_wipe(psn_keys.keys.iv_seed, sizeof(psn_keys.keys.iv_seed));
    platform::secure_wipe(psn_keys.keys.value, sizeof(psn_keys.keys.value));
  }
  platform::secure_wipe(keys.data1.data(), keys.data1.size());
  platform::secure_wipe(keys.data2.data(), keys.data2.size());
  platform::secure_wipe(keys.console_key.data(), keys.console_key.size());
  if (!params.psn_keys) {
    // The console has not joined with its key: nothing to register with.
    QUORIN_LOGE(log_, "PSN regist failed, exiting...");
    s->quit_reason = QUORIN_QUIT_REASON_PSN_REGIST_FAILED;
    return QUORIN_ERR_UNINITIALIZED;
  }

  QuorinRegist regist;
  RegistWait wait{s};
  diagnostics_psn_keys_timeout(false);
  lock.unlock();
  const QuorinError started = regist_start(&regist, log_, &params, on_regist, &wait);
  lock.lock();
  if (started != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log_, "PSN regist failed, exiting...");
    s->quit_reason = QUORIN_QUIT_REASON_PSN_REGIST_FAILED;
    return started;
  }
  s->state_cond.wait_for(lock, kKeysWait, [&] { return wait.ended || s->should_stop; });
  const bool timed_out = !wait.ended && !s->should_stop;
  // The session ends without the keys: end the exchange still waiting on
  // the connection too, so that the run is joined at once.
  if (!wait.ended) stop_transport();
  // The callback takes the state mutex: release it while the run ends.
  lock.unlock();
  regist_stop(&regist);
  regist_fini(&regist);
  lock.lock();
  if (timed_out) {
    QUORIN_LOGE(log_, "PSN link: handshake ok, the console did not send its keys within 20 s");
    s->quit_reason = QUORIN_QUIT_REASON_PSN_REGIST_FAILED;
    diagnostics_psn_keys_timeout(true);
  }
  return s->psn_regist_done ? QUORIN_ERR_SUCCESS : QUORIN_ERR_UNKNOWN;
}

QuorinError HolepunchPsnConnection::exchange_session_request(QuorinSession*, const std::string& request,
                                                             std::string* reply_header) {
  if (!rudp_) {
    QUORIN_LOGE(log_, "Session request connect failed eventually.");
    return QUORIN_ERR_NETWORK;
  }
  std::vector<std::uint8_t> reply;
  RudpRequestStep step = RudpRequestStep::init;
  const QuorinError err = rudp_request(*rudp_, {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()},
                                       reply, RudpAfterReply::close, nullptr, &step);
  if (err == QUORIN_ERR_CANCELED) return err;
  if (err != QUORIN_ERR_SUCCESS) {
    switch (step) {
      case RudpRequestStep::init: QUORIN_LOGE(log_, "SESSION START THREAD - Failed to init rudp"); return err;
      case RudpRequestStep::cookie: QUORIN_LOGE(log_, "SESSION START THREAD - Failed to pass rudp cookie"); return err;
      case RudpRequestStep::request: return err;
      case RudpRequestStep::close:
        QUORIN_LOGW(log_, "SESSION START THREAD - Failed to finish rudp, continuing...");
        break;
    }
  }
  const std::string text(reply.begin(), reply.end());
  const std::size_t blank = text.find("\r\n\r\n");
  *reply_header = blank == std::string::npos ? text : text.substr(0, blank + 4);
  return QUORIN_ERR_SUCCESS;
}

QuorinError HolepunchPsnConnection::create_data_offer(QuorinSession*) {
  return holepunch_session_create_offer(holepunch_);
}

QuorinError HolepunchPsnConnection::punch_data_hole(QuorinSession* s, int* data_socket) {
  {
    std::lock_guard lock(stop_mutex_);
    if (stopped_) return QUORIN_ERR_CANCELED;
    punching_ = true;
  }
  const QuorinError err = quorin_holepunch_session_punch_holes(holepunch_, QUORIN_HOLEPUNCH_PORT_TYPE_DATA);
  {
    std::lock_guard lock(stop_mutex_);
    punching_ = false;
  }
  if (err != QUORIN_ERR_SUCCESS) return err;
  const int fd = quorin_holepunch_session_get_sock(holepunch_, QUORIN_HOLEPUNCH_PORT_TYPE_DATA);
  if (fd < 0) return QUORIN_ERR_DISCONNECTED;

  // The stream's transports take the address family (and their log lines
  // the address) from the console's address on this path.
  std::string addr;
  std::uint8_t family = 0;
  std::uint16_t ctrl_port = 0;
  platform::SockAddr console;
  if (quorin_holepunch_session_console_address(holepunch_, &addr, &family, &ctrl_port) == QUORIN_ERR_SUCCESS &&
      platform::resolve_host(addr.c_str(), family_of(addr), &console) == platform::ResolveResult::kOk) {
    std::lock_guard lock(s->state_mutex);
    s->console_addr = console;
  }
  *data_socket = fd;
  return QUORIN_ERR_SUCCESS;
}

QuorinError HolepunchPsnConnection::send_switch_to_stream(QuorinSession*) {
  if (!rudp_) return QUORIN_ERR_DISCONNECTED;
  return rudp_->send_switch_to_stream();
}

}  // namespace quorin
