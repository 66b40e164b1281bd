/*
 * Runs the PSN side of the simulator on three servers: a plain HTTP server that hands out the push
 * chain's issuer files, an HTTPS API server, and a push server that only upgrades to the push
 * WebSocket. API requests try OAuth, devices, the STUN list and sessions in turn, and anything
 * left gets a 404. Start brings the issuers server up first, because its origin goes into the push
 * certificates. Then come the certificates, the listeners, the optional console link and the
 * server threads. Stop tears these down in reverse, dropping the link last.
 */
#include "psn_side.h"

#include <cctype>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/thread.h"
#include "psn_chain.h"
#include "psn_push.h"

namespace service_sim {

namespace http = boost::beast::http;

namespace {

std::string HostPort(const std::string& host, std::uint16_t port) {
  // IPv6 hosts are bracketed: "::1" with port 9000 gives "[::1]:9000".
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Header names in lower case, as every endpoint reads them.
Request ToRequest(const HttpRequest& req) {
  Request request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // When a header name appears twice, the later value overwrites the earlier one.
    request.headers[name] = std::string(field.value());
  }
  return request;
}

}  // namespace

PsnSide::PsnSide(PsnOptions options, const TestAuthority& authority, const Faults& faults, const ServerOptions& base)
    : options_(std::move(options)),
      authority_(authority),
      faults_(faults),
      base_(base),
      oauth_(options_, faults_),
      devices_(options_, faults_, oauth_),
      sessions_(options_, faults_, oauth_),
      issuers_({}) {}

PsnSide::~PsnSide() {
  // Stopping here joins the server threads before the members they use are destroyed.
  Stop();
}

bool PsnSide::Start(std::string* error) {
  // The issuers server listens first, so its bound port is known when building its origin for the
  // push chain.
  if (!issuers_.Listen(base_.bind, error)) return false;
  const std::string issuers_origin = "http://" + HostPort(base_.bind, issuers_.port());
  std::string alt_names = "DNS:localhost,DNS:psn.localhost,IP:127.0.0.1,IP:::1";
  boost::system::error_code not_ip;
  boost::asio::ip::make_address(options_.host, not_ip);
  if (options_.host != "127.0.0.1" && options_.host != "localhost" && options_.host != "::1")
    alt_names += (not_ip ? ",DNS:" : ",IP:") + options_.host;

  CertificateRequest api_request;
  api_request.common_name = "service-sim PSN";
  api_request.alt_names = alt_names;
  const IssuedCertificate api_cert = IssueCertificate(api_request, authority_.ca_pem, authority_.ca_key_pem);
  const auto chain = MakePushChain(authority_, options_.push_chain, issuers_origin, alt_names);
  if (api_cert.certificate_pem.empty() || !chain) {
    *error = "could not make the PSN certificates";
    return false;
  }
  issuers_.SetFiles(chain->issuers);

  TestAuthority api_identity = authority_;
  // The API server presents its own certificate followed by the CA certificate.
  api_identity.this_host = {api_cert.certificate_pem + authority_.ca_pem, api_cert.key_pem};
  ServerOptions api_options = base_;
  api_options.port = options_.port;
  api_options.apikey.clear();
  // The API server takes no API key and no upgrades; WebSocket upgrades are left to the push
  // server.
  api_options.upgrade = nullptr;
  api_ = std::make_unique<Server>(api_options, api_identity, faults_, [this](const Request& request) {
    if (auto reply = oauth_.Handle(request)) return *reply;
    if (auto reply = devices_.Handle(request)) return *reply;
    if (request.method == "GET" && request.target == "/stun/ipv4" && !options_.stun_list.empty()) {
      std::string lines;
      for (const std::string& line : options_.stun_list) lines += line + "\n";
      return Reply{200, lines, "text/plain", "STUN list of " + std::to_string(options_.stun_list.size())};
    }
    if (auto reply = sessions_.Handle(request)) return *reply;
    return JsonReply(404, R"({"error":"not found"})", "no such PSN path");
  });

  TestAuthority push_identity = authority_;
  push_identity.this_host = chain->identity;
  ServerOptions push_options = api_options;
  push_options.port = options_.push_port;
  push_options.upgrade = [this](const HttpRequest& request, TlsStream& tls) { return PushUpgrade(request, tls); };
  // Every plain request to the push server gets 404; only the upgrade hook does anything there.
  push_ = std::make_unique<Server>(push_options, push_identity, faults_, [](const Request&) {
    return JsonReply(404, R"({"error":"not found"})", "the push server has only its WebSocket");
  });
  // If either listener fails, Start returns false before any thread starts, so there is nothing to
  // join.
  if (!api_->Listen(error) || !push_->Listen(error)) return false;
  if (options_.console_link_port) {
    console_link_ = std::make_unique<PsnConsoleLink>([this](const std::string& line) { sessions_.FromConsole(line); });
    if (!console_link_->Listen(base_.bind, options_.console_link_port, error)) return false;
    // The link's Send result tells sessions_ whether a console took the line; false makes it fall
    // back to the scripted console.
    sessions_.SetConsoleLink([this](const std::string& line) { return console_link_->Send(line); });
    console_link_->Start();
    PrintLine("psn console link on " + HostPort(base_.bind, options_.console_link_port));
  }

  // Both addresses use the configured host with the ports read after Listen.
  sessions_.SetOrigin("https://" + HostPort(options_.host, api_->port()));
  devices_.SetPushServer(HostPort(options_.host, push_->port()));
  api_thread_ = std::thread([this] {
    platform::set_thread_name("PSN api");
    api_->Run();
  });
  push_thread_ = std::thread([this] {
    platform::set_thread_name("PSN push");
    push_->Run();
  });
  issuers_.Start();
  PrintLine("psn push chain " + options_.push_chain);
  PrintLine("psn issuers on " + issuers_origin);
  PrintLine("psn push on wss://" + HostPort(options_.host, push_->port()) + "/np/pushNotification");
  PrintLine("psn listening on https://" + HostPort(options_.host, api_->port()));
  return true;
}

void PsnSide::Stop() {
  if (api_) api_->Stop();
  if (push_) push_->Stop();
  if (api_thread_.joinable()) api_thread_.join();
  if (push_thread_.joinable()) push_thread_.join();
  issuers_.Stop();
  // Last: the API's threads, now joined, were its only callers.
  console_link_.reset();
}

bool PsnSide::PushUpgrade(const HttpRequest& req, TlsStream& tls) {
  const Request request = ToRequest(req);
  // Returning false for any other path leaves that request to the push server's normal handling.
  if (request.target.substr(0, request.target.find('?')) != "/np/pushNotification") return false;
  static const std::pair<const char*, const char*> kHeaders[] = {
      {"sec-websocket-protocol", "np-pushpacket"}, {"user-agent", "WebSocket++/0.8.2"},
      {"x-psn-app-type", "REMOTE_PLAY"},           {"x-psn-app-ver", "RemotePlay/1.0"},
      {"x-psn-keep-alive-status-type", "3"},       {"x-psn-os-ver", "Windows/10.0"},
      {"x-psn-protocol-version", "2.1"},           {"x-psn-reconnection", "false"},
  };
  std::string refused;
  int status = 400;
  for (const auto& [name, value] : kHeaders) {
    // Each mismatch overwrites the previous one, so only the last failing header is reported.
    if (request.Header(name) != value) refused = std::string(name) + " not " + value;
  }
  // A missing or invalid token outranks any header mismatch and changes the status to 401.
  if (!oauth_.Authorized(request)) {
    refused = "no valid PSN access token";
    status = 401;
  }
  if (!refused.empty()) {
    PrintLine("psn push upgrade refused " + std::to_string(status) + " (" + refused + ")");
    http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"error":"refused"})";
    // The refusal closes the connection, and returning true tells the server the request was
    // handled.
    res.keep_alive(false);
    res.prepare_payload();
    boost::system::error_code ignored;
    http::write(tls, res, ignored);
    return true;
  }
  // Known before the 101 goes out: a client may create its session the
  // moment it reads the answer, on another connection.
  auto push = std::make_shared<PushSocket>(tls, faults_);
  sessions_.AddPush(push);
  if (!PushSocket::AcceptUpgrade(req, tls)) return true;
  PrintLine("psn push socket open");
  // Run blocks this connection's thread until the socket has ended.
  push->Run();
  return true;
}

}  // namespace service_sim
