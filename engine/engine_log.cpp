/*
 * Formats the engine's log lines and sends them as log messages through the frame writer, or
 * prints them to stdout when there is no writer. Library log output passes through bridge, which
 * tags it "[quorin] " and sets login_refused_ on the login-refusal marker.
 */
#include "engine_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ostrel/engine_messages.h"

namespace ostrel {

namespace {

// The library logs this when the console answers the sign-in step with
// anything but success or a wrong PIN; the session's end code depends on it.
constexpr std::string_view kLoginRefusalMarker = "Ctrl received Login message with state:";

LogLevel map_level(quorin::QuorinLogLevel level) {
  switch (level) {
    case quorin::QUORIN_LOG_ERROR: return LogLevel::Error;
    case quorin::QUORIN_LOG_WARNING: return LogLevel::Warning;
    case quorin::QUORIN_LOG_INFO: return LogLevel::Info;
    default: return LogLevel::Other;
  }
}

}  // namespace

EngineLog::EngineLog(FrameWriter& writer) : writer_(&writer) {
  quorin::quorin_log_init(&quorin_, quorin::QUORIN_LOG_ERROR | quorin::QUORIN_LOG_WARNING | quorin::QUORIN_LOG_INFO,
                          &EngineLog::bridge, this);
}

// With no writer, send_line prints to stdout.
EngineLog::EngineLog() {
  quorin::quorin_log_init(&quorin_, quorin::QUORIN_LOG_ERROR | quorin::QUORIN_LOG_WARNING | quorin::QUORIN_LOG_INFO,
                          &EngineLog::bridge, this);
}

void EngineLog::log(LogLevel level, const char* fmt, ...) {
  char text[2048];
  va_list args;
  va_start(args, fmt);
  // Longer text is truncated to 2047 characters; strlen then measures what fits.
  const int n = std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  if (n < 0) return;
  send_line(level, {}, std::string_view(text, std::strlen(text)));
}

void EngineLog::bridge(quorin::QuorinLogLevel level, const char* msg, void* user) {
  auto* self = static_cast<EngineLog*>(user);
  const std::string_view text(msg);
  // The flag is only ever set here, never cleared.
  if (text.find(kLoginRefusalMarker) != std::string_view::npos) self->login_refused_.store(true);
  self->send_line(map_level(level), "[quorin] ", text);
}

void EngineLog::send_line(LogLevel level, std::string_view prefix, std::string_view text) {
  if (!writer_) {
    std::printf("log  %.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(), static_cast<int>(text.size()),
                text.data());
    return;
  }
  MessageBuilder msg = build_log_line(level, prefix, text);
  writer_->send(msg);
}

}  // namespace ostrel
