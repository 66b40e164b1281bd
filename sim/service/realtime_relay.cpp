/*
 * Relays Phoenix channel messages among WebSocket connections. Serve wraps each connection in a
 * Peer, starts a read loop on the io thread and blocks its own thread until the Peer signals its
 * end. Each text message goes through OnText, which checks its shape and ref and then hands it to
 * Join, Broadcast, Leave or a heartbeat Reply; Broadcast fans out through the shared topics_ map
 * to the other Peers on a topic. Outgoing messages queue in each Peer's outbox and WriteNext
 * writes them one at a time, with fault options adding binary or oversized frames or splitting a
 * reply into fragments.
 */
#include "realtime_relay.h"

#include <deque>
#include <future>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server.h"

namespace service_sim {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using nlohmann::json;

// This is 2,098,176 filler characters, so the filler message is just over 2 MiB.
constexpr std::size_t kOversizeMessage = 2 * 1024 * 1024 + 1024;
// The launcher's reply channels: the topic only the nonce's holder can name.
constexpr const char* kReplyTopicStart = "realtime:cv-s-";

// Only a JSON string of 1 to 18 ASCII digits passes. The string "5" passes, while the number 5, ""
// and "-5" fail.
bool IsDecimal(const json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 18) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string StringOf(const json& message, const char* name) {
  const auto it = message.find(name);
  // Yields "" both when the field is missing and when it is not a string.
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool IsReplyTopic(const std::string& topic) {
  // rfind starting at position 0 can only match at the start, so this is a prefix test.
  return topic.rfind(kReplyTopicStart, 0) == 0;
}

}  // namespace

// Peers are held through shared_ptr by the read and write handlers and the topic sets, so a Peer
// lives until the last pending handler has run.
struct RealtimeRelay::Peer {
  explicit Peer(Wss& stream) : ws(stream) {}

  struct Out {
    enum Kind { kText, kBinary, kFragments } kind = kText;
    std::string data;
    int part = 0;  // the next of three fragments
  };

  // The stream belongs to whoever called Serve and stays valid because Serve blocks until `ended`
  // is set.
  Wss& ws;
  beast::flat_buffer buffer;
  std::deque<Out> outbox;
  // This turns false only when a read fails. Finish waits for it.
  bool reading = true;
  // This is true while an asynchronous write is pending, so at most one write runs on the stream
  // at a time.
  bool writing = false;
  // Once set, Send drops new messages and WriteNext stops.
  bool closed = false;
  // This keeps Finish from setting the promise twice, which would throw.
  bool finished = false;
  std::map<std::string, std::string> joined;  // topic -> its join_ref
  std::set<std::string> refs;                 // every ref this connection has used
  // Serve waits on this. Finish sets it once reading and writing have both stopped.
  std::promise<void> ended;
};

namespace {

using PeerPtr = std::shared_ptr<RealtimeRelay::Peer>;

}  // namespace

// The checks run in order and the first failure is reported. A topic of exactly "realtime:" (nine
// characters) fails the first check.
std::string CheckJoin(const json& message) {
  const std::string topic = StringOf(message, "topic");
  if (topic.rfind("realtime:", 0) != 0 || topic.size() == 9) return "the topic is not \"realtime:\" and a name";
  // The comparison is JSON equality, so a ref of "3" with a join_ref of 3 fails, and so does a
  // missing join_ref.
  if (!IsDecimal(message.value("ref", json())) || message.value("ref", json()) != message.value("join_ref", json())) {
    return "ref and join_ref are not the same decimal text";
  }
  // nlohmann's object equality ignores key order, but every key and value must match exactly,
  // including the empty presence key.
  const json config = {
      {"config", {{"broadcast", {{"self", false}, {"ack", false}}}, {"presence", {{"key", ""}}}, {"private", false}}}};
  if (message.value("payload", json()) != config) return "the payload is not the broadcast-only config";
  // The check counts top-level keys, so one extra field makes six and fails.
  if (message.size() != 5) return "fields beside topic, event, payload, ref and join_ref";
  return "";
}

// The peer's writes, one message (or one fragment) at a time, on the io thread.
static void WriteNext(const PeerPtr& p);

static void Finish(const PeerPtr& p) {
  // Each place where reading or writing may stop calls this, and only the last of them resolves
  // the promise.
  if (p->reading || p->writing || p->finished) return;
  p->finished = true;
  p->ended.set_value();
}

static void Send(const PeerPtr& p, RealtimeRelay::Peer::Out out) {
  // After an error or a closed read, new messages are dropped instead of queued.
  if (p->closed) return;
  p->outbox.push_back(std::move(out));
  // When a write is already pending, its completion handler picks up the new message, keeping the
  // writes in queue order.
  if (!p->writing) WriteNext(p);
}

static void SendText(const PeerPtr& p, const json& message) {
  Send(p, {RealtimeRelay::Peer::Out::kText, message.dump()});
}

static void WriteNext(const PeerPtr& p) {
  if (p->closed || p->outbox.empty()) {
    p->writing = false;
    Finish(p);
    return;
  }
  p->writing = true;
  // The front item stays in the outbox until its write completes, so the buffer handed to Beast
  // stays alive.
  RealtimeRelay::Peer::Out& out = p->outbox.front();
  auto written = [p](const boost::system::error_code& ec, std::size_t) {
    if (ec) {
      // On a write error the queue is dropped and the Peer marked closed, so later Sends do
      // nothing and Finish can run.
      p->closed = true;
      p->outbox.clear();
      p->writing = false;
      Finish(p);
      return;
    }
    RealtimeRelay::Peer::Out& done = p->outbox.front();
    // A fragmented message stays at the front until its third part has been written.
    if (done.kind != RealtimeRelay::Peer::Out::kFragments || ++done.part == 3) p->outbox.pop_front();
    WriteNext(p);
  };
  if (out.kind == RealtimeRelay::Peer::Out::kFragments) {
    // For a 100-byte reply the parts start at 0, 33 and 66, with sizes 33, 33 and 34; the last
    // part takes the remainder.
    const std::size_t third = out.data.size() / 3;
    const std::size_t from = third * static_cast<std::size_t>(out.part);
    const std::size_t size = out.part == 2 ? out.data.size() - from : third;
    // The frame type is set once, before the first fragment of the message.
    if (out.part == 0) p->ws.text(true);
    // The fin flag is true only on the third part, which ends the message.
    p->ws.async_write_some(out.part == 2, net::buffer(out.data.data() + from, size), std::move(written));
    return;
  }
  if (out.kind == RealtimeRelay::Peer::Out::kBinary)
    p->ws.binary(true);
  else
    p->ws.text(true);
  p->ws.async_write(net::buffer(out.data), std::move(written));
}

void RealtimeRelay::Serve(Wss& ws) {
  // The Peer is made here, but every later touch of it happens on the io thread.
  auto peer = std::make_shared<Peer>(ws);
  std::future<void> ended = peer->ended.get_future();
  // The reads start on the io thread, which alone touches the peers.
  auto read = std::make_shared<std::function<void()>>();
  *read = [this, peer, read] {
    // `read` holds a shared_ptr to itself inside its own handler. That cycle keeps the function
    // alive from one read to the next until it is cleared on error.
    peer->ws.async_read(peer->buffer, [this, peer, read](const boost::system::error_code& ec, std::size_t) {
      if (ec) {
        PrintLine("realtime closed (" + ec.message() + ")");
        peer->reading = false;
        peer->closed = true;
        // The Peer leaves every topic before Finish, so no broadcast reaches it after it ends.
        Forget(peer);
        Finish(peer);
        *read = nullptr;  // ends the cycle between the handler and itself
        return;
      }
      if (peer->ws.got_text()) {
        OnText(peer, beast::buffers_to_string(peer->buffer.data()));
      } else {
        PrintLine("realtime binary message of " + std::to_string(peer->buffer.size()) + " bytes ignored");
      }
      // The buffer is emptied so the next read starts with an empty buffer.
      peer->buffer.consume(peer->buffer.size());
      (*read)();
    });
  };
  // Posting makes the first async_read start on the io thread, as every later read does from its
  // handler.
  net::post(ws.get_executor(), [read] { (*read)(); });
  ended.wait();
}

void RealtimeRelay::OnText(const std::shared_ptr<Peer>& peer, const std::string& text) {
  // Parsing with exceptions turned off marks bad JSON as discarded instead of throwing.
  const json message = json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("event") || !message["event"].is_string() ||
      !message.contains("topic") || !message["topic"].is_string()) {
    PrintLine("realtime unreadable message of " + std::to_string(text.size()) + " bytes");
    return;
  }
  const std::string event = message["event"];
  const std::string topic = message["topic"];
  PrintLine("realtime recv " + event + " " + topic);
  const json ref = message.value("ref", json());
  // Every message a client sends carries a ref of its own: a counter that
  // stands still would make replies ambiguous.
  if (!IsDecimal(ref)) {
    PrintLine("realtime bad " + event + ": its ref is not decimal text");
    return;
  }
  // A repeated ref is reported, but the message is still handled below.
  if (!peer->refs.insert(ref.get<std::string>()).second) {
    PrintLine("realtime bad " + event + ": ref " + ref.get<std::string>() + " used before on this connection");
  }
  if (event == "heartbeat") {
    // A heartbeat must have exactly the four fields topic, event, payload and ref, with topic
    // "phoenix" and payload {}.
    const bool ok = topic == "phoenix" && message.value("payload", json()) == json::object() && message.size() == 4;
    if (!ok) PrintLine("realtime bad heartbeat: not {topic phoenix, event, empty payload, ref}");
    // A malformed heartbeat still gets an answer, with status "error".
    Reply(peer, topic, ref, ok, ok ? "" : "malformed heartbeat");
  } else if (event == "phx_join") {
    Join(peer, message);
  } else if (event == "broadcast") {
    Broadcast(peer, message);
  } else if (event == "phx_leave") {
    Leave(peer, topic);
    // A leave is acknowledged even when the Peer was not joined on the topic.
    Reply(peer, topic, ref, true, "");
  } else {
    // Unknown events are logged and get no reply.
    PrintLine("realtime bad event " + event);
  }
}

void RealtimeRelay::Join(const std::shared_ptr<Peer>& peer, const json& message) {
  const std::string topic = message["topic"];
  const json ref = message["ref"];
  if (const std::string why = CheckJoin(message); !why.empty()) {
    PrintLine("realtime bad join: " + why);
    Reply(peer, topic, ref, false, why);
    return;
  }
  // The refusal fault applies only to reply topics and only after the join has passed the rule
  // check.
  if (faults_.Has("realtime-refuse") && IsReplyTopic(topic)) {
    PrintLine("realtime refused " + topic + " (realtime-refuse)");
    Reply(peer, topic, ref, false, "refused");
    return;
  }
  // Joining again replaces the stored join_ref, and the set keeps the Peer only once.
  peer->joined[topic] = ref.get<std::string>();
  auto& members = topics_[topic];
  members.insert(peer);
  PrintLine("realtime joined " + topic + " (" + std::to_string(members.size()) + " on it)");
  Reply(peer, topic, ref, true, "");
}

void RealtimeRelay::Broadcast(const std::shared_ptr<Peer>& peer, const json& message) {
  const std::string topic = message["topic"];
  const json payload = message.value("payload", json());
  const auto joined = peer->joined.find(topic);
  std::string why;
  // A join_ref is compared as JSON with the string stored at join, so the numeric 3 never matches
  // "3".
  if (joined == peer->joined.end())
    why = "not joined on " + topic;
  else if (message.value("join_ref", json()) != joined->second)
    why = "join_ref is not the topic's join ref " + joined->second;
  else if (!payload.is_object() || payload.size() != 3 || payload.value("type", json()) != "broadcast" ||
           !payload.value("event", json()).is_string() || !payload.value("payload", json()).is_object())
    why = "the payload is not {type broadcast, event, payload object}";
  else if (message.size() != 5)
    why = "fields beside topic, event, payload, ref and join_ref";
  // A broken broadcast is only logged. The sender gets no reply and nothing is relayed.
  if (!why.empty()) {
    PrintLine("realtime bad broadcast: " + why);
    return;
  }
  // Relayed messages carry a null ref and no join_ref.
  const json relayed = {{"topic", topic}, {"event", "broadcast"}, {"payload", payload}, {"ref", nullptr}};
  int sent = 0;
  for (const auto& other : topics_[topic]) {
    if (other == peer) continue;  // "self" is false
    SendText(other, relayed);
    ++sent;
  }
  PrintLine("realtime relay " + payload["event"].get<std::string>() + " " + topic + " to " + std::to_string(sent));
  // The close comes after the relay, so the answer reaches the other Peers before phx_close.
  if (faults_.Has("phx-close") && IsReplyTopic(topic) && StringOf(payload["payload"], "type") == "answer") {
    CloseTopic(topic, "phx-close");
  }
}

void RealtimeRelay::Leave(const std::shared_ptr<Peer>& peer, const std::string& topic) {
  peer->joined.erase(topic);
  const auto it = topics_.find(topic);
  if (it == topics_.end()) return;
  it->second.erase(peer);
  // A topic is erased once its last Peer leaves, so topics_ holds no empty sets.
  if (it->second.empty()) topics_.erase(it);
}

void RealtimeRelay::CloseTopic(const std::string& topic, const std::string& why) {
  const auto it = topics_.find(topic);
  if (it == topics_.end()) return;
  // The set is moved out and the topic erased before sending, so nothing sent from here can find
  // the topic again.
  const std::set<std::shared_ptr<Peer>> members = std::move(it->second);
  topics_.erase(it);
  for (const auto& member : members) {
    SendText(member,
             {{"topic", topic}, {"event", "phx_close"}, {"payload", json::object()}, {"ref", member->joined[topic]}});
    member->joined.erase(topic);
  }
  PrintLine("realtime phx_close " + topic + " to " + std::to_string(members.size()) + " (" + why + ")");
}

void RealtimeRelay::Reply(const std::shared_ptr<Peer>& p, const std::string& topic, const json& ref, bool ok,
                          const std::string& reason) {
  const json response = ok ? json::object() : json{{"reason", reason}};
  const json reply = {{"topic", topic},
                      {"event", "phx_reply"},
                      {"payload", {{"status", ok ? "ok" : "error"}, {"response", response}}},
                      {"ref", ref}};
  // Fault frames are queued ahead of the reply, so the client receives them first.
  if (faults_.Has("ws-binary")) Send(p, {Peer::Out::kBinary, std::string("\x01\x02\x03\x04", 4)});
  if (faults_.Has("ws-oversize")) {
    std::string big = R"({"event":"filler","payload":")" + std::string(kOversizeMessage, 'x') + "\"}";
    PrintLine("realtime sent " + std::to_string(big.size()) + " bytes of filler");
    Send(p, {Peer::Out::kText, std::move(big)});
  }
  Send(p, {faults_.Has("ws-fragmented") ? Peer::Out::kFragments : Peer::Out::kText, reply.dump()});
  PrintLine("realtime sent phx_reply " + topic);
}

void RealtimeRelay::Forget(const std::shared_ptr<Peer>& peer) {
  // Called when a read fails, this takes the Peer out of every topic it had joined.
  for (const auto& [topic, join_ref] : peer->joined) {
    const auto it = topics_.find(topic);
    if (it == topics_.end()) continue;
    it->second.erase(peer);
    if (it->second.empty()) topics_.erase(it);
  }
  peer->joined.clear();
}

}  // namespace service_sim
