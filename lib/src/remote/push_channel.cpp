// Every operation on the stream runs on the channel's thread inside its
// io_context; stop() only sets the flag and stops the context, which any
// thread may do.
#include "remote/push_channel.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/thread.h"
#include "remote/aia_repair.h"
#include "remote/tls_trust.h"

namespace quorin {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr const char* kThreadName = "Quorin Holepunch WS";
// PSN's notifications are small; this bounds what one hostile frame can cost.
constexpr std::size_t kMessageLimit = 1024 * 1024;

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct HostPort {
  std::string host;
  std::string port = "443";
};

// Splits "host:port", with the port defaulting to "443". "[::1]:8443" gives "::1" and "8443", and
// "a.example:9000" gives "a.example" and "9000". A bare IPv6 text with several colons is kept
// whole as the host.
HostPort split_server(const std::string& server) {
  HostPort hp;
  if (!server.empty() && server.front() == '[') {
    const std::size_t close = server.find(']');
    hp.host = server.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < server.size() && server[close + 1] == ':')
      hp.port = server.substr(close + 2);
    return hp;
  }
  const std::size_t colon = server.rfind(':');
  if (colon != std::string::npos && server.find(':') == colon) {
    hp.host = server.substr(0, colon);
    hp.port = server.substr(colon + 1);
  } else {
    hp.host = server;
  }
  return hp;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// The chain the server presented, leaf first, kept for the trust repair.
struct PresentedChain {
  std::vector<X509Ptr> certs;
  // Verification calls this once per certificate depth, and only the first call records. It takes
  // its own reference to the leaf and to each untrusted chain entry, and skips the leaf if it
  // appears again.
  void capture(X509_STORE_CTX* ctx) {
    if (!certs.empty()) return;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(ctx);
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (leaf) {
      X509_up_ref(leaf);
      certs.emplace_back(leaf);
    }
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      if (c == leaf) continue;
      X509_up_ref(c);
      certs.emplace_back(c);
    }
  }
  std::vector<X509*> raw() const {
    std::vector<X509*> out;
    for (const X509Ptr& c : certs) out.push_back(c.get());
    return out;
  }
};

// Verification of a repaired connection: the server's own chain with the
// fetched intermediates beside it, all untrusted; only the store's
// authorities are trusted.
int verify_with_intermediates(X509_STORE_CTX* ctx, void* arg) {
  const auto* extra = static_cast<const std::vector<X509Ptr>*>(arg);
  STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(ctx);
  // The fetched certificates go into a copy of the presented stack, so the stack owned by the
  // context is left unchanged.
  STACK_OF(X509)* merged = presented ? sk_X509_dup(presented) : sk_X509_new_null();
  if (!merged) return 0;
  for (const X509Ptr& c : *extra) sk_X509_push(merged, c.get());
  X509_STORE_CTX_set0_untrusted(ctx, merged);
  const int ok = X509_verify_cert(ctx);
  // The original untrusted stack is restored before the merged copy is freed; sk_X509_free frees
  // only the stack, not the certificates in it.
  X509_STORE_CTX_set0_untrusted(ctx, presented);
  sk_X509_free(merged);
  return ok;
}

}  // namespace

struct PushChannel::Run {
  Run(std::string s, std::string a, const QuorinLog* l, Callbacks c)
      : server(std::move(s)), auth_header(std::move(a)), log(l), callbacks(std::move(c)) {}

  std::string server;
  std::string auth_header;
  const QuorinLog* log;
  Callbacks callbacks;
  net::io_context ioc;
  std::atomic<bool> stopping{false};

  // Any thread may call this: the flag keeps later steps from starting, and stopping the context
  // ends the step that is running.
  void request_stop() {
    stopping.store(true);
    ioc.stop();
  }

  // Runs one asynchronous step to its end, or until stop.
  template <class Start>
  error_code step(Start start) {
    bool done = false;
    error_code result;
    // The context stays stopped after an earlier run ends, so it is restarted. The flag is read
    // only after that, so a stop requested before this point is still honoured.
    ioc.restart();
    if (stopping.load()) return net::error::operation_aborted;
    start([&](const error_code& ec) {
      result = ec;
      done = true;
    });
    while (!done && !ioc.stopped()) ioc.run_one();
    return done ? result : error_code(net::error::operation_aborted);
  }

  enum class Connect { open, failed, certificate };

  Connect connect(WsStream& ws, const HostPort& hp, const std::string& url, PresentedChain& presented) {
    SSL* ssl_handle = ws.next_layer().native_handle();
    // An IP literal is checked against the certificate's IP entries; a name is sent as SNI and
    // matched as the host name.
    if (is_ip_literal(hp.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), hp.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_handle, hp.host.c_str());
      SSL_set1_host(ssl_handle, hp.host.c_str());
    }
    // The callback only records the presented chain and passes on OpenSSL's own verdict.
    ws.next_layer().set_verify_callback([&presented](bool preverified, ssl::verify_context& vc) {
      presented.capture(vc.native_handle());
      return preverified;
    });

    tcp::resolver resolver(ioc);
    tcp::resolver::results_type endpoints;
    error_code ec = step([&](auto done) {
      resolver.async_resolve(hp.host, hp.port, [&endpoints, done](const error_code& e, tcp::resolver::results_type r) {
        endpoints = std::move(r);
        done(e);
      });
    });
    auto& lowest = beast::get_lowest_layer(ws);
    if (!ec) {
      // The tcp_stream deadline bounds the TCP connect. It is reset for the TLS handshake and not
      // again, so the WebSocket upgrade shares whatever time the TLS step leaves.
      lowest.expires_after(std::chrono::milliseconds(kPushConnectTimeoutMs));
      ec = step([&](auto done) { lowest.async_connect(endpoints, [done](const error_code& e, auto&&) { done(e); }); });
    }
    if (!ec) {
      lowest.expires_after(std::chrono::milliseconds(kPushConnectTimeoutMs));
      ec = step([&](auto done) { ws.next_layer().async_handshake(ssl::stream_base::client, done); });
      // A handshake error with a non-OK verify result is reported as certificate, the only result
      // after which main tries the chain repair.
      if (ec && SSL_get_verify_result(ssl_handle) != X509_V_OK) {
        QUORIN_LOGW(log, "websocket_thread_func: %s failed with %s", url.c_str(),
                    X509_verify_cert_error_string(SSL_get_verify_result(ssl_handle)));
        return Connect::certificate;
      }
    }
    if (!ec) {
      ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
        // Only the header's value is sent: "Authorization: Bearer x" yields "Bearer x", and a text
        // without a colon is sent whole.
        const std::size_t colon = auth_header.find(':');
        req.set(beast::http::field::authorization,
                colon == std::string::npos ? auth_header
                                           : auth_header.substr(auth_header.find_first_not_of(' ', colon + 1)));
        req.set(beast::http::field::sec_websocket_protocol, "np-pushpacket");
        req.set(beast::http::field::user_agent, "WebSocket++/0.8.2");
        req.set("X-PSN-APP-TYPE", "REMOTE_PLAY");
        req.set("X-PSN-APP-VER", "RemotePlay/1.0");
        req.set("X-PSN-KEEP-ALIVE-STATUS-TYPE", "3");
        req.set("X-PSN-OS-VER", "Windows/10.0");
        req.set("X-PSN-PROTOCOL-VERSION", "2.1");
        req.set("X-PSN-RECONNECTION", "false");
      }));
      // The default port is left out of the Host header; for any other port the server text,
      // including its port, is used.
      const std::string host_header = hp.port == "443" ? hp.host : server;
      ec = step([&](auto done) { ws.async_handshake(host_header, "/np/pushNotification", done); });
    }
    if (ec) {
      if (!stopping.load()) {
        QUORIN_LOGE(
            log, "websocket_thread_func: %s failed with %s, not a certificate problem, not attempting chain recovery",
            url.c_str(), ec.message().c_str());
      }
      return Connect::failed;
    }
    // Clears the deadline so the connect timeout does not cut off the long-lived reads.
    lowest.expires_never();
    return Connect::open;
  }

  // The receive loop with the keep-alive; returns when the channel ends.
  void receive(WsStream& ws) {
    ws.read_message_max(kMessageLimit);
    bool ping_outstanding = false;
    // Any pong clears the outstanding flag that is set when a ping goes out.
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ping_outstanding = false;
    });
    net::steady_timer keep_alive(ioc);
    beast::flat_buffer buffer;
    bool ended = false;
    auto end = [&] {
      ended = true;
      ioc.stop();
    };

    std::function<void()> arm = [&] {
      keep_alive.expires_after(std::chrono::milliseconds(kPushPingIntervalMs));
      // A pong must arrive within one interval: at the next tick, an unanswered ping ends the
      // channel; otherwise a new ping goes out and the timer is armed again.
      keep_alive.async_wait([&](const error_code& ec) {
        if (ec || ended) return;
        if (ping_outstanding) {
          QUORIN_LOGE(log, "websocket_thread_func: Did not receive PONG in time.");
          return end();
        }
        ping_outstanding = true;
        ws.async_ping({}, [&](const error_code& e) {
          if (e && !ended) end();
        });
        arm();
      });
    };
    std::function<void()> read = [&] {
      ws.async_read(buffer, [&](const error_code& ec, std::size_t) {
        if (ec || ended) return end();  // an error, or the server's close frame
        // The frame is copied out and the buffer emptied before the callback, so each read starts
        // fresh; a false return from the callback ends the channel.
        std::string frame = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        if (!callbacks.frame(frame)) return end();
        read();
      });
    };

    ioc.restart();
    // Read after the restart, for the same reason as in step.
    if (stopping.load()) return;
    arm();
    read();
    // Returns once end() or request_stop() stops the context.
    ioc.run();
  }

  void main() {
    platform::set_thread_name(kThreadName);
    const HostPort hp = split_server(server);
    const std::string url = "wss://" + server + "/np/pushNotification";
    bool opened = false;
    std::optional<std::vector<X509Ptr>> intermediates;

    // At most two attempts are made; the second happens only after a certificate failure whose
    // chain was repaired.
    for (int attempt = 0; attempt < 2 && !stopping.load(); ++attempt) {
      ssl::context ctx(ssl::context::tls_client);
      X509StorePtr store = tls_trust_store();
      if (!store) break;
      // SSL_CTX_set_cert_store takes ownership of the store, so the pointer is released here.
      SSL_CTX_set_cert_store(ctx.native_handle(), store.release());
      ctx.set_verify_mode(ssl::verify_peer);
      // On the retry, verification merges the fetched intermediates with the presented chain
      // through verify_with_intermediates.
      if (intermediates)
        SSL_CTX_set_cert_verify_callback(ctx.native_handle(), &verify_with_intermediates, &*intermediates);
      PresentedChain presented;
      WsStream ws(ioc, ctx);
      const Connect result = connect(ws, hp, url, presented);
      if (result == Connect::open) {
        QUORIN_LOGI(log, "websocket_thread_func: Connected to push notification WebSocket %s", url.c_str());
        opened = true;
        if (callbacks.opened) callbacks.opened();
        receive(ws);
        break;
      }
      // A certificate failure that reaches this branch either already had its repair or happened
      // while stopping, so no further attempt is made.
      if (result == Connect::failed || intermediates || stopping.load()) {
        if (result == Connect::certificate) {
          QUORIN_LOGE(log, "websocket_thread_func: chain recovery failed for %s, failing closed", url.c_str());
        }
        break;
      }
      // An incomplete chain: fetch what it lacks, then connect once more.
      X509StorePtr verify_store = tls_trust_store();
      AiaRepair repair;
      // Without a trust store, a captured chain or a successful fetch there is nothing to retry
      // with, so the channel fails.
      if (!verify_store || presented.certs.empty() ||
          aia_repair_chain(presented.raw(), hp.host, verify_store.get(), &aia_http_fetch, &repair, log) !=
              QUORIN_ERR_SUCCESS) {
        QUORIN_LOGE(log, "websocket_thread_func: chain recovery failed for %s, failing closed", url.c_str());
        break;
      }
      intermediates = std::move(repair.intermediates);
    }
    // Clears this thread's OpenSSL error queue before the thread ends.
    ERR_clear_error();
    // ended is told whether the channel ever opened.
    if (callbacks.ended) callbacks.ended(opened);
  }
};

PushChannel::PushChannel(std::string server, std::string auth_header, const QuorinLog* log, Callbacks callbacks)
    : run_(std::make_shared<Run>(std::move(server), std::move(auth_header), log, std::move(callbacks))) {}

PushChannel::~PushChannel() {
  stop();
}

bool PushChannel::start() {
  // While a thread exists and has not been joined, start returns true without creating another.
  if (thread_.joinable()) return true;
  try {
    // The thread holds its own shared_ptr to Run.
    thread_ = std::thread([run = run_] { run->main(); });
  } catch (const std::system_error&) {
    // A failure to create the thread is reported as false.
    return false;
  }
  return true;
}

void PushChannel::stop() {
  // The stop is requested before the join, so main's steps and receive loop end and the join can
  // return.
  run_->request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quorin
