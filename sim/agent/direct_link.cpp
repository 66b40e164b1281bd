/*
 * Serves the direct signalling mode: one TLS WebSocket connection at a time on the loopback
 * address, each driven through a fresh AgentScript. RunDirect makes the certificate, listens and
 * accepts in a loop; Serve does the TLS and WebSocket handshakes and relays messages until a stop.
 * Errors surface as Beast and Asio exceptions that end only the current connection.
 */
#include "direct_link.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <fstream>
#include <vector>

#include "say.h"
#include "test_certificate.h"

namespace agent_sim {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

void Serve(tcp::socket socket, ssl::context& tls, const ScriptSettings& settings) {
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls);
  ws.next_layer().handshake(ssl::stream_base::server);
  ws.accept();
  ws.text(true);
  // A fresh script per connection resets played_ and stopped_, so each connection may play once.
  AgentScript agent(settings, "token");
  while (!agent.stopped()) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    // Binary frames are logged and skipped; the loop keeps reading.
    if (!ws.got_text()) {
      Say("bad message: binary");
      continue;
    }
    std::vector<std::string> log;
    const auto replies = agent.OnText(beast::buffers_to_string(buffer.data()), log);
    for (const auto& line : log) Say(line);
    for (const auto& reply : replies) ws.write(net::buffer(reply.dump()));
  }
  ws.close(websocket::close_code::normal);
}

}  // namespace

int RunDirect(const DirectOptions& options, const ScriptSettings& settings) {
  const Identity identity = MakeLoopbackIdentity();
  if (identity.certificate_pem.empty()) {
    std::fprintf(stderr, "agent-sim: could not make the test certificate\n");
    return 1;
  }
  if (!options.cert_out.empty()) std::ofstream(options.cert_out, std::ios::binary) << identity.certificate_pem;
  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain(net::buffer(identity.certificate_pem));
  tls.use_private_key(net::buffer(identity.key_pem), ssl::context::pem);

  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), options.port));
  // With port 0 the system picks a free port, and local_endpoint reports the one chosen.
  Say("listening on wss://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/");
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    try {
      Serve(std::move(socket), tls, settings);
      Say("connection closed");
    } catch (const std::exception& e) {
      Say(std::string("connection ended: ") + e.what());
    }
    // The stop hook runs after every connection, whether it closed normally or by exception.
    if (settings.media.stop) settings.media.stop();
  }
}

}  // namespace agent_sim
