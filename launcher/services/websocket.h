// A secure WebSocket connection (wss only) with its receiving loop.
//
// Thread safety: Send and Close may be called from any thread, including
// from within the callbacks. The callbacks run on the connection's own thread
// (the one that called Connect, or the one Start made); the connection holds
// no lock while it calls them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

class WebSocketConnection {
 public:
  struct Callbacks {
    // Once the upgrade has completed, before the first receive: the owner's
    // opening messages (a channel join) go here.
    std::function<void()> opened;
    // One whole text message (UTF-8).
    std::function<void(const std::string&)> text;
    // Called exactly once when the connection has ended: "closed", "bad
    // address" or "could not connect (error N)".
    std::function<void(const std::string&)> closed;
  };

  explicit WebSocketConnection(Callbacks callbacks);
  // Closes; see Close for the thread it may leave running.
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // Connects and runs the receiving loop on the calling thread until the
  // connection ends. A connection is used once.
  void Connect(const std::string& url);
  // The same on a new thread of that name, which Close joins.
  void Start(const std::string& url, const std::string& thread_name);

  // Sends the value, serialised compactly, as one text message. Does nothing
  // unless the connection is open. Never blocks on the network.
  void Send(const nlohmann::json& value);

  // Ends the connection: at once while connecting; once open, after the
  // messages already sent have gone out (at most about a second for a peer
  // that does not read). Waits for the thread Start made; called on that
  // very thread (from a callback) it detaches it instead, and the thread
  // finishes on its own, keeping what it needs alive.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane
