// The service's HTTPS and WSS listener on loopback: one thread per
// connection, HTTP/1.1 with keep-alive, and the realtime WebSocket endpoint.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "exchange.h"
#include "faults.h"
#include "test_ca.h"

namespace service_sim {

// One line at a time on standard output, from any thread.
void PrintLine(const std::string& text);

using TlsStream = boost::beast::ssl_stream<boost::asio::ip::tcp::socket>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
// Takes a WebSocket upgrade before the realtime endpoint sees it, and holds
// the connection until that socket ends; false when the path is not its own.
using UpgradeHandler = std::function<bool(const HttpRequest&, TlsStream&)>;

struct ServerOptions {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::string apikey;      // the realtime endpoint's "apikey" parameter
  int slow_ms = 20000;
  UpgradeHandler upgrade;  // none: every upgrade goes to the realtime endpoint
};

class Server {
 public:
  using Handler = std::function<Reply(const Request&)>;

  Server(ServerOptions options, const TestAuthority& authority, const Faults& faults, Handler handler);
  ~Server();

  // Binds and listens; false with *error on failure.
  bool Listen(std::string* error);
  std::uint16_t port() const { return port_; }
  // Accepts connections until Stop.
  void Run();
  // From any thread: ends Run, wakes held answers, ends every connection and joins its thread.
  void Stop();

 private:
  struct Connection;
  void Accept();
  void Serve(Connection& connection);
  bool HoldAnswer();  // false when stopping

  ServerOptions options_;
  const Faults& faults_;
  Handler handler_;
  boost::asio::io_context ioc_;
  boost::asio::ssl::context this_host_;
  boost::asio::ssl::context other_host_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;

  std::mutex mutex_;  // guards connections_ and stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace service_sim
