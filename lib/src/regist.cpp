// The registration run: search for the console, send the encrypted request,
// read and decrypt its answer.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "diagnostics_record.h"
#include "input_record.h"
#include "platform/net_socket.h"
#include "platform/net_stream.h"
#include "platform/poll_wait.h"
#include "platform/secure_wipe.h"
#include "quorin/http.h"
#include "quorin/random.h"
#include "quorin/regist.h"
#include "quorin/target.h"
#include "worker.h"

namespace quorin {

namespace {

// The search waits up to 3000 ms in slices of at most 500 ms and resends after each silent slice
// until 2950 ms. The TCP connect waits 100 ms first, and each TCP send or receive is limited to
// 3000 ms.
constexpr int kSearchTimeoutMs = 3000;
constexpr int kSearchSliceMs = 500;
constexpr int kSearchResendUntilMs = 2950;
constexpr int kPauseBeforeConnectMs = 100;
constexpr int kIoTimeoutMs = 3000;

// One run's worker: moves the bytes of the steps (regist_steps.cpp) over the
// sockets and records where a failure stopped.
class RegistRun {
 public:
  // p_ refers to the params stored in QuorinRegist. regist_start copies them before the thread
  // starts, and regist_fini clears them only after the join.
  explicit RegistRun(QuorinRegist* regist) : r_(regist), log_(regist->log), p_(regist->params) {}
  // The request is wiped however run ended, before the worker calls back.
  ~RegistRun() { platform::secure_wipe(request_); }
  RegistRun(const RegistRun&) = delete;
  RegistRun& operator=(const RegistRun&) = delete;

  RegistEventType run(RegistResult* result);

 private:
  QuorinError search(platform::SockAddr* console);
  QuorinError search_on(platform::UdpSocket& sock, const platform::SockAddr& addr, platform::SockAddr* console);
  QuorinError exchange(const platform::SockAddr& console, RegistResult* result);
  QuorinError read_reply(platform::TcpStream& stream, RegistResult* result);
  QuorinError refused(QuorinError err, const RegistReplyHeader& header);
  QuorinError send(platform::TcpStream& stream, std::span<const std::uint8_t> bytes, const char* what);

  QuorinRegist* r_;
  const QuorinLog* log_;
  const RegistParams& p_;
  // regist_request_build sets up this cipher, and the same one decrypts the reply, so building
  // must come before any reply parsing.
  RpCipher cipher_;
  std::vector<std::uint8_t> request_;
  // The split point in request_ between the HTTP header and the payload that follows it.
  std::size_t header_size_ = 0;
};

// Builds and encrypts the request, then exchanges it either through the PSN transport or over the
// network. Failures are mapped to finished events, and a diagnostics stage is recorded for each
// failure that is not a cancel.
RegistEventType RegistRun::run(RegistResult* result) {
  diagnostics_regist_clear();
  std::uint8_t ambassador[16];
  if (random_bytes(ambassador, sizeof(ambassador)) != 0) {
    QUORIN_LOGE(log_, "Regist failed to generate random ambassador");
    diagnostics_regist_stage(REGIST_STAGE_LATER);
    return REGIST_EVENT_TYPE_FINISHED_FAILED;
  }
  QuorinError err = regist_request_build(log_, p_, ambassador, &request_, &header_size_, &cipher_);
  // The random ambassador is needed only while building the request, so it is wiped right away.
  platform::secure_wipe(ambassador);
  if (err != QUORIN_ERR_SUCCESS) {
    diagnostics_regist_stage(REGIST_STAGE_LATER);
    return REGIST_EVENT_TYPE_FINISHED_FAILED;
  }
  QUORIN_LOGV(log_, "Regist formatted request header:");
  quorin_log_hexdump(log_, QUORIN_LOG_VERBOSE, request_.data(), header_size_);

  // With a PSN transport there is no search or TCP. The transport returns the raw reply, which is
  // parsed with the same cipher and target. A stage the transport reports is recorded only on
  // failure.
  if (p_.psn_transport) {
    std::string reply;
    std::int32_t stage = REGIST_STAGE_NONE;
    err = p_.psn_transport->exchange(request_, &reply, &stage, r_->stop);
    if (err != QUORIN_ERR_SUCCESS && stage != REGIST_STAGE_NONE) diagnostics_regist_stage(stage);
    if (err == QUORIN_ERR_SUCCESS) {
      RegistReplyHeader header;
      err = refused(regist_reply_parse(log_, reply, &cipher_, p_.target, &header, result), header);
    }
    platform::secure_wipe(reply);
  } else {
    platform::SockAddr console;
    err = search(&console);
    if (err == QUORIN_ERR_SUCCESS) err = exchange(console, result);
  }

  // A cancel is checked first, so a canceled run records no failure stage.
  if (err == QUORIN_ERR_CANCELED) {
    QUORIN_LOGI(log_, "Regist canceled");
    return REGIST_EVENT_TYPE_FINISHED_CANCELED;
  }
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log_, "Regist eventually failed");
    diagnostics_regist_stage(REGIST_STAGE_LATER);
    return REGIST_EVENT_TYPE_FINISHED_FAILED;
  }
  QUORIN_LOGI(log_, "Regist successfully received response");
  // The login PIN is copied into the result only on success.
  result->console_login_pin = p_.console_login_pin;
  return REGIST_EVENT_TYPE_FINISHED_SUCCESS;
}

// Records what a refused reply tells: the missing header or the console's status and reason.
QuorinError RegistRun::refused(QuorinError err, const RegistReplyHeader& header) {
  // No parsed header counts as no response. A status other than 0 or 200 records the status and
  // the console's reason. Other parse failures add no stage here.
  if (err == QUORIN_ERR_SUCCESS) return err;
  if (header.header_size == 0) {
    diagnostics_regist_stage(REGIST_STAGE_NO_RESPONSE);
  } else if (header.code != 0 && header.code != 200) {
    diagnostics_regist_stage(REGIST_STAGE_HTTP_STATUS);
    diagnostics_regist_http(static_cast<std::uint32_t>(header.code), header.application_reason);
  }
  return err;
}

QuorinError RegistRun::search(platform::SockAddr* console) {
  platform::SockAddr addr;
  // A ':' in the host string is taken as an IPv6 literal. Every other host is resolved as IPv4.
  const auto family =
      p_.host.find(':') != std::string::npos ? platform::AddrFamily::kIPv6 : platform::AddrFamily::kIPv4;
  if (platform::resolve_host(p_.host.c_str(), family, &addr) != platform::ResolveResult::kOk) {
    QUORIN_LOGE(log_, "Regist failed to getaddrinfo on %s", p_.host.c_str());
    diagnostics_regist_stage(REGIST_STAGE_SEARCH_SEND);
    return QUORIN_ERR_NETWORK;
  }
  // The configured port replaces whatever port resolution produced.
  addr.port = p_.port;

  QUORIN_LOGI(log_, "Regist starting search");
  int error = 0;
  platform::UdpSocket sock = platform::UdpSocket::open(addr.family, &error);
  bool usable = sock.valid();
  if (!usable) {
    QUORIN_LOGE(log_, "Regist failed to create socket for search");
  } else if (p_.broadcast) {
    if (const int e = sock.set_broadcast(true); e != 0)
      QUORIN_LOGE(log_, "Regist failed to setsockopt SO_BROADCAST, error %u", e);
    platform::SockAddr any;
    any.family = addr.family;
    usable = sock.bind(any) == 0;
    if (!usable) QUORIN_LOGE(log_, "Regist failed to bind socket, trying next address...");
  } else if (const int e = platform::udp_connect(sock, addr); e != 0) {
    QUORIN_LOGE(log_, "Regist connect failed, error %u. Trying next address...", e);
    usable = false;
  }
  // Any socket setup failure ends the search with the SEARCH_SEND stage.
  if (!usable) {
    if (sock.valid()) QUORIN_LOGE(log_, "Regist connect failed: tried all addresses");
    QUORIN_LOGE(log_, "Regist eventually failed to connect for search");
    diagnostics_regist_stage(REGIST_STAGE_SEARCH_SEND);
    return QUORIN_ERR_NETWORK;
  }
  const QuorinError err = search_on(sock, addr, console);
  // A cancel passes through without recording a stage.
  if (err != QUORIN_ERR_SUCCESS && err != QUORIN_ERR_CANCELED) {
    QUORIN_LOGE(log_, "Regist search failed");
    diagnostics_regist_stage(REGIST_STAGE_SEARCH_SEND);
  }
  return err;
}

QuorinError RegistRun::search_on(platform::UdpSocket& sock, const platform::SockAddr& addr,
                                 platform::SockAddr* console) {
  const std::span<const std::uint8_t> packet = regist_search_request(p_.target);
  // Broadcast sends must name the destination because the socket is not connected.
  auto send = [&]() { return p_.broadcast ? sock.send_to(packet, addr) : platform::udp_send(sock, packet); };

  QUORIN_LOGI(log_, "Regist sending search packet");
  if (const int e = send(); e != 0) {
    QUORIN_LOGE(log_, "Regist failed to send search: socket error %d", e);
    diagnostics_regist_socket_error(e);
    return QUORIN_ERR_NETWORK;
  }
  diagnostics_regist_search_sent();

  // Without any answer, about six packets go out: the first, plus one after each of the first five
  // empty 500 ms slices. The slice ending near 3000 ms falls after the 2950 ms resend limit, so it
  // ends the loop without sending.
  const platform::Deadline answer_by = platform::Deadline::after_ms(kSearchTimeoutMs);
  const platform::Deadline resend_until = platform::Deadline::after_ms(kSearchResendUntilMs);
  while (!answer_by.expired()) {
    const platform::Deadline slice = platform::Deadline::after_ms(std::min(kSearchSliceMs, answer_by.left_ms()));
    // The stop token is watched during every slice, so a cancel ends the search immediately.
    switch (platform::poll_until(sock.fd(), platform::WaitFor::kRead, &r_->stop, slice)) {
      case platform::WaitResult::kCanceled: return QUORIN_ERR_CANCELED;
      case platform::WaitResult::kError: return QUORIN_ERR_NETWORK;
      case platform::WaitResult::kTimeout:
        if (!resend_until.expired()) {
          // A failed resend is only recorded; the search keeps waiting.
          if (const int e = send(); e != 0)
            diagnostics_regist_socket_error(e);
          else
            diagnostics_regist_search_sent();
        }
        continue;
      case platform::WaitResult::kReady: break;
    }
    std::uint8_t buf[255];
    platform::SockAddr from;
    int e = 0;
    const long n = sock.recv_from(buf, &from, &e);
    if (n < 0) {
      // Would-block and connection-reset errors are skipped, and the wait goes on until the
      // deadline.
      if (platform::socket_error_would_block(e) || platform::socket_error_connection_reset(e)) continue;
      QUORIN_LOGE(log_, "Regist failed to receive search response: socket error %d", e);
      return QUORIN_ERR_NETWORK;
    }
    // An answer is accepted from any sender. Its address becomes the console, with the configured
    // port set for the TCP request.
    if (regist_search_answer_ok(p_.target, {buf, static_cast<std::size_t>(n)})) {
      const std::string who = platform::format_address(from);
      QUORIN_LOGI(log_, "Regist received search response from %s", who.c_str());
      *console = from;
      console->port = p_.port;
      return QUORIN_ERR_SUCCESS;
    }
    // A packet that is not a valid answer is logged and ignored.
    QUORIN_LOGV(log_, "Regist received packet: %zd >= %zu", static_cast<ssize_t>(n), std::size_t{4});
  }
  const RegistDiagnostics d = regist_diagnostics();
  QUORIN_LOGE(log_, "Regist timed out waiting for search response (%d search packets sent, last socket error %d)",
              static_cast<int>(d.search_packets_sent), d.last_socket_error);
  diagnostics_regist_stage(REGIST_STAGE_NO_SEARCH_ANSWER);
  return QUORIN_ERR_TIMEOUT;
}

// A cancel through the stop token becomes QUORIN_ERR_CANCELED. Other errors become
// QUORIN_ERR_NETWORK and record no stage here; run then records the LATER stage.
QuorinError RegistRun::send(platform::TcpStream& stream, std::span<const std::uint8_t> bytes, const char* what) {
  const int e = stream.send_all(bytes, kIoTimeoutMs, &r_->stop);
  if (e == ECANCELED) {
    QUORIN_LOGI(log_, "Regist canceled while sending %s", what);
    return QUORIN_ERR_CANCELED;
  }
  if (e != 0) {
    QUORIN_LOGE(log_, "Regist failed to send %s: %u", what, static_cast<unsigned>(e));
    return QUORIN_ERR_NETWORK;
  }
  return QUORIN_ERR_SUCCESS;
}

QuorinError RegistRun::exchange(const platform::SockAddr& console, RegistResult* result) {
  // The 100 ms pause also checks for a cancel: a readable stop descriptor means the run was
  // canceled.
  if (platform::wait_readable(r_->stop.wait_fd(), nullptr, kPauseBeforeConnectMs) == platform::WaitResult::kReady)
    return QUORIN_ERR_CANCELED;

  int error = 0;
  platform::TcpStream stream = platform::TcpStream::connect(console, kIoTimeoutMs, &r_->stop, &error);
  if (!stream.valid()) {
    if (error == ECANCELED) {
      QUORIN_LOGI(log_, "Regist canceled while connecting request socket");
      return QUORIN_ERR_CANCELED;
    }
    QUORIN_LOGE(log_, "Regist connect failed: %u", static_cast<unsigned>(error));
    QUORIN_LOGE(log_, "Regist eventually failed to connect for request");
    diagnostics_regist_stage(REGIST_STAGE_CONNECT);
    return QUORIN_ERR_NETWORK;
  }

  const std::string who = platform::format_address(console);
  QUORIN_LOGI(log_, "Regist connected to %s, sending request", who.c_str());
  const std::span<const std::uint8_t> request(request_);
  // The header and payload are sent as two separate sends, split at header_size_.
  QuorinError err = send(stream, request.first(header_size_), "request header");
  if (err == QUORIN_ERR_SUCCESS) err = send(stream, request.subspan(header_size_), "payload");
  if (err == QUORIN_ERR_SUCCESS) err = read_reply(stream, result);
  return err;
}

QuorinError RegistRun::read_reply(platform::TcpStream& stream, RegistResult* result) {
  QUORIN_LOGI(log_, "Regist waiting for response");
  // recv_http_header may read past the header into the body. received counts every byte read so
  // far.
  std::vector<std::uint8_t> reply(kRegistReplyMax);
  std::size_t header_size = 0, received = 0;
  QuorinError err = recv_http_header(stream.fd(), reinterpret_cast<char*>(reply.data()), reply.size(), &header_size,
                                     &received, &r_->stop, kIoTimeoutMs);
  if (err != QUORIN_ERR_SUCCESS) {
    if (err == QUORIN_ERR_CANCELED) return err;
    QUORIN_LOGE(log_, "Regist failed to receive response HTTP header");
    diagnostics_regist_stage(REGIST_STAGE_NO_RESPONSE);
    return err;
  }
  QUORIN_LOGV(log_, "Regist response HTTP header:");
  quorin_log_hexdump(log_, QUORIN_LOG_VERBOSE, reply.data(), header_size);

  RegistReplyHeader header;
  const std::string_view received_text(reinterpret_cast<const char*>(reply.data()), received);
  err = refused(regist_reply_header_parse(log_, received_text, &header), header);
  // Only the missing body bytes are read. With header 200, content 300 and 260 bytes received, 240
  // more bytes land at offset 260.
  if (err == QUORIN_ERR_SUCCESS && received < header.header_size + header.content_length) {
    // Both are bounded by the buffer, so the rest fits behind what arrived.
    const std::span<std::uint8_t> rest(reply.data() + received, header.header_size + header.content_length - received);
    const int e = stream.recv_exact(rest, kIoTimeoutMs, &r_->stop);
    if (e == ECANCELED) {
      err = QUORIN_ERR_CANCELED;
    } else if (e == ETIMEDOUT) {
      QUORIN_LOGE(log_, "Regist timed out receiving response content");
      err = QUORIN_ERR_TIMEOUT;
    } else if (e != 0) {
      QUORIN_LOGE(log_, "Regist failed to receive response content");
      err = QUORIN_ERR_NETWORK;
    }
  }
  if (err == QUORIN_ERR_SUCCESS) {
    // The full header and body are recorded as input before the content is decrypted with the
    // request's cipher.
    record_input("regist_reply",
                 std::span<const std::uint8_t>(reply).first(header.header_size + header.content_length));
    err = regist_reply_content_parse(
        log_, &cipher_, p_.target,
        std::span<const std::uint8_t>(reply).subspan(header.header_size, header.content_length), result);
  }
  // The decrypted-content buffer is wiped before returning on this path.
  platform::secure_wipe(reply);
  return err;
}

// RegistRun sits in its own scope, so its destructor wipes the request before the callback. The
// result lives on this thread's stack and is passed only on success, so it is valid only during
// the callback.
void worker(QuorinRegist* regist) {
  RegistResult result;
  RegistEventType type;
  {
    RegistRun run(regist);
    type = run.run(&result);
  }
  RegistEvent event{type, type == REGIST_EVENT_TYPE_FINISHED_SUCCESS ? &result : nullptr};
  regist->cb(&event, regist->cb_user);
}

}  // namespace

// Refuses to start while the thread is still joinable, including a finished run that regist_fini
// has not yet joined. Missing keys are rejected. The params are copied, and a bad_alloc during the
// copy becomes QUORIN_ERR_MEMORY. A fresh cancel token is created for each run.
QuorinError regist_start(QuorinRegist* regist, const QuorinLog* log, const RegistParams* params, RegistCb cb,
                         void* user) {
  if (regist->thread.joinable()) return QUORIN_ERR_THREAD;
  if (!params->keys) return QUORIN_ERR_UNINITIALIZED;
  try {
    regist->params = *params;
  } catch (const std::bad_alloc&) {
    return QUORIN_ERR_MEMORY;
  }
  regist->log = log;
  regist->cb = cb;
  regist->cb_user = user;
  regist->stop = platform::CancelToken();
  if (!regist->stop.valid()) return QUORIN_ERR_THREAD;
  return start_named_thread(regist->thread, "Quorin Regist", [regist](const std::stop_token&) { worker(regist); });
}

// The cancel token, not the thread's stop token: a stop may come from any
// thread, the run's own callback included, also while regist_start is still
// storing the thread.
void regist_stop(QuorinRegist* regist) {
  regist->stop.cancel();
}

// Blocks until the worker and its callback return; call regist_stop first to avoid waiting out a
// whole run. The params are cleared only after the join.
void regist_fini(QuorinRegist* regist) {
  if (regist->thread.joinable()) regist->thread.join();
  regist->params = RegistParams();
}

// Only a thread that is still joinable is stopped and joined, so an object that regist_fini
// already finished is left as it is.
QuorinRegist::~QuorinRegist() {
  if (thread.joinable()) {
    regist_stop(this);
    regist_fini(this);
  }
}

}  // namespace quorin
