// A stop right behind a rest-mode request: the flush returns only once Ctrl
// has written the request, so the stop that follows cannot cancel it.
#include <algorithm>

#include "stream_session_fixture.h"

namespace {

using namespace stream_fixture;

using CtrlFlush = StreamRun;

std::ptrdiff_t line_index(const std::vector<std::string>& lines, const std::string& part) {
  const auto it =
      std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  return it == lines.end() ? -1 : it - lines.begin();
}

TEST_F(CtrlFlush, RestModeHasLeftWhenTheFlushReturns) {
  start_console("127.0.18.4");
  start_session();
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_CONNECTED));
  ASSERT_EQ(session_goto_bed(&session_), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(session_flush_ctrl(&session_, 300), QUORIN_ERR_SUCCESS);
  client_.line("test: flush returned");
  session_stop(&session_);
  EXPECT_EQ(quit().quit.reason, QUORIN_QUIT_REASON_STOPPED);

  const std::vector<std::string> lines = client_.lines();
  const std::ptrdiff_t sent = line_index(lines, "Ctrl sending message type 50");
  ASSERT_GE(sent, 0);
  EXPECT_LT(sent, line_index(lines, "test: flush returned")) << "Ctrl took the request only after the flush";
  EXPECT_TRUE(console_.wait_line("ctrl recv type=0x50 (rest) size=0"));
  // Nothing left to write: the flush returns at once.
  EXPECT_EQ(session_flush_ctrl(&session_, 0), QUORIN_ERR_SUCCESS);
}

}  // namespace
