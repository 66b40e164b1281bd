// The start of a stream while other threads look on. The console sends its
// stream info before the bang and its first video right behind the bang, so
// the receivers are set up while video already arrives; meanwhile a second
// thread asks for the stream's socket and statistics the way the engine does,
// while the run creates and drops the Takion connection. Built with
// ThreadSanitizer, a receiver written and read on two threads, or the Takion
// connection read under another lock than it is written under, is reported
// and fails the test.
#include <atomic>
#include <thread>

#include "stream_session_fixture.h"

namespace {

using namespace stream_fixture;

class StreamStartRace : public StreamRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(StreamStartRace, EarlyStreamInfoWithVideoBehindTheBang) {
  start_console(GetParam(), {"stream-info-early", "stream-video-with-bang"});
  std::atomic<bool> done{false};
  std::thread onlooker;
  before_start_ = [&](QuorinSession& s) {
    onlooker = std::thread([&done, &s] {
      while (!done.load()) {
        std::uint64_t received = 0, lost = 0;
        session_packet_stats(&s, &received, &lost);
        session_stream_socket(&s);
        std::this_thread::yield();
      }
    });
  };
  start_session();
  const bool connected = client_.wait_event(SESSION_EVENT_CONNECTED);
  session_stop(&session_);
  const SessionEvent ended = quit();
  done = true;
  onlooker.join();
  ASSERT_TRUE(connected);
  EXPECT_EQ(ended.quit.reason, QUORIN_QUIT_REASON_STOPPED);
  EXPECT_NE(client_.find("StreamConnection received streaminfo early, saving ..."), "");
  EXPECT_NE(console_.find("stream streaminfo-ack"), "");
}

// A few runs, each on its own address, give the threads more chances to meet.
INSTANTIATE_TEST_SUITE_P(Console, StreamStartRace, ::testing::Values("127.0.18.1", "127.0.18.2", "127.0.18.3"));

}  // namespace
