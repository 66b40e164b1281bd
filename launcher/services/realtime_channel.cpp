/*
 * Runs one Phoenix-style channel over a SignalSocket. Open creates the socket through the factory,
 * starts a heartbeat thread and connects. When the socket opens, the join is sent, and a reply
 * with ref "1" and status ok marks the channel joined and flushes the broadcasts queued meanwhile.
 * OnText passes incoming broadcasts for this topic to on_message_ and turns refusals, errors and
 * closes into a failure status. Close sets closing_ first so later socket events report nothing,
 * then stops the heartbeat thread and closes and releases the socket.
 */
#include "realtime_channel.h"

#include <utility>

#include "platform/thread.h"

namespace corvane {

namespace {

using nlohmann::json;

// The join's "ref" and "join_ref"; a reply that carries it answers the join.
constexpr const char* kJoinRef = "1";

json JoinMessage(const std::string& topic) {
  return json{
      {"topic", topic},
      {"event", "phx_join"},
      {"ref", kJoinRef},
      {"join_ref", kJoinRef},
      {"payload",
       {{"config",
         {{"broadcast", {{"self", false}, {"ack", false}}}, {"presence", {{"key", ""}}}, {"private", false}}}}}};
}

const json* ObjectField(const json& o, const char* name) {
  const auto it = o.find(name);
  return it != o.end() && it->is_object() ? &*it : nullptr;
}

std::string StringField(const json& o, const char* name) {
  const auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string RealtimeAddress(const std::string& base, const std::string& api_key) {
  std::string address = base;
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (address.rfind("https://", 0) == 0) address = "wss://" + address.substr(8);
  return address + "/realtime/v1/websocket?apikey=" + api_key + "&vsn=1.0.0";
}

RealtimeChannel::RealtimeChannel(SignalSocketFactory factory, std::chrono::milliseconds heartbeat_every)
    : factory_(std::move(factory)), heartbeat_every_(heartbeat_every) {}

RealtimeChannel::~RealtimeChannel() {
  Close();
}

void RealtimeChannel::Open(const std::string& base, const std::string& api_key, const std::string& name,
                           MessageCallback on_message, StatusCallback on_status) {
  // Close first joins any old heartbeat thread and drops the old socket, so the previous
  // connection cannot touch the state reset below.
  Close();
  // closing_ is cleared only after Close, so the new heartbeat thread does not exit at once.
  closing_ = false;
  notified_ = false;
  {
    std::lock_guard lock(mutex_);
    joined_ = false;
    ref_ = 1;
    // Broadcasts still queued from a previous connection are dropped, not carried over.
    waiting_.clear();
  }
  topic_ = "realtime:" + name;
  on_message_ = std::move(on_message);
  on_status_ = std::move(on_status);
  SignalSocket::Callbacks callbacks;
  callbacks.opened = [this] { OnOpened(); };
  callbacks.text = [this](const std::string& text) { OnText(text); };
  callbacks.closed = [this](const std::string& reason) { OnClosed(reason); };
  // A missing factory or a null socket is reported through on_status_ and leaves no thread
  // running, so a later Close has nothing to join.
  std::unique_ptr<SignalSocket> socket = factory_ ? factory_(std::move(callbacks)) : nullptr;
  if (!socket) {
    Notify(false, "could not connect");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // socket_ is set before the thread and Start, so callbacks and heartbeats find it in place.
    socket_ = std::move(socket);
  }
  heartbeat_ = std::thread([this] {
    platform::set_thread_name("realtime-beat");
    HeartbeatLoop();
  });
  socket_->Start(RealtimeAddress(base, api_key), "realtime");
}

void RealtimeChannel::Close() {
  // Set before anything else, so callbacks that arrive while the socket shuts down skip their
  // failure reports.
  closing_ = true;
  {
    std::lock_guard lock(mutex_);
    joined_ = false;
  }
  wake_.notify_all();
  if (heartbeat_.joinable()) heartbeat_.join();
  // The socket is closed only after the heartbeat thread has ended, and it is destroyed outside
  // the lock when closed goes out of scope.
  if (socket_) socket_->Close();
  std::unique_ptr<SignalSocket> closed;
  {
    std::lock_guard lock(mutex_);
    closed = std::move(socket_);
  }
}

void RealtimeChannel::Broadcast(const std::string& event, const json& payload) {
  // The ref is taken under the lock even for queued messages, so refs follow call order, and
  // queued messages are later sent in that order.
  std::lock_guard lock(mutex_);
  json message{{"topic", topic_},
               {"event", "broadcast"},
               {"payload", {{"type", "broadcast"}, {"event", event}, {"payload", payload}}},
               {"ref", NextRefLocked()},
               {"join_ref", kJoinRef}};
  if (joined_ && socket_) {
    socket_->Send(message);
  } else {
    waiting_.push_back(std::move(message));
  }
}

std::string RealtimeChannel::NextRefLocked() {
  return std::to_string(++ref_);
}

void RealtimeChannel::HeartbeatLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The predicate wait returns true only once closing_ is set, which ends the loop; a timeout
    // sends one heartbeat. The wait releases mutex_, so Broadcast and the join reply are not
    // blocked between beats.
    if (wake_.wait_for(lock, heartbeat_every_, [this] { return closing_.load(); })) return;
    socket_->Send(
        json{{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", json::object()}, {"ref", NextRefLocked()}});
  }
}

void RealtimeChannel::OnOpened() {
  socket_->Send(JoinMessage(topic_));
}

void RealtimeChannel::OnText(const std::string& text) {
  const json message = json::parse(text, nullptr, false);
  // Messages for other topics, including heartbeat replies on "phoenix", are ignored.
  if (!message.is_object() || StringField(message, "topic") != topic_) return;
  const std::string event = StringField(message, "event");
  const json* payload = ObjectField(message, "payload");
  // Only a reply carrying the join's ref decides the join; replies with other refs fall through
  // every branch and do nothing.
  if (event == "phx_reply" && StringField(message, "ref") == kJoinRef) {
    if (payload && StringField(*payload, "status") == "ok") {
      {
        std::lock_guard lock(mutex_);
        joined_ = true;
        // Queued broadcasts are sent while the lock is held, so a concurrent Broadcast cannot get
        // ahead of them.
        for (const json& waiting : waiting_) socket_->Send(waiting);
        waiting_.clear();
      }
      if (on_status_) on_status_(true, "");
      return;
    }
    {
      std::lock_guard lock(mutex_);
      joined_ = false;
    }
    if (!closing_) Notify(false, kChannelRefused);
    return;
  }
  if (event == "broadcast") {
    const json* inner = payload ? ObjectField(*payload, "payload") : nullptr;
    // The event name comes from the outer payload and the data from its inner payload; a broadcast
    // without an inner object is dropped.
    if (inner && on_message_) on_message_(StringField(*payload, "event"), *inner);
    return;
  }
  if (event == "phx_error" || event == "phx_close") {
    {
      std::lock_guard lock(mutex_);
      joined_ = false;
    }
    if (!closing_) Notify(false, kChannelClosed);
  }
}

void RealtimeChannel::OnClosed(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    joined_ = false;
  }
  // A close after an already reported failure, or during Close, stays silent.
  if (!closing_ && !notified_) Notify(false, reason);
}

void RealtimeChannel::Notify(bool ok, const std::string& text) {
  // Only failures set notified_; the join's success goes straight to on_status_ and leaves it
  // unchanged.
  if (!ok) notified_ = true;
  if (on_status_) on_status_(ok, text);
}

}  // namespace corvane
