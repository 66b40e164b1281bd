/*
 * Tests the logging library and the error texts: the level mask dropping lines, long messages
 * arriving whole, the default sink's printed format, the hex dump layout, and the text for each
 * error code. Captured and capture record each delivered line with its level. stdout_of reads what
 * the default sink prints by pointing descriptor 1 at a pipe while fn runs.
 */
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorin/error.h"
#include "quorin/log.h"

using namespace quorin;

namespace {

struct Captured {
  std::vector<std::pair<QuorinLogLevel, std::string>> lines;
};

void capture(QuorinLogLevel level, const char* msg, void* user) {
  static_cast<Captured*>(user)->lines.emplace_back(level, msg);
}

// Runs fn with the process's standard output redirected, returning what it printed.
template <typename Fn>
std::string stdout_of(Fn fn) {
  // Flushed first so output buffered before the redirect is not caught, and again after fn so its
  // output reaches the pipe before descriptor 1 is restored.
  std::fflush(stdout);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const int saved = dup(1);
  dup2(fds[1], 1);
  fn();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  // Closing the write end lets the read loop below stop at end of file.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  return out;
}

}  // namespace

TEST(QuorinLog, MaskDropsLinesAndLongLinesArriveWhole) {
  Captured c;
  QuorinLog log;
  // Only error and info pass the mask, so the warning and verbose lines are dropped.
  quorin_log_init(&log, QUORIN_LOG_ERROR | QUORIN_LOG_INFO, capture, &c);
  QUORIN_LOGW(&log, "dropped %d", 1);
  QUORIN_LOGV(&log, "dropped %d", 2);
  // Lengths on both sides of 256 and one far beyond; each must arrive untruncated, the last with
  // its trailing "!".
  const std::string exact(255, 'a'), over(256, 'b'), huge(5000, 'c');
  QUORIN_LOGE(&log, "%s", exact.c_str());
  QUORIN_LOGI(&log, "%s", over.c_str());
  QUORIN_LOGI(&log, "%s!", huge.c_str());
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[0].first, QUORIN_LOG_ERROR);
  EXPECT_EQ(c.lines[0].second, exact);
  EXPECT_EQ(c.lines[1].second, over);
  EXPECT_EQ(c.lines[2].second, huge + "!");
  quorin_log(nullptr, QUORIN_LOG_ERROR, "no log at all");  // must not crash
}

TEST(QuorinLog, DefaultSinkPrintsLevelLetterWithColours) {
  QuorinLog log;
  quorin_log_init(&log, QUORIN_LOG_ALL, nullptr, nullptr);
  const std::string out = stdout_of([&] {
    QUORIN_LOGE(&log, "boom %d", 7);
    QUORIN_LOGW(&log, "careful");
    QUORIN_LOGI(&log, "hello");
    QUORIN_LOGV(&log, "chatty");
    QUORIN_LOGD(&log, "deep");
  });
  EXPECT_EQ(out,
            "\x1b[38;5;31m[E] \x1b[0mboom 7\n"
            "\x1b[38;5;33m[W] \x1b[0mcareful\n"
            "[I] hello\n"
            "[V] chatty\n"
            "\x1b[38;5;34m[D] \x1b[0mdeep\n");
}

TEST(QuorinLog, HexDumpLayout) {
  Captured c;
  QuorinLog log;
  quorin_log_init(&log, QUORIN_LOG_ALL, capture, &c);
  std::vector<std::uint8_t> data;
  // 18 bytes give a header row, one full row and a 2-byte row whose offset prints as hex 10. The
  // last two bytes are 270 and 285 mod 256, which are 0x0e and 0x1d.
  for (int i = 0; i < 18; i++) data.push_back(static_cast<std::uint8_t>(i * 15 + 30));  // 30 .. 285 mod 256
  quorin_log_hexdump(&log, QUORIN_LOG_VERBOSE, data.data(), data.size());
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[0].second, "offset 0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f  0123456789abcdef");
  // Bytes 33..126 print as themselves, others as '.'.
  EXPECT_EQ(c.lines[1].second, "     0 1e 2d 3c 4b 5a 69 78 87 96 a5 b4 c3 d2 e1 f0 ff .-<KZix.........");
  EXPECT_EQ(c.lines[2].second, "    10 0e 1d                                           ..");

  c.lines.clear();
  quorin_log_init(&log, QUORIN_LOG_INFO, capture, &c);
  // With the mask at info only, a verbose dump prints nothing.
  quorin_log_hexdump(&log, QUORIN_LOG_VERBOSE, data.data(), data.size());
  EXPECT_TRUE(c.lines.empty());
}

TEST(QuorinError, Texts) {
  // Codes with no text, negative codes and out-of-range codes all give "Unknown".
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "Success"},
      {1, "Unknown"},
      {2, "Failed to parse host address"},
      {5, "Unknown"},
      {7, "Connection Refused"},
      {9, "No route to host"},
      {12, "Buffer too small"},
      {16, "Invalid Response"},
      {19, "FEC failed"},
      {20, "Unknown"},
      {-1, "Unknown"},
      {1000, "Unknown"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(quorin_error_string(code), text) << code;
}
