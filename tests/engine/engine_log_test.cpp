// The log bridge and engine log lines, read back from a pipe as the client would.
#include <poll.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_log.h"
#include "ostrel/engine_messages.h"
#include "ostrel/messages.h"
#include "platform/pipe_io.h"

using namespace ostrel;

namespace {

// One decoded log line: its level as a number and its text.
struct Line {
  std::uint8_t level;
  std::string text;
};

class EngineLogTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so pipe_ must come before writer_, which takes the
  // pipe's write end. The read end stays in pipe_ for lines().
  EngineLogTest() : pipe_(platform::make_pipe()), writer_(std::move(pipe_.write)), log_(writer_) {}

  // Everything written so far, as log lines (the pipe is large enough for these tests).
  std::vector<Line> lines() {
    std::vector<Line> out;
    std::vector<std::uint8_t> bytes(1 << 16);
    platform::UniqueFd& r = pipe_.read;
    // Makes a single read of at most 64 KiB. A negative result is clamped to 0 on the next line,
    // which leaves no frames to cut.
    const long n = read_nonblocking(r.get(), bytes);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // Every frame found must be a LogLine, and its payload must decode.
    cut_frames(bytes, kFrameHeaderSize, [&](std::uint16_t type, std::span<const std::uint8_t> payload) {
      EXPECT_EQ(type, msg_type(Msg::LogLine));
      const auto line = read_log_line(payload);
      ASSERT_TRUE(line);
      out.push_back(Line{static_cast<std::uint8_t>(line->level), line->text});
    });
    return out;
  }

  static long read_nonblocking(int fd, std::span<std::uint8_t> buf) {
    pollfd p{fd, POLLIN, 0};
    // A zero timeout means an empty pipe returns 0 at once instead of blocking the test.
    if (::poll(&p, 1, 0) <= 0) return 0;
    return platform::read_some(fd, buf);
  }

  platform::PipePair pipe_;
  FrameWriter writer_;
  EngineLog log_;
};

}  // namespace

TEST_F(EngineLogTest, LibraryLinesAreBridgedWithPrefixAndMappedLevels) {
  const quorin::QuorinLog* q = log_.quorin();
  QUORIN_LOGE(q, "bad %d", 1);
  QUORIN_LOGW(q, "odd");
  QUORIN_LOGI(q, "fine");
  // Verbose and debug lines are dropped, so only three of the five lines arrive. Error, warning
  // and info map to levels 0, 1 and 2.
  QUORIN_LOGV(q, "too chatty for the mask");
  QUORIN_LOGD(q, "likewise");
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].level, 0);
  EXPECT_EQ(got[0].text, "[quorin] bad 1");
  EXPECT_EQ(got[1].level, 1);
  EXPECT_EQ(got[2].level, 2);
  EXPECT_EQ(got[2].text, "[quorin] fine");
  // Ordinary library lines leave the login-refused flag unset.
  EXPECT_FALSE(log_.login_refused().load());
}

TEST_F(EngineLogTest, LoginRefusalIsNoticedInLibraryLines) {
  QUORIN_LOGI(log_.quorin(), "Ctrl received Login message with state: %d", 3);
  EXPECT_TRUE(log_.login_refused().load());
  EXPECT_EQ(lines().at(0).text, "[quorin] Ctrl received Login message with state: 3");
}

TEST_F(EngineLogTest, EngineLinesKeepTheirLevelAndAreCutAt2047) {
  log_.log(LogLevel::Info, "progress %s", "ok");
  const std::string long_text(3000, 'x');
  // The 3000-character text comes back cut to its first 2047 characters.
  log_.log(LogLevel::Error, "%s", long_text.c_str());
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].level, 2);
  EXPECT_EQ(got[0].text, "progress ok");
  EXPECT_EQ(got[1].level, 0);
  EXPECT_EQ(got[1].text, std::string(2047, 'x'));
}
