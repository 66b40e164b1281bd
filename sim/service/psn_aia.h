// The plain-HTTP side that serves the push chain's intermediate certificates
// at their "CA Issuers" addresses, on its own loopback port.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace service_sim {

class AiaServer {
 public:
  explicit AiaServer(std::map<std::string, std::string> files);
  ~AiaServer();

  bool Listen(const std::string& bind, std::string* error);
  std::uint16_t port() const { return port_; }
  // Serves on a thread of its own until Stop.
  void Start();
  void Stop();
  // Files can be set once the port (which their addresses name) is known.
  void SetFiles(std::map<std::string, std::string> files) { files_ = std::move(files); }

 private:
  void Accept();

  std::map<std::string, std::string> files_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace service_sim
