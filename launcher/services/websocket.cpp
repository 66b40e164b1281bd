// The WebSocket runs on Boost.Beast over OpenSSL. Every operation on the
// stream happens on the connection's own thread, inside its io_context:
// other threads only queue messages and post to it, or stop it.
#include "websocket.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "http_trust.h"
#include "platform/thread.h"

namespace corvane {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr const char* kUserAgent = "CORVANE/0.3";
constexpr auto kConnectTimeout = std::chrono::milliseconds(10000);   // resolve, and the TCP connect
constexpr auto kExchangeTimeout = std::chrono::milliseconds(15000);  // TLS handshake, and the upgrade
// Each read reserves this much room in the accumulator, so a larger message arrives over several
// reads.
constexpr std::size_t kReadChunk = 64 * 1024;
// A message whose bytes pile up past this in the accumulator ends the connection instead of being
// delivered.
constexpr std::size_t kMessageLimit = 2 * 1024 * 1024;
// Close lets messages already sent go out first (an owner says goodbye, then
// closes), but waits no longer than this for a peer that does not read.
constexpr auto kFlushLimit = std::chrono::milliseconds(1000);

// A wss URL split into what the resolver, the TLS name check and the upgrade request each need.
struct WssAddress {
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string target;  // path and query
  std::string host_header;
};

std::optional<WssAddress> SplitWssUrl(const std::string& url) {
  constexpr std::string_view scheme = "wss://";
  // At least one character must follow the scheme.
  if (url.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return std::nullopt;
  }
  const std::size_t authority_start = scheme.size();
  // When no '/', '?' or '#' follows, this is npos and substr takes the rest of the URL as the
  // authority.
  const std::size_t authority_end = url.find_first_of("/?#", authority_start);
  const std::string authority = url.substr(authority_start, authority_end - authority_start);
  WssAddress out;
  out.port = "443";
  // For a bracketed host, "[::1]:9000" gives host "::1" and port "9000". Anything after the
  // bracket other than a colon is refused, and "[::1]:" leaves an empty port that the check below
  // refuses.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    out.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      out.port = authority.substr(close + 2);
    }
  } else {
    // Without brackets, the last colon splits host from port. With no colon, substr(0, npos) keeps
    // the whole authority as the host and the port stays "443".
    const std::size_t colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) out.port = authority.substr(colon + 1);
  }
  // Refuses an empty host or one over 256 characters, a port that is not one to five digits, and
  // any user-info part ('@').
  if (out.host.empty() || out.host.size() > 256 || out.port.empty() || out.port.size() > 5 ||
      out.port.find_first_not_of("0123456789") != std::string::npos || authority.find('@') != std::string::npos) {
    return std::nullopt;
  }
  out.target = authority_end == std::string::npos ? "/" : url.substr(authority_end);
  if (const std::size_t hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
  if (out.target.size() > 8192) return std::nullopt;
  // Here a host with a colon can only have come from brackets, so it is bracketed again for the
  // Host header. The default port 443 is left out of the header.
  const bool bracket = out.host.find(':') != std::string::npos;
  out.host_header = bracket ? "[" + out.host + "]" : out.host;
  if (out.port != "443") out.host_header += ":" + out.port;
  return out;
}

// Decides whether the host is sent as a TLS server name; IPv4 and IPv6 literals are not.
bool IsIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// Shared between the owner and the thread Start makes, so that a detached thread keeps the state
// alive after its owner is destroyed.
struct WebSocketConnection::State {
  explicit State(Callbacks c) : callbacks(std::move(c)) {}

  Callbacks callbacks;
  net::io_context ioc;
  // Set once, by the first Close. The connection thread also reads it outside the mutex, to stop
  // reading and to refuse a late open.
  std::atomic<bool> stop{false};

  std::mutex mutex;  // guards open, outbox and thread
  // Send queues only while this is true. It becomes true under the mutex when the upgrade
  // completes, and false again when ioc.run returns.
  bool open = false;
  std::deque<std::string> outbox;
  std::thread thread;

  // Only on the connection's thread, inside ioc.run().
  struct Link;
  // Handlers posted from other threads reach the live Link through this. They find it null before
  // Run sets it and after run returns.
  Link* link = nullptr;

  void Run(const std::string& url);
};

// One connection's stream and its chains of handlers.
struct WebSocketConnection::State::Link {
  Link(State& s, ssl::context& ctx)
      : state(s), resolver(s.ioc), resolve_timer(s.ioc), flush_timer(s.ioc), ws(s.ioc, ctx) {}

  State& state;
  tcp::resolver resolver;
  net::steady_timer resolve_timer;
  net::steady_timer flush_timer;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  WssAddress address;
  // Fail stores the error code's value here, or -1 when that value is 0.
  int connect_error = 0;  // set when connecting failed
  bool opened = false;
  beast::flat_buffer accumulator;
  bool writing = false;
  bool finishing = false;  // Close was called: end once the queue is empty
  std::string current;     // the message being written

  // Stops the loop at once while not yet open, or when nothing is queued or being written.
  // Otherwise the flag makes WriteNext stop after the last queued message, and the flush timer
  // caps the wait.
  void Finish() {
    finishing = true;
    if (!opened || (!writing && QueueEmpty())) return state.ioc.stop();
    flush_timer.expires_after(kFlushLimit);
    // Only a real expiry stops the loop. If WriteNext drains the queue first, the loop stops and
    // this handler never runs.
    flush_timer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) state.ioc.stop();
    });
  }

  // Takes the mutex because Send pushes onto the outbox from other threads.
  bool QueueEmpty() {
    std::lock_guard lock(state.mutex);
    return state.outbox.empty();
  }

  // Stopping the io_context makes Run's ioc.run return. Since opened is still false, Run then
  // reports the stored error.
  void Fail(const boost::system::error_code& ec) {
    connect_error = ec.value() != 0 ? ec.value() : -1;
    state.ioc.stop();
  }

  // Starts the chain resolve, connect, Secure, Opened; any failing step goes to Fail.
  void Begin() {
    resolve_timer.expires_after(kConnectTimeout);
    // The resolve has no deadline of its own. This timer cancels it after kConnectTimeout, and the
    // cancelled resolve then completes with an error.
    resolve_timer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) resolver.cancel();
    });
    resolver.async_resolve(address.host, address.port,
                           [this](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                             // Cancelled so a late expiry cannot cancel the resolver once the
                             // resolve is done.
                             resolve_timer.cancel();
                             if (ec) return Fail(ec);
                             // The tcp_stream's own expiry bounds the connect; a timeout completes
                             // the handler with an error.
                             beast::get_lowest_layer(ws).expires_after(kConnectTimeout);
                             beast::get_lowest_layer(ws).async_connect(
                                 results, [this](const boost::system::error_code& ec2, const tcp::endpoint&) {
                                   if (ec2) return Fail(ec2);
                                   Secure();
                                 });
                           });
  }

  void Secure() {
    beast::get_lowest_layer(ws).expires_after(kExchangeTimeout);
    ws.next_layer().async_handshake(ssl::stream_base::client, [this](const boost::system::error_code& ec) {
      if (ec) return Fail(ec);
      beast::get_lowest_layer(ws).expires_after(kExchangeTimeout);
      // Adds the User-Agent header to the upgrade request.
      ws.set_option(websocket::stream_base::decorator(
          [](websocket::request_type& req) { req.set(beast::http::field::user_agent, kUserAgent); }));
      ws.async_handshake(address.host_header, address.target, [this](const boost::system::error_code& ec2) {
        if (ec2) return Fail(ec2);
        // The receive loop has no time limit of its own; the owner's
        // heartbeats notice a silent peer.
        beast::get_lowest_layer(ws).expires_never();
        Opened();
      });
    });
  }

  // Checks stop under the same mutex Send takes. Either Close came first and the loop stops
  // without calling opened, or open becomes true and every later Send is queued.
  void Opened() {
    {
      std::lock_guard lock(state.mutex);
      if (state.stop.load()) {
        state.ioc.stop();
        return;
      }
      state.open = true;
    }
    opened = true;
    ws.text(true);
    // Runs with no lock held, so the callback may Send (queued and posted) or Close.
    if (state.callbacks.opened) state.callbacks.opened();
    if (state.stop.load()) return;  // Close has posted Finish
    ReadSome();
  }

  void ReadSome() {
    ws.async_read_some(accumulator.prepare(kReadChunk), [this](const boost::system::error_code& ec, std::size_t n) {
      if (ec) return state.ioc.stop();  // an error, or the peer's close frame
      accumulator.commit(n);
      // Example: with 64 KiB reads, a message over 2 MiB ends the connection on the read that
      // crosses the limit, before the message is complete.
      if (accumulator.size() > kMessageLimit) return state.ioc.stop();
      if (ws.is_message_done()) {
        if (ws.got_text()) {
          std::string message = beast::buffers_to_string(accumulator.data());
          accumulator.consume(accumulator.size());
          if (state.callbacks.text) state.callbacks.text(message);
        } else {
          accumulator.consume(accumulator.size());  // binary messages are not ours to read
        }
      }
      if (state.stop.load()) return;  // Close has posted Finish
      ReadSome();
    });
  }

  // Keeps at most one async_write in flight. current holds the bytes until the write completes,
  // because the buffer refers to it.
  void WriteNext() {
    if (writing) return;
    {
      std::lock_guard lock(state.mutex);
      if (state.outbox.empty()) {
        // Once Finish has been called and the queue is empty, the loop stops here, without waiting
        // for the flush timer.
        if (finishing) state.ioc.stop();
        return;
      }
      current = std::move(state.outbox.front());
      state.outbox.pop_front();
    }
    writing = true;
    ws.async_write(net::buffer(current), [this](const boost::system::error_code& ec, std::size_t) {
      writing = false;
      // A failed write ends the whole connection.
      if (ec) return state.ioc.stop();
      WriteNext();
    });
  }
};

// Runs one connection's whole life on the calling thread. Every path ends in exactly one call of
// closed.
void WebSocketConnection::State::Run(const std::string& url) {
  const std::optional<WssAddress> address = SplitWssUrl(url);
  if (!address) {
    if (callbacks.closed) callbacks.closed("bad address");
    return;
  }
  std::string reason = "closed";
  // A Close before Run starts skips connecting altogether, and the reason stays "closed".
  if (!stop.load()) {
    ssl::context ctx(ssl::context::tls_client);
    TrustSystemAndExtraCertificates(ctx.native_handle());
    // With verify_peer, a chain that the trusted certificates do not vouch for fails the TLS
    // handshake.
    ctx.set_verify_mode(ssl::verify_peer);
    // The Link lives in this frame. Every handler that refers to it runs inside ioc.run below,
    // which returns before the Link is destroyed.
    Link l(*this, ctx);
    l.address = *address;
    // The server picks its certificate by the name (an address is never
    // sent as a name), and the certificate must be for that name.
    if (!IsIpLiteral(address->host)) SSL_set_tlsext_host_name(l.ws.next_layer().native_handle(), address->host.c_str());
    l.ws.next_layer().set_verify_callback(ssl::host_name_verification(address->host));
    link = &l;
    l.Begin();
    ioc.run();
    {
      // Cleared under the mutex, so a Send from now on drops its message instead of queuing it for
      // a link that is gone.
      std::lock_guard lock(mutex);
      open = false;
      outbox.clear();
    }
    link = nullptr;
    // A failed connect is reported only when Close did not cause it. For example, a refused TCP
    // connect gives "could not connect (error N)", where N is the error code's value.
    if (!l.opened && !stop.load()) reason = "could not connect (error " + std::to_string(l.connect_error) + ")";
  }
  if (callbacks.closed) callbacks.closed(reason);
}

WebSocketConnection::WebSocketConnection(Callbacks callbacks) : state_(std::make_shared<State>(std::move(callbacks))) {}

WebSocketConnection::~WebSocketConnection() {
  Close();
}

void WebSocketConnection::Connect(const std::string& url) {
  // The local copy keeps the state alive until Run returns, even if a callback destroys this
  // connection.
  std::shared_ptr<State> keep = state_;
  keep->Run(url);
}

void WebSocketConnection::Start(const std::string& url, const std::string& thread_name) {
  std::lock_guard lock(state_->mutex);
  // A second Start is ignored while the thread is still held.
  if (state_->thread.joinable()) return;
  // The lambda holds its own shared_ptr to the state, so a detached thread outlives its owner
  // safely.
  state_->thread = std::thread([keep = state_, url, thread_name] {
    platform::set_thread_name(thread_name.c_str());
    keep->Run(url);
  });
}

void WebSocketConnection::Send(const nlohmann::json& value) {
  // An indent of -1 gives compact output. The replace handler substitutes invalid UTF-8 instead of
  // throwing.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(state_->mutex);
  // Uses the same mutex under which Run clears open, so nothing is queued once the link has shut
  // down.
  if (!state_->open || state_->stop.load()) return;
  state_->outbox.push_back(std::move(text));
  // A raw pointer is enough here: the handler can only run inside this State's own ioc.run.
  net::post(state_->ioc, [s = state_.get()] {
    if (s->link) s->link->WriteNext();
  });
}

void WebSocketConnection::Close() {
  // The exchange means only the first Close posts Finish; later calls only join or detach.
  if (!state_->stop.exchange(true)) {
    // On the connection's thread: ends a connect at once, and an open
    // connection once what was sent has gone out.
    net::post(state_->ioc, [s = state_.get()] {
      if (s->link) s->link->Finish();
    });
  }
  // The thread is moved out under the mutex so that two Closes at once cannot both join it.
  std::thread thread;
  {
    std::lock_guard lock(state_->mutex);
    thread = std::move(state_->thread);
  }
  if (!thread.joinable()) return;
  // A thread cannot join itself. It is detached instead and finishes Run on the state its lambda
  // keeps.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace corvane
