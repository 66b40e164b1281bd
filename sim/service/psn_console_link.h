// The line link between the local PSN and a simulated console that plays
// its own part in the session (console-sim --psn-link): the console connects
// out from behind its router, as a real console reaches PSN, and the PSN
// relays the session's events to it and its session messages to the client.
//
// Lines to the console: "join SESSION ACCOUNT PLATFORM DATA1 DATA2 KEY" (the
// client's start values and the key the console published as customData1,
// each in hexadecimal) and
// "message SESSION TEXT" (the client's message text, plain JSON). Lines from
// it: "message SESSION TEXT" (its own message text, plain JSON).
//
// Thread-safety: Send may be called from any thread; the line callback runs
// on the link's own thread ("PSN console link").
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net_stream.h"
#include "platform/pipe_io.h"

namespace service_sim {

class PsnConsoleLink {
 public:
  explicit PsnConsoleLink(std::function<void(const std::string& line)> on_line);
  ~PsnConsoleLink();
  PsnConsoleLink(const PsnConsoleLink&) = delete;
  PsnConsoleLink& operator=(const PsnConsoleLink&) = delete;

  bool Listen(const std::string& address, std::uint16_t port, std::string* error);
  void Start();
  // False when no console is connected or the line could not be sent.
  bool Send(const std::string& line);

 private:
  void Run();
  void Serve(const std::shared_ptr<platform::TcpStream>& stream);

  std::function<void(const std::string&)> on_line_;
  platform::TcpListener listener_;
  platform::CancelToken cancel_;
  std::mutex mutex_;
  std::shared_ptr<platform::TcpStream> console_;  // the connected console, if any
  std::thread thread_;
};

}  // namespace service_sim
