// Engine log lines and the bridge that carries the library's lines to the client.
#pragma once

#include <atomic>

#include "frame_writer.h"
#include "quorin/log.h"

namespace ostrel {

// Owns the library logger. Thread-safe: library threads log through it and
// the session driver reads the login-refusal flag.
class EngineLog {
 public:
  explicit EngineLog(FrameWriter& writer);
  // The self-test's log: lines go to standard output as "log  ..." instead
  // of LogLine messages.
  EngineLog();
  EngineLog(const EngineLog&) = delete;
  EngineLog& operator=(const EngineLog&) = delete;

  // Formats into 2048 bytes (longer text is cut to 2047 characters) and sends a LogLine.
  void log(LogLevel level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  // The logger to hand to every library component.
  const quorin::QuorinLog* quorin() const { return &quorin_; }

  // Set when the console answered the sign-in step with a refusal; the
  // session driver clears it at set-up and reads it when the session ends.
  std::atomic<bool>& login_refused() { return login_refused_; }

 private:
  static void bridge(quorin::QuorinLogLevel level, const char* msg, void* user);
  void send_line(LogLevel level, std::string_view prefix, std::string_view text);

  FrameWriter* writer_ = nullptr;  // none: standard output
  quorin::QuorinLog quorin_;
  std::atomic<bool> login_refused_{false};
};

}  // namespace ostrel
