/*
 * Accepts one console at a time on a TCP listener and reads newline-ended lines from it on a
 * thread of its own, passing each line to on_line_. Run loops through accept, Serve and clearing
 * console_; Send reads console_ under mutex_ and sends through its own copy of the shared_ptr, so
 * the stream stays alive if the console drops during a send. The destructor cancels the shared
 * token and joins the thread.
 */
#include "psn_console_link.h"

#include <cstring>

#include "platform/thread.h"
#include "server.h"

namespace service_sim {

namespace {

// Each accept and receive waits at most 1 s and is then retried; a send gives up after 2 s.
constexpr int kWaitMs = 1000;
constexpr int kSendMs = 2000;
constexpr std::size_t kLineMax = 64 * 1024;

}  // namespace

PsnConsoleLink::PsnConsoleLink(std::function<void(const std::string& line)> on_line) : on_line_(std::move(on_line)) {}

PsnConsoleLink::~PsnConsoleLink() {
  cancel_.cancel();
  if (thread_.joinable()) thread_.join();
}

bool PsnConsoleLink::Listen(const std::string& address, std::uint16_t port, std::string* error) {
  const auto ip = platform::parse_ipv4(address);
  if (!ip) {
    *error = "the console link needs an IPv4 bind address, not " + address;
    return false;
  }
  int err = 0;
  listener_ = platform::TcpListener::listen(platform::SockAddr::ipv4(*ip, port), &err);
  if (!listener_.valid()) {
    *error = "cannot listen for the console on port " + std::to_string(port) + ": " + std::strerror(err);
    return false;
  }
  return true;
}

void PsnConsoleLink::Start() {
  thread_ = std::thread([this] {
    platform::set_thread_name("PSN console link");
    Run();
  });
}

bool PsnConsoleLink::Send(const std::string& line) {
  std::shared_ptr<platform::TcpStream> console;
  {
    std::lock_guard lock(mutex_);
    console = console_;
  }
  if (!console) return false;
  const std::string text = line + "\n";
  return console->send_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), kSendMs,
                           &cancel_) == 0;
}

void PsnConsoleLink::Run() {
  for (;;) {
    platform::SockAddr peer;
    int error = 0;
    auto stream = std::make_shared<platform::TcpStream>(listener_.accept(&cancel_, kWaitMs, &peer, &error));
    // Only cancellation ends the loop; any other accept result without a valid stream just leads
    // to another accept.
    if (error == ECANCELED) return;
    if (!stream->valid()) continue;
    PrintLine("psn console link from " + platform::format_address(peer));
    {
      std::lock_guard lock(mutex_);
      console_ = stream;
    }
    Serve(stream);
    {
      std::lock_guard lock(mutex_);
      // The stream is cleared only if console_ still holds this connection.
      if (console_ == stream) console_.reset();
    }
    PrintLine("psn console link closed");
  }
}

void PsnConsoleLink::Serve(const std::shared_ptr<platform::TcpStream>& stream) {
  std::string pending;
  std::uint8_t buf[4096];
  for (;;) {
    int error = 0;
    const long n = stream->recv_some(buf, kWaitMs, &cancel_, &error);
    // 0 means the console closed the connection; a receive timeout waits again, and any other
    // error ends the connection.
    if (n == 0) return;
    if (n < 0) {
      if (error == ETIMEDOUT) continue;
      return;
    }
    pending.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    // on_line_ is called without mutex_ held, so it may call Send; a line sent with CRLF keeps its
    // CR.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      on_line_(line);
    }
    // More than 64 KiB of text with no newline drops the connection.
    if (pending.size() > kLineMax) return;
  }
}

}  // namespace service_sim
