// Cloud video's reorder buffer on an injected clock: release order across
// reordering, duplicates and the 16-bit wrap, what passes through untouched,
// the negative acknowledgements' timing and bytes, giving a gap up, the long
// jump; and the merge of the agent's relayed statistics with our own leg.
#include "nack_reorder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cloud_stats.h"

using namespace corvane;

namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint32_t kSsrc = 0x11223344;

// A minimal RTP packet: version 2, payload type 96, the sequence number and
// the SSRC, then one byte of payload.
RtpMessage Rtp(std::uint16_t seq) {
  return RtpMessage{{0x80, 96, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 0, 0x11,
                     0x22, 0x33, 0x44, 0xAB},
                    false};
}

std::vector<RtpMessage> Batch(std::initializer_list<std::uint16_t> seqs) {
  std::vector<RtpMessage> b;
  for (std::uint16_t s : seqs) b.push_back(Rtp(s));
  return b;
}

std::vector<int> Seqs(const std::vector<RtpMessage>& out) {
  std::vector<int> s;
  for (const RtpMessage& m : out) s.push_back((m.bytes[2] << 8) | m.bytes[3]);
  return s;
}

struct Reorder : ::testing::Test {
  NackCounters counters;
  std::vector<std::vector<std::uint8_t>> sent;
  NackReorder reorder{counters, [this](std::vector<std::uint8_t> rtcp) { sent.push_back(std::move(rtcp)); }};

  std::vector<int> Feed(std::initializer_list<std::uint16_t> seqs, std::uint64_t now_ns = 0) {
    return Seqs(reorder.Incoming(Batch(seqs), now_ns));
  }
};

// Every batch arrives at the same instant, so no gap is ever given up.
struct OrderCase {
  std::string name;
  std::vector<std::vector<std::uint16_t>> batches;
  std::vector<int> released;
  std::uint64_t recovered;
  std::uint64_t received;
};

TEST_F(Reorder, ReleasesInSequenceOrder) {
  const std::vector<OrderCase> cases = {
      {"late 11 is recovered", {{10}, {12}, {11}}, {10, 11, 12}, 1, 3},
      {"one batch out of order", {{10, 13, 12, 11}}, {10, 11, 12, 13}, 0, 4},
      {"wrap 65535 to 0", {{65534}, {65535, 1}, {0}, {2}}, {65534, 65535, 0, 1, 2}, 1, 5},
      // A duplicate still waiting replaces its copy; one already released, or
      // older than the first packet, is dropped.
      {"duplicates", {{10}, {10, 12, 12}, {11, 11, 10}}, {10, 11, 12}, 1, 5},
      {"older than the first", {{5}, {65534, 4}, {6}}, {5, 6}, 0, 2},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    NackCounters counters;
    NackReorder reorder(counters, nullptr);
    std::vector<int> released;
    for (const auto& batch : c.batches) {
      std::vector<RtpMessage> in;
      for (std::uint16_t s : batch) in.push_back(Rtp(s));
      for (int s : Seqs(reorder.Incoming(std::move(in), 0))) released.push_back(s);
    }
    EXPECT_EQ(released, c.released);
    EXPECT_EQ(counters.recovered, c.recovered);
    EXPECT_EQ(counters.received, c.received);
    EXPECT_EQ(counters.lost, 0u);
    EXPECT_EQ(counters.lost_frames, 0u);
  }
}

// RTCP muxed on the RTP port, messages the transport marked as control, and
// anything too short to be RTP go on at once, ahead of the released packets
// and in their own arrival order; they never open a gap. A frame's last packet
// (marker bit with payload type 96, second byte 0xE0) is RTP all the same.
TEST_F(Reorder, NonRtpPassesThroughInOrder) {
  const std::vector<RtpMessage> passing = {
      {{0x80, 0xC8, 0, 6, 1, 2, 3, 4, 5, 6, 7, 8}, false},         // sender report
      {{0x81, 0xDF, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}, false},         // top of the RTCP range
      {{0x80, 0x60, 0, 50, 0, 0, 0, 0, 0x11, 0x22, 0x33}, false},  // 11 bytes
      {{}, false},
      {Rtp(13).bytes, true},  // RTP-shaped but known to be control
  };
  RtpMessage marker = Rtp(12);
  marker.bytes[1] = 0xE0;
  RtpMessage low = Rtp(11);
  low.bytes[1] = 0xBF;

  std::vector<RtpMessage> batch = {Rtp(10), passing[0], marker, passing[1], passing[2], passing[3], passing[4], low};
  const std::vector<RtpMessage> out = reorder.Incoming(std::move(batch), 0);
  ASSERT_EQ(out.size(), passing.size() + 3);
  for (std::size_t i = 0; i < passing.size(); ++i) {
    EXPECT_EQ(out[i].bytes, passing[i].bytes) << i;
    EXPECT_EQ(out[i].control, passing[i].control) << i;
  }
  EXPECT_EQ(Seqs({out.begin() + 5, out.end()}), (std::vector<int>{10, 11, 12}));
  EXPECT_EQ(counters.received, 3u);
  EXPECT_TRUE(sent.empty());
}

// 11 never comes while the stream goes on: asked for with the batch that
// first sees the gap, again only more than 40 ms after the previous request,
// three times in all, and given up with the first batch once the wait (120 ms
// at start) has passed, as one lost packet and one lost frame.
TEST_F(Reorder, AsksThreeTimesThenGivesTheGapUp) {
  // Generic NACK for 11 alone: header, sender SSRC 1, media SSRC, PID 11, BLP 0.
  const std::vector<std::uint8_t> nack11 = {0x81, 0xCD, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
                                            0x11, 0x22, 0x33, 0x44, 0x00, 0x0B, 0x00, 0x00};
  struct Step {
    std::uint16_t seq;
    std::uint64_t at_ns;
    bool nack;
  };
  const std::vector<Step> steps = {
      {12, 0, true},        {13, 40 * kMs, false},  {14, 41 * kMs, true},       {15, 81 * kMs, false},
      {16, 82 * kMs, true}, {17, 110 * kMs, false}, {18, 120 * kMs - 1, false},
  };
  EXPECT_EQ(Feed({10}), (std::vector<int>{10}));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.seq);
    const std::size_t before = sent.size();
    EXPECT_TRUE(Feed({step.seq}, step.at_ns).empty());
    ASSERT_EQ(sent.size(), before + (step.nack ? 1 : 0));
    if (step.nack) {
      EXPECT_EQ(sent.back(), nack11);
    }
  }
  EXPECT_EQ(counters.lost, 0u);

  EXPECT_EQ(Feed({19}, 120 * kMs), (std::vector<int>{12, 13, 14, 15, 16, 17, 18, 19}));
  EXPECT_EQ(counters.lost, 1u);
  EXPECT_EQ(counters.lost_frames, 1u);
  EXPECT_EQ(sent.size(), 3u);

  // Too late now: dropped, neither recovered nor released.
  EXPECT_TRUE(Feed({11}, 130 * kMs).empty());
  EXPECT_EQ(Feed({20}, 130 * kMs), (std::vector<int>{20}));
  EXPECT_EQ(counters.recovered, 0u);
  EXPECT_EQ(counters.received, 10u);
}

TEST_F(Reorder, RecoveredPacketIsNoLongerAskedFor) {
  Feed({10, 12});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Feed({11}, 30 * kMs), (std::vector<int>{11, 12}));
  EXPECT_EQ(Feed({13}, 100 * kMs), (std::vector<int>{13}));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(counters.recovered, 1u);
  EXPECT_EQ(counters.lost, 0u);
}

// The wait in force when the batch comes decides. Only the gap in front of
// the next packet to release is tracked: the one behind it starts its own wait
// (and its requests) when it comes to the front.
TEST_F(Reorder, GivesGapsUpOneAtATimeAfterTheWait) {
  counters.nack_wait_ms = 250;
  Feed({10, 12, 13, 15});
  EXPECT_TRUE(Feed({16}, 250 * kMs - 1).empty());
  EXPECT_EQ(sent.back()[13], 11);  // PID
  EXPECT_EQ(Feed({17}, 250 * kMs), (std::vector<int>{12, 13}));
  EXPECT_EQ(counters.lost, 1u);
  EXPECT_EQ(counters.lost_frames, 1u);
  EXPECT_EQ(sent.back()[13], 14);

  EXPECT_TRUE(Feed({18}, 500 * kMs - 1).empty());
  EXPECT_EQ(Feed({19}, 500 * kMs), (std::vector<int>{15, 16, 17, 18, 19}));
  EXPECT_EQ(counters.lost, 2u);
  EXPECT_EQ(counters.lost_frames, 2u);
}

// Missing numbers are packed into (PID, BLP) pairs: the 16 numbers after a PID
// share its mask, the 17th starts a new pair. Expected bytes written out by
// hand from the generic NACK layout.
TEST_F(Reorder, NackPacksPidAndBitmask) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::uint16_t>> batches;  // 50 ms apart
    std::vector<std::uint8_t> last_nack;
  };
  const std::vector<Case> cases = {
      // 101-120 asked for, then 102 and 104 come: 101, 103, 105-117 (bits 1
      // and 3-15 of 101's mask), then 118-120.
      {"two pairs", {{100, 121}, {102, 104}}, {0x81, 0xCD, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x11, 0x22,
                                               0x33, 0x44, 0x00, 0x65, 0xFF, 0xFA, 0x00, 0x76, 0x00, 0x03}},
      // 65535, 0 and 1 across the wrap.
      {"across the wrap",
       {{65534}, {2}},
       {0x81, 0xCD, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44, 0xFF, 0xFF, 0x00, 0x03}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::uint8_t>> out;
    NackCounters counters;
    NackReorder reorder(counters, [&](std::vector<std::uint8_t> rtcp) { out.push_back(std::move(rtcp)); });
    std::uint64_t now = 0;
    for (const auto& seqs : c.batches) {
      std::vector<RtpMessage> batch;
      for (std::uint16_t s : seqs) batch.push_back(Rtp(s));
      reorder.Incoming(std::move(batch), now);
      now += 50 * kMs;
    }
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), c.last_nack);
  }
}

// More than 2000 missing is a jump: released at once, nothing lost or asked
// for. 2000 exactly is still a gap to wait on.
TEST_F(Reorder, LongJumpIsSkipped) {
  Feed({100});
  EXPECT_EQ(Feed({2200}), (std::vector<int>{2200}));
  EXPECT_EQ(Feed({2201}), (std::vector<int>{2201}));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(counters.lost, 0u);
  EXPECT_EQ(counters.lost_frames, 0u);

  EXPECT_TRUE(Feed({4202}).empty());  // 2202..4201: 2000 missing
  EXPECT_EQ(sent.size(), 1u);
}

// The console's figures as relayed: u64 received, u64 lost, u32 round trip
// (us), then fields kept as they are.
std::vector<std::uint8_t> Stats(std::uint64_t received, std::uint64_t lost, std::uint32_t rtt_us,
                                std::vector<std::uint8_t> tail = {}) {
  std::vector<std::uint8_t> p(20);
  std::memcpy(p.data(), &received, 8);
  std::memcpy(p.data() + 8, &lost, 8);
  std::memcpy(p.data() + 16, &rtt_us, 4);
  p.insert(p.end(), tail.begin(), tail.end());
  return p;
}

TEST(CloudStats, MergesRelayedStatisticsWithOurLeg) {
  const std::vector<std::uint8_t> tail = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  struct Case {
    std::string name;
    std::vector<std::uint8_t> relayed;
    CloudStatsInput local;
    std::vector<std::uint8_t> merged;
    std::uint32_t wait;
  };
  const std::vector<Case> cases = {
      {"1% remote, 3% local since the last merge",
       Stats(99, 1, 5000, tail),
       {1097, 13, 1000, 10, std::nullopt, 120},
       Stats(9700, 300, 5000, tail),
       120},
      {"remote worse", Stats(95, 5, 5000), {100, 0, 0, 0, std::nullopt, 180}, Stats(9500, 500, 5000), 180},
      {"nothing counted", Stats(0, 0, 0), {}, Stats(10000, 0, 0), 120},
      {"all lost", Stats(0, 7, 0), {}, Stats(0, 10000, 0), 120},
      {"rtt 30 ms", Stats(0, 0, 20000), {0, 0, 0, 0, 30.0, 200}, Stats(10000, 0, 30000), 120},
      {"rtt 200 ms", Stats(0, 0, 250000), {0, 0, 0, 0, 200.0, 120}, Stats(10000, 0, 250000), 250},
      {"rtt 60 ms", Stats(0, 0, 0), {0, 0, 0, 0, 60.0, 120}, Stats(10000, 0, 60000), 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CloudStatsMerge m = MergeCloudStats(c.relayed, c.local);
    EXPECT_EQ(m.payload, c.merged);
    EXPECT_EQ(m.nack_wait_ms, c.wait);
  }
}

}  // namespace
