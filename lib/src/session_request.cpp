// The session request: format, send over TCP to each address in turn, and
// apply the reply rules.
#include "session_request.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics_record.h"
#include "input_record.h"
#include "platform/net_stream.h"
#include "quorin/base64.h"
#include "quorin/hex.h"
#include "quorin/http.h"
#include "quorin/regist.h"
#include "quorin/rp_version.h"
#include "session_psn.h"

namespace quorin {

namespace {

// Limit in milliseconds for the TCP connect, the send of the request and the receipt of the reply
// header.
constexpr int kIoTimeoutMs = 5000;

// Picks the path by target. The QUORIN_TARGET_PS4_8 and _9 values use the oldest path, other
// values below QUORIN_TARGET_PS5_UNKNOWN use the ps4 init path, and everything else uses the ps5
// path. This relies on every PS4 target constant being ordered below QUORIN_TARGET_PS5_UNKNOWN.
const char* request_path(std::int32_t target) {
  if (target == QUORIN_TARGET_PS4_8 || target == QUORIN_TARGET_PS4_9) return "/sce/rp/session";
  if (target < QUORIN_TARGET_PS5_UNKNOWN) return "/sie/ps4/rp/sess/init";
  return "/sie/ps5/rp/sess/init";
}

// Only records the reason; the callers return the error themselves.
void set_quit(QuorinSession* s, QuorinQuitReason r) {
  s->quit_reason = r;
}

}  // namespace

// Builds the complete GET request, ending with a blank line. The regist key is read as at most 16
// bytes up to its first zero byte and sent as lowercase or uppercase hex per hex_encode. A key of
// 8 non-zero bytes followed by zeros therefore becomes 16 hex digits.
QuorinError session_request_format(std::int32_t target, const std::string& host_text, std::uint16_t port,
                                   const std::uint8_t regist_key[16], std::string* out) {
  const char* version = rp_version_string(target);
  if (!version) return QUORIN_ERR_INVALID_DATA;
  std::size_t key_len = 0;
  while (key_len < 16 && regist_key[key_len] != 0) key_len++;
  const std::string key_hex = hex_encode({regist_key, key_len});
  // snprintf returns the length it needed, so a result of 512 or more means the text was cut; the
  // request is then refused instead of being sent truncated.
  char buf[kSessionRequestBufSize];
  const int n =
      std::snprintf(buf, sizeof(buf),
                    "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: remoteplay Windows\r\n"
                    "Connection: close\r\nContent-Length: 0\r\nRP-Registkey: %s\r\nRp-Version: %s\r\n\r\n",
                    request_path(target), host_text.c_str(), static_cast<int>(port), key_hex.c_str(), version);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof(buf)) return QUORIN_ERR_BUF_TOO_SMALL;
  out->assign(buf, static_cast<std::size_t>(n));
  return QUORIN_ERR_SUCCESS;
}

// The rules run in this order. A 200 reply with RP-Nonce succeeds when the nonce decodes to
// exactly 16 bytes. Otherwise a version mismatch with a suggestion is reported, if allowed.
// Otherwise the application reason picks the quit reason. A header that does not parse gives
// QUORIN_ERR_INVALID_RESPONSE.
SessionReply session_reply_parse(const QuorinLog* log, bool ps5, std::int32_t target, bool version_hint,
                                 const char* header, std::size_t size) {
  SessionReply r;
  HttpResponse response;
  if (http_response_parse(&response, header, size) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Failed to parse session request response");
    r.err = QUORIN_ERR_INVALID_RESPONSE;
    r.quit_reason = QUORIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN;
    return r;
  }
  const std::string_view* nonce = response.find("RP-Nonce");
  // RP-Version is looked up ignoring case; the other headers are looked up by exact name.
  const std::string_view* server_version = response.find_nocase("RP-Version");
  std::uint32_t reason = 0;
  // The reason is read as hex text. strtoul stops at the first non-hex character, so "80108b10"
  // yields 0x80108b10, and text with no hex digits yields 0.
  if (const std::string_view* reason_text = response.find("RP-Application-Reason")) {
    reason = static_cast<std::uint32_t>(std::strtoul(std::string(*reason_text).c_str(), nullptr, 16));
  }
  r.application_reason = reason;

  // A 200 reply without RP-Nonce falls through to the reason handling below.
  if (response.code == 200 && nonce) {
    std::size_t nonce_size = sizeof(r.nonce);
    // The spare byte lets a too-long nonce be refused by the size check below; a decoded length of
    // 12 or 17 fails just the same as a decode error.
    std::uint8_t decoded[sizeof(r.nonce) + 1];
    nonce_size = sizeof(decoded);
    const QuorinError err = base64_decode(nonce->data(), nonce->size(), decoded, &nonce_size);
    if (err != QUORIN_ERR_SUCCESS || nonce_size != sizeof(r.nonce)) {
      QUORIN_LOGE(log, "Nonce invalid");
      r.err = QUORIN_ERR_INVALID_DATA;
      r.quit_reason = QUORIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN;
      return r;
    }
    std::memcpy(r.nonce, decoded, sizeof(r.nonce));
    r.err = QUORIN_ERR_SUCCESS;
    return r;
  }

  const char* ours = rp_version_string(target);
  // This branch runs only when version_hint is set, the reason is one of these two codes and the
  // console's RP-Version text differs from ours (a target without version text compares against
  // ""). It always returns QUORIN_ERR_VERSION_MISMATCH. suggested_target is set only when the
  // console's text parses to a known target, or is "5.0", which maps to QUORIN_TARGET_PS4_9.
  if (version_hint && (reason == 0x80108bff || reason == 0x80108b11) && server_version &&
      *server_version != (ours ? ours : "")) {
    const std::string server(*server_version);
    QUORIN_LOGI(log, "Reported RP-Version mismatch. ours = %s, server = %s", ours ? ours : "", server.c_str());
    const std::int32_t suggested = rp_version_parse(server, ps5);
    if (suggested != QUORIN_TARGET_PS4_UNKNOWN && suggested != QUORIN_TARGET_PS5_UNKNOWN) {
      QUORIN_LOGI(log, "Detected Server RP-Version %s", server.c_str());
      r.suggested_target = suggested;
    } else if (server == "5.0") {
      QUORIN_LOGI(log, "Reported Server RP-Version is 5.0. This is probably nonsense, let's try with 9.0");
      r.suggested_target = QUORIN_TARGET_PS4_9;
    } else {
      QUORIN_LOGE(log, "Server RP-Version is unknown");
      r.quit_reason = QUORIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH;
    }
    r.err = QUORIN_ERR_VERSION_MISMATCH;
    return r;
  }

  QUORIN_LOGE(log, "Reported Application Reason: %#x (%s)", reason, rp_application_reason_string(reason));
  r.err = QUORIN_ERR_UNKNOWN;
  // Reaching here means neither success nor a mismatch branch. The code mapped to the
  // version-mismatch reason still returns QUORIN_ERR_VERSION_MISMATCH, but with suggested_target
  // left at 0.
  switch (reason) {
    case 0x80108b15: r.quit_reason = QUORIN_QUIT_REASON_SESSION_REQUEST_RP_CRASH; break;
    case 0x80108b11:
      r.quit_reason = QUORIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH;
      r.err = QUORIN_ERR_VERSION_MISMATCH;
      break;
    case 0x80108b10: r.quit_reason = QUORIN_QUIT_REASON_SESSION_REQUEST_RP_IN_USE; break;
    default: r.quit_reason = QUORIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN; break;
  }
  return r;
}

namespace {

// Connects to each address in turn (mutex released); the first that answers
// becomes the session's console address.
QuorinError connect_console(QuorinSession* s, std::unique_lock<std::mutex>& lock, platform::TcpStream* out) {
  const QuorinLog* log = s->log;
  // addr is a copy, so setting the port leaves s->addresses unchanged. Each failed try overwrites
  // quit_reason: a refusal sets the refused reason and any other error clears it. If every address
  // fails, the last one's error decides.
  for (platform::SockAddr addr : s->addresses) {
    addr.port = s->params.port;
    // host_text is refreshed on each try and stays with the address that answered; session_request
    // puts it into the Host header.
    s->host_text = platform::format_address(addr);
    if (s->host_text.empty()) {
      QUORIN_LOGE(log, "getnameinfo failed with %s, filling the hostname with fallback", "no text");
      s->host_text = "unknown";
    }
    QUORIN_LOGI(log, "Trying to request session from %s:%d", s->host_text.c_str(), static_cast<int>(addr.port));
    int error = 0;
    // The state mutex is released around the connect so session_stop can take it; a stop then
    // cancels the connect through stop_token.
    lock.unlock();
    platform::TcpStream stream = platform::TcpStream::connect(addr, kIoTimeoutMs, s->stop_token.get(), &error);
    lock.lock();
    if (!stream.valid()) {
      if (error == ECANCELED) {
        QUORIN_LOGI(log, "Session stopped while connecting for session request");
        set_quit(s, QUORIN_QUIT_REASON_STOPPED);
        return QUORIN_ERR_CANCELED;
      }
      QUORIN_LOGE(log, "Session request connect failed: %s", std::strerror(error));
      set_quit(s,
               error == ECONNREFUSED ? QUORIN_QUIT_REASON_SESSION_REQUEST_CONNECTION_REFUSED : QUORIN_QUIT_REASON_NONE);
      continue;
    }
    QUORIN_LOGI(log, "Connected to %s:%d", s->host_text.c_str(), static_cast<int>(addr.port));
    s->console_addr = addr;
    *out = std::move(stream);
    return QUORIN_ERR_SUCCESS;
  }
  QUORIN_LOGE(log, "Session request connect failed eventually.");
  // When the last failure left no reason, as a timeout or an unreachable host does, or when the
  // address list was empty, the generic session-request reason is set.
  if (s->quit_reason == QUORIN_QUIT_REASON_NONE) set_quit(s, QUORIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN);
  return QUORIN_ERR_NETWORK;
}

}  // namespace

// Opens TCP to the console, or takes host and port from the PSN connection. It then formats and
// sends the request, reads the reply header and applies session_reply_parse. On success the nonce
// is stored in the session. On a version mismatch, *suggested_target receives the reply's
// suggestion, which may be 0.
QuorinError session_request(QuorinSession* s, std::unique_lock<std::mutex>& lock, bool version_hint,
                            std::int32_t* suggested_target) {
  const QuorinLog* log = s->log;
  SessionPsnConnection* psn = s->params.psn;
  platform::TcpStream stream;
  std::uint16_t port = s->params.port;
  if (psn) {
    QUORIN_LOGI(log, "SESSION START THREAD - Starting RUDP session");
    s->host_text = psn->host_text();
    // With a PSN connection, no TCP stream is opened; the Host header carries the PSN connection's
    // host text and port.
    port = psn->port();
  } else if (const QuorinError err = connect_console(s, lock, &stream); err != QUORIN_ERR_SUCCESS) {
    return err;
  }

  std::string request;
  QuorinError err = session_request_format(s->target, s->host_text, port, s->params.regist_key, &request);
  // QUORIN_ERR_INVALID_DATA means the target has no version text; either error ends the request
  // before anything is sent.
  if (err == QUORIN_ERR_INVALID_DATA) {
    QUORIN_LOGE(log, "Failed to get version for target, probably invalid target value");
    set_quit(s, QUORIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN);
    return err;
  }
  if (err != QUORIN_ERR_SUCCESS) {
    set_quit(s, QUORIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN);
    return err;
  }
  QUORIN_LOGI(log, "Sending session request");
  QUORIN_LOGV(log, "%s", request.c_str());

  char buf[kSessionRequestBufSize];
  std::size_t header_size = 0;
  if (psn) {
    std::string reply;
    lock.unlock();
    err = psn->exchange_session_request(s, request, &reply);
    lock.lock();
    // A reply longer than the 512-byte buffer is refused rather than cut, so the parser never sees
    // a partial header.
    if (err == QUORIN_ERR_SUCCESS && reply.size() > sizeof(buf)) err = QUORIN_ERR_BUF_TOO_SMALL;
    if (err == QUORIN_ERR_SUCCESS) {
      header_size = reply.size();
      std::memcpy(buf, reply.data(), reply.size());
    }
  } else {
    lock.unlock();
    // The lock stays released through the send and the header receive, and it is retaken on every
    // path before quit_reason is written.
    const int send_err = stream.send_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()},
                                         kIoTimeoutMs, s->stop_token.get());
    if (send_err != 0) {
      lock.lock();
      if (send_err == ECANCELED) {
        QUORIN_LOGI(log, "Session stopped while sending session request");
        set_quit(s, QUORIN_QUIT_REASON_STOPPED);
        return QUORIN_ERR_CANCELED;
      }
      QUORIN_LOGE(log, "Failed to send session request");
      set_quit(s, QUORIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN);
      return QUORIN_ERR_NETWORK;
    }
    std::size_t received = 0;
    err = recv_http_header(stream.fd(), buf, sizeof(buf), &header_size, &received, s->stop_token.get(), kIoTimeoutMs);
    lock.lock();
  }
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Failed to receive session request response");
    // A receive cancelled by a stop is reported as STOPPED; every other failure, a failed PSN
    // exchange included, gets the generic reason. Both return QUORIN_ERR_NETWORK.
    set_quit(s, err == QUORIN_ERR_CANCELED ? QUORIN_QUIT_REASON_STOPPED : QUORIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN);
    return QUORIN_ERR_NETWORK;
  }
  QUORIN_LOGV(log, "Session Response Header:");
  quorin_log_hexdump(log, QUORIN_LOG_VERBOSE, reinterpret_cast<const std::uint8_t*>(buf), header_size);

  // The raw header goes to record_input before parsing, so replies that fail to parse are passed
  // too.
  record_input("session_reply", {reinterpret_cast<const std::uint8_t*>(buf), header_size});
  const SessionReply reply = session_reply_parse(log, s->params.ps5, s->target, version_hint, buf, header_size);
  // Kept for the end of the session, which names the console's reason.
  if (reply.application_reason != 0) diagnostics_application_reason(reply.application_reason);
  if (reply.err == QUORIN_ERR_SUCCESS) {
    std::memcpy(s->nonce, reply.nonce, sizeof(s->nonce));
    return QUORIN_ERR_SUCCESS;
  }
  // A mismatch that carries a suggestion leaves quit_reason untouched, so a retry that then
  // succeeds ends with no reason set here.
  if (reply.quit_reason != QUORIN_QUIT_REASON_NONE) set_quit(s, reply.quit_reason);
  if (reply.err == QUORIN_ERR_VERSION_MISMATCH) *suggested_target = reply.suggested_target;
  return reply.err;
}

}  // namespace quorin
