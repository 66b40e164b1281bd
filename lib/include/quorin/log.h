// The library's logger: a level mask, a callback and its user pointer.
//
// A QuorinLog is set up once and then only read, so any thread may log through
// it concurrently; the callback must be thread-safe itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorin {

enum QuorinLogLevel : std::uint32_t {
  QUORIN_LOG_ERROR = 1,
  QUORIN_LOG_WARNING = 2,
  QUORIN_LOG_INFO = 4,
  QUORIN_LOG_VERBOSE = 8,
  QUORIN_LOG_DEBUG = 16,
  QUORIN_LOG_ALL = 31,
};

using QuorinLogCb = void (*)(QuorinLogLevel level, const char* msg, void* user);

struct QuorinLog {
  std::uint32_t level_mask = QUORIN_LOG_ERROR | QUORIN_LOG_WARNING | QUORIN_LOG_INFO;
  QuorinLogCb cb = nullptr;
  void* user = nullptr;
};

void quorin_log_init(QuorinLog* log, std::uint32_t level_mask, QuorinLogCb cb, void* user);

// The default sink used when a log has no callback: "[L] text" on standard
// output, with the level letter coloured for errors, warnings and debug lines.
void quorin_log_cb_print(QuorinLogLevel level, const char* msg, void* user);

// Formats and delivers one line. A null log or a level outside the mask costs
// nothing beyond the mask check: the line is never formatted.
void quorin_log(const QuorinLog* log, QuorinLogLevel level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Logs a table of offsets, hexadecimal bytes and printable characters.
void quorin_log_hexdump(const QuorinLog* log, QuorinLogLevel level, const std::uint8_t* buf, std::size_t len);

#define QUORIN_LOGE(log, ...) ::quorin::quorin_log((log), ::quorin::QUORIN_LOG_ERROR, __VA_ARGS__)
#define QUORIN_LOGW(log, ...) ::quorin::quorin_log((log), ::quorin::QUORIN_LOG_WARNING, __VA_ARGS__)
#define QUORIN_LOGI(log, ...) ::quorin::quorin_log((log), ::quorin::QUORIN_LOG_INFO, __VA_ARGS__)
#define QUORIN_LOGV(log, ...) ::quorin::quorin_log((log), ::quorin::QUORIN_LOG_VERBOSE, __VA_ARGS__)
#define QUORIN_LOGD(log, ...) ::quorin::quorin_log((log), ::quorin::QUORIN_LOG_DEBUG, __VA_ARGS__)

}  // namespace quorin
