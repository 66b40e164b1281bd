/*
 * Answers remote-play registration for the simulated console, both on the local network and for
 * requests handed in from the PSN path. start binds a UDP search socket and a TCP listener on one
 * port and runs a thread for each. The search thread answers "SRC" probes with the console's kind
 * word; the request thread serves one POST at a time through answer. answer opens the request with
 * open_regist_request, which recovers the ambassador by trying every byte value through the wrap
 * and derives the cipher from the PIN or the PSN values. It then checks the decrypted inner header
 * and returns the issued keys encrypted with that same cipher. The fault flags, held by reference,
 * change single steps of this.
 */
#include "regist_responder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/secure_wipe.h"
#include "platform/thread.h"
#include "quorin/hex.h"
#include "quorin/http.h"
#include "quorin/random.h"
#include "quorin/rp_version.h"
#include "quorin/target.h"

namespace sim {

namespace {

// These are the bytes in front of the encrypted inner header; a payload must be longer than this
// to be opened at all.
constexpr std::size_t kPayloadPrefix = 480;
// Column arguments passed to the cipher's wrap and init for targets from PS4 10 on.
constexpr std::uint32_t kCipherColumn = 1;
constexpr std::uint32_t kWrapColumn = 8;
// Limits each header read, body read and reply send on a connection.
constexpr int kIoTimeoutMs = 3000;

// The client's target as its request names it.
std::int32_t request_target(std::string_view path, const quorin::HttpResponse& headers) {
  // "/sce/rp/regist" always means the PS4 9 target, whatever RP-Version says. Otherwise, a missing
  // version gives the unknown target of the kind the path names, and every path other than the PS5
  // one counts as PS4.
  const std::string_view* version = headers.find("RP-Version");
  const bool ps5 = path == "/sie/ps5/rp/sess/rgst";
  if (path == "/sce/rp/regist") return quorin::QUORIN_TARGET_PS4_9;
  if (!version) return ps5 ? quorin::QUORIN_TARGET_PS5_UNKNOWN : quorin::QUORIN_TARGET_PS4_UNKNOWN;
  return quorin::rp_version_parse(*version, ps5);
}

// Unwraps the ambassador by running the forward wrap over every byte value:
// each output byte depends only on the input byte at its position.
template <typename Wrap>
bool unwrap(Wrap wrap, const std::uint8_t wrapped[16], std::uint8_t ambassador[16]) {
  // found keeps the first byte value that matched each position, so if two values wrap to the same
  // byte there, the lower one wins. For example, if wrapping sixteen 0x41 bytes yields wrapped[3]
  // at position 3, then ambassador[3] is 0x41. All 256 values are tried unless a wrap call fails.
  bool found[16] = {};
  for (int v = 0; v < 256; v++) {
    std::uint8_t candidate[16], out[16];
    std::memset(candidate, v, sizeof(candidate));
    if (wrap(out, candidate) != quorin::QUORIN_ERR_SUCCESS) return false;
    for (int i = 0; i < 16; i++) {
      if (!found[i] && out[i] == wrapped[i]) {
        ambassador[i] = static_cast<std::uint8_t>(v);
        found[i] = true;
      }
    }
  }
  // The unwrap fails if any position matched no byte value.
  for (bool f : found)
    if (!f) return false;
  return true;
}

}  // namespace

namespace {

// A registration request's header: "POST <path> HTTP/1.1\r\n HTTP/1.1\r\n<lines>".
// The lines after the first two parse like any console header once a status
// line stands in front of them. The views in *lines point into *text.
bool parse_request_header(std::string_view header, std::string* text, std::string* path, quorin::HttpResponse* lines) {
  if (header.rfind("POST ", 0) != 0) return false;
  // The path ends at the first space after "POST ". A header without such a space, or with fewer
  // than two line ends, is rejected.
  const std::size_t path_end = header.find(' ', 5);
  const std::size_t first_line_end = header.find('\n');
  if (path_end == std::string_view::npos || first_line_end == std::string_view::npos) return false;
  const std::size_t second_line_end = header.find('\n', first_line_end + 1);
  if (second_line_end == std::string_view::npos) return false;
  *path = header.substr(5, path_end - 5);
  *text = "HTTP/1.1 200 OK\r\n";
  // For example, "POST /p HTTP/1.1\r\n HTTP/1.1\r\nContent-Length: 600\r\n\r\n" gives path "/p"
  // and text "HTTP/1.1 200 OK\r\nContent-Length: 600\r\n\r\n".
  text->append(header.substr(second_line_end + 1));
  return quorin::http_response_parse(lines, text->data(), text->size()) == quorin::QUORIN_ERR_SUCCESS;
}

}  // namespace

bool open_regist_request(const quorin::QuorinKeyMaterial& keys, std::string_view header,
                         std::span<const std::uint8_t> payload, std::uint32_t pin, quorin::RpCipher* cipher,
                         RegistRequest* request, const quorin::RpCipherPsnKeys* psn_keys) {
  std::string text, path;
  quorin::HttpResponse headers;
  // Nothing is parsed or decrypted unless the payload goes past the 480-byte prefix.
  if (payload.size() <= kPayloadPrefix || !parse_request_header(header, &text, &path, &headers)) return false;
  request->target = request_target(path, headers);
  std::uint8_t ambassador[16];
  std::uint8_t wrapped[16];
  // Targets below PS4 10 hold the whole 16-byte wrapped ambassador at offset 284, and they key
  // from the PIN whether or not PSN values were given.
  if (request->target < quorin::QUORIN_TARGET_PS4_10) {
    std::memcpy(wrapped, payload.data() + 284, 16);
    auto wrap = [&](std::uint8_t* out, const std::uint8_t* amb) {
      return quorin::rp_cipher_wrap_ambassador_ps4_pre10(&keys, out, amb);
    };
    if (!unwrap(wrap, wrapped, ambassador)) return false;
    if (quorin::rp_cipher_init_regist_ps4_pre10(cipher, &keys, ambassador, pin) != quorin::QUORIN_ERR_SUCCESS)
      return false;
  } else {
    // Later targets split it: bytes 401 to 408 form the first half and bytes 199 to 206 the
    // second.
    std::memcpy(wrapped + 8, payload.data() + 199, 8);
    std::memcpy(wrapped, payload.data() + 401, 8);
    const std::int32_t target = request->target;
    // Through PSN no PIN enters: the wrap and the key come from the
    // session's values instead.
    auto wrap = [&](std::uint8_t* out, const std::uint8_t* amb) {
      return psn_keys ? quorin::rp_cipher_wrap_ambassador_psn(&keys, target, kWrapColumn, out, amb)
                      : quorin::rp_cipher_wrap_ambassador(&keys, target, kWrapColumn, out, amb);
    };
    if (!unwrap(wrap, wrapped, ambassador)) return false;
    const quorin::QuorinError made =
        psn_keys ? quorin::rp_cipher_init_regist_psn(cipher, &keys, target, ambassador, kCipherColumn, psn_keys)
                 : quorin::rp_cipher_init_regist(cipher, &keys, target, ambassador, kCipherColumn, pin);
    if (made != quorin::QUORIN_ERR_SUCCESS) return false;
  }
  // The inner part is decrypted in place at counter 0. The cipher stays in *cipher so that the
  // caller can encrypt its reply with it.
  std::vector<std::uint8_t> inner(payload.begin() + kPayloadPrefix, payload.end());
  if (quorin::rp_cipher_decrypt(cipher, 0, inner.data(), inner.data(), inner.size()) != quorin::QUORIN_ERR_SUCCESS)
    return false;
  // inner_header holds the whole decrypted remainder, not only the text up to a blank line.
  request->inner_header.assign(inner.begin(), inner.end());
  return true;
}

RegistResponder::RegistResponder(const quorin::QuorinKeyMaterial& keys, RegistConfig config, RegistFaults& faults,
                                 KeySource key_source, EventSink events)
    : keys_(keys),
      config_(std::move(config)),
      faults_(faults),
      key_source_(std::move(key_source)),
      events_(std::move(events)) {}

bool RegistResponder::start(const platform::SockAddr& requested, std::string* error) {
  // Port 0 asks for any free port: the request listener takes the number the
  // search socket got, which another program may hold for TCP; then both try
  // another number.
  constexpr int kAttempts = 20;
  for (int attempt = 1;; attempt++) {
    int e = 0;
    platform::SockAddr local = requested;
    udp_ = platform::UdpSocket::open(local.family, &e);
    // Each attempt opens a fresh UDP socket with address reuse. A bind failure ends start at once,
    // without a retry.
    if (!udp_.valid() || udp_.set_reuse_address(true) != 0 || udp_.bind(local) != 0) {
      *error = "cannot bind the registration search socket on port " + std::to_string(local.port);
      return false;
    }
    if (local.port == 0) {
      const auto bound = udp_.local_address();
      if (!bound) {
        *error = "cannot read the registration search socket's port";
        return false;
      }
      // The number the system chose for port 0 is used for the TCP listener too.
      local.port = bound->port;
    }
    port_ = local.port;
    // Under the no_listener fault only the search socket runs, and no request thread is started.
    if (faults_.no_listener.load()) break;
    listener_ = platform::TcpListener::listen(local, &e);
    if (listener_.valid()) break;
    // Only a port-0 start whose TCP port was taken (EADDRINUSE) tries again, up to 20 attempts; a
    // fixed port fails at once.
    if (requested.port != 0 || e != EADDRINUSE || attempt == kAttempts) {
      *error =
          "cannot listen for registration requests on port " + std::to_string(local.port) + ": " + std::strerror(e);
      return false;
    }
  }
  // stop_ is created only after setup succeeds, so calling stop without a successful start cancels
  // nothing and joins nothing.
  stop_.emplace();
  search_thread_ = std::thread([this] { run_search(); });
  if (listener_.valid()) request_thread_ = std::thread([this] { run_requests(); });
  return true;
}

void RegistResponder::stop() {
  // Cancelling wakes both threads out of their waits before they are joined.
  if (stop_) stop_->cancel();
  if (search_thread_.joinable()) search_thread_.join();
  if (request_thread_.joinable()) request_thread_.join();
}

void RegistResponder::run_search() {
  platform::set_thread_name("Sim Regist UDP");
  const char* answer = config_.ps5 ? "RES3" : "RES2";
  for (;;) {
    // This waits with no timeout until a datagram arrives or stop_ is cancelled; any other result
    // ends the thread.
    if (platform::wait_readable(udp_.fd(), &*stop_, -1) != platform::WaitResult::kReady) return;
    std::uint8_t buf[256];
    platform::SockAddr from;
    int e = 0;
    const long n = udp_.recv_from(buf, &from, &e);
    // Datagrams shorter than 4 bytes, or not starting with "SRC", are ignored without a reply.
    if (n < 4 || std::memcmp(buf, "SRC", 3) != 0) continue;
    if (faults_.no_search_answer.load()) {
      events_("regist search ignored");
      continue;
    }
    // A console answers any registration search with its own kind's word.
    udp_.send_to({reinterpret_cast<const std::uint8_t*>(answer), 4}, from);
    events_(std::string("regist search answered with ") + answer);
  }
}

void RegistResponder::run_requests() {
  platform::set_thread_name("Sim Regist TCP");
  for (;;) {
    int e = 0;
    // accept waits without a timeout. Cancellation returns ECANCELED and ends the thread, while
    // other failures wait again. Connections are served one at a time on this thread.
    platform::TcpStream stream = listener_.accept(&*stop_, -1, nullptr, &e);
    if (!stream.valid()) {
      if (e == ECANCELED) return;
      continue;
    }
    serve(stream);
  }
}

bool split_regist_request(std::span<const std::uint8_t> request, std::string* header,
                          std::vector<std::uint8_t>* payload) {
  // Splits a request that arrives whole over RUDP: the header runs through the blank line, then
  // exactly Content-Length payload bytes follow. For example, a 200-byte header in a 750-byte
  // request with Content-Length 500 gives 500 payload bytes, and the last 50 are ignored.
  const std::string_view text(reinterpret_cast<const char*>(request.data()), request.size());
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  *header = std::string(text.substr(0, end + 4));
  std::string status_text, path;
  quorin::HttpResponse lines;
  if (!parse_request_header(*header, &status_text, &path, &lines)) return false;
  const std::string_view* length = lines.find("Content-Length");
  // A missing or non-numeric Content-Length counts as 0, which gives an empty payload.
  const std::size_t content_length = length ? std::strtoul(std::string(*length).c_str(), nullptr, 10) : 0;
  // The header was found inside the request, so this subtraction cannot underflow; a body shorter
  // than announced fails.
  if (request.size() - header->size() < content_length) return false;
  payload->assign(request.begin() + static_cast<std::ptrdiff_t>(header->size()),
                  request.begin() + static_cast<std::ptrdiff_t>(header->size() + content_length));
  return true;
}

void RegistResponder::serve(platform::TcpStream& stream) {
  std::vector<char> buf(4096);
  std::size_t header_size = 0, received = 0;
  // recv_http_header reports both the header's size and the total received, so the bytes read past
  // the header start the payload.
  if (quorin::recv_http_header(stream.fd(), buf.data(), buf.size(), &header_size, &received, &*stop_, kIoTimeoutMs) !=
      quorin::QUORIN_ERR_SUCCESS)
    return;
  const std::string header(buf.data(), header_size);
  if (header.rfind("GET ", 0) == 0) {
    // A GET passes the connection to get_handler_; without a handler, it is left unanswered.
    if (get_handler_) get_handler_(std::move(stream), header);
    return;
  }
  std::string text, path;
  quorin::HttpResponse lines;
  if (!parse_request_header(header, &text, &path, &lines)) return;
  const std::string_view* length = lines.find("Content-Length");
  const std::size_t content_length = length ? std::strtoul(std::string(*length).c_str(), nullptr, 10) : 0;
  // Bodies outside 1 to 2048 bytes are dropped with no reply.
  if (content_length == 0 || content_length > 2048) return;
  // For example, with a 300-byte header and 1000 bytes received, 700 payload bytes are already
  // here. With Content-Length 900 the other 200 are read; with 600, the resize below drops the
  // extra 100.
  std::vector<std::uint8_t> payload(buf.begin() + static_cast<std::ptrdiff_t>(header_size),
                                    buf.begin() + static_cast<std::ptrdiff_t>(received));
  if (payload.size() < content_length) {
    std::vector<std::uint8_t> rest(content_length - payload.size());
    // A short read or a timeout drops the request silently.
    if (stream.recv_exact(rest, kIoTimeoutMs, &*stop_) != 0) return;
    payload.insert(payload.end(), rest.begin(), rest.end());
  }
  payload.resize(content_length);
  // Requests over TCP carry no PSN values, so they are opened with the PIN.
  std::string reply = answer(header, payload, nullptr);
  stream.send_all({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}, kIoTimeoutMs, &*stop_);
  // The reply is wiped after sending, since it holds the issued keys.
  platform::secure_wipe(reply);
}

std::string RegistResponder::answer(const std::string& header, std::span<const std::uint8_t> payload,
                                    const quorin::RpCipherPsnKeys* psn_keys, bool* linked) {
  if (linked) *linked = false;
  quorin::RpCipher cipher;
  RegistRequest request;
  const bool opened = open_regist_request(keys_, header, payload, config_.pin, &cipher, &request, psn_keys);
  // The PIN or the PSN values are checked only through the decrypted text. It must start with
  // "Client-Type: " and contain an Np-AccountId or Np-Online-Id line.
  const bool pin_ok = opened && request.inner_header.rfind("Client-Type: ", 0) == 0 &&
                      (request.inner_header.find("Np-AccountId: ") != std::string::npos ||
                       request.inner_header.find("Np-Online-Id: ") != std::string::npos);
  if (!pin_ok) {
    events_(psn_keys ? "regist refused: the PSN values do not open it" : "regist refused: wrong PIN");
    return "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b09\r\nContent-Length: 0\r\n\r\n";
  }

  // The keys come from the owner's source, asked once per accepted registration.
  const IssuedKeys issued = key_source_();
  std::string content = reply_content(issued);
  std::vector<std::uint8_t> body(content.begin(), content.end());
  platform::secure_wipe(content);
  if (faults_.unreadable_reply.load()) {
    // With this fault, random bytes of the same length replace the encrypted body.
    quorin::random_bytes(body.data(), body.size());
  } else {
    // The body is encrypted in place with the cipher that opened the request, again at counter 0.
    quorin::rp_cipher_encrypt(&cipher, 0, body.data(), body.data(), body.size());
  }
  // Under incomplete_reply, the announced length is 64 bytes more than the body actually sent.
  std::string announced = std::to_string(body.size() + (faults_.incomplete_reply.load() ? 64 : 0));
  std::string reply = faults_.no_content_length.load() ? "HTTP/1.1 200 OK\r\n\r\n"
                                                       : "HTTP/1.1 200 OK\r\nContent-Length: " + announced + "\r\n\r\n";
  reply.append(body.begin(), body.end());
  events_("regist linked target " + std::to_string(request.target));
  // *linked is set to true only here, after a reply with keys has been built.
  if (linked) *linked = true;
  return reply;
}

std::string RegistResponder::reply_content(const IssuedKeys& issued) const {
  // Each line ends in CRLF; apart from AP-Ssid and the RP lines, each is prefixed by the console's
  // kind. For example, a PS5 with nickname "PS5-Sim" gives "PS5-Nickname: PS5-Sim\r\n".
  const char* kind = config_.ps5 ? "PS5" : "PS4";
  std::string out;
  out += "AP-Ssid: SimNet\r\n";
  out += std::string(kind) + "-Nickname: " + config_.nickname + "\r\n";
  if (!faults_.reply_without_mac.load()) out += std::string(kind) + "-Mac: " + quorin::hex_encode(config_.mac) + "\r\n";
  out +=
      std::string(kind) + "-RegistKey: " +
      quorin::hex_encode({reinterpret_cast<const std::uint8_t*>(issued.regist_key.data()), issued.regist_key.size()}) +
      "\r\n";
  out += "RP-KeyType: " + std::to_string(issued.rp_key_type) + "\r\n";
  out += "RP-Key: " + quorin::hex_encode(issued.rp_key, true) + "\r\n";
  return out;
}

}  // namespace sim
