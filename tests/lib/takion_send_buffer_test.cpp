// The resend buffer: resends at least 200 ms apart, the give-up after 25,
// acknowledgement in serial order, and the refusals.
#include "takion_send_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "log_sink.h"
#include "platform/clock.h"

namespace {

using namespace quorin;
using testing_support::LogSink;

TEST(TakionSendBuffer, GivesUpAfterTwentyFiveResends) {
  LogSink sink;
  std::mutex mutex;
  std::vector<std::uint64_t> sends_ms;
  TakionSendBuffer buffer(&sink.log, [&](const std::uint8_t*, std::size_t) {
    std::lock_guard lock(mutex);
    sends_ms.push_back(platform::monotonic_ns() / 1000000);
  });
  ASSERT_EQ(buffer.start(), QUORIN_ERR_SUCCESS);
  ASSERT_EQ(buffer.push(7, {1, 2, 3}), QUORIN_ERR_SUCCESS);  // the first send happened already
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (buffer.size() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  buffer.stop();
  EXPECT_EQ(buffer.size(), 0u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(sends_ms.size(), 25u) << "25 resends after the first send: 26 in all";
  for (std::size_t i = 1; i < sends_ms.size(); ++i) EXPECT_GE(sends_ms[i] - sends_ms[i - 1], 200u);
  EXPECT_EQ(sink.count("Hit max retries of 25 tries... giving up on packet with seqnum 0x7"), 1);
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
