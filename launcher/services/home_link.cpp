/*
 * Runs one cloud play at a time against the agent beside a console. Start resets the run's flags,
 * queues a progress message and signals in one of two modes: a direct secure WebSocket, or two
 * realtime channels reached through the website. Both modes feed the agent's JSON into OnSignal,
 * and answers go back through SendToHome. Each state change becomes an engine SessionState message
 * in queue_, which the main loop drains with Take. ended_reported_ lets only a run's first
 * terminal state through, whether it comes from QueueEnded or Relay. Send routes the main loop's
 * frames by type, and EndRun closes a run once, guarded by active_.
 */
#include "home_link.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <utility>

#include "cloud_relay.h"
#include "log.h"
#include "ostrel/session_messages.h"
#include "ostrel/wire.h"

namespace corvane {

namespace {

using nlohmann::json;

constexpr const char* kNoMedia = "this build cannot play the stream yet";

std::string Hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High nibble first, lowercase: 0xA7 becomes "a7".
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

std::string StringField(const json& o, const char* name) {
  const auto it = o.find(name);
  // A missing field and a non-string field both read as empty, so callers treat them the same.
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

EngineMessage ToEngineMessage(ostrel::MessageBuilder& m) {
  const std::span<const std::uint8_t> frame = m.finish();
  // Only the payload is kept; the builder's type goes into the EngineMessage beside it.
  const auto payload = frame.subspan(ostrel::kFrameHeaderSize);
  return EngineMessage(m.type(), std::vector<std::uint8_t>(payload.begin(), payload.end()));
}

// The agent's refusal and end texts by their reason.
std::string ErrorText(const std::string& reason) {
  if (reason == "no_console_free") return "All PS5s are busy right now. Try again in a few minutes.";
  if (reason == "not_allowed") return "This session is not allowed. Sign in again.";
  // Unknown reasons get the generic text; the reason itself still travels as the code.
  return "CORVANE could not start the session.";
}

std::string EndedText(const std::string& reason) {
  if (reason == "console_unavailable") return "The PS5 did not answer. Try again in a moment.";
  return "The session ended.";
}

// The agent answers on a topic only the holder of the nonce can name.
std::string ReplyForNonce(const std::string& nonce) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), digest.data());
  // 64 hex digits; the reply topic uses the first 32 of them.
  return Hex(digest.data(), digest.size());
}

}  // namespace

HomeLink::HomeLink(HomeLinkSeams seams) : seams_(std::move(seams)) {
  if (!seams_.offer) seams_.offer = [](const std::string&) { return OfferResult{false, {}, kNoMedia}; };
  if (!seams_.log) seams_.log = [](std::string_view line) { LogLine(line); };
}

HomeLink::~HomeLink() {
  // Tells the agent "stop" and closes the signalling if a run is active; otherwise it does
  // nothing.
  EndRun();
}

void HomeLink::Start(HomeRequest request) {
  // The old run is closed and its queued messages are dropped before the flags reset, so nothing
  // from it reaches the main loop as part of the new run.
  EndRun();
  queue_.Clear();
  request_ = std::move(request);
  ended_reported_ = false;
  closing_ = false;
  answer_sent_ = false;
  connected_ = false;
  offered_ = false;
  inbox_opened_ = false;
  direct_open_ = false;
  active_ = true;
  if (seams_.start) seams_.start(*this, request_);
  // Queued before either mode starts, so "connecting" always comes before any end these starts can
  // queue.
  QueueProgress(kHomeConnecting);
  if (!request_.direct_address.empty()) {
    StartDirect();
  } else {
    StartThroughWebsite();
  }
}

void HomeLink::StartDirect() {
  // The agent's address must be a secure WebSocket, like every other
  // WebSocket of the launcher.
  if (request_.direct_address.rfind("wss://", 0) != 0) {
    QueueEnded(true, "Could not reach CORVANE: bad address", "home_unreachable");
    return;
  }
  std::unique_ptr<SignalSocket> socket;
  if (seams_.sockets) {
    SignalSocket::Callbacks callbacks;
    callbacks.opened = [this] {
      direct_open_ = true;
      // The play request goes out only once the socket has opened.
      SendToHome(json{{"type", "play"},
                      {"token", request_.token_or_ticket},
                      {"resolution", request_.resolution},
                      {"fps", request_.fps},
                      {"kbps", request_.kbps},
                      {"codec", request_.hevc ? "hevc" : "h264"}});
    };
    callbacks.text = [this](const std::string& text) {
      const json message = json::parse(text, nullptr, false);
      if (message.is_object()) OnSignal(message);
    };
    callbacks.closed = [this](const std::string& reason) {
      // A socket that never opened means the agent was never reached.
      if (!direct_open_) {
        Log("Home: signaling error: " + reason);
        if (!closing_) QueueEnded(true, kHomeUnreachable, "home_unreachable");
        return;
      }
      // Once the peer connection is up, losing the signalling socket no longer ends the run.
      if (!closing_ && !connected_) QueueEnded(true, kHomeClosed, "home_closed");
    };
    socket = seams_.sockets(std::move(callbacks));
  }
  if (!socket) {
    // Reached when there is no socket factory or it made no socket.
    QueueEnded(true, "Could not reach CORVANE: no connection", "home_unreachable");
    return;
  }
  direct_ = std::move(socket);
  direct_->Start(request_.direct_address, "home-direct");
}

void HomeLink::StartThroughWebsite() {
  if (request_.service_base.empty() || request_.inbox.empty() || request_.token_or_ticket.empty()) {
    QueueEnded(true, kHomeNoTicket, "home_no_ticket");
    return;
  }
  std::array<unsigned char, 32> random{};
  // RAND_bytes returns 1 on success; any other result leaves no nonce, so the run ends.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    QueueEnded(true, kHomeUnreachable, "home_unreachable");
    return;
  }
  nonce_ = Hex(random.data(), random.size());
  reply_ = ReplyForNonce(nonce_);
  // Both channels are built now, but only the reply channel opens here; the inbox waits for it in
  // OnReplyStatus.
  reply_channel_ = std::make_unique<RealtimeChannel>(seams_.sockets, seams_.channel_heartbeat);
  inbox_channel_ = std::make_unique<RealtimeChannel>(seams_.sockets, seams_.channel_heartbeat);
  reply_channel_->Open(
      request_.service_base, request_.api_key, "cv-s-" + reply_.substr(0, 32),
      [this](const std::string& event, const json& payload) {
        if (event == "signal" && StringField(payload, "from") == "home") OnSignal(payload);
      },
      [this](bool ok, const std::string& text) { OnReplyStatus(ok, text); });
}

void HomeLink::OnReplyStatus(bool ok, const std::string& text) {
  if (!ok) {
    // A failing reply channel ends the run only before the peer connection is up and while not
    // closing.
    if (closing_ || connected_) return;
    Log("Home: website channel " + text);
    QueueEnded(true, kHomeUnreachable, "home_unreachable");
    return;
  }
  // Only the first successful report opens the inbox and sends the play request; later ones do
  // nothing.
  if (inbox_opened_.exchange(true)) return;
  // The inbox's own reports change nothing: the agent answers on the reply
  // channel, whose state alone decides.
  inbox_channel_->Open(request_.service_base, request_.api_key, request_.inbox, {}, {});
  // The play request names the reply topic's hash, not the nonce; the nonce goes with each signal
  // from SendToHome.
  inbox_channel_->Broadcast("play", json{{"ticket", request_.token_or_ticket},
                                         {"reply", reply_},
                                         {"resolution", request_.resolution},
                                         {"fps", request_.fps},
                                         {"kbps", request_.kbps},
                                         {"codec", request_.hevc ? "hevc" : "h264"}});
}

void HomeLink::OnSignal(const json& message) {
  const std::string type = StringField(message, "type");
  if (type == "accepted") {
    std::string console = StringField(message, "console");
    // A missing console name still logs as "PS5".
    if (console.empty()) console = "PS5";
    const auto waking_it = message.find("waking");
    const bool waking = waking_it != message.end() && waking_it->is_boolean() && waking_it->get<bool>();
    Log("Home: accepted, " + console + (waking ? " (waking)" : ""));
    QueueProgress(waking ? kHomeWaking : kHomeStarting);
  } else if (type == "offer") {
    OnOffer(StringField(message, "sdp"));
  } else if (type == "error") {
    const std::string reason = StringField(message, "reason");
    QueueEnded(true, ErrorText(reason), reason);
  } else if (type == "ended") {
    const std::string reason = StringField(message, "reason");
    // Only the "player stopped" reason ends the run without a failure.
    QueueEnded(reason != "player stopped", EndedText(reason), reason);
  }
}

void HomeLink::OnOffer(const std::string& sdp) {
  // An empty SDP is ignored without using up the one offer; any offer after the first is ignored.
  if (sdp.empty() || offered_.exchange(true)) return;
  // The agent has the request; the inbox is not needed again.
  if (inbox_channel_) inbox_channel_->Close();
  const OfferResult result = seams_.offer(sdp);
  if (!result.ok) {
    QueueEnded(true, "Bad answer from CORVANE: " + result.error, "home_bad_offer");
    return;
  }
  // The answer goes out at most once per run, even if this is reached twice.
  if (answer_sent_.exchange(true)) return;
  SendToHome(json{{"type", "answer"}, {"sdp", result.answer_sdp}});
}

void HomeLink::OnConnectionState(int state) {
  Log("Home: connection " + std::to_string(state));
  // Other states are only logged.
  if (state == 2) {
    // From here on, closed signalling ends nothing (see the direct socket's closed callback and
    // OnReplyStatus).
    connected_ = true;
    QueueProgress(kHomeStarting);
  } else if ((state == 3 || state == 4) && !closing_) {
    QueueEnded(true, kHomeLost, "home_lost");
  }
}

void HomeLink::SendToHome(json message) {
  if (direct_) {
    direct_->Send(message);
  } else if (reply_channel_) {
    // Every website-mode signal carries the nonce, whose hash names the reply topic.
    message["nonce"] = nonce_;
    reply_channel_->Broadcast("signal", message);
  }
}

bool HomeLink::Send(std::span<const std::uint8_t> frame) {
  if (frame.size() < ostrel::kFrameHeaderSize) return false;
  // The engine message type is the 16-bit value at offset 4 of the frame header.
  const std::uint16_t type = ostrel::load_u16(frame.data() + 4);
  switch (type) {
    case 41: Stop(); break;
    case 42:
    case 43:
    case 44:
    case 45:
    case 46:
    case 47:
    case 48:
    case 49:
      // The controller goes on "input", a keyframe request to the video
      // track, the rest on "relay": all of it is the media side's.
      if (seams_.media) seams_.media(type, frame);
      break;
    default: break;  // accepted and dropped
  }
  // Any frame at least as long as the header counts as accepted, whatever its type.
  return true;
}

void HomeLink::Relay(EngineMessage message) {
  // Only a relayed "ended" is checked and can be dropped; every other message is queued.
  if (IsEndedState(message) && ended_reported_.exchange(true)) return;
  queue_.Push(std::move(message));
}

void HomeLink::Stop() {
  EndRun();
  // Queued even when no run was active, so each stop is acknowledged.
  queue_.Push(EngineMessage(ostrel::msg_type(ostrel::Msg::SessionStopped), {}));
}

void HomeLink::EndRun() {
  // Only the first call for a run gets past this; later calls, and calls with nothing running,
  // return.
  if (!active_.exchange(false)) return;
  // Set before anything closes, so the close callbacks this sets off queue no end.
  closing_ = true;
  // Sent before the channels close, since SendToHome needs them to reach the agent.
  SendToHome(json{{"type", "stop"}});
  // The reply channel first: its callbacks open and close the inbox.
  if (reply_channel_) reply_channel_->Close();
  if (inbox_channel_) inbox_channel_->Close();
  if (direct_) direct_->Close();
  reply_channel_.reset();
  inbox_channel_.reset();
  direct_.reset();
  // After the signalling: no offer is being answered any more.
  if (seams_.close) seams_.close();
}

void HomeLink::QueueProgress(const std::string& text) {
  ostrel::SessionState s;
  s.state = ostrel::SessionStateKind::Progress;
  s.text = text;
  auto m = ostrel::build_session_state(s);
  queue_.Push(ToEngineMessage(m));
}

void HomeLink::QueueEnded(bool abnormal, const std::string& text, const std::string& code) {
  // The first end of a run wins, from here or from a relayed "ended"; later ones are dropped.
  if (ended_reported_.exchange(true)) return;
  ostrel::SessionState s;
  s.state = ostrel::SessionStateKind::Ended;
  s.failed = abnormal;
  s.text = text;
  s.code = code;
  auto m = ostrel::build_session_state(s);
  queue_.Push(ToEngineMessage(m));
}

}  // namespace corvane
