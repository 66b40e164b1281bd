/*
 * Runs one TLS listener. Listen binds the acceptor and Run accepts on the io_context. Each
 * accepted socket gets its own thread running Serve, which does the TLS handshake and then answers
 * HTTP requests through the handler, or passes a WebSocket upgrade to the upgrade hook or the
 * built-in realtime channel. The server's mutex guards the connection list, the stopping flag and
 * each connection's `live` pointer, so Stop can shut sockets down from another thread before
 * joining the connection threads. Fault options change the answers: wrong-host picks the other
 * certificate, big-body replaces the answer, slow delays it, and the ws- faults alter WebSocket
 * replies.
 */
#include "server.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "platform/thread.h"

namespace service_sim {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using nlohmann::json;

namespace {

// This is 9,437,184 bytes, nine times the 1 MiB request body limit used in Serve.
constexpr std::size_t kBigBody = 9 * 1024 * 1024;
constexpr std::size_t kOversizeMessage = 2 * 1024 * 1024 + 1024;
using Wss = websocket::stream<beast::ssl_stream<tcp::socket>>;

// One lock for output, so lines printed from different connection threads never interleave.
std::mutex g_print_mutex;

// The chain and the key come from PEM text held in memory.
void UseIdentity(ssl::context& ctx, const ServerIdentity& identity) {
  boost::system::error_code ec;
  ctx.use_certificate_chain(net::buffer(identity.certificate_pem), ec);
  ctx.use_private_key(net::buffer(identity.key_pem), ssl::context::pem, ec);
}

// The value of one query parameter, "" when it is missing.
std::string QueryValue(const std::string& target, const std::string& name) {
  // For "/x?a=1&apikey=k" and the name "apikey", this returns "k". The value is not
  // percent-decoded, and the "name=" prefix keeps "apikeyx=" from matching.
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::size_t pos = q + 1;
  while (pos <= target.size()) {
    const std::size_t end = std::min(target.find('&', pos), target.size());
    const std::string pair = target.substr(pos, end - pos);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    pos = end + 1;
  }
  return "";
}

void WriteText(Wss& ws, const std::string& text, boost::system::error_code& ec) {
  // The frame type stays set on the stream between writes, so it is set again before each write.
  ws.text(true);
  ws.write(net::buffer(text), ec);
}

// The realtime channel: Phoenix messages {"topic","event","payload","ref"}.
void Realtime(Wss& ws, const Faults& faults) {
  // The realtime channel here is synchronous. Only phx_join and phoenix heartbeats get an "ok"
  // reply; other events are logged and skipped.
  boost::system::error_code ec;
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) {
      PrintLine("realtime closed (" + ec.message() + ")");
      return;
    }
    if (!ws.got_text()) {
      PrintLine("realtime binary message of " + std::to_string(buffer.size()) + " bytes ignored");
      continue;
    }
    const json message = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("event") || !message["event"].is_string() ||
        !message.contains("topic") || !message["topic"].is_string()) {
      PrintLine("realtime unreadable message of " + std::to_string(buffer.size()) + " bytes");
      continue;
    }
    const std::string event = message["event"];
    const std::string topic = message["topic"];
    PrintLine("realtime recv " + event + " " + topic);
    const bool join = event == "phx_join";
    const bool heartbeat = event == "heartbeat" && topic == "phoenix";
    if (!join && !heartbeat) continue;
    const json reply = {{"topic", topic},
                        {"event", "phx_reply"},
                        {"payload", {{"status", "ok"}, {"response", json::object()}}},
                        {"ref", message.value("ref", json())}};
    const std::string text = reply.dump();
    if (faults.Has("ws-binary")) {
      ws.binary(true);
      ws.write(net::buffer(std::string("\x01\x02\x03\x04", 4)), ec);
    }
    if (faults.Has("ws-oversize")) {
      std::string big = R"({"event":"filler","payload":")" + std::string(kOversizeMessage, 'x') + "\"}";
      WriteText(ws, big, ec);
      PrintLine("realtime sent " + std::to_string(big.size()) + " bytes of filler");
    }
    if (faults.Has("ws-fragmented")) {
      ws.text(true);
      // The reply is split into three parts the same way as in the relay, with the last part
      // taking the remainder.
      const std::size_t third = text.size() / 3;
      ws.write_some(false, net::buffer(text.data(), third), ec);
      ws.write_some(false, net::buffer(text.data() + third, third), ec);
      ws.write_some(true, net::buffer(text.data() + 2 * third, text.size() - 2 * third), ec);
    } else {
      WriteText(ws, text, ec);
    }
    if (ec) {
      PrintLine("realtime closed (" + ec.message() + ")");
      return;
    }
    PrintLine("realtime sent phx_reply " + topic);
  }
}

}  // namespace

void PrintLine(const std::string& text) {
  std::lock_guard lock(g_print_mutex);
  std::printf("service-sim: %s\n", text.c_str());
  // Flushing makes each line appear at once even when stdout is a pipe.
  std::fflush(stdout);
}

struct Server::Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  // Serve moves this socket into its stream, after which `live` is the way Stop reaches it.
  tcp::socket socket;           // until Serve takes it
  tcp::socket* live = nullptr;  // the socket inside the stream, under the server's mutex
  std::thread thread;
  // The connection thread sets this as it ends, and Accept then joins and removes the connection.
  std::atomic<bool> done{false};
};

Server::Server(ServerOptions options, const TestAuthority& authority, const Faults& faults, Handler handler)
    : options_(std::move(options)),
      faults_(faults),
      handler_(std::move(handler)),
      this_host_(ssl::context::tls_server),
      other_host_(ssl::context::tls_server),
      acceptor_(ioc_) {
  // Both contexts are ready before any connection, and Serve picks one per connection.
  UseIdentity(this_host_, authority.this_host);
  UseIdentity(other_host_, authority.other_host);
}

Server::~Server() {
  Stop();
}

bool Server::Listen(std::string* error) {
  boost::system::error_code ec;
  // The bind address must be a numeric IP, since make_address does not resolve names.
  const net::ip::address address = net::ip::make_address(options_.bind, ec);
  if (ec) {
    *error = "bad address " + options_.bind;
    return false;
  }
  const tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), ec);
  // reuse_address lets the port be bound again while old connections from an earlier run linger.
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + options_.bind + ":" + std::to_string(options_.port) + ": " + ec.message();
    return false;
  }
  // When options_.port is 0 the system picks a free port, and port_ records the one it chose.
  port_ = acceptor_.local_endpoint().port();
  return true;
}

void Server::Run() {
  // The accept chain, and any WebSocket work posted to this io_context, run on the thread that
  // calls Run until no work is left.
  Accept();
  ioc_.run();
}

void Server::Accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    // An accept error ends the chain of accepts, so the io_context can run out of work.
    if (ec) return;  // closed by Stop
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // Connections that have ended leave the list as new ones come.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    // Answers go out as a header write and a body write: without this the
    // second waits on the client's delayed acknowledgement.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_unique<Connection>(std::move(socket));
    Connection& c = *connection;
    connections_.push_back(std::move(connection));
    // The reference stays valid because the Connection sits behind a unique_ptr in a list and does
    // not move while its thread runs.
    c.thread = std::thread([this, &c] {
      platform::set_thread_name("Service conn");
      Serve(c);
      c.done.store(true);
    });
    Accept();
  });
}

void Server::Stop() {
  {
    // The steps run in order: shut sockets down under the lock, wake any held answers, close the
    // acceptor, then join. The joins happen outside the lock because each ending thread takes the
    // mutex in Unlist.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Ends the blocked reads and writes of every connection.
    for (auto& c : connections_) {
      boost::system::error_code ignored;
      (c->live ? *c->live : c->socket).shutdown(tcp::socket::shutdown_both, ignored);
    }
  }
  wake_.notify_all();
  // The acceptor is closed on the io thread, the thread its async_accept runs on.
  net::post(ioc_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  std::list<std::unique_ptr<Connection>> ending;
  {
    std::lock_guard lock(mutex_);
    ending.swap(connections_);
  }
  for (auto& c : ending) c->thread.join();
}

bool Server::HoldAnswer() {
  std::unique_lock lock(mutex_);
  // Returns true after the full slow_ms wait, or false as soon as Stop sets stopping_.
  return !wake_.wait_for(lock, std::chrono::milliseconds(options_.slow_ms), [this] { return stopping_; });
}

void Server::Serve(Connection& connection) {
  const bool wrong_host = faults_.Has("wrong-host");
  std::optional<Wss> stream;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // The stream is built under the lock, so Stop always finds either the unmoved socket or the
    // live pointer, never neither.
    stream.emplace(std::move(connection.socket), wrong_host ? other_host_ : this_host_);
    connection.live = &beast::get_lowest_layer(*stream);
  }
  // Stop reaches the socket through `live` until the stream goes.
  struct Unlist {
    Server& server;
    Connection& connection;
    ~Unlist() {
      std::lock_guard lock(server.mutex_);
      connection.live = nullptr;
    }
  } unlist{*this, connection};
  Wss& ws = *stream;
  boost::system::error_code ec;
  auto& tls = ws.next_layer();
  tls.handshake(ssl::stream_base::server, ec);
  if (ec) {
    PrintLine(std::string("TLS handshake failed") + (wrong_host ? " (wrong-host)" : "") + ": " + ec.message());
    return;
  }
  // The buffer is kept across requests, so bytes read past one request are used by the next.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // A body over 1 MiB makes the read fail, which ends the connection without an answer.
    parser.body_limit(1 << 20);
    http::read(tls, buffer, parser, ec);
    if (ec) return;
    http::request<http::string_body> req = parser.release();
    const std::string target(req.target());
    const std::string method(req.method_string());

    if (websocket::is_upgrade(req)) {
      // When the hook takes the upgrade, the connection ends here once the hook returns.
      if (options_.upgrade && options_.upgrade(req, tls)) return;
      const bool path_ok = target.substr(0, target.find('?')) == "/realtime/v1/websocket";
      // An empty apikey option refuses every upgrade with 401.
      const bool key_ok = QueryValue(target, "apikey") == options_.apikey && !options_.apikey.empty();
      const bool vsn_ok = QueryValue(target, "vsn") == "1.0.0";
      if (!path_ok || !key_ok || !vsn_ok) {
        // The path is checked first, then the key, then the version: a wrong path with a right key
        // gives 404, and a right path and key with vsn=2.0.0 gives 400.
        const int status = !path_ok ? 404 : !key_ok ? 401 : 400;
        PrintLine(method + " " + target + " -> " + std::to_string(status) + " (refused upgrade)");
        http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"message":"refused"})";
        res.prepare_payload();
        http::write(tls, res, ec);
        return;
      }
      PrintLine(method + " " + target + " -> 101 (user agent " + std::string(req[http::field::user_agent]) + ")");
      ws.accept(req, ec);
      if (ec) return;
      Realtime(ws, faults_);
      return;
    }

    Request request;
    request.method = method;
    request.target = target;
    for (const auto& field : req) {
      std::string name(field.name_string());
      // Names are lowercased, so the handler can look headers up in one case. A repeated header
      // keeps its last value.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      request.headers[name] = std::string(field.value());
    }
    request.body = req.body();
    Reply reply = handler_(request);
    // The big-body fault replaces whatever the handler answered.
    if (faults_.Has("big-body")) reply = Reply{200, std::string(kBigBody, 'x'), "text/plain", "big-body"};
    if (faults_.Has("slow")) {
      PrintLine(method + " " + target + " held back " + std::to_string(options_.slow_ms) + " ms");
      // When Stop interrupts the wait, the connection ends without an answer.
      if (!HoldAnswer()) return;
    }
    PrintLine(method + " " + target + " -> " + std::to_string(reply.status) + " " + std::to_string(reply.body.size()) +
              " bytes" + (reply.note.empty() ? "" : " (" + reply.note + ")"));
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::server, "service-sim");
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    // An empty body is sent without a content type.
    if (!reply.body.empty()) res.set(http::field::content_type, reply.content_type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(reply.body);
    res.prepare_payload();
    http::write(tls, res, ec);
    if (ec) return;
    // When the client did not ask for keep-alive, the TLS session is closed after the answer.
    if (!res.keep_alive()) {
      tls.shutdown(ec);
      return;
    }
  }
}

}  // namespace service_sim
