// GKCrypt against independent computations: key setup, counter-mode key
// stream, XOR at any position, GMAC periods and the generator's ring.
#include "quorin/gkcrypt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto_reference.h"
#include "quorin/random.h"

namespace {

using crypto_reference::Bytes;
using namespace quorin;

// Collects library log lines (the generator logs from its own thread).
struct LogSink {
  std::mutex mutex;
  std::vector<std::string> lines;
  QuorinLog log;

  // Passes this as the user pointer so the static callback can reach the sink's lines.
  LogSink() { quorin_log_init(&log, QUORIN_LOG_ALL, &LogSink::cb, this); }
  static void cb(QuorinLogLevel, const char* msg, void* user) {
    auto* self = static_cast<LogSink*>(user);
    // The generator thread can log while the test thread reads, so both sides take the mutex.
    std::lock_guard lock(self->mutex);
    self->lines.emplace_back(msg);
  }
  int count(const std::string& needle) {
    std::lock_guard lock(mutex);
    int n = 0;
    // Counts lines, not occurrences: a line holding the needle twice counts once.
    for (const std::string& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
};

// A fragment of the log line written when a key stream request is not served from the ring.
// Counting it tells ring hits apart from direct computations.
constexpr const char* kMiss = "but it's not in the buffer";

Bytes random_data(std::size_t n) {
  Bytes b(n);
  // Skips random_bytes for an empty vector, whose data() may be null.
  if (n) random_bytes(b.data(), n);
  return b;
}

class GKCryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    random_bytes(handshake_key, sizeof(handshake_key));
    random_bytes(secret, sizeof(secret));
    // Fresh keys are drawn for every test. The reference derives with the same 3 that init passes
    // to gkcrypt_init.
    ref = crypto_reference::derive(3, handshake_key, secret);
  }

  void init(QuorinGKCrypt& ctx, std::size_t chunks) {
    // An ASSERT inside a helper ends only the helper, so a failed init is reported but the test
    // body still runs.
    ASSERT_EQ(gkcrypt_init(&ctx, &sink.log, chunks, 3, handshake_key, secret), QUORIN_ERR_SUCCESS);
  }

  // Waits until the generator has filled the ring and stands still.
  static void wait_full(QuorinGKCrypt& ctx) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(ctx.mutex);
        // The ring is full when buffer_populated reaches buffer_size. It is read under ctx.mutex,
        // the lock the generator shares, and polled for at most 5000 one-millisecond sleeps.
        if (ctx.buffer_populated == ctx.buffer_size) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the ring was never filled";
  }

  Bytes stream(QuorinGKCrypt& ctx, std::uint64_t pos, std::size_t len) {
    Bytes out(len);
    EXPECT_EQ(gkcrypt_get_key_stream(&ctx, pos, out.data(), len), QUORIN_ERR_SUCCESS);
    return out;
  }

  std::uint8_t handshake_key[16];
  std::uint8_t secret[32];
  crypto_reference::StreamKeys ref;
  LogSink sink;
};

TEST_F(GKCryptTest, KeySetupMatchesHmacOfSecretAndHandshakeKey) {
  QuorinGKCrypt ctx;
  init(ctx, 0);
  EXPECT_EQ(0, std::memcmp(ctx.stream_key, ref.stream_key.data(), 16));
  EXPECT_EQ(0, std::memcmp(ctx.iv, ref.iv.data(), 16));
  // At period 0 the current GMAC key is the base key itself.
  const auto base = crypto_reference::gmac_key(ref.stream_key, ref.iv, 0);
  EXPECT_EQ(0, std::memcmp(ctx.gmac_key_base, base.data(), 16));
  EXPECT_EQ(0, std::memcmp(ctx.gmac_key_current, base.data(), 16));
  EXPECT_EQ(ctx.gmac_key_index_current, 0u);
}

TEST_F(GKCryptTest, KeyStreamIsEcbOfCounterBlocks) {
  QuorinGKCrypt ctx;
  init(ctx, 0);
  const struct {
    std::uint64_t pos;
    std::size_t len;
  } cases[] = {{0, 16}, {16, 64}, {4080, 32}, {0x123450, 4096 + 48}, {0xfffffffffff0, 160}};
  for (const auto& c : cases) {
    EXPECT_EQ(stream(ctx, c.pos, c.len), crypto_reference::key_stream(ref, c.pos, c.len)) << c.pos;
  }
}

TEST_F(GKCryptTest, CounterCarriesIntoTheUpperHalfOfTheIv) {
  // Choose a handshake key whose IV overflows its low 64 bits within 2^59 blocks.
  for (int tries = 0; tries < 4096; ++tries) {
    random_bytes(handshake_key, sizeof(handshake_key));
    ref = crypto_reference::derive(3, handshake_key, secret);
    std::uint64_t lo = 0;
    for (int i = 7; i >= 0; --i) lo = lo << 8 | ref.iv[static_cast<std::size_t>(i)];
    // lo holds IV bytes 0–7, with byte 0 least significant. Position 2^63 is block 2^59, so adding
    // it overflows lo roughly when lo + 2^59 exceeds 2^64 − 1. About one key in 32 qualifies, so
    // 4096 tries almost surely find one.
    if (lo >= ~std::uint64_t{0} - (std::uint64_t{1} << 59)) break;
  }
  const std::uint64_t pos = std::uint64_t{1} << 63;  // block 2^59
  // Adding the block count must change byte 8, which proves the carry reaches the upper half
  // before the comparisons run.
  ASSERT_NE(crypto_reference::add(ref.iv, pos / 16)[8], ref.iv[8]) << "no carry: pick another key";
  QuorinGKCrypt ctx;
  init(ctx, 0);
  EXPECT_EQ(stream(ctx, pos, 64), crypto_reference::key_stream(ref, pos, 64));
  const Bytes packet = random_data(100);
  std::uint8_t tag[4];
  ASSERT_EQ(gkcrypt_gmac(&ctx, pos, packet.data(), packet.size(), tag), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(0, std::memcmp(tag, crypto_reference::packet_tag(ref, pos, packet).data(), 4)) << "GMAC IV carries too";
}

TEST_F(GKCryptTest, XorAtAnyPositionUsesTheEnclosingAlignedKeyStream) {
  const struct {
    std::uint64_t pos;
    std::size_t len;
  } cases[] = {{0, 1}, {1, 1}, {15, 2}, {17, 100}, {4095, 3}, {5000, 1454}, {16, 0}, {3, 9000}};
  for (const std::size_t chunks : {std::size_t{0}, kGKCryptStreamChunks}) {
    QuorinGKCrypt ctx;
    init(ctx, chunks);
    if (chunks) wait_full(ctx);
    for (const auto& c : cases) {
      const Bytes data = random_data(c.len);
      Bytes work = data;
      ASSERT_EQ(gkcrypt_xor(&ctx, c.pos, work.data(), work.size()), QUORIN_ERR_SUCCESS);
      EXPECT_EQ(work, crypto_reference::xor_at(ref, c.pos, data)) << "chunks " << chunks << " pos " << c.pos;
      ASSERT_EQ(gkcrypt_xor(&ctx, c.pos, work.data(), work.size()), QUORIN_ERR_SUCCESS);
      EXPECT_EQ(work, data) << "XOR twice restores the data";
    }
  }
}

TEST_F(GKCryptTest, GmacPeriodsChangeAfter45000) {
  QuorinGKCrypt ctx;
  init(ctx, 0);
  const Bytes packet = random_data(1454);
  const struct {
    std::uint64_t pos;
    std::uint64_t period;
  } cases[] = {{0, 0}, {1, 0}, {45000, 0}, {45001, 1}, {90000, 1}, {90001, 2}, {45000 * 1000 + 7, 1000}};
  for (const auto& c : cases) {
    std::uint8_t tag[4];
    ASSERT_EQ(gkcrypt_gmac(&ctx, c.pos, packet.data(), packet.size(), tag), QUORIN_ERR_SUCCESS);
    const auto want = crypto_reference::packet_tag(ref, c.pos, packet);
    EXPECT_EQ(0, std::memcmp(tag, want.data(), 4)) << c.pos;
    EXPECT_EQ(ctx.gmac_key_index_current, c.period) << c.pos;
  }
  std::uint8_t tag[4];
  // A null pointer with length 0 is accepted and tagged like an empty packet.
  ASSERT_EQ(gkcrypt_gmac(&ctx, 3, nullptr, 0, tag), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(0, std::memcmp(tag, crypto_reference::packet_tag(ref, 3, {}).data(), 4)) << "empty packet";
}

TEST_F(GKCryptTest, GmacOfAnEarlierPeriodLeavesTheCurrentKeyAlone) {
  QuorinGKCrypt ctx;
  init(ctx, 0);
  const Bytes packet = random_data(300);
  std::uint8_t tag[4];
  ASSERT_EQ(gkcrypt_gmac(&ctx, 100000, packet.data(), packet.size(), tag), QUORIN_ERR_SUCCESS);
  // 100000 lies in period (100000 − 1) / 45000 = 2.
  ASSERT_EQ(ctx.gmac_key_index_current, 2u);
  std::uint8_t current[16];
  std::memcpy(current, ctx.gmac_key_current, 16);

  for (const std::uint64_t late :
       {std::uint64_t{45001}, std::uint64_t{44999}, std::uint64_t{0}, std::uint64_t{100016}}) {
    ASSERT_EQ(gkcrypt_gmac(&ctx, late, packet.data(), packet.size(), tag), QUORIN_ERR_SUCCESS);
    EXPECT_EQ(0, std::memcmp(tag, crypto_reference::packet_tag(ref, late, packet).data(), 4)) << late;
    EXPECT_EQ(ctx.gmac_key_index_current, 2u) << late;
    EXPECT_EQ(0, std::memcmp(ctx.gmac_key_current, current, 16)) << late;
  }
}

TEST_F(GKCryptTest, RingHitsAndDirectComputationsGiveTheSameBytes) {
  QuorinGKCrypt ctx;
  init(ctx, kGKCryptStreamChunks);
  wait_full(ctx);
  // The window length in bytes is the chunk count times the chunk size.
  const std::uint64_t ring = kGKCryptStreamChunks * kGKCryptChunkSize;

  EXPECT_EQ(stream(ctx, 0, 1024), crypto_reference::key_stream(ref, 0, 1024));
  // Both end before the middle of the window, so the generator stays asleep and the window stays put.
  EXPECT_EQ(stream(ctx, ring / 2 - 4096 - 32, 4096), crypto_reference::key_stream(ref, ring / 2 - 4096 - 32, 4096));
  EXPECT_EQ(sink.count(kMiss), 0) << "both lie inside the window";

  // Ending exactly at the populated end is not served from the ring.
  EXPECT_EQ(stream(ctx, ring - 64, 64), crypto_reference::key_stream(ref, ring - 64, 64));
  EXPECT_EQ(sink.count(kMiss), 1);

  // Far ahead: computed directly, and the generator restarts its window there.
  const std::uint64_t far = 0x40000010;
  // The new window starts at 0x40000000, below the requested 0x40000010. The loop waits for the
  // generator to settle there and refill the whole ring.
  EXPECT_EQ(stream(ctx, far, 32), crypto_reference::key_stream(ref, far, 32));
  EXPECT_EQ(sink.count(kMiss), 2);
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard lock(ctx.mutex);
      if (ctx.buffer_min_key_pos == 0x40000000 && ctx.buffer_populated == ring) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(sink.count("skipping ahead from min"), 1);
  EXPECT_EQ(sink.count(" to 0x40000000"), 1);
  EXPECT_EQ(stream(ctx, 0x40000100, 512), crypto_reference::key_stream(ref, 0x40000100, 512));
  EXPECT_EQ(sink.count(kMiss), 2) << "inside the new window";

  // Below the window: computed directly.
  EXPECT_EQ(stream(ctx, 0, 64), crypto_reference::key_stream(ref, 0, 64));
  EXPECT_EQ(sink.count(kMiss), 3);
}

TEST_F(GKCryptTest, SequentialPacketsAcrossRingWrapsDecryptCorrectly) {
  QuorinGKCrypt ctx;
  init(ctx, 4);  // a small ring wraps often
  std::uint64_t pos = 0;
  // A four-chunk ring and 400 packets of 1454 bytes (581600 bytes in all) make the ring wrap many
  // times. Packet starts such as 1454 are not on a 16-byte boundary.
  for (int i = 0; i < 400; ++i) {
    const Bytes data = random_data(1454);
    Bytes work = data;
    ASSERT_EQ(gkcrypt_xor(&ctx, pos, work.data(), work.size()), QUORIN_ERR_SUCCESS);
    ASSERT_EQ(work, crypto_reference::xor_at(ref, pos, data)) << "packet " << i;
    pos += data.size();
  }
}

TEST_F(GKCryptTest, InitAndRequestErrors) {
  QuorinGKCrypt ctx;
  // 2^60 chunks cannot be allocated, and the failed init leaves ctx unusable. The three calls
  // below therefore report QUORIN_ERR_UNINITIALIZED, and the same ctx is then initialised
  // normally.
  EXPECT_EQ(gkcrypt_init(&ctx, &sink.log, std::size_t{1} << 60, 2, handshake_key, secret), QUORIN_ERR_MEMORY);
  std::uint8_t out[32];
  EXPECT_EQ(gkcrypt_get_key_stream(&ctx, 0, out, 16), QUORIN_ERR_UNINITIALIZED);
  EXPECT_EQ(gkcrypt_xor(&ctx, 0, out, 16), QUORIN_ERR_UNINITIALIZED);
  EXPECT_EQ(gkcrypt_gmac(&ctx, 0, out, 16, out), QUORIN_ERR_UNINITIALIZED);

  init(ctx, 0);
  // Key stream requests need a position and a length that are multiples of 16, so position 8 and
  // length 20 are refused.
  EXPECT_EQ(gkcrypt_get_key_stream(&ctx, 8, out, 16), QUORIN_ERR_INVALID_DATA);
  EXPECT_EQ(gkcrypt_get_key_stream(&ctx, 16, out, 20), QUORIN_ERR_INVALID_DATA);
}

TEST_F(GKCryptTest, FiniWipesKeysAndStopsTheGenerator) {
  QuorinGKCrypt ctx;
  init(ctx, kGKCryptStreamChunks);
  // Fini joins the generator, frees the ring and zeroes all four 16-byte key arrays.
  gkcrypt_fini(&ctx);
  const std::uint8_t zero[16] = {};
  EXPECT_FALSE(ctx.thread.joinable());
  EXPECT_EQ(ctx.buffer, nullptr);
  EXPECT_EQ(0, std::memcmp(ctx.stream_key, zero, 16));
  EXPECT_EQ(0, std::memcmp(ctx.iv, zero, 16));
  EXPECT_EQ(0, std::memcmp(ctx.gmac_key_base, zero, 16));
  EXPECT_EQ(0, std::memcmp(ctx.gmac_key_current, zero, 16));
}

}  // namespace
