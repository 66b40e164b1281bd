// The resend buffer: resends at least 200 ms apart, the give-up after 25,
// acknowledgement in serial order, and the refusals.
#include "takion_send_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "log_sink.h"

namespace {

using namespace quorin;
using testing_support::LogSink;

// The resend passes run on a clock the test moves, without the thread.
TEST(TakionSendBuffer, ResendsAfter200MsAndGivesUpAfterTwentyFive) {
  LogSink sink;
  std::uint64_t now = 1000;
  std::vector<std::uint64_t> sends;
  TakionSendBuffer buffer(
      &sink.log, [&](const std::uint8_t*, std::size_t) { sends.push_back(now); }, kTakionSendBufferSize,
      [&] { return now; });
  ASSERT_EQ(buffer.push(7, {1, 2, 3}), QUORIN_ERR_SUCCESS);  // the first send happened already
  now += 200;
  buffer.resend_due();
  EXPECT_TRUE(sends.empty()) << "200 ms is not yet too long";
  // The thread looks every 100 ms: a resend comes 300 ms after the last send.
  while (buffer.size() > 0 && now < 60000) {
    now += 100;
    buffer.resend_due();
  }
  EXPECT_EQ(buffer.size(), 0u);
  ASSERT_EQ(sends.size(), 25u) << "25 resends after the first send: 26 in all";
  EXPECT_EQ(sends.front(), 1300u);
  for (std::size_t i = 1; i < sends.size(); ++i) EXPECT_EQ(sends[i] - sends[i - 1], 300u);
  EXPECT_EQ(sink.count("Takion Send Buffer re-sending packet with seqnum 0x7, tries: 25"), 1);
  EXPECT_EQ(sink.count("Hit max retries of 25 tries... giving up on packet with seqnum 0x7"), 1);
}

// Giving up an entry gives up every entry at or before its number, also one
// pushed later that has not reached its last try.
TEST(TakionSendBuffer, GivingUpTakesTheEarlierNumbers) {
  LogSink sink;
  std::uint64_t now = 0;
  TakionSendBuffer buffer(
      &sink.log, [](const std::uint8_t*, std::size_t) {}, kTakionSendBufferSize, [&] { return now; });
  ASSERT_EQ(buffer.push(6, {0}), QUORIN_ERR_SUCCESS);
  now = 201;
  buffer.resend_due();  // 6 is one try ahead from here on
  now = 300;
  ASSERT_EQ(buffer.push(5, {0}), QUORIN_ERR_SUCCESS);
  while (buffer.size() > 0 && now < 60000) {
    now += 201;
    buffer.resend_due();
  }
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(sink.count("giving up on packet with seqnum 0x6"), 1);
  EXPECT_EQ(sink.count("giving up on packet with seqnum 0x5"), 0);
  EXPECT_EQ(sink.count("seqnum 0x5, tries: 24"), 1);
  EXPECT_EQ(sink.count("seqnum 0x5, tries: 25"), 0);
}

// The thread itself: an entry pushed while it runs is resent without a test clock.
TEST(TakionSendBuffer, ThreadResendsUntilAcked) {
  LogSink sink;
  std::mutex mutex;
  std::condition_variable cond;
  int sends = 0;
  TakionSendBuffer buffer(&sink.log, [&](const std::uint8_t*, std::size_t) {
    std::lock_guard lock(mutex);
    ++sends;
    cond.notify_all();
  });
  ASSERT_EQ(buffer.start(), QUORIN_ERR_SUCCESS);
  ASSERT_EQ(buffer.push(1, {0}), QUORIN_ERR_SUCCESS);
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cond.wait_for(lock, std::chrono::seconds(5), [&] { return sends > 0; }));
  }
  EXPECT_EQ(buffer.ack(1), std::vector<std::uint32_t>{1});
  buffer.stop();
  EXPECT_EQ(buffer.size(), 0u);
}

TEST(TakionSendBuffer, AckRemovesEverythingUpToTheNumber) {
  LogSink sink;
  TakionSendBuffer buffer(&sink.log, [](const std::uint8_t*, std::size_t) {});
  for (std::uint32_t s : {0xfffffffeu, 0xffffffffu, 0u, 1u}) ASSERT_EQ(buffer.push(s, {0}), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(buffer.push(0, {0}), QUORIN_ERR_INVALID_DATA);
  EXPECT_EQ(sink.count("Tried to push duplicate seqnum into Takion Send Buffer"), 1);
  EXPECT_EQ(buffer.ack(0), (std::vector<std::uint32_t>{0xfffffffeu, 0xffffffffu, 0u}));
  EXPECT_EQ(buffer.size(), 1u);
  for (std::uint32_t s = 2; s < 17; ++s) ASSERT_EQ(buffer.push(s, {0}), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(buffer.push(17, {0}), QUORIN_ERR_OVERFLOW);
  EXPECT_EQ(sink.count("Takion Send Buffer overflow"), 1);
}

}  // namespace
