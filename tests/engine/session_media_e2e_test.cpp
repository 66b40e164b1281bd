// The engine process under media loss that the console's parity covers: a
// short real H.264 stream in which no frame may fail. It streams in real
// time, so it runs on its own (RUN_SERIAL): a starved engine would lose
// packets of its own beyond any parity.
#include <gtest/gtest.h>

#include "session_e2e.h"

using namespace session_e2e;

namespace {

struct Stats {
  std::uint64_t received = 0, lost = 0, failed = 0, keyframes = 0;
};

Stats read_stats(const testing_support::Frame& f) {
  PayloadReader r(f.payload);
  Stats s;
  s.received = r.u64();
  s.lost = r.u64();
  r.u32();
  s.failed = r.u64();
  s.keyframes = r.u64();
  return s;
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
      return f.type == msg_type(Msg::StreamStats) && read_stats(f).lost > 0;
    });
    return s.count(Msg::VideoFrame) >= 120 && with_loss >= 2;
  };
  ASSERT_TRUE(read_until(engine, seen, enough, 60000))
      << seen.count(Msg::VideoFrame) << " frames, " << seen.count(Msg::StreamStats) << " statistics";
  for (const auto& f : seen.frames) {
    if (f.type != msg_type(Msg::StreamStats)) continue;
    const Stats s = read_stats(f);
    EXPECT_EQ(s.failed, 0u) << "lost " << s.lost << " of " << s.received + s.lost;
    EXPECT_EQ(s.keyframes, 0u);
  }
  EXPECT_TRUE(stop(engine));
}
