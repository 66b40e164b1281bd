// The engine process under media loss that the console's parity covers: a
// short real H.264 stream in which no frame may fail. It streams in real
// time, so it runs on its own (RUN_SERIAL): a starved engine would lose
// packets of its own beyond any parity.
#include <gtest/gtest.h>

#include "session_e2e.h"

using namespace session_e2e;

namespace {

ostrel::StreamStats read_stats(const testing_support::Frame& f) {
  return ostrel::read_stream_stats(f.payload).value_or(ostrel::StreamStats{});
}

}  // namespace

TEST_F(SessionE2E, LossWithinParityFailsNoFrame) {
  auto sim = console("127.0.3.12", true,
                     {"--fault", "senkusha-off", "--fault", "media-loss=5", "--fault", "media-loss-within-fec",
                      "--fault", "media-seed=7"});
  FramePipe engine(CORVANE_TEST_ENGINE);
  auto keys = link(engine, "127.0.3.12", 1000100);
  ASSERT_TRUE(keys);
  // 720p at 5 Mbit/s: modest, so that a busy machine still keeps up.
  start(engine, "127.0.3.12", true, *keys, 720, 0, false, false, 5000);
  Seen seen;
  // The statistics show the loss of the moment (congestion control takes the
  // counts as it goes): loss seen twice, over two seconds of pictures.
  const auto enough = [](const Seen& s) {
    const auto with_loss = std::count_if(s.frames.begin(), s.frames.end(), [](const testing_support::Frame& f) {
      return f.type == msg_type(Msg::StreamStats) && read_stats(f).packets_lost > 0;
    });
    return s.count(Msg::VideoFrame) >= 120 && with_loss >= 2;
  };
  ASSERT_TRUE(read_until(engine, seen, enough, 60000))
      << seen.count(Msg::VideoFrame) << " frames, " << seen.count(Msg::StreamStats) << " statistics";
  for (const auto& f : seen.frames) {
    if (f.type != msg_type(Msg::StreamStats)) continue;
    const ostrel::StreamStats s = read_stats(f);
    EXPECT_EQ(s.failed_frames, 0u) << "lost " << s.packets_lost << " of " << s.packets_received + s.packets_lost;
    EXPECT_EQ(s.keyframe_requests, 0u);
  }
  EXPECT_TRUE(stop(engine));
}
