// The registration run: search for the console, send the encrypted request,
// read and decrypt its answer.
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/net_socket.h"
#include "platform/net_stream.h"
#include "platform/secure_wipe.h"
#include "platform/thread.h"
#include "quorin/http.h"
#include "quorin/random.h"
#include "quorin/regist.h"
#include "quorin/target.h"

namespace quorin {

namespace {

constexpr std::size_t kPayloadBufSize = 1024;
constexpr std::size_t kResponseBufSize = 1500;
constexpr int kSearchTimeoutMs = 3000;
constexpr int kSearchSliceMs = 500;
constexpr int kSearchResendUntilMs = 2950;
constexpr int kPauseBeforeConnectMs = 100;
constexpr int kIoTimeoutMs = 3000;

// The one diagnostics record of the process.
class Diagnostics {
 public:
  void clear() {
    std::lock_guard lock(mu_);
    d_ = {};
  }
  // Records a stage unless an earlier one is already recorded.
  void stage(std::int32_t s) {
    std::lock_guard lock(mu_);
    if (d_.stage == REGIST_STAGE_NONE) d_.stage = s;
  }
  void http(std::uint32_t code, std::uint32_t reason) {
    std::lock_guard lock(mu_);
    d_.http_code = code;
    d_.application_reason = reason;
  }
  void search_sent() {
    std::lock_guard lock(mu_);
    d_.search_packets_sent++;
  }
  void socket_error(int e) {
    std::lock_guard lock(mu_);
    d_.last_socket_error = e;
  }
  RegistDiagnostics get() {
    std::lock_guard lock(mu_);
    return d_;
  }

 private:
  std::mutex mu_;
  RegistDiagnostics d_;
};

Diagnostics& diagnostics() {
  static Diagnostics d;
  return d;
}

// One run's worker state.
class RegistRun {
 public:
  explicit RegistRun(QuorinRegist* regist) : r_(regist), log_(regist->log), p_(regist->params) {}

  RegistEventType run(RegistResult* result);

 private:
  QuorinError search(platform::SockAddr* console);
  QuorinError exchange(const platform::SockAddr& console, std::string* reply);
  QuorinError read_response(platform::TcpStream& stream, std::string* reply);
  QuorinError finish(const std::string& reply, RegistResult* result);
  bool canceled(QuorinError err) const { return err == QUORIN_ERR_CANCELED; }

  QuorinRegist* r_;
  const QuorinLog* log_;
  const RegistParams& p_;
  RpCipher cipher_;
  std::string header_;
  std::vector<std::uint8_t> payload_;
};

RegistEventType RegistRun::run(RegistResult* result) {
  diagnostics().clear();
  std::uint8_t ambassador[16];
  if (random_bytes(ambassador, sizeof(ambassador)) != 0) {
    QUORIN_LOGE(log_, "Regist failed to generate random ambassador");
    diagnostics().stage(REGIST_STAGE_LATER);
    return REGIST_EVENT_TYPE_FINISHED_FAILED;
  }
  payload_.assign(kPayloadBufSize, 0);
  std::size_t payload_size = 0;
  QuorinError err = regist_payload_format(p_, ambassador, payload_.data(), payload_.size(), &payload_size, &cipher_);
  platform::secure_wipe(ambassador);
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log_, "Regist failed to format payload");
    diagnostics().stage(REGIST_STAGE_LATER);
    return REGIST_EVENT_TYPE_FINISHED_FAILED;
  }
  payload_.resize(payload_size);
  if (regist_request_format(p_, payload_size, &header_) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log_, "Regist failed to format request");
    diagnostics().stage(REGIST_STAGE_LATER);
    return REGIST_EVENT_TYPE_FINISHED_FAILED;
  }
  QUORIN_LOGV(log_, "Regist formatted request header:");
  quorin_log_hexdump(log_, QUORIN_LOG_VERBOSE, reinterpret_cast<const std::uint8_t*>(header_.data()), header_.size());

  std::string reply;
  if (p_.psn_transport) {
    std::vector<std::uint8_t> request(header_.begin(), header_.end());
    request.insert(request.end(), payload_.begin(), payload_.end());
    std::int32_t stage = REGIST_STAGE_NONE;
    err = p_.psn_transport->exchange(request, &reply, &stage, r_->stop);
    if (err != QUORIN_ERR_SUCCESS && stage != REGIST_STAGE_NONE) diagnostics().stage(stage);
  } else {
    platform::SockAddr console;
    err = search(&console);
    if (err == QUORIN_ERR_SUCCESS) err = exchange(console, &reply);
  }

  if (err == QUORIN_ERR_SUCCESS) {
    err = finish(reply, result);
  }
  if (canceled(err)) {
    QUORIN_LOGI(log_, "Regist canceled");
    return REGIST_EVENT_TYPE_FINISHED_CANCELED;
  }
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log_, "Regist eventually failed");
    diagnostics().stage(REGIST_STAGE_LATER);
    return REGIST_EVENT_TYPE_FINISHED_FAILED;
  }
  QUORIN_LOGI(log_, "Regist successfully received response");
  result->console_login_pin = p_.console_login_pin;
  return REGIST_EVENT_TYPE_FINISHED_SUCCESS;
}

QuorinError RegistRun::search(platform::SockAddr* console) {
  const bool ps5 = target_is_ps5(p_.target);
  platform::SockAddr addr;
  const auto family =
      p_.host.find(':') != std::string::npos ? platform::AddrFamily::kIPv6 : platform::AddrFamily::kIPv4;
  if (platform::resolve_host(p_.host.c_str(), family, &addr) != platform::ResolveResult::kOk) {
    QUORIN_LOGE(log_, "Regist failed to getaddrinfo on %s", p_.host.c_str());
    diagnostics().stage(REGIST_STAGE_SEARCH_SEND);
    return QUORIN_ERR_NETWORK;
  }
  addr.port = p_.port;

  QUORIN_LOGI(log_, "Regist starting search");
  int error = 0;
  platform::UdpSocket sock = platform::UdpSocket::open(addr.family, &error);
  if (!sock.valid()) {
    QUORIN_LOGE(log_, "Regist failed to create socket for search");
    QUORIN_LOGE(log_, "Regist eventually failed to connect for search");
    diagnostics().stage(REGIST_STAGE_SEARCH_SEND);
    return QUORIN_ERR_NETWORK;
  }
  if (p_.broadcast) {
    if (const int e = sock.set_broadcast(true); e != 0)
      QUORIN_LOGE(log_, "Regist failed to setsockopt SO_BROADCAST, error %u", e);
    platform::SockAddr any;
    any.family = addr.family;
    if (sock.bind(any) != 0) {
      QUORIN_LOGE(log_, "Regist failed to bind socket, trying next address...");
      QUORIN_LOGE(log_, "Regist connect failed: tried all addresses");
      QUORIN_LOGE(log_, "Regist eventually failed to connect for search");
      diagnostics().stage(REGIST_STAGE_SEARCH_SEND);
      return QUORIN_ERR_NETWORK;
    }
  } else if (const int e = platform::udp_connect(sock, addr); e != 0) {
    QUORIN_LOGE(log_, "Regist connect failed, error %u. Trying next address...", e);
    QUORIN_LOGE(log_, "Regist connect failed: tried all addresses");
    QUORIN_LOGE(log_, "Regist eventually failed to connect for search");
    diagnostics().stage(REGIST_STAGE_SEARCH_SEND);
    return QUORIN_ERR_NETWORK;
  }

  static const std::uint8_t kSrc2[5] = {'S', 'R', 'C', '2', 0};
  static const std::uint8_t kSrc3[5] = {'S', 'R', 'C', '3', 0};
  const std::span<const std::uint8_t> packet(ps5 ? kSrc3 : kSrc2, 5);
  auto send = [&]() { return p_.broadcast ? sock.send_to(packet, addr) : platform::udp_send(sock, packet); };

  QUORIN_LOGI(log_, "Regist sending search packet");
  if (const int e = send(); e != 0) {
    QUORIN_LOGE(log_, "Regist failed to send search: socket error %d", e);
    diagnostics().socket_error(e);
    diagnostics().stage(REGIST_STAGE_SEARCH_SEND);
    QUORIN_LOGE(log_, "Regist search failed");
    return QUORIN_ERR_NETWORK;
  }
  diagnostics().search_sent();

  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const char* expected = ps5 ? "RES3" : "RES2";
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
    if (elapsed >= kSearchTimeoutMs) break;
    const int slice = static_cast<int>(std::min<long long>(kSearchSliceMs, kSearchTimeoutMs - elapsed));
    switch (platform::wait_readable(sock.fd(), &r_->stop, slice)) {
      case platform::WaitResult::kCanceled: return QUORIN_ERR_CANCELED;
      case platform::WaitResult::kError:
        QUORIN_LOGE(log_, "Regist search failed");
        diagnostics().stage(REGIST_STAGE_SEARCH_SEND);
        return QUORIN_ERR_NETWORK;
      case platform::WaitResult::kTimeout: {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
        if (now < kSearchResendUntilMs) {
          if (const int e = send(); e != 0)
            diagnostics().socket_error(e);
          else
            diagnostics().search_sent();
        }
        continue;
      }
      case platform::WaitResult::kReady: break;
    }
    std::uint8_t buf[255];
    platform::SockAddr from;
    int e = 0;
    const long n = sock.recv_from(buf, &from, &e);
    if (n < 0) {
      if (platform::socket_error_would_block(e) || platform::socket_error_connection_reset(e)) continue;
      QUORIN_LOGE(log_, "Regist failed to receive search response: socket error %d", e);
      QUORIN_LOGE(log_, "Regist search failed");
      diagnostics().stage(REGIST_STAGE_SEARCH_SEND);
      return QUORIN_ERR_NETWORK;
    }
    if (n >= 4 && std::memcmp(buf, expected, 4) == 0) {
      const std::string who = platform::format_address(from);
      QUORIN_LOGI(log_, "Regist received search response from %s", who.c_str());
      *console = from;
      console->port = p_.port;
      return QUORIN_ERR_SUCCESS;
    }
    QUORIN_LOGV(log_, "Regist received packet: %zd >= %zu", static_cast<ssize_t>(n), std::size_t{4});
  }
  const RegistDiagnostics d = diagnostics().get();
  QUORIN_LOGE(log_, "Regist timed out waiting for search response (%d search packets sent, last socket error %d)",
              static_cast<int>(d.search_packets_sent), d.last_socket_error);
  diagnostics().stage(REGIST_STAGE_NO_SEARCH_ANSWER);
  QUORIN_LOGE(log_, "Regist search failed");
  return QUORIN_ERR_TIMEOUT;
}

QuorinError RegistRun::exchange(const platform::SockAddr& console, std::string* reply) {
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
    diagnostics().stage(REGIST_STAGE_CONNECT);
    return QUORIN_ERR_NETWORK;
  }

  const std::string who = platform::format_address(console);
  QUORIN_LOGI(log_, "Regist connected to %s, sending request", who.c_str());
  if (const int e = stream.send_all({reinterpret_cast<const std::uint8_t*>(header_.data()), header_.size()},
                                    kIoTimeoutMs, &r_->stop);
      e != 0) {
    if (e == ECANCELED) {
      QUORIN_LOGI(log_, "Regist canceled while sending request header");
      return QUORIN_ERR_CANCELED;
    }
    QUORIN_LOGE(log_, "Regist failed to send request header: %u", static_cast<unsigned>(e));
    return QUORIN_ERR_NETWORK;
  }
  if (const int e = stream.send_all(payload_, kIoTimeoutMs, &r_->stop); e != 0) {
    if (e == ECANCELED) {
      QUORIN_LOGI(log_, "Regist canceled while sending payload");
      return QUORIN_ERR_CANCELED;
    }
    QUORIN_LOGE(log_, "Regist failed to send payload: %u", static_cast<unsigned>(e));
    return QUORIN_ERR_NETWORK;
  }
  return read_response(stream, reply);
}

QuorinError RegistRun::read_response(platform::TcpStream& stream, std::string* reply) {
  QUORIN_LOGI(log_, "Regist waiting for response");
  std::vector<char> buf(kResponseBufSize);
  std::size_t header_size = 0, received = 0;
  QuorinError err =
      recv_http_header(stream.fd(), buf.data(), buf.size(), &header_size, &received, &r_->stop, kIoTimeoutMs);
  if (err != QUORIN_ERR_SUCCESS) {
    if (canceled(err)) return err;
    QUORIN_LOGE(log_, "Regist failed to receive response HTTP header");
    diagnostics().stage(REGIST_STAGE_NO_RESPONSE);
    return err;
  }
  // The whole reply (header, blank line and the start of the content) is
  // handed on; finish() locates the content again by the same blank line.
  reply->assign(buf.data(), received);

  HttpResponse response;
  std::vector<char> header_copy(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(header_size));
  QUORIN_LOGV(log_, "Regist response HTTP header:");
  quorin_log_hexdump(log_, QUORIN_LOG_VERBOSE, reinterpret_cast<const std::uint8_t*>(header_copy.data()),
                     header_copy.size());
  if (http_response_parse(&response, header_copy.data(), header_copy.size()) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log_, "Regist failed to pare response HTTP header");
    return QUORIN_ERR_INVALID_RESPONSE;
  }
  if (response.code == 200) {
    const std::string_view* length_text = response.find("Content-Length");
    const unsigned long content_length = length_text ? std::strtoul(std::string(*length_text).c_str(), nullptr, 0) : 0;
    if (content_length == 0) return QUORIN_ERR_SUCCESS;  // finish() reports the missing length
    if (header_size + content_length > kResponseBufSize) return QUORIN_ERR_SUCCESS;  // likewise, too big
    if (received < header_size + content_length) {
      const std::size_t missing = header_size + content_length - received;
      std::vector<std::uint8_t> rest(missing);
      const int e = stream.recv_exact(rest, kIoTimeoutMs, &r_->stop);
      if (e == ECANCELED) return QUORIN_ERR_CANCELED;
      if (e == ETIMEDOUT) {
        QUORIN_LOGE(log_, "Regist timed out receiving response content");
        return QUORIN_ERR_TIMEOUT;
      }
      if (e != 0) {
        QUORIN_LOGE(log_, "Regist failed to receive response content");
        return QUORIN_ERR_NETWORK;
      }
      reply->append(rest.begin(), rest.end());
    }
  }
  return QUORIN_ERR_SUCCESS;
}

QuorinError RegistRun::finish(const std::string& reply, RegistResult* result) {
  const std::size_t blank = reply.find("\r\n\r\n");
  if (blank == std::string::npos) {
    QUORIN_LOGE(log_, "Regist failed to receive response HTTP header");
    diagnostics().stage(REGIST_STAGE_NO_RESPONSE);
    return QUORIN_ERR_INVALID_RESPONSE;
  }
  const std::size_t header_size = blank + 4;
  std::vector<char> header(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(header_size));
  HttpResponse response;
  if (http_response_parse(&response, header.data(), header.size()) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log_, "Regist failed to pare response HTTP header");
    return QUORIN_ERR_INVALID_RESPONSE;
  }

  if (response.code != 200) {
    QUORIN_LOGE(log_, "Regist received HTTP code %d", response.code);
    std::uint32_t reason = 0;
    if (const std::string_view* r = response.find("RP-Application-Reason")) {
      reason = static_cast<std::uint32_t>(std::strtoul(std::string(*r).c_str(), nullptr, 16));
      QUORIN_LOGI(log_, "Reported Application Reason: %#x (%s)", reason, rp_application_reason_string(reason));
    }
    diagnostics().stage(REGIST_STAGE_HTTP_STATUS);
    diagnostics().http(static_cast<std::uint32_t>(response.code), reason);
    return QUORIN_ERR_UNKNOWN;
  }

  const std::string_view* length_text = response.find("Content-Length");
  const unsigned long content_length = length_text ? std::strtoul(std::string(*length_text).c_str(), nullptr, 0) : 0;
  if (content_length == 0) {
    QUORIN_LOGE(log_, "Regist response does not contain or contains invalid Content-Length");
    return QUORIN_ERR_INVALID_RESPONSE;
  }
  if (header_size + content_length > kResponseBufSize) {
    QUORIN_LOGE(log_, "Regist response content too big");
    return QUORIN_ERR_BUF_TOO_SMALL;
  }
  if (reply.size() < header_size + content_length) {
    QUORIN_LOGE(log_, "Received %zu which is less than content + header of size %zu", reply.size(),
                header_size + content_length);
    return QUORIN_ERR_NETWORK;
  }

  std::vector<std::uint8_t> content(reply.begin() + static_cast<std::ptrdiff_t>(header_size),
                                    reply.begin() + static_cast<std::ptrdiff_t>(header_size + content_length));
  if (rp_cipher_decrypt(&cipher_, 0, content.data(), content.data(), content.size()) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log_, "Regist failed to parse response payload");
    return QUORIN_ERR_INVALID_RESPONSE;
  }
  QUORIN_LOGV(log_, "Regist response payload (decrypted):");
  const QuorinError err = regist_parse_response_payload(
      log_, p_.target, {reinterpret_cast<const char*>(content.data()), content.size()}, result);
  platform::secure_wipe(content);
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log_, "Regist failed to parse response payload");
    return err;
  }
  return QUORIN_ERR_SUCCESS;
}

void worker(QuorinRegist* regist) {
  platform::set_thread_name("Quorin Regist");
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

RegistDiagnostics regist_diagnostics() {
  return diagnostics().get();
}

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
  try {
    regist->thread = std::thread(worker, regist);
  } catch (const std::system_error&) {
    return QUORIN_ERR_THREAD;
  }
  return QUORIN_ERR_SUCCESS;
}

void regist_stop(QuorinRegist* regist) {
  regist->stop.cancel();
}

void regist_fini(QuorinRegist* regist) {
  if (regist->thread.joinable()) regist->thread.join();
  regist->params = RegistParams();
}

QuorinRegist::~QuorinRegist() {
  if (thread.joinable()) {
    regist_stop(this);
    regist_fini(this);
  }
}

}  // namespace quorin
