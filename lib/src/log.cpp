/*
 * Logging for the library. A QuorinLog holds a level bitmask, an optional callback and its user
 * pointer. quorin_log drops levels outside the mask, formats the printf-style arguments and passes
 * the text to the callback, or to the built-in stdout printer when no callback is set.
 * quorin_log_hexdump renders a buffer as 16-byte rows through the same path.
 */
#include "quorin/log.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/hex.h"

namespace quorin {

void quorin_log_init(QuorinLog* log, std::uint32_t level_mask, QuorinLogCb cb, void* user) {
  log->level_mask = level_mask;
  log->cb = cb;
  log->user = user;
}

// Levels with a colour code are wrapped in an ANSI 256-colour foreground escape and a reset. Info,
// verbose and unknown levels (shown as '?') print plain.
void quorin_log_cb_print(QuorinLogLevel level, const char* msg, void* /*user*/) {
  char c = '?';
  const char* color = nullptr;
  switch (level) {
    case QUORIN_LOG_ERROR:
      c = 'E';
      color = "31";
      break;
    case QUORIN_LOG_WARNING:
      c = 'W';
      color = "33";
      break;
    case QUORIN_LOG_INFO: c = 'I'; break;
    case QUORIN_LOG_VERBOSE: c = 'V'; break;
    case QUORIN_LOG_DEBUG:
      c = 'D';
      color = "34";
      break;
    default: break;
  }
  if (color)
    std::printf("\033[38;5;%sm[%c] \033[0m%s\n", color, c, msg);
  else
    std::printf("[%c] %s\n", c, msg);
}

namespace {

void deliver(const QuorinLog* log, QuorinLogLevel level, const char* msg) {
  if (log->cb)
    log->cb(level, msg, log->user);
  else
    quorin_log_cb_print(level, msg, nullptr);
}

}  // namespace

void quorin_log(const QuorinLog* log, QuorinLogLevel level, const char* fmt, ...) {
  // Level values are tested as bits of the mask. A null log is silently ignored.
  if (!log || !(log->level_mask & level)) return;

  char small[256];
  va_list args;
  va_start(args, fmt);
  // vsnprintf returns the full length without the NUL even when it truncates. A negative result is
  // a format error and the message is dropped.
  const int needed = std::vsnprintf(small, sizeof(small), fmt, args);
  va_end(args);
  if (needed < 0) return;
  // A length of exactly 256 would have lost its last character to the NUL, so only lengths below
  // 256 use the stack copy.
  if (static_cast<std::size_t>(needed) < sizeof(small)) {
    deliver(log, level, small);
    return;
  }

  // Rare long line: format again into a buffer of exactly the right size.
  auto big = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(needed) + 1);
  // The first vsnprintf consumed the va_list, so it must be started again before formatting a
  // second time.
  va_start(args, fmt);
  std::vsnprintf(big.get(), static_cast<std::size_t>(needed) + 1, fmt, args);
  va_end(args);
  deliver(log, level, big.get());
}

// The mask is checked here once, so disabled levels skip all per-row formatting.
void quorin_log_hexdump(const QuorinLog* log, QuorinLogLevel level, const std::uint8_t* buf, std::size_t len) {
  if (!log || !(log->level_mask & level)) return;
  quorin_log(log, level, "offset 0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f  0123456789abcdef");
  for (std::size_t off = 0; off < len; off += 16) {
    char hex[16 * 3 + 1];
    char ascii[16 + 1];
    std::size_t i = 0;
    // The last row may be short. For len 20, the second row holds 4 bytes and its remaining 12
    // columns are padded with spaces.
    for (; i < 16 && off + i < len; i++) {
      const std::uint8_t b = buf[off + i];
      platform::hex_encode_to({&b, 1}, hex + i * 3);
      hex[i * 3 + 2] = ' ';
      // Only printable non-space ASCII (33 to 126) is shown as itself; space and everything else
      // becomes '.'.
      ascii[i] = (b >= 33 && b <= 126) ? static_cast<char>(b) : '.';
    }
    const std::size_t used = i;
    for (; i < 16; i++) {
      hex[i * 3] = hex[i * 3 + 1] = hex[i * 3 + 2] = ' ';
    }
    hex[16 * 3] = '\0';
    ascii[used] = '\0';
    // The offset is printed in hex, right-aligned to six columns.
    quorin_log(log, level, "%6zx %s%s", off, hex, ascii);
  }
}

}  // namespace quorin
