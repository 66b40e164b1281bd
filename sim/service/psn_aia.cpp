/*
 * Serves fixed files over plain HTTP from a map of request path to bytes, one request per
 * connection, on an io_context driven by a thread of its own. Listen binds a port the system
 * chooses, Start queues the first accept and then runs the context, and Stop posts a stop and
 * joins; the destructor calls Stop. Each reply is typed application/pkix-cert: 200 with the bytes
 * when the target equals a key, otherwise 404 with an empty body.
 */
#include "psn_aia.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>

#include "platform/thread.h"
#include "server.h"

namespace service_sim {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

AiaServer::AiaServer(std::map<std::string, std::string> files) : files_(std::move(files)), acceptor_(ioc_) {}

AiaServer::~AiaServer() {
  Stop();
}

bool AiaServer::Listen(const std::string& bind, std::string* error) {
  boost::system::error_code ec;
  // Port 0 lets the system pick; the chosen port is read back afterwards. Each step runs only
  // while ec is clear, so the error reported is the first failure.
  const net::ip::address address = net::ip::make_address(bind, ec);
  if (!ec) acceptor_.open(tcp::endpoint(address, 0).protocol(), ec);
  if (!ec) acceptor_.bind(tcp::endpoint(address, 0), ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen for the issuers' certificates on " + bind + ": " + ec.message();
    return false;
  }
  port_ = acceptor_.local_endpoint().port();
  return true;
}

void AiaServer::Start() {
  Accept();
  // Accept is queued before run, so the context has pending work and run does not return at once.
  thread_ = std::thread([this] {
    platform::set_thread_name("Service AIA");
    ioc_.run();
  });
}

void AiaServer::Stop() {
  // With no thread running, Stop does nothing, so the destructor can call it after a failed Listen
  // or after an earlier Stop.
  if (!thread_.joinable()) return;
  net::post(ioc_, [this] { ioc_.stop(); });
  thread_.join();
}

namespace {

// Holds all the state of one connection; each handler keeps a shared_ptr to it, so it lives until
// the last handler has run.
struct Exchange {
  explicit Exchange(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  http::response<http::string_body> response;
  net::steady_timer timer;
};

}  // namespace

// One request per connection; a client that sends nothing is dropped after
// a few seconds so that it cannot hold the service.
void AiaServer::Accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) return;
    auto x = std::make_shared<Exchange>(std::move(socket));
    // A request not read within 5 seconds has its socket closed, which makes the pending read
    // fail; the timer's handler closes nothing when the wait was cancelled.
    x->timer.expires_after(std::chrono::seconds(5));
    x->timer.async_wait([x](const boost::system::error_code& timer_ec) {
      boost::system::error_code ignored;
      if (!timer_ec) x->socket.close(ignored);
    });
    http::async_read(x->socket, x->buffer, x->request,
                     [this, x](const boost::system::error_code& read_ec, std::size_t) {
                       // The whole target is looked up, so a query string makes the lookup miss
                       // and gives 404.
                       if (read_ec) return;
                       const std::string target(x->request.target());
                       const auto it = files_.find(target);
                       x->response.result(it == files_.end() ? http::status::not_found : http::status::ok);
                       x->response.version(x->request.version());
                       x->response.set(http::field::content_type, "application/pkix-cert");
                       x->response.body() = it == files_.end() ? std::string() : it->second;
                       x->response.keep_alive(false);
                       x->response.prepare_payload();
                       PrintLine("psn issuers GET " + target + " -> " + std::to_string(x->response.result_int()));
                       http::async_write(x->socket, x->response, [x](const boost::system::error_code&, std::size_t) {
                         boost::system::error_code ignored;
                         x->timer.cancel();
                         x->socket.shutdown(tcp::socket::shutdown_both, ignored);
                       });
                     });
    // Queues the next accept; an accept error returns early and ends accepting.
    Accept();
  });
}

}  // namespace service_sim
