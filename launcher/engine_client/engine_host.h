// A client's side of the engine (the launcher's and ostrel-ctl's): locating
// it, the child process, its two pipes, a reader thread that cuts the
// engine's output into messages, the writer, the hello and the log lines.
//
// Threads: the reader thread only appends to the queue and marks the pipe
// closed; every other member is called from one owning thread (the main
// thread), which takes, sends and stops.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/engine_messages.h"
#include "ostrel/wire.h"
#include "platform/pipe_io.h"
#include "platform/process.h"

namespace corvane {

// Payloads may hold keys and PINs: a message zeroes its payload when it is
// released or overwritten, so a handled message leaves nothing behind.
struct EngineMessage {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> payload;

  EngineMessage() = default;
  EngineMessage(std::uint16_t t, std::vector<std::uint8_t> p) : type(t), payload(std::move(p)) {}
  EngineMessage(const EngineMessage&) = default;
  EngineMessage(EngineMessage&&) noexcept = default;
  EngineMessage& operator=(const EngineMessage& other);
  EngineMessage& operator=(EngineMessage&& other) noexcept;
  ~EngineMessage();
};

using HelloReply = ostrel::HelloReply;

struct EngineLogLine {
  std::uint8_t level = 0;  // 0 error, 1 warning, 2 information, 3 other
  std::string text;
};

// The fields of a 101; nothing when it is cut short.
std::optional<HelloReply> ReadHelloReply(const EngineMessage& msg);
// The fields of a 102; nothing when it is cut short.
std::optional<EngineLogLine> ReadLogLine(const EngineMessage& msg);

// The launcher's outgoing message: a frame builder that zeroes storage it gives up.
using OutgoingMessage = ostrel::MessageBuilder;

class EngineHost {
 public:
  using LogFn = std::function<void(const std::string& line)>;

  // log receives the host's own lines (errors starting and reading); by
  // default they go to the standard log stream.
  explicit EngineHost(LogFn log = {});
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;
  ~EngineHost();  // stops with a 2000 ms grace period

  // The engine to start: explicit_path when it names a file (nothing else is
  // searched), else the first existing candidate; empty when none exists.
  static std::string Locate(const std::string& explicit_path);

  // env: variables set for the engine on top of this process's environment.
  bool Start(const std::string& engine_path, const platform::EnvironmentOverrides& env = {});

  // Finishes and writes the whole message; false without an engine or when a write fails.
  bool Send(OutgoingMessage& msg);
  bool SendEmpty(std::uint16_t type);
  // The Hello (1) with this client's protocol version.
  bool SendHello();

  // The oldest queued message, waiting up to timeout_ms (0: no wait).
  std::optional<EngineMessage> Take(int timeout_ms);

  // True while the pipe is open or messages are still queued.
  bool Alive();

  // Closes the engine's input, waits up to grace_ms for it to end, then kills it.
  void Stop(int grace_ms);

  // The engine's exit code once stopped (1 when it had to be killed), else -1.
  int ExitCode() const { return exit_code_; }

 private:
  void ReaderMain();
  void Log(const std::string& line) const;

  LogFn log_;
  std::optional<platform::ChildProcess> child_;
  platform::CancelToken reader_cancel_;
  std::thread reader_;
  int exit_code_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<EngineMessage> queue_;
  bool pipe_closed_ = true;
};

}  // namespace corvane
