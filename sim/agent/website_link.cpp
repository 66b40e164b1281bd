/*
 * Connects over TLS to the service's realtime WebSocket, joins the inbox topic, and then reads
 * Phoenix messages one at a time on this thread. A play broadcast creates a Play with a new
 * AgentScript and joins the reply topic derived from the play's reply value. Script replies wait
 * in the Play until that join is acknowledged, and are then sent as signal broadcasts. Signals
 * reach the script only when their nonce hashes to the reply. A refused or closed reply topic
 * drops the play and its media, while a refused or closed inbox ends the run.
 */
#include "website_link.h"

#include <openssl/sha.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "say.h"

namespace agent_sim {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using nlohmann::json;
using Wss = websocket::stream<beast::ssl_stream<tcp::socket>>;

bool IsLowerHex(const std::string& text, std::size_t size) {
  if (text.size() != size) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string StringOf(const json& o, const char* name) {
  const auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One play: its reply topic, the join there and the script's replies that
// wait for that join.
struct Play {
  std::string reply;  // the 64 hexadecimal digits the play named
  std::string topic;  // "realtime:cv-s-" + the first 32 of them
  std::string join_ref;
  bool joined = false;
  std::vector<json> waiting;
  std::unique_ptr<AgentScript> script;
};

class WebsiteAgent {
 public:
  WebsiteAgent(Wss& ws, const WebsiteOptions& options, const ScriptSettings& settings)
      : ws_(ws), settings_(settings), inbox_topic_("realtime:" + options.inbox) {}

  // Returns only with 1, either on a read error or when OnMessage reports the inbox gone. Binary
  // frames are skipped. Text that fails to parse (parse runs with exceptions off) is reported and
  // skipped.
  int Run() {
    inbox_ref_ = Join(inbox_topic_);
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws_.read(buffer, ec);
      if (ec) {
        Say("realtime closed (" + ec.message() + ")");
        return 1;
      }
      if (!ws_.got_text()) continue;
      const json message = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (!message.is_object()) {
        Say("bad realtime message: not a JSON object");
        continue;
      }
      if (!OnMessage(message)) return 1;
    }
  }

 private:
  // False when the agent cannot go on (its inbox is gone).
  bool OnMessage(const json& message) {
    const std::string topic = StringOf(message, "topic");
    const std::string event = StringOf(message, "event");
    const json payload = message.value("payload", json::object());
    if (event == "phx_reply") return OnReply(topic, StringOf(message, "ref"), payload);
    if (event == "phx_close" || event == "phx_error") {
      Say("channel closed " + topic);
      if (topic == inbox_topic_) return false;
      if (play_ && topic == play_->topic) DropPlay();
      return true;
    }
    if (event != "broadcast" || !payload.is_object()) return true;
    const std::string inner = StringOf(payload, "event");
    const json data = payload.value("payload", json());
    if (topic == inbox_topic_ && inner == "play") {
      OnPlay(data);
    } else if (play_ && topic == play_->topic && inner == "signal") {
      OnSignal(data);
    } else {
      Say("bad broadcast: " + inner + " on " + topic);
    }
    return true;
  }

  bool OnReply(const std::string& topic, const std::string& ref, const json& payload) {
    const bool ok = StringOf(payload, "status") == "ok";
    if (ref == inbox_ref_) {
      if (!ok) {
        Say("inbox refused " + topic);
        return false;
      }
      Say("joined " + topic);
    } else if (play_ && ref == play_->join_ref) {
      if (!ok) {
        Say("reply channel refused " + topic);
        DropPlay();
        return true;
      }
      play_->joined = true;
      // Replies the script produced before the join was acknowledged are sent now, in their
      // original order.
      for (const json& reply : play_->waiting) Signal(reply);
      play_->waiting.clear();
    }
    return true;
  }

  void OnPlay(const json& data) {
    if (!data.is_object() || !IsLowerHex(StringOf(data, "reply"), 64)) {
      Say("bad play: reply is not 64 lowercase hexadecimal digits");
      return;
    }
    if (play_) {
      Say("a new play while one runs; the earlier one is dropped");
      // Leave sends phx_leave on the old topic and stops its media before the new Play replaces
      // it.
      Leave();
    }
    play_.emplace();
    play_->reply = StringOf(data, "reply");
    // Only the first 32 of the 64 digits name the topic; the full value is kept for checking
    // nonces.
    play_->topic = "realtime:cv-s-" + play_->reply.substr(0, 32);
    play_->script = std::make_unique<AgentScript>(settings_, "ticket");
    // The script sees the play payload without its reply field and with type set to "play". Its
    // first replies are stored in waiting until the join below is acknowledged.
    json m = data;
    m.erase("reply");
    m["type"] = "play";
    std::vector<std::string> log;
    play_->waiting = play_->script->OnMessage(m, log);
    for (const auto& line : log) Say(line);
    play_->join_ref = Join(play_->topic);
  }

  void OnSignal(const json& data) {
    const std::string nonce = StringOf(data, "nonce");
    // The nonce is the preimage of the reply: its SHA-256 in hexadecimal must equal the play's
    // reply, so a signal is accepted only from a sender that holds that nonce.
    if (!data.is_object() || !IsLowerHex(nonce, 64) || ReplyOfNonce(nonce) != play_->reply) {
      Say("bad signal: its nonce does not hash to the play's reply");
      return;
    }
    json m = data;
    m.erase("nonce");
    std::vector<std::string> log;
    const std::vector<json> replies = play_->script->OnMessage(m, log);
    for (const auto& line : log) Say(line);
    for (const json& reply : replies) Signal(reply);
    // When the script reports it has stopped after these replies, the agent leaves the topic and
    // drops the play.
    if (play_->script->stopped()) Leave();
  }

  // A reply from the script, on the play's topic once joined.
  void Signal(json reply) {
    if (!play_->joined) {
      play_->waiting.push_back(std::move(reply));
      return;
    }
    if (!reply.contains("from")) reply["from"] = "home";
    Send({{"topic", play_->topic},
          {"event", "broadcast"},
          {"payload", {{"type", "broadcast"}, {"event", "signal"}, {"payload", reply}}},
          {"ref", NextRef()},
          {"join_ref", play_->join_ref}});
  }

  // Each join uses a fresh ref as both ref and join_ref. The returned ref is how OnReply
  // recognizes the answer to this join.
  std::string Join(const std::string& topic) {
    const std::string ref = NextRef();
    Send({{"topic", topic},
          {"event", "phx_join"},
          {"payload",
           {{"config",
             {{"broadcast", {{"self", false}, {"ack", false}}}, {"presence", {{"key", ""}}}, {"private", false}}}}},
          {"ref", ref},
          {"join_ref", ref}});
    return ref;
  }

  // The play is over: its media goes with it.
  void DropPlay() {
    // settings_.media.stop is optional. When it is set, it stops the play's media before the Play
    // and its script are destroyed.
    if (play_ && settings_.media.stop) settings_.media.stop();
    play_.reset();
  }

  void Leave() {
    Send({{"topic", play_->topic}, {"event", "phx_leave"}, {"payload", json::object()}, {"ref", NextRef()}});
    DropPlay();
  }

  void Send(const json& message) {
    ws_.text(true);
    // Writes are synchronous on the same stream the read loop uses, so all traffic stays on this
    // one thread.
    ws_.write(net::buffer(message.dump()));
  }

  std::string NextRef() { return std::to_string(++ref_); }

  Wss& ws_;
  const ScriptSettings& settings_;
  const std::string inbox_topic_;
  std::string inbox_ref_;
  unsigned long ref_ = 0;
  std::optional<Play> play_;
};

// "https://host:port" or "wss://host:port", with or without a trailing "/".
bool SplitBase(const std::string& base, std::string& host, std::string& port) {
  const std::size_t scheme = base.find("://");
  if (scheme == std::string::npos) return false;
  std::string rest = base.substr(scheme + 3);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos || rest.find('/') != std::string::npos) return false;
  host = rest.substr(0, colon);
  port = rest.substr(colon + 1);
  return !host.empty() && !port.empty();
}

}  // namespace

std::string ReplyOfNonce(const std::string& nonce) {
  // Hashes the nonce's text exactly as given and writes each digest byte as two lowercase digits,
  // so the result has 64 characters, like a reply.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), digest.data());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : digest) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0f]);
  }
  return text;
}

int RunThroughWebsite(const WebsiteOptions& options, const ScriptSettings& settings) {
  std::string host, port;
  if (!SplitBase(options.base, host, port)) {
    std::fprintf(stderr, "agent-sim: --website takes https://HOST:PORT\n");
    return 2;
  }
  try {
    net::io_context io;
    ssl::context tls(ssl::context::tls_client);
    tls.load_verify_file(options.ca_file);
    tls.set_verify_mode(ssl::verify_peer);
    Wss ws(io, tls);
    // Both SNI and the host-name check use the host taken from the base address. With verify_peer
    // and the loaded CA file, a certificate from any other authority or for any other name fails
    // the handshake.
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str());
    ws.next_layer().set_verify_callback(ssl::host_name_verification(host));
    tcp::resolver resolver(io);
    net::connect(beast::get_lowest_layer(ws), resolver.resolve(host, port));
    ws.next_layer().handshake(ssl::stream_base::client);
    // The API key and the Phoenix serializer version 1.0.0 travel in the query string of the
    // WebSocket path.
    ws.handshake(host + ":" + port, "/realtime/v1/websocket?apikey=" + options.apikey + "&vsn=1.0.0");
    WebsiteAgent agent(ws, options, settings);
    return agent.Run();
  } catch (const std::exception& e) {
    // Any exception ends the run with exit code 1. This covers loading the CA file, resolving,
    // connecting, either handshake, or a failed write during Run. A malformed base address returns
    // 2 earlier.
    Say(std::string("could not reach the realtime channel: ") + e.what());
    return 1;
  }
}

}  // namespace agent_sim
