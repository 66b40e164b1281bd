// One channel of the account backend's realtime service: a WebSocket joined
// to one topic with Phoenix channel messages (join, reply, broadcast,
// heartbeat, error and close).
//
// Threads: Open, Broadcast and Close may be called from any thread except
// the channel's own callbacks (Close waits for the thread they run on).
// The callbacks run on the socket's thread, the heartbeats on the channel's
// own; sends from both are serialised by the socket.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "signal_socket.h"

namespace corvane {

inline constexpr const char* kChannelRefused = "the channel was refused";
inline constexpr const char* kChannelClosed = "the channel closed";

// The realtime endpoint for a backend base address: the base's https scheme
// becomes wss (the WebSocket lives on the same host), trailing "/" go.
std::string RealtimeAddress(const std::string& base, const std::string& api_key);

class RealtimeChannel {
 public:
  using MessageCallback = std::function<void(const std::string& event, const nlohmann::json& payload)>;
  using StatusCallback = std::function<void(bool ok, const std::string& text)>;

  explicit RealtimeChannel(SignalSocketFactory factory,
                           std::chrono::milliseconds heartbeat_every = std::chrono::seconds(25));
  RealtimeChannel(const RealtimeChannel&) = delete;
  RealtimeChannel& operator=(const RealtimeChannel&) = delete;
  ~RealtimeChannel();  // Close

  // Closes a previous connection first. The topic is "realtime:" + name.
  void Open(const std::string& base, const std::string& api_key, const std::string& name, MessageCallback on_message,
            StatusCallback on_status);
  // Sent at once when joined, otherwise queued and sent in order right after
  // the join succeeds.
  void Broadcast(const std::string& event, const nlohmann::json& payload);
  void Close();

  const std::string& topic() const { return topic_; }

 private:
  void OnOpened();
  void OnText(const std::string& text);
  void OnClosed(const std::string& reason);
  void Notify(bool ok, const std::string& text);
  std::string NextRefLocked();
  void HeartbeatLoop();

  SignalSocketFactory factory_;
  std::chrono::milliseconds heartbeat_every_;
  std::string topic_;  // set by Open before the socket starts
  MessageCallback on_message_;
  StatusCallback on_status_;
  // Set and cleared under the mutex by Open and Close; its own callbacks and
  // the heartbeat thread use it freely, since Close joins them first.
  std::unique_ptr<SignalSocket> socket_;

  std::atomic<bool> closing_{false};
  std::atomic<bool> notified_{false};  // a failure was reported
  std::mutex mutex_;                   // guards the fields below
  std::condition_variable wake_;       // the heartbeat thread's stop
  bool joined_ = false;
  // The "ref" of heartbeats and broadcasts: the counter starts at 1 and is
  // increased before each use, so the first carries "2" and no reply can be
  // mistaken for the join's, which is always "1".
  std::uint64_t ref_ = 1;
  std::vector<nlohmann::json> waiting_;  // broadcasts made before the join
  std::thread heartbeat_;
};

}  // namespace corvane
