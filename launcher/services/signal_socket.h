// The WebSocket as cloud play's signalling sees it: the realtime channels
// and the direct link to a console agent take one through a factory, so the
// launcher hands them its WebSocket connection and tests a scripted peer.
//
// Thread safety: Send and Close may be called from any thread, including
// from within the callbacks, which run on the socket's own thread.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace corvane {

class SignalSocket {
 public:
  struct Callbacks {
    std::function<void()> opened;                    // the upgrade completed
    std::function<void(const std::string&)> text;    // one whole text message
    std::function<void(const std::string&)> closed;  // once, with the reason
  };

  virtual ~SignalSocket() = default;
  // Connects on a new thread of that name; the callbacks follow there.
  virtual void Start(const std::string& url, const std::string& thread_name) = 0;
  // One text message, compact JSON; nothing unless open.
  virtual void Send(const nlohmann::json& value) = 0;
  // Ends the connection; waits for its thread unless called from it.
  virtual void Close() = 0;
};

// Makes an unstarted socket; a factory that cannot returns null, which
// counts as an address that cannot be reached.
using SignalSocketFactory = std::function<std::unique_ptr<SignalSocket>(SignalSocket::Callbacks)>;

// The launcher's own secure WebSocket (wss only).
SignalSocketFactory WebSocketSignalSockets();

}  // namespace corvane
