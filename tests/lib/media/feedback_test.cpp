/*
 * Tests the controller feedback path and the loss reporting beside it. These are the byte formats
 * of state packets, orientation words and history events, how controller states compare, and how
 * the sender thread paces state and history packets through a recording transport. They also cover
 * how congestion control turns packet-stats counts into three-word packets. Feedback and
 * Congestion build fixtures whose construction and destruction order keeps the callbacks' targets
 * alive while a sender thread runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "congestion_control.h"
#include "controller_state.h"
#include "feedback_sender.h"
#include "packet_stats.h"
#include "test_log.h"

using namespace quorin;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

TEST(FeedbackState, Layout) {
  ControllerState s;
  controller_state_set_idle(&s);
  s.left_stick_x = 0x1234;
  s.left_stick_y = -2;
  s.right_stick_x = 0x7fff;
  s.right_stick_y = -0x8000;
  std::uint8_t buf[kFeedbackStateSizeMax];
  feedback_state_format(buf, s, 12);
  const Bytes expect = {0xa0,                                            // type
                        0xff, 0x7f, 0xff, 0x7f, 0xff, 0x7f,              // gyro 0, 0, 0
                        0xff, 0x7f, 0x99, 0x99, 0xff, 0x7f,              // accel 0, 1, 0
                        0xfe, 0xf7, 0xef, 0x1f,                          // orientation w = 1
                        0x12, 0x34, 0xff, 0xfe, 0x7f, 0xff, 0x80, 0x00,  // sticks
                        0x00, 0x00, 0x01};
  // The three trailing bytes are written only for protocol version 12; version 9 gives 25 bytes.
  EXPECT_EQ(feedback_state_size(12), 28u);
  EXPECT_EQ(Bytes(buf, buf + 28), expect);
  EXPECT_EQ(feedback_state_size(9), 25u);

  // Readings beyond the sensor's range are held at its ends.
  s.gyro_x = 1e9f;
  s.gyro_y = -1e9f;
  feedback_state_format(buf, s, 9);
  // Bytes 1–4 are gyro x and y in the layout above.
  EXPECT_EQ(Bytes(buf + 1, buf + 5), (Bytes{0xff, 0xff, 0x00, 0x00}));
}

TEST(FeedbackState, OrientationPacking) {
  struct Case {
    float x, y, z, w;
    std::uint32_t packed;
  } cases[] = {
      {0, 0, 0, 1, (3u << 1) | (255u << 3) | (255u << 12) | (255u << 21)},
      {0, 0, -1, 0, 1u | (2u << 1) | (255u << 3) | (255u << 12) | (255u << 21)},
      {0.5f, 0.5f, 0.5f, 0.5f, (436u << 3) | (436u << 12) | (436u << 21)},  // a tie: the lowest index
      {0.9f, -0.9f, 0, 0, (0u << 3) | (255u << 12) | (255u << 21)},         // clamped at -1/sqrt(2)
  };
  // The expected words put the index of the largest-magnitude component in bits 1–2 and the other
  // three components in 9-bit fields at bits 3, 12 and 21; bit 0 is set only in the case whose
  // largest component is negative.
  for (const auto& c : cases) EXPECT_EQ(feedback_orientation_pack(c.x, c.y, c.z, c.w), c.packed) << c.x;
}

TEST(FeedbackHistory, EventFormats) {
  QuorinFeedbackHistoryEvent e;
  auto bytes = [&] { return Bytes(e.buf, e.buf + e.len); };
  // Buttons 0–9 encode as three bytes ending in 0xff or 0x00; 10–15 use two bytes. Index 16 is
  // refused.
  ASSERT_TRUE(feedback_history_event_set_button(&e, 0, true));
  EXPECT_EQ(bytes(), (Bytes{0x80, 0x88, 0xff}));
  ASSERT_TRUE(feedback_history_event_set_button(&e, 6, false));
  EXPECT_EQ(bytes(), (Bytes{0x80, 0x80, 0x00}));
  ASSERT_TRUE(feedback_history_event_set_button(&e, 10, true));
  EXPECT_EQ(bytes(), (Bytes{0x80, 0xaf}));
  ASSERT_TRUE(feedback_history_event_set_button(&e, 15, false));
  EXPECT_EQ(bytes(), (Bytes{0x80, 0x8e}));
  EXPECT_FALSE(feedback_history_event_set_button(&e, 16, true));
  feedback_history_event_set_trigger(&e, true, 0x42);
  EXPECT_EQ(bytes(), (Bytes{0x80, 0x87, 0x42}));
  // Touch events take five bytes: the id with its high bit dropped (0x85 gives 0x05), then 12-bit
  // x and y packed into three bytes, as 0xabc and 0x123 give ab c1 23.
  feedback_history_event_set_touchpad(&e, true, 0x85, 0xabc, 0x123);
  EXPECT_EQ(bytes(), (Bytes{0xd0, 0x05, 0xab, 0xc1, 0x23}));
  feedback_history_event_set_touchpad(&e, false, 3, 0, 0xfff);
  EXPECT_EQ(bytes(), (Bytes{0xc0, 0x03, 0x00, 0x0f, 0xff}));
}

TEST(ControllerState, Equality) {
  ControllerState a, b;
  controller_state_set_idle(&a);
  controller_state_set_idle(&b);
  // While a slot has no touch, its position is ignored, and a tiny gyro difference counts as
  // equal; 0.001 does not.
  b.touches[0].x = 500;  // no touch: the position does not count
  b.gyro_x = 0.00000005f;
  EXPECT_TRUE(controller_state_equals(a, b));
  b.gyro_x = 0.001f;
  EXPECT_FALSE(controller_state_equals(a, b));
  b = a;
  b.touches[1].id = 4;
  EXPECT_FALSE(controller_state_equals(a, b));
  a.touches[1].id = 4;
  a.touches[1].y = 9;
  // With the same id in both, the y difference now counts.
  EXPECT_FALSE(controller_state_equals(a, b));
}

// A transport that keeps what was sent; `hold` makes the first state send
// wait until released, to pile up history packets.
struct Sent {
  // Guards every field below; both transport callbacks run on the sender thread and take it.
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<std::pair<Clock::time_point, Bytes>> states;
  std::vector<std::pair<std::uint16_t, Bytes>> histories;
  // Read under mutex by send_state; while true, that callback blocks the sender thread inside the
  // send.
  bool hold = false;

  QuorinFeedbackSenderTransport transport() {
    QuorinFeedbackSenderTransport t;
    t.user = this;
    // Version 12 makes each state packet 28 bytes, per the Layout test.
    t.protocol_version = 12;
    t.send_state = [](void* user, std::uint16_t, const std::uint8_t* p, std::size_t n) {
      auto* self = static_cast<Sent*>(user);
      std::unique_lock lock(self->mutex);
      // The wait releases the mutex, so the test thread can still clear hold and read the vectors
      // meanwhile.
      self->cond.wait(lock, [self] { return !self->hold; });
      self->states.emplace_back(Clock::now(), Bytes(p, p + n));
      self->cond.notify_all();
      return QUORIN_ERR_SUCCESS;
    };
    t.send_history = [](void* user, std::uint16_t seq, const std::uint8_t* p, std::size_t n) {
      auto* self = static_cast<Sent*>(user);
      std::lock_guard lock(self->mutex);
      self->histories.emplace_back(seq, Bytes(p, p + n));
      self->cond.notify_all();
      return QUORIN_ERR_SUCCESS;
    };
    return t;
  }
  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mutex);
    return cond.wait_for(lock, deadline, [&] { return pred(*this); });
  }
};

// Members build in order, so logs and sent exist before the sender starts. The destructor body
// stops the sender before any member is destroyed, so no callback reaches a dead Sent.
struct Feedback {
  media_test::LogLines logs;
  Sent sent;
  QuorinFeedbackSender sender;
  ControllerState state;
  Feedback() {
    controller_state_set_idle(&state);
    EXPECT_EQ(feedback_sender_start_cb(&sender, &logs.log, sent.transport()), QUORIN_ERR_SUCCESS);
  }
  ~Feedback() { feedback_sender_stop(&sender); }
  void set() { feedback_sender_set_controller_state(&sender, state); }
};

TEST(FeedbackSender, ButtonPressAndReleaseEachGetAHistoryPacket) {
  Feedback f;
  f.state.button_bits = 1;
  f.set();
  ASSERT_TRUE(f.sent.wait([](Sent& s) { return s.histories.size() == 1; }));
  f.state.button_bits = 0;
  f.set();
  ASSERT_TRUE(f.sent.wait([](Sent& s) { return s.histories.size() == 2; }));
  std::lock_guard lock(f.sent.mutex);
  EXPECT_EQ(f.sent.histories[0], (std::pair<std::uint16_t, Bytes>{0, {0x80, 0x88, 0xff}}));
  // Sequence numbers count from 0, and each history packet carries its new event followed by the
  // earlier one.
  EXPECT_EQ(f.sent.histories[1], (std::pair<std::uint16_t, Bytes>{1, {0x80, 0x88, 0x00, 0x80, 0x88, 0xff}}));
}

TEST(FeedbackSender, TouchEndedAndNewInOneUpdateGivesOnlyTheEnd) {
  Feedback f;
  f.state.touches[0] = {100, 200, 1};
  f.set();
  f.state.touches[0] = {300, 400, 2};
  f.set();
  ASSERT_TRUE(f.sent.wait([](Sent& s) { return s.histories.size() == 2; }));
  std::lock_guard lock(f.sent.mutex);
  // Touch 1 ending and touch 2 starting in one update yields the end of id 1 (x 100, y 200) plus
  // the repeated start event; touch 2's start is not sent.
  EXPECT_EQ(f.sent.histories[1].second, (Bytes{0xc0, 0x01, 0x06, 0x40, 0xc8, 0xd0, 0x01, 0x06, 0x40, 0xc8}));
}

// State packets come at least every 200 ms, never sooner without a change;
// a change goes out at once, an unchanged repeat not at all.
TEST(FeedbackSender, StateCadence) {
  Feedback f;
  f.state.left_stick_x = 100;
  f.set();
  ASSERT_TRUE(f.sent.wait([](Sent& s) { return s.states.size() >= 1; }));
  const auto changed_at = Clock::now();
  // This repeat must not trigger a send, so the second packet can only be the periodic one, at
  // least 150 ms after the first.
  f.set();  // the same state again
  ASSERT_TRUE(f.sent.wait([](Sent& s) { return s.states.size() >= 4; }));
  std::lock_guard lock(f.sent.mutex);
  EXPECT_TRUE(f.sent.histories.empty());  // sticks are no history events
  for (std::size_t i = 1; i < f.sent.states.size(); i++)
    EXPECT_GE(f.sent.states[i].first - f.sent.states[i - 1].first, std::chrono::milliseconds(199)) << i;
  EXPECT_GE(f.sent.states[1].first - changed_at, std::chrono::milliseconds(150));
  // Bytes 17–18 are left stick x, big-endian, matching the Layout test.
  EXPECT_EQ(f.sent.states[0].second[17], 0x00);
  EXPECT_EQ(f.sent.states[0].second[18], 100);
}

TEST(FeedbackSender, HistoryQueueOverflowDropsOldest) {
  Feedback f;
  {
    std::lock_guard lock(f.sent.mutex);
    // Set before the first change, so the sender thread blocks in its first send_state while 70
    // trigger changes queue history events.
    f.sent.hold = true;
  }
  f.state.left_stick_x = 1;
  f.set();  // the sender thread's first state send waits until released
  for (int i = 0; i < 70; i++) {
    f.state.left_trigger = static_cast<std::uint8_t>(i + 1);
    f.set();
  }
  {
    std::lock_guard lock(f.sent.mutex);
    f.sent.hold = false;
  }
  // send_state waits on cond for hold to clear, so it has to be woken.
  f.sent.cond.notify_all();
  ASSERT_TRUE(f.sent.wait([](Sent& s) {
    // Waits until the final history packet carries the last trigger value, 70, in its third byte.
    return !s.histories.empty() && s.histories.back().second.size() >= 3 && s.histories.back().second[2] == 70;
  }));
  EXPECT_GE(f.logs.count("Feedback Sender history packet queue overflow"), 1);
  std::lock_guard lock(f.sent.mutex);
  // After overflow only the newest queued packets remain; the bound allows one more than the queue
  // size.
  EXPECT_LE(f.sent.histories.size(), kFeedbackHistoryQueueSize + 1);
  // Oldest first, each repeating up to four events before its own.
  EXPECT_EQ(f.sent.histories.back().second.size(), 5u * 3);
}

struct Congestion {
  media_test::LogLines logs;
  QuorinPacketStats stats;
  QuorinCongestionControl cc;
  std::mutex mutex;
  std::vector<std::array<std::uint16_t, 3>> packets;
  // cc is wired by setup without starting a thread, so tests can drive congestion_control_tick
  // directly.
  Congestion() { packet_stats_init(&stats); }
  static QuorinError send(void* user, const std::uint16_t words[3]) {
    auto* self = static_cast<Congestion*>(user);
    std::lock_guard lock(self->mutex);
    self->packets.push_back({words[0], words[1], words[2]});
    return QUORIN_ERR_SUCCESS;
  }
  void setup(double max) {
    cc.log = &logs.log;
    cc.stats = &stats;
    cc.send_cb = send;
    cc.send_user = this;
    cc.reported_loss_max = max;
  }
};

TEST(CongestionControl, ReportedCounts) {
  struct Case {
    std::uint64_t received, lost;
    double max;
    std::array<std::uint16_t, 3> packet;
    bool clamped;
  } cases[] = {
      {900, 100, 0.05, {0, 950, 50}, true},
      {0, 0, 0.05, {0, 0, 0}, false},
      {980, 20, 0.05, {0, 980, 20}, false},
      {70000, 0, 0.05, {0, 70000 & 0xffff, 0}, false},  // low 16 bits
  };
  for (const auto& c : cases) {
    Congestion t;
    t.setup(c.max);
    packet_stats_push_generation(&t.stats, c.received, c.lost);
    EXPECT_EQ(congestion_control_tick(&t.cc), QUORIN_ERR_SUCCESS);
    ASSERT_EQ(t.packets.size(), 1u);
    EXPECT_EQ(t.packets[0], c.packet);
    EXPECT_EQ(t.logs.has("Clamping reported packet loss"), c.clamped) << c.received;
    // Reset by the read.
    std::uint64_t r, l;
    // The tick's read empties the counters, so a later read sees 0 and 0.
    packet_stats_get(&t.stats, false, &r, &l);
    EXPECT_EQ(r + l, 0u);
  }
}

TEST(PacketStats, AudioSequenceNumbers) {
  QuorinPacketStats stats;
  packet_stats_init(&stats);
  packet_stats_push_seq(&stats, 9);
  packet_stats_reset(&stats);
  for (std::uint16_t s = 10; s <= 19; s++) packet_stats_push_seq(&stats, s);
  std::uint64_t r, l;
  packet_stats_get(&stats, false, &r, &l);
  // The reset forgot sequence 9, and 10–19 arrive in order: ten received, none lost.
  EXPECT_EQ(r, 10u);
  EXPECT_EQ(l, 0u);
  packet_stats_push_seq(&stats, 19);
  packet_stats_get(&stats, false, &r, &l);
  // A repeated number adds to received without counting as lost.
  EXPECT_EQ(r, 11u);
  EXPECT_EQ(l, 0u);
  packet_stats_push_seq(&stats, 25);  // 20..24 skipped
  packet_stats_get(&stats, true, &r, &l);
  EXPECT_EQ(l, 4u);
}

TEST(CongestionControl, SendsEvery200MsUntilStopped) {
  Congestion t;
  const auto start = Clock::now();
  // Starts the sender thread that calls send on its own schedule; the loop below polls under
  // t.mutex for up to 5 s.
  ASSERT_EQ(congestion_control_start_cb(&t.cc, Congestion::send, &t, &t.stats, 0.05, &t.logs.log), QUORIN_ERR_SUCCESS);
  const auto deadline = start + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(t.mutex);
      if (t.packets.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stopping before the final lock means no send can add packets while the counts are read.
  congestion_control_stop(&t.cc);
  std::lock_guard lock(t.mutex);
  EXPECT_GE(t.packets.size(), 3u);
  // Three packets at 200 ms spacing cannot arrive before 600 ms, so the first comes only after a
  // full period.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(600));
}

}  // namespace
