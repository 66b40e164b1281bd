/*
 * Tests the frame processor, which rebuilds video frames from numbered units and repairs losses
 * with parity. A frame is sized by frame_processor_alloc_frame from the first packet received,
 * filled unit by unit with frame_processor_put_unit and returned by frame_processor_flush. FEC
 * frames built by make_fec_frame give known payloads, so repairs can be checked byte for byte.
 * Refusal cases check the slot limit, size checks, duplicates, and that a refused frame takes no
 * later units.
 */
#include "frame_processor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fec_frame.h"
#include "packet_stats.h"
#include "takion.h"
#include "test_log.h"

using namespace quorin;
using media_test::FecFrame;
using media_test::LogLines;
using media_test::make_fec_frame;
using media_test::test_payload;
using media_test::unit_packet;

namespace {

struct Processor {
  LogLines logs;
  QuorinFrameProcessor fp;
  // Init and fini are paired through the constructor and destructor, so each test gets a fresh
  // processor.
  Processor() { frame_processor_init(&fp, &logs.log); }
  ~Processor() { frame_processor_fini(&fp); }

  // Feeds every unit of `frame` not in `lost` (the first one received sizes
  // the frame) and flushes.
  QuorinFrameProcessorFlushResult run(FecFrame& frame, const std::vector<unsigned>& lost,
                                      std::vector<std::uint8_t>* out) {
    bool first = true;
    for (unsigned u = 0; u < frame.k + frame.m; u++) {
      if (std::find(lost.begin(), lost.end(), u) != lost.end()) continue;
      auto p = unit_packet(frame, u);
      if (first) {
        EXPECT_EQ(frame_processor_alloc_frame(&fp, &p), QUORIN_ERR_SUCCESS);
      }
      first = false;
      EXPECT_EQ(frame_processor_put_unit(&fp, &p), QUORIN_ERR_SUCCESS);
    }
    std::uint8_t* buf = nullptr;
    std::size_t size = 0;
    auto res = frame_processor_flush(&fp, &buf, &size);
    // Copied out because the returned buffer comes from the processor, which the caller may
    // destroy afterwards.
    if (res != QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED) out->assign(buf, buf + size);
    return res;
  }
};

// Every set of lost units up to the FEC count is repaired byte-exact; one
// more lost source unit fails. Odd unit sizes and a short last unit included.
TEST(FrameProcessor, RepairsEveryLossSetWithinFecCount) {
  const std::size_t unit_size = 103;  // not a multiple of 16 or 8
  // 468 bytes in 101-byte data parts give k = 5; the last unit holds 64 bytes and is 37 short, so
  // it is 66 bytes.
  FecFrame frame = make_fec_frame(test_payload(5 * 101 - 37, 7), unit_size, 3);
  ASSERT_EQ(frame.k, 5u);
  ASSERT_LT(frame.units[4].size(), unit_size);
  const unsigned n = frame.k + frame.m;
  int repaired = 0;
  // n is 8, so 256 masks. Mask 255 is skipped below, and losses above m that hit only parity have
  // no expectation.
  for (unsigned mask = 0; mask < (1u << n); mask++) {
    std::vector<unsigned> lost;
    for (unsigned u = 0; u < n; u++)
      if (mask & (1u << u)) lost.push_back(u);
    // The frame is sized by its first received unit; an all-lost frame never begins.
    if (lost.size() == n) continue;
    bool lost_source = false;
    for (unsigned u : lost) lost_source |= u < frame.k;
    Processor p;
    std::vector<std::uint8_t> out;
    const auto res = p.run(frame, lost, &out);
    SCOPED_TRACE("lost mask " + std::to_string(mask));
    if (lost.size() <= frame.m) {
      EXPECT_EQ(res, lost_source ? QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS
                                 : QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS);
      EXPECT_EQ(out, frame.payload);
      repaired++;
    } else if (lost_source) {
      EXPECT_EQ(res, QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED);
      EXPECT_LT(out.size(), frame.payload.size());
    }
  }
  // Counts every set of at most 3 lost units out of 8: C(8,0)+C(8,1)+C(8,2)+C(8,3).
  EXPECT_EQ(repaired, 1 + 8 + 28 + 56);
}

// A failed repair still returns the frame without the missing units.
TEST(FrameProcessor, FailedRepairLeavesMissingUnitsOut) {
  // 248 bytes fill exactly 4 units of 62 data bytes. Losing units 1 and 2 exceeds the single
  // parity unit.
  FecFrame frame = make_fec_frame(test_payload(4 * 62, 3), 64, 1);  // 4 full source units + 1 parity
  Processor p;
  std::vector<std::uint8_t> out;
  EXPECT_EQ(p.run(frame, {1, 2}, &out), QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED);
  std::vector<std::uint8_t> expect(frame.payload.begin(), frame.payload.begin() + 62);
  // The output is unit 0's bytes 0–61 followed by unit 3's bytes 186–247.
  expect.insert(expect.end(), frame.payload.begin() + 3 * 62, frame.payload.end());
  EXPECT_EQ(out, expect);
  EXPECT_TRUE(p.logs.has("FEC failed"));
  EXPECT_TRUE(p.logs.has("Missing unit 0x1"));
}

// The first unit to arrive may be the short last source unit: its prefix
// gives the full size, so the full units after it fit.
TEST(FrameProcessor, ShortUnitFirstSizesTheFrameByItsPrefix) {
  // 244 bytes give k = 3; unit 2 carries 48 bytes, is 50 short and is 52 bytes long.
  FecFrame frame = make_fec_frame(test_payload(3 * 98 - 50, 11), 100, 1);
  Processor p;
  auto last = unit_packet(frame, 2);
  ASSERT_EQ(frame_processor_alloc_frame(&p.fp, &last), QUORIN_ERR_SUCCESS);
  // The prefix's 50 plus the unit's 52 bytes restore the full 100.
  EXPECT_EQ(p.fp.buf_size_per_unit, 100u);
  EXPECT_EQ(p.fp.buf_stride_per_unit, 112u);
  for (unsigned u : {2u, 0u, 1u}) {
    auto pk = unit_packet(frame, u);
    ASSERT_EQ(frame_processor_put_unit(&p.fp, &pk), QUORIN_ERR_SUCCESS);
  }
  std::uint8_t* buf;
  std::size_t size;
  ASSERT_EQ(frame_processor_flush(&p.fp, &buf, &size), QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + size), frame.payload);
}

// An FEC unit first sizes the frame by its own size without reading a
// prefix; a unit larger than that size is refused, as are duplicates.
TEST(FrameProcessor, RefusesOversizedAndDuplicateUnits) {
  FecFrame frame = make_fec_frame(test_payload(2 * 60, 5), 62, 1);
  Processor p;
  auto fec = unit_packet(frame, 2);
  // Writing through the packet changes frame.units[2], since unit_packet points into the frame.
  fec.data[0] = 0xff;  // would be a huge prefix if it were read
  ASSERT_EQ(frame_processor_alloc_frame(&p.fp, &fec), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(p.fp.buf_size_per_unit, 62u);

  std::vector<std::uint8_t> big(63, 0);
  auto pk = unit_packet(frame, 0);
  pk.data = big.data();
  pk.data_size = big.size();
  EXPECT_EQ(frame_processor_put_unit(&p.fp, &pk), QUORIN_ERR_INVALID_DATA);
  EXPECT_TRUE(p.logs.has("Unit is bigger than pre-calculated size!"));

  auto first = unit_packet(frame, 0);
  EXPECT_EQ(frame_processor_put_unit(&p.fp, &first), QUORIN_ERR_SUCCESS);
  std::vector<std::uint8_t> other(62, 0x55);
  pk.data = other.data();
  pk.data_size = other.size();
  // pk still carries unit index 0, so this second unit 0 is a duplicate.
  EXPECT_EQ(frame_processor_put_unit(&p.fp, &pk), QUORIN_ERR_INVALID_DATA);
  EXPECT_TRUE(p.logs.has("Received duplicate unit"));
  // Slot 0 starts at frame_buf[0], prefix included, so offset 2 is unit 0's first data byte; 0x55
  // there would mean the duplicate overwrote it.
  EXPECT_EQ(p.fp.frame_buf[2], frame.units[0][2]);  // first copy kept
}

TEST(FrameProcessor, ZeroFecUnitsStillGetOneSlotCountedAsLost) {
  // 90 bytes give 3 units of 30 data bytes; the parity unit is never fed.
  FecFrame frame = make_fec_frame(test_payload(3 * 30, 9), 32, 1);
  Processor p;
  QuorinPacketStats stats;
  packet_stats_init(&stats);
  for (unsigned u = 0; u < 3; u++) {
    auto pk = unit_packet(frame, u);
    pk.units_in_frame_total = 3;
    pk.units_in_frame_fec = 0;
    if (u == 0) {
      ASSERT_EQ(frame_processor_alloc_frame(&p.fp, &pk), QUORIN_ERR_SUCCESS);
    }
    ASSERT_EQ(frame_processor_put_unit(&p.fp, &pk), QUORIN_ERR_SUCCESS);
  }
  // A packet claiming 0 parity units still gets one parity slot, so 3 + 1 = 4.
  EXPECT_EQ(p.fp.unit_slots_size, 4u);
  frame_processor_report_packet_stats(&p.fp, &stats);
  std::uint64_t received, lost;
  packet_stats_get(&stats, false, &received, &lost);
  EXPECT_EQ(received, 3u);
  // The empty parity slot is reported as lost.
  EXPECT_EQ(lost, 1u);
}

TEST(FrameProcessor, SizingRefusals) {
  std::vector<std::uint8_t> data(40, 0);
  struct Case {
    std::uint32_t total, fec;
    std::size_t size;
    QuorinError err;
    const char* line;
  } cases[] = {
      {511, 0, 40, QUORIN_ERR_SUCCESS, nullptr},  // 511 source units + the one parity slot
      {512, 1, 40, QUORIN_ERR_SUCCESS, nullptr},
      {512, 0, 40, QUORIN_ERR_INVALID_DATA, "Packet suggests more than 512 unit slots"},
      {2, 3, 40, QUORIN_ERR_INVALID_DATA, "Packet has units_in_frame_total < units_in_frame_fec"},
      {4, 1, 1, QUORIN_ERR_BUF_TOO_SMALL, "Packet too small to read buf size extension"},
      {4, 4, 0, QUORIN_ERR_BUF_TOO_SMALL, "Frame Processor doesn't handle empty units"},
  };
  for (const auto& c : cases) {
    Processor p;
    QuorinTakionAVPacket pk;
    pk.is_video = true;
    pk.units_in_frame_total = c.total;
    pk.units_in_frame_fec = c.fec;
    pk.data = data.data();
    pk.data_size = c.size;
    SCOPED_TRACE(c.total);
    EXPECT_EQ(frame_processor_alloc_frame(&p.fp, &pk), c.err);
    if (c.line) {
      EXPECT_TRUE(p.logs.has(c.line));
    }
  }
}

// After a refused frame its units must not land in buffers sized for another
// frame, and a flush has nothing to return.
TEST(FrameProcessor, RefusedFrameTakesNoUnits) {
  FecFrame small = make_fec_frame(test_payload(2 * 14, 1), 16, 1);
  Processor p;
  std::vector<std::uint8_t> out;
  // The small frame has 3 slots (2 source + 1 parity), so unit index 1 would fit if its buffers
  // were reused.
  ASSERT_EQ(p.run(small, {}, &out), QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS);

  std::vector<std::uint8_t> big(1400, 0);
  QuorinTakionAVPacket pk;
  pk.is_video = true;
  pk.units_in_frame_total = 600;
  pk.units_in_frame_fec = 10;
  pk.data = big.data();
  pk.data_size = big.size();
  EXPECT_EQ(frame_processor_alloc_frame(&p.fp, &pk), QUORIN_ERR_INVALID_DATA);
  pk.unit_index = 1;
  EXPECT_EQ(frame_processor_put_unit(&p.fp, &pk), QUORIN_ERR_INVALID_DATA);
  // The refusal left no slots, so even index 1 is out of range.
  EXPECT_TRUE(p.logs.has("Packet's unit index is too high"));
  std::uint8_t* buf;
  std::size_t size;
  EXPECT_EQ(frame_processor_flush(&p.fp, &buf, &size), QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED);
}

TEST(FrameProcessor, NothingToFlush) {
  Processor p;
  std::uint8_t* buf = nullptr;
  std::size_t size = 7;
  // Flushing before any frame fails and leaves size untouched.
  EXPECT_EQ(frame_processor_flush(&p.fp, &buf, &size), QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED);
  std::vector<std::uint8_t> data(8, 0);
  QuorinTakionAVPacket pk;  // total 0, fec 0: no source units, one slot
  pk.is_video = true;
  pk.data = data.data();
  pk.data_size = data.size();
  ASSERT_EQ(frame_processor_alloc_frame(&p.fp, &pk), QUORIN_ERR_SUCCESS);
  // Total 0 means no source units, only the one parity slot, so there is nothing to return.
  EXPECT_EQ(p.fp.unit_slots_size, 1u);
  EXPECT_EQ(frame_processor_flush(&p.fp, &buf, &size), QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED);
  EXPECT_EQ(size, 7u);
}

TEST(FrameProcessor, UnitOfOneByteIsDroppedRestAssembled) {
  FecFrame frame = make_fec_frame(test_payload(3 * 30, 4), 32, 1);
  Processor p;
  std::vector<std::uint8_t> one = {0};
  for (unsigned u = 0; u < 3; u++) {
    auto pk = unit_packet(frame, u);
    if (u == 0) {
      ASSERT_EQ(frame_processor_alloc_frame(&p.fp, &pk), QUORIN_ERR_SUCCESS);
    }
    if (u == 1) {
      pk.data = one.data();
      // Accepted by put_unit but dropped at flush because it cannot hold the prefix.
      pk.data_size = 1;
    }
    ASSERT_EQ(frame_processor_put_unit(&p.fp, &pk), QUORIN_ERR_SUCCESS);
  }
  std::uint8_t* buf;
  std::size_t size;
  ASSERT_EQ(frame_processor_flush(&p.fp, &buf, &size), QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS);
  std::vector<std::uint8_t> expect(frame.payload.begin(), frame.payload.begin() + 30);
  expect.insert(expect.end(), frame.payload.begin() + 60, frame.payload.end());
  // Units 0 and 2 are joined; the result stays SUCCESS because the parity unit was never fed.
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + size), expect);
  EXPECT_TRUE(p.logs.has("Saved unit has size < 2"));
}

TEST(StreamStats, Bitrate) {
  QuorinStreamStats s;
  EXPECT_EQ(stream_stats_bitrate(&s, 60), 0u);
  stream_stats_frame(&s, 1000);
  stream_stats_frame(&s, 3000);
  // Mean frame size times 8 times the frame rate: (1000 + 3000) / 2 = 2000 bytes gives 960000.
  EXPECT_EQ(stream_stats_bitrate(&s, 60), 2000u * 8 * 60);
  stream_stats_reset(&s);
  EXPECT_EQ(stream_stats_bitrate(&s, 60), 0u);
}

}  // namespace
