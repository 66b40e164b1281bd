/*
 * Adapts WebSocketConnection to the SignalSocket interface. The wrapper moves its three callbacks
 * into the connection's own and passes Start, Send and Close straight through.
 * WebSocketSignalSockets returns a factory that builds one unstarted wrapper on each call.
 */
#include "signal_socket.h"

#include <utility>

#include "websocket.h"

namespace corvane {

namespace {

class WebSocketSignalSocket final : public SignalSocket {
 public:
  explicit WebSocketSignalSocket(Callbacks callbacks)
      : connection_(WebSocketConnection::Callbacks{std::move(callbacks.opened), std::move(callbacks.text),
                                                   std::move(callbacks.closed)}) {}
  void Start(const std::string& url, const std::string& thread_name) override { connection_.Start(url, thread_name); }
  void Send(const nlohmann::json& value) override { connection_.Send(value); }
  void Close() override { connection_.Close(); }

 private:
  WebSocketConnection connection_;
};

}  // namespace

SignalSocketFactory WebSocketSignalSockets() {
  // This factory never returns null.
  return [](SignalSocket::Callbacks callbacks) -> std::unique_ptr<SignalSocket> {
    return std::make_unique<WebSocketSignalSocket>(std::move(callbacks));
  };
}

}  // namespace corvane
