/*
 * Plays the console's side of a session. A session request is answered with a nonce, then a Ctrl
 * connection has its encrypted headers checked under a cipher built from that nonce, and after
 * that a loop exchanges framed, encrypted messages. take sends each GET either to
 * answer_session_request or to take_ctrl, which keeps one Ctrl at a time, each on its own thread
 * running run_ctrl. The target and nonce that an accepted session request stores under mu_ are
 * what run_ctrl and session_cipher read later, so the session request must come before its Ctrl.
 * SessionFaults, set by name through set_session_fault, bend the answers. control sends messages
 * on the live Ctrl from another thread, and send_mu keeps frames and counters whole.
 */
#include "session_responder.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/thread.h"
#include "quorin/base64.h"
#include "quorin/hex.h"
#include "quorin/http.h"
#include "quorin/random.h"
#include "quorin/rpcrypt.h"

namespace sim {

namespace {

// Each send here gives up after 3000 ms, while waits for incoming Ctrl data have no such limit.
constexpr int kIoTimeoutMs = 3000;

// The console's own record of the Ctrl message types.
enum : std::uint16_t {
  kDisplayState = 0x01,
  kLoginPinRequest = 0x04,
  kLogin = 0x05,
  kKeyboardEnable = 0x0d,
  kDualSense2 = 0x11,
  kDualSense1 = 0x13,
  kHome = 0x14,
  kRestriction = 0x16,
  kKeyboardEnable2 = 0x20,
  kKeyboardOpen = 0x21,
  kKeyboardClose = 0x22,
  kKeyboardSetText = 0x23,
  kKeyboardTextChange = 0x24,
  kKeyboardAccept = 0x25,
  kMicConnect = 0x30,
  kSessionId = 0x33,
  kSwitchAck = 0x34,
  kMicToggle = 0x36,
  kRest = 0x50,
  kHeartbeat = 0xfe,
  kHeartbeatReply = 0x1fe,
  kFeaturesEnd = 0x910,
  kLoginPin = 0x8004,
};

// These names are only for the receive log; any other type, kHeartbeat among them, is logged as
// "unknown".
const char* type_name(std::uint16_t type) {
  switch (type) {
    case kLoginPin: return "login-pin";
    case kHeartbeatReply: return "heartbeat-reply";
    case kHome: return "home";
    case kMicConnect: return "mic-connect";
    case kMicToggle: return "mic-toggle";
    case kKeyboardSetText: return "keyboard-text";
    case kKeyboardAccept: return "keyboard-accept";
    case kRest: return "rest";
    case kDualSense1: return "dualsense-1";
    case kDualSense2: return "dualsense-2";
    case kKeyboardEnable: return "keyboard-enable";
    case kKeyboardEnable2: return "keyboard-enable-2";
    case kFeaturesEnd: return "features-end";
    default: return "unknown";
  }
}

// Writes the most significant byte first: 600 becomes 00 00 02 58, as in the oversized frame
// below.
void be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Reverses be32, and reads the length field at the front of each Ctrl frame.
std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The client's target as the session request's path and version name it.
std::int32_t target_of(std::string_view path, std::string_view version) {
  // For example, "/sce/rp/session" with "8.0" gives 800, and with any other version 900; a
  // "/sie/ps5/" path gives 1000100 for "1.0" and 1000000 otherwise; any other path maps "10.0",
  // "9.0" and "8.0" and gives 0 for everything else.
  if (path == "/sce/rp/session" || path == "/sce/rp/session/ctrl") {
    return version == "8.0" ? 800 : 900;
  }
  if (path.rfind("/sie/ps5/", 0) == 0) return version == "1.0" ? 1000100 : 1000000;
  if (version == "10.0") return 1000;
  if (version == "9.0") return 900;
  if (version == "8.0") return 800;
  return 0;
}

// Any other target, 0 and 1000000 included, gives an empty name, which then goes out as an empty
// RP-Version.
const char* version_of(std::int32_t target) {
  switch (target) {
    case 800: return "8.0";
    case 900: return "9.0";
    case 1000: return "10.0";
    case 1000100: return "1.0";
    default: return "";
  }
}

// "GET <path> HTTP/1.1\r\n<lines>": the path, and the lines parsed after a
// status line put in front of them (views into *text).
bool parse_get(const std::string& header, std::string* text, std::string* path, quorin::HttpResponse* lines) {
  // Fails unless the request starts with "GET " and a space closes the path within the first line;
  // for example, "GET /sce/rp/session HTTP/1.1\r\n..." yields the path "/sce/rp/session".
  if (header.rfind("GET ", 0) != 0) return false;
  const std::size_t path_end = header.find(' ', 4);
  const std::size_t line_end = header.find("\r\n");
  if (path_end == std::string::npos || line_end == std::string::npos || path_end > line_end) return false;
  *path = header.substr(4, path_end - 4);
  *text = "HTTP/1.1 200 OK\r\n" + header.substr(line_end + 2);
  // The request's header lines are read by the response parser behind a made-up status line;
  // because lines points into *text, text must stay alive while lines is used.
  return quorin::http_response_parse(lines, text->data(), text->size()) == quorin::QUORIN_ERR_SUCCESS;
}

void send_text(platform::TcpStream& stream, const std::string& text, const platform::CancelToken* stop) {
  stream.send_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, kIoTimeoutMs, stop);
}

// Ctrl over a plain TCP stream: sends go through send_all with the timeout and the cancel token,
// and receives read the socket directly.
class TcpCtrlLink : public CtrlLink {
 public:
  explicit TcpCtrlLink(platform::TcpStream stream) : stream_(std::move(stream)) {}
  bool send(std::span<const std::uint8_t> bytes, const platform::CancelToken* stop) override {
    return stream_.send_all(bytes, kIoTimeoutMs, stop) == 0;
  }
  int readable_fd() const override { return stream_.fd(); }
  long recv(std::span<std::uint8_t> out, int* error) override {
    return platform::stream_recv(stream_.fd(), out, error);
  }

 private:
  platform::TcpStream stream_;
};

// The payload of the client's keyboard-enable message: over PSN it shares
// its frame header with the switch to the stream connection, which carries
// random bytes instead and takes no counter.
constexpr std::uint8_t kKeyboardEnablePayload[16] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 0xAE};

// The modulo picks one of the 62 letters and digits and never the string's closing NUL.
std::string random_alnum(std::size_t n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(n, 'A');
  for (auto& c : s) c = kChars[quorin::random_u32() % 62];
  return s;
}

}  // namespace

// The name is everything before the first '='; with no '=' the value is "1", and any value other
// than "0" turns a flag on. An unknown name returns false and leaves the faults unchanged.
bool set_session_fault(SessionFaults& faults, std::string_view assignment) {
  const std::size_t eq = assignment.find('=');
  const std::string_view name = assignment.substr(0, eq);
  const std::string value = eq == std::string_view::npos ? "1" : std::string(assignment.substr(eq + 1));
  const bool on = value != "0";
  if (name == "session-versions") {
    std::lock_guard lock(faults.mu);
    faults.versions.clear();
    // Replaces the queue with the comma-separated items and skips empty ones: "9.0,,10.0" queues
    // "9.0" then "10.0", and an empty value clears the queue.
    for (std::size_t start = 0; start <= value.size();) {
      const std::size_t comma = value.find(',', start);
      const std::size_t end = comma == std::string::npos ? value.size() : comma;
      if (end > start) faults.versions.push_back(value.substr(start, end - start));
      start = end + 1;
    }
  } else if (name == "session-reason") {
    // The value is read as hex; 0, or text that is not hex, turns the forced refusal off.
    faults.reason = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 16));
  } else if (name == "session-short-nonce") {
    faults.short_nonce = on;
  } else if (name == "session-no-id") {
    faults.no_session_id = on;
  } else if (name == "session-short-id") {
    faults.short_session_id = on;
  } else if (name == "ctrl-overflow") {
    faults.ctrl_overflow = on;
  } else if (name == "ctrl-ignore-first") {
    faults.ctrl_ignore_first = on;
  } else if (name == "ctrl-server-type") {
    faults.server_type = std::atoi(value.c_str());
  } else if (name == "ctrl-prohibit") {
    faults.prohibit = on;
  } else if (name == "ctrl-login-state") {
    // Only the low byte is kept, so 258 becomes 2.
    faults.login_state = std::atoi(value.c_str()) & 0xff;
  } else {
    return false;
  }
  return true;
}

const char* session_faults_usage() {
  return "  session-versions=V,V..   refuse the next session requests as version mismatches naming V in turn\n"
         "  session-reason=HEX       refuse every session request with this reason (80108b10 in use, 80108b15 "
         "crashed)\n"
         "  session-short-nonce      answer with a nonce of 15 bytes\n"
         "  session-no-id            send no session id over Ctrl\n"
         "  session-short-id         send a session id of 24 bytes\n"
         "  ctrl-overflow            send a Ctrl frame longer than the client's buffer\n"
         "  ctrl-ignore-first        leave the first Ctrl request of a session unanswered\n"
         "  ctrl-server-type=N       RP-Server-Type's first byte (default 2)\n"
         "  ctrl-prohibit            answer Ctrl with RP-Prohibit: 1\n"
         "  ctrl-login-state=N       answer the right login PIN with the login state N (2 and up: refused);\n"
         "                           the session goes on\n";
}

// One Ctrl connection: its socket, cipher and counters. Sends come from the
// connection's thread and from the control input.
struct SessionResponder::Ctrl {
  std::unique_ptr<CtrlLink> link;
  // Cancelling this ends run_ctrl's waits and any send still in progress.
  platform::CancelToken stop;
  // Serialises whole frames and each use of the cipher's counters between run_ctrl and control.
  std::mutex send_mu;
  quorin::RpCipher cipher;
  // The counter for the next encrypted payload; the RP-Server-Type header takes the first value.
  std::uint64_t send_counter = 0;
  // Set by run_ctrl after the request headers; each received payload takes the next value.
  std::uint64_t recv_counter = 0;
  // Numbers the kb-text changes, starting from 1.
  std::uint32_t keyboard_counter = 0;

  // Frame layout: the payload length as 4 bytes big-endian, the type in bytes 4 and 5, bytes 6 and
  // 7 zero, then the payload encrypted in place; for example, a 1-byte display state makes a
  // 9-byte frame with length 1.
  bool send(std::uint16_t type, std::span<const std::uint8_t> payload) {
    std::lock_guard lock(send_mu);
    std::vector<std::uint8_t> frame(8 + payload.size(), 0);
    be32(frame.data(), static_cast<std::uint32_t>(payload.size()));
    frame[4] = static_cast<std::uint8_t>(type >> 8);
    frame[5] = static_cast<std::uint8_t>(type);
    if (!payload.empty()) std::memcpy(frame.data() + 8, payload.data(), payload.size());
    // An empty payload is neither encrypted nor given a counter value.
    if (!payload.empty() && quorin::rp_cipher_encrypt(&cipher, send_counter++, frame.data() + 8, frame.data() + 8,
                                                      payload.size()) != quorin::QUORIN_ERR_SUCCESS)
      return false;
    return link->send(frame, &stop);
  }
  // Plain unencrypted HTTP text, sent under the same lock so it cannot split a frame.
  bool send_text(const std::string& text) {
    std::lock_guard lock(send_mu);
    return link->send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, &stop);
  }
};

SessionResponder::SessionResponder(const quorin::QuorinKeyMaterial& keys, SessionConfig config, SessionFaults& faults,
                                   KeySource issued, EventSink events, std::function<void()> enter_rest_mode)
    : keys_(keys),
      config_(std::move(config)),
      faults_(faults),
      issued_(std::move(issued)),
      events_(std::move(events)),
      enter_rest_mode_(std::move(enter_rest_mode)) {}

// The Ctrl and its thread are taken under mu_ but cancelled and joined outside it, because
// run_ctrl locks mu_ itself; after this, take_ctrl accepts no new Ctrl.
void SessionResponder::stop() {
  std::shared_ptr<Ctrl> ctrl;
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ctrl = ctrl_;
    thread = std::move(ctrl_thread_);
  }
  if (ctrl) ctrl->stop.cancel();
  if (thread.joinable()) thread.join();
}

// The shared_ptr keeps the Ctrl alive for the caller even if take_ctrl replaces it in the
// meantime.
std::shared_ptr<SessionResponder::Ctrl> SessionResponder::current() {
  std::lock_guard lock(mu_);
  return ctrl_;
}

// A request that parse_get rejects gets no answer; a path ending in "/ctrl" hands the stream to
// take_ctrl with the raw header, and any other path gets one session answer.
void SessionResponder::take(platform::TcpStream stream, const std::string& header) {
  std::string text, path;
  quorin::HttpResponse lines;
  if (!parse_get(header, &text, &path, &lines)) return;
  if (path.size() >= 5 && path.compare(path.size() - 5, 5, "/ctrl") == 0) {
    take_ctrl(std::make_unique<TcpCtrlLink>(std::move(stream)), header);
    return;
  }
  send_text(stream, answer_session_request(header), nullptr);
}

void SessionResponder::take_ctrl(std::unique_ptr<CtrlLink> link, const std::string& header) {
  // One Ctrl at a time: a new one replaces the last.
  std::shared_ptr<Ctrl> old;
  std::thread old_thread;
  {
    std::lock_guard lock(mu_);
    // After stop, the new link is dropped without a reply.
    if (stopped_) return;
    old = ctrl_;
    old_thread = std::move(ctrl_thread_);
  }
  // The old Ctrl is cancelled and its thread joined before the new one is created.
  if (old) old->stop.cancel();
  if (old_thread.joinable()) old_thread.join();
  auto ctrl = std::make_shared<Ctrl>();
  ctrl->link = std::move(link);
  std::lock_guard lock(mu_);
  ctrl_ = ctrl;
  // The thread holds its own shared_ptr, so the Ctrl outlives any later replacement of ctrl_.
  ctrl_thread_ = std::thread([this, ctrl, header] { run_ctrl(ctrl, header); });
}

// The checks run in this order: a parseable request on a known path with both headers (else 400),
// then the registration key (403 with 80108b09), then a queued version fault, then the forced
// reason, and only then acceptance.
std::string SessionResponder::answer_session_request(const std::string& header) {
  std::string text, path;
  quorin::HttpResponse lines;
  if (!parse_get(header, &text, &path, &lines)) {
    events_("session refused: bad request");
    return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
  }
  // "/sce/rp/session" is accepted in either mode; the init path follows config_.ps5.
  const bool known_path =
      path == "/sce/rp/session" || path == (config_.ps5 ? "/sie/ps5/rp/sess/init" : "/sie/ps4/rp/sess/init");
  const std::string_view* key = lines.find("RP-Registkey");
  // RP-Registkey must match exactly, including case, while Rp-Version is found in any case.
  const std::string_view* version = lines.find_nocase("Rp-Version");
  const std::optional<IssuedKeys> issued = issued_();
  const std::string version_text = version ? std::string(*version) : "";
  events_("session request " + path + " version " + version_text);
  if (!known_path || !key || !version) {
    events_("session refused: bad request");
    return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
  }
  // The hex decodes into at most 16 bytes, and the decoded length must match the size of
  // issued->regist_key as well as its bytes.
  std::uint8_t key_bytes[16] = {};
  const auto key_len = quorin::hex_decode(*key, key_bytes);
  if (!issued || !key_len || std::string(reinterpret_cast<const char*>(key_bytes), *key_len) != issued->regist_key) {
    events_("session refused: unknown registration key");
    return "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b09\r\nContent-Length: 0\r\n\r\n";
  }
  std::string mismatch;
  {
    std::lock_guard lock(faults_.mu);
    // Each request takes one queued version: with "9.0,10.0" queued, two requests are refused and
    // the third goes on.
    if (!faults_.versions.empty()) {
      mismatch = faults_.versions.front();
      faults_.versions.erase(faults_.versions.begin());
    }
  }
  if (!mismatch.empty()) {
    events_("session refused: version mismatch, console says " + mismatch);
    return "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b11\r\nRP-Version: " + mismatch +
           "\r\nContent-Length: 0\r\n\r\n";
  }
  if (const std::uint32_t reason = faults_.reason.load(); reason != 0) {
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%08x", reason);
    events_(std::string("session refused: reason ") + hex);
    return std::string("HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: ") + hex + "\r\nContent-Length: 0\r\n\r\n";
  }
  std::uint8_t nonce[16];
  quorin::random_bytes(nonce, sizeof(nonce));
  // Base64 of 16 bytes is 24 characters and of 15 bytes 20, both within the 32-byte buffer.
  const std::size_t nonce_size = faults_.short_nonce.load() ? 15 : 16;
  char nonce_b64[32];
  quorin::base64_encode(nonce, nonce_size, nonce_b64, sizeof(nonce_b64));
  const std::int32_t target = target_of(path, version_text);
  {
    // Stored for the next Ctrl; resetting ctrl_requests_ makes ctrl-ignore-first apply to the
    // first Ctrl of each accepted session.
    std::lock_guard lock(mu_);
    target_ = target;
    std::memcpy(nonce_, nonce, sizeof(nonce_));
    have_session_ = true;
    ctrl_requests_ = 0;
  }
  events_("session accepted for target " + std::to_string(target));
  return std::string("HTTP/1.1 200 OK\r\nRP-Nonce: ") + nonce_b64 + "\r\nRP-Version: " + version_of(target) +
         "\r\nContent-Length: 0\r\n\r\n";
}

void SessionResponder::run_ctrl(std::shared_ptr<Ctrl> ctrl, std::string header) {
  platform::set_thread_name("Sim Ctrl");
  std::string text, path;
  quorin::HttpResponse lines;
  parse_get(header, &text, &path, &lines);
  std::int32_t target;
  std::uint8_t nonce[16];
  int request_number;
  {
    // A snapshot of the last accepted session; with none, target -1 refuses the Ctrl.
    std::lock_guard lock(mu_);
    target = target_;
    std::memcpy(nonce, nonce_, sizeof(nonce));
    request_number = ++ctrl_requests_;
    if (!have_session_) target = -1;
  }
  const std::optional<IssuedKeys> issued = issued_();
  auto refuse = [&](const std::string& why) {
    ctrl->send_text("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    events_("ctrl refused: " + why);
  };
  if (target < 0 || !issued ||
      quorin::rp_cipher_init_session(&ctrl->cipher, &keys_, target, nonce, issued->rp_key.data()) !=
          quorin::QUORIN_ERR_SUCCESS) {
    refuse("no session");
    return;
  }
  // Targets 800 and 900 expect the /sce path, other targets below 1000000 the ps4 path, and the
  // rest the ps5 path.
  const std::string expected_path = target == 800 || target == 900
                                        ? "/sce/rp/session/ctrl"
                                        : (target < 1000000 ? "/sie/ps4/rp/sess/ctrl" : "/sie/ps5/rp/sess/ctrl");
  if (path != expected_path) {
    refuse("path " + path);
    return;
  }
  // Each encrypted header takes the next counter, in the order the client writes them.
  std::uint64_t counter = 0;
  // Base64-decodes the header into at most 64 bytes, requires exactly want bytes, then decrypts
  // with the next counter; a missing or malformed header returns false without using a counter.
  auto decrypt_header = [&](const char* name, std::size_t want, std::vector<std::uint8_t>* out) {
    const std::string_view* v = lines.find(name);
    if (!v) return false;
    out->assign(64, 0);
    std::size_t n = out->size();
    if (quorin::base64_decode(v->data(), v->size(), out->data(), &n) != quorin::QUORIN_ERR_SUCCESS || n != want)
      return false;
    out->resize(n);
    return quorin::rp_cipher_decrypt(&ctrl->cipher, counter++, out->data(), out->data(), n) ==
           quorin::QUORIN_ERR_SUCCESS;
  };
  std::vector<std::uint8_t> auth, did, os, bitrate, streaming;
  std::uint8_t regist_key[16] = {};
  // The key is copied into a zero-filled 16-byte buffer, so a shorter key is compared with zero
  // padding.
  std::memcpy(regist_key, issued->regist_key.data(), std::min<std::size_t>(16, issued->regist_key.size()));
  if (!decrypt_header("RP-Auth", 16, &auth) || std::memcmp(auth.data(), regist_key, 16) != 0) {
    refuse("wrong RP-Auth");
    return;
  }
  static const std::uint8_t kDidStart[10] = {0x00, 0x18, 0x00, 0x00, 0x00, 0x07, 0x00, 0x40, 0x00, 0x80};
  if (!decrypt_header("RP-Did", 32, &did) || std::memcmp(did.data(), kDidStart, 10) != 0) {
    refuse("wrong RP-Did");
    return;
  }
  // The 10 bytes compared include the NUL after "Win10.0.0".
  if (!decrypt_header("RP-OSType", 10, &os) || std::memcmp(os.data(), "Win10.0.0", 10) != 0) {
    refuse("wrong RP-OSType");
    return;
  }
  // Only targets 1000 and up send RP-StartBitrate, and it must be four zero bytes.
  if (target >= 1000 &&
      (!decrypt_header("RP-StartBitrate", 4, &bitrate) || bitrate != std::vector<std::uint8_t>(4, 0))) {
    refuse("wrong RP-StartBitrate");
    return;
  }
  // Targets 1000000 and up also send RP-StreamingType, whose first byte must be 1 to 3 and the
  // rest zero, for example 02 00 00 00.
  if (target >= 1000000 && (!decrypt_header("RP-StreamingType", 4, &streaming) || streaming[0] < 1 ||
                            streaming[0] > 3 || streaming[1] || streaming[2] || streaming[3])) {
    refuse("wrong RP-StreamingType");
    return;
  }
  const std::string_view* version = lines.find("RP-Version");
  // RP-Version must name this session's target exactly; the other three headers need only be
  // present.
  if (!version || *version != version_of(target) || !lines.find("RP-ControllerType") || !lines.find("RP-ClientType") ||
      !lines.find("RP-ConPath")) {
    refuse("missing header");
    return;
  }
  // The client's counter runs on from its headers into its messages; a PS5
  // client reached through PSN skips one value before its request.
  const bool psn = ctrl->link->over_psn();
  // Worked numbers: target 900 decrypts three headers, so its messages start at counter 3; target
  // 1000000 decrypts five, so they start at 5, or at 6 when over_psn() holds.
  ctrl->recv_counter = counter + (psn && target >= 1000000 ? 1 : 0);
  events_("ctrl request accepted" +
          (streaming.empty() ? std::string() : " streaming type " + std::to_string(streaming[0])));
  // The first Ctrl of a session gets no reply: its input is read and dropped until the client
  // closes, a receive fails, the stop token fires or a wait fails.
  if (faults_.ctrl_ignore_first.load() && request_number == 1) {
    events_("ctrl request left unanswered");
    std::uint8_t sink[64];
    int e = 0;
    while (platform::wait_readable(ctrl->link->readable_fd(), &ctrl->stop, -1) == platform::WaitResult::kReady &&
           ctrl->link->recv(sink, &e) > 0) {
    }
    return;
  }

  // RP-Server-Type is 16 random bytes with the fault's value as the first byte, encrypted with the
  // first send counter, so the first Ctrl frame takes the next counter.
  std::uint8_t server_type[16];
  quorin::random_bytes(server_type, sizeof(server_type));
  server_type[0] = static_cast<std::uint8_t>(faults_.server_type.load());
  quorin::rp_cipher_encrypt(&ctrl->cipher, ctrl->send_counter++, server_type, server_type, 16);
  char st_b64[32];
  quorin::base64_encode(server_type, 16, st_b64, sizeof(st_b64));
  ctrl->send_text(std::string("HTTP/1.1 200 OK\r\nRP-Server-Type: ") + st_b64 + "\r\n" +
                  (faults_.prohibit.load() ? "RP-Prohibit: 1\r\n" : "") + "Content-Length: 0\r\n\r\n");

  // The id is 'J' plus 30 random letters and digits, 31 bytes in all, or 24 bytes with
  // session-short-id; the log shows it without the 'J'.
  auto send_session_id = [&] {
    if (faults_.no_session_id.load()) return;
    std::string id(1, 'J');
    id += random_alnum(faults_.short_session_id.load() ? 23 : 30);
    ctrl->send(kSessionId, {reinterpret_cast<const std::uint8_t*>(id.data()), id.size()});
    events_("ctrl sent session id " + id.substr(1));
  };
  // A raw frame whose length field says 600 while only 8 payload bytes follow, sent without the
  // cipher, the counter or send_mu.
  if (faults_.ctrl_overflow.load()) {
    std::uint8_t frame[16] = {};
    be32(frame, 600);
    frame[5] = kKeyboardOpen;
    ctrl->link->send(frame, &ctrl->stop);
    events_("ctrl sent an oversized frame");
  }
  // With a login PIN configured, the session id waits for the right PIN; otherwise it goes out at
  // once.
  const bool ask_pin = config_.login_pin.has_value();
  if (ask_pin) {
    ctrl->send(kLoginPinRequest, {});
    events_("ctrl asked for the login PIN");
  } else {
    send_session_id();
  }

  using Clock = std::chrono::steady_clock;
  auto next_heartbeat = Clock::now() + std::chrono::milliseconds(config_.heartbeat_ms);
  std::vector<std::uint8_t> buf;
  for (;;) {
    // Whole frames first.
    while (buf.size() >= 8) {
      const std::uint32_t size = get_be32(buf.data());
      if (buf.size() < 8ull + size) break;
      const std::uint16_t type = static_cast<std::uint16_t>((buf[4] << 8) | buf[5]);
      std::vector<std::uint8_t> payload(buf.begin() + 8, buf.begin() + 8 + size);
      buf.erase(buf.begin(), buf.begin() + 8 + size);
      // When over_psn() holds, a 16-byte keyboard-enable frame may be the stream switch. It is
      // decrypted on a copy without using a counter: if the result is not the expected payload, it
      // is the switch, which takes no counter; otherwise it falls through and takes a counter
      // below.
      if (psn && type == kKeyboardEnable && payload.size() == sizeof(kKeyboardEnablePayload)) {
        std::vector<std::uint8_t> plain(payload);
        {
          std::lock_guard lock(ctrl->send_mu);
          quorin::rp_cipher_decrypt(&ctrl->cipher, ctrl->recv_counter, plain.data(), plain.data(), plain.size());
        }
        if (std::memcmp(plain.data(), kKeyboardEnablePayload, plain.size()) != 0) {
          // The switch to the stream connection: the stream takes over the
          // data path before the client hears that it may start.
          events_("ctrl switch to stream requested");
          if (on_switch_) on_switch_();
          ctrl->send(kSwitchAck, {});
          events_("ctrl sent switch to stream ack");
          continue;
        }
      }
      // Every non-empty payload takes the next receive counter, even when the login PIN is
      // decrypted with the value one below it.
      if (!payload.empty()) {
        std::lock_guard lock(ctrl->send_mu);
        const std::uint64_t c = ctrl->recv_counter++;
        // Through PSN the client encrypts its login PIN with the counter
        // value one below the one it takes.
        quorin::rp_cipher_decrypt(&ctrl->cipher, psn && type == kLoginPin ? c - 1 : c, payload.data(), payload.data(),
                                  payload.size());
      }
      char line[64];
      std::snprintf(line, sizeof(line), "ctrl recv type=0x%x (%s) size=%u payload=", type, type_name(type), size);
      events_(line + quorin::hex_encode(payload));
      // A wrong PIN gets result 1 and no session id; the right one gets the configured login state
      // and then the session id, even when that state is a refusal.
      if (type == kLoginPin && ask_pin) {
        const bool right = std::string(payload.begin(), payload.end()) == *config_.login_pin;
        const std::uint8_t result = right ? static_cast<std::uint8_t>(faults_.login_state.load()) : 1;
        ctrl->send(kLogin, {&result, 1});
        events_(!right        ? "login PIN wrong"
                : result == 0 ? "login PIN accepted"
                              : "login refused with state " + std::to_string(result));
        if (right) send_session_id();
      } else if (type == kRest) {
        events_("entering rest mode");
        if (enter_rest_mode_) enter_rest_mode_();
        return;  // the session drops with the connection
      }
    }
    const auto now = Clock::now();
    // Heartbeats go out every heartbeat_ms whether or not the client sends anything.
    if (now >= next_heartbeat) {
      ctrl->send(kHeartbeat, {});
      next_heartbeat = now + std::chrono::milliseconds(config_.heartbeat_ms);
    }
    const int wait_ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next_heartbeat - now).count());
    // Waits until the next heartbeat is due, for at least 1 ms; a timeout loops back to send it,
    // while a cancel or an error ends the thread.
    switch (platform::wait_readable(ctrl->link->readable_fd(), &ctrl->stop, std::max(wait_ms, 1))) {
      case platform::WaitResult::kCanceled:
      case platform::WaitResult::kError: return;
      case platform::WaitResult::kTimeout: continue;
      case platform::WaitResult::kReady: break;
    }
    std::uint8_t chunk[1024];
    int e = 0;
    const long n = ctrl->link->recv(chunk, &e);
    // Zero bytes means the client closed; a would-block error is ignored and the loop waits again.
    if (n == 0 || (n < 0 && !platform::socket_error_would_block(e))) {
      events_("ctrl closed by the client");
      return;
    }
    if (n > 0) buf.insert(buf.end(), chunk, chunk + n);
  }
}

// Returns false for a line that is not one of its commands, except that with no Ctrl connected,
// any line starting with "kb-", "display " or "restrict ", or the line "heartbeat", reports an
// error and returns true.
bool SessionResponder::control(const std::string& line) {
  const std::shared_ptr<Ctrl> ctrl = current();
  auto starts = [&](const char* p) { return line.rfind(p, 0) == 0; };
  if (!starts("kb-") && !starts("display ") && !starts("restrict ") && line != "heartbeat") return false;
  if (!ctrl) {
    events_("error: no Ctrl connection");
    return true;
  }
  if (starts("kb-open") || starts("kb-text")) {
    // Both prefixes are 8 characters including the space, so "kb-open abc" sends the text "abc".
    const std::string text = line.size() > 8 ? line.substr(8) : "";
    const bool open = starts("kb-open");
    // Open: text length at 28, text from 32. Change: length at 8, text from 40.
    std::vector<std::uint8_t> p((open ? 32 : 40) + text.size(), 0);
    // For example, "kb-open abc" makes a 35-byte payload with 00 00 00 03 at offset 28 and "abc"
    // at 32; each kb-text instead puts the bumped keyboard_counter in the first 4 bytes.
    if (open) {
      be32(p.data() + 28, static_cast<std::uint32_t>(text.size()));
    } else {
      be32(p.data(), ++ctrl->keyboard_counter);
      be32(p.data() + 8, static_cast<std::uint32_t>(text.size()));
    }
    std::memcpy(p.data() + p.size() - text.size(), text.data(), text.size());
    ctrl->send(open ? kKeyboardOpen : kKeyboardTextChange, p);
  } else if (line == "kb-close") {
    ctrl->send(kKeyboardClose, {});
  } else if (starts("display ")) {
    // atoi and then truncation to a byte, so "display 257" sends 1.
    const std::uint8_t v = static_cast<std::uint8_t>(std::atoi(line.c_str() + 8));
    ctrl->send(kDisplayState, {&v, 1});
  } else if (starts("restrict ")) {
    std::uint8_t p[2] = {};
    // Needs exactly 2 bytes of hex, as in "restrict 0102"; anything else returns false and sends
    // nothing.
    if (!quorin::hex_decode_exact(line.substr(9), p)) return false;
    ctrl->send(kRestriction, p);
  } else if (line == "heartbeat") {
    ctrl->send(kHeartbeat, {});
  } else {
    return false;
  }
  events_("ctrl sent " + line);
  return true;
}

// Builds a fresh cipher from the same target, nonce and rp_key as the current session's Ctrl
// cipher; false before any session is accepted or when no keys are issued.
bool SessionResponder::session_cipher(quorin::RpCipher* out) {
  std::int32_t target;
  std::uint8_t nonce[16];
  {
    std::lock_guard lock(mu_);
    if (!have_session_) return false;
    target = target_;
    std::memcpy(nonce, nonce_, sizeof(nonce));
  }
  const std::optional<IssuedKeys> issued = issued_();
  return issued && quorin::rp_cipher_init_session(out, &keys_, target, nonce, issued->rp_key.data()) ==
                       quorin::QUORIN_ERR_SUCCESS;
}

}  // namespace sim
