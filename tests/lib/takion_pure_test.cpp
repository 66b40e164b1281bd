// The I/O-free parts of the stream transport: the reorder queue against a
// plain model, the AV header parsers, key positions, control packet parsing,
// the fragmenting of large messages, the network test's search arithmetic,
// and the controller feedback packets.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "launch_spec.h"
#include "log_sink.h"
#include "reorder_queue.h"
#include "senkusha_search.h"
#include "stream_pad.h"
#include "takion.h"
#include "takion_internal.h"
#include "takion_message.h"

namespace {

using namespace quorin;
using testing_support::LogSink;

// ---- reorder queue ----------------------------------------------------------

// The queue's rules written out plainly over a map.
template <typename Seq>
struct ModelQueue {
  // Capacity, 1 << exp in run_against_model; an offset from begin at or beyond it does not fit the
  // window.
  std::size_t cap;
  Seq begin;
  // Window length: one past the highest offset pushed, so a gap inside the window is an offset
  // with no entry in items.
  std::size_t count = 0;
  bool drop_oldest;
  std::map<std::size_t, int> items;  // offset from begin -> value
  // Values evicted from the front to make room under drop-oldest, in eviction order, for
  // comparison with what the real queue passes to its drop callback.
  std::vector<int> dropped_by_room;

  bool push(Seq seq, int v) {
    // Serially before the window start means already delivered or skipped, so the push is refused.
    if (serial_lt(seq, begin)) return false;
    // The subtraction wraps in Seq: with 16-bit numbers, a start of 65530 and seq 2 give offset 8.
    const std::size_t off = Seq(seq - begin);
    // Inside the window this fills a gap; emplace refuses a duplicate offset and keeps the first
    // value.
    if (off < count) return items.emplace(off, v).second;
    // Reached when the offset is at least count yet serial order still puts seq before the
    // window's end; only an empty drop-oldest queue restarts there.
    if (serial_lt(seq, Seq(begin + count))) {
      if (count == 0 && drop_oldest) return restart(seq, v);
      return false;
    }
    // Too far ahead for the capacity: drop-newest refuses the new item, while drop-oldest shifts
    // the front out one number at a time until seq fits or the window is empty, recording only
    // numbers that held a value.
    if (off >= cap) {
      if (!drop_oldest) return false;
      while (count > 0 && std::size_t(Seq(seq - begin)) >= cap) {
        if (auto it = items.find(0); it != items.end()) dropped_by_room.push_back(it->second);
        shift();
      }
      // Every number was shifted out and seq still does not fit, so the window restarts at seq.
      if (count == 0) return restart(seq, v);
    }
    // Recomputed because shifting moved begin; o stays at or beyond count, so no stored value is
    // overwritten.
    const std::size_t o = Seq(seq - begin);
    if (count <= o) count = o + 1;
    items[o] = v;
    return true;
  }
  std::optional<int> pull() {
    auto it = items.find(0);
    // Only a front item that is present is delivered, so a gap at offset 0 holds back every later
    // item.
    if (count == 0 || it == items.end()) return std::nullopt;
    const int v = it->second;
    shift();
    return v;
  }
  // Drops offset 0 and renumbers the rest down by one; every caller checks count > 0 first, since
  // count is unsigned.
  void shift() {
    std::map<std::size_t, int> moved;
    for (auto& [o, v] : items)
      if (o > 0) moved[o - 1] = v;
    items = std::move(moved);
    begin = Seq(begin + 1);
    --count;
  }
  // Called only when count is 0, so items is already empty and no stored value is lost.
  bool restart(Seq seq, int v) {
    begin = seq;
    count = 1;
    items.clear();
    items[0] = v;
    return true;
  }
};

template <typename Seq>
void run_against_model(unsigned exp, Seq start, ReorderDrop drop, std::uint32_t seed) {
  std::vector<int> dropped;
  // The drop callback collects what the real queue discards, for matching against the model's
  // evictions at the end.
  ReorderQueue<Seq, int> q(exp, start, drop, [&](Seq, int& v) { dropped.push_back(v); });
  // Aggregate order: cap, begin, count, drop_oldest, items, dropped_by_room.
  ModelQueue<Seq> m{std::size_t(1) << exp, start, 0, drop == ReorderDrop::kOldest, {}, {}};
  std::mt19937 rng(seed);
  Seq next = start;
  // Each step is a push 60% of the time, a pull 30% and a skip 10%, all from the seeded generator
  // so a failure repeats.
  for (int i = 0; i < 20000; ++i) {
    const int r = int(rng() % 100);
    if (r < 60) {
      // Mostly near the front, sometimes far ahead or behind, across the wrap.
      const int spread = r < 50 ? 24 : 40000;
      // Spread 24 gives offsets from -12 to 35 around next; spread 40000 gives -20000 to 59999,
      // which the Seq cast wraps, so 16-bit numbers can land anywhere.
      const Seq seq = Seq(next + Seq(int(rng() % (2 * spread)) - spread / 2));
      // The step index is the value, so every pushed value is distinct and a wrong delivery shows.
      ASSERT_EQ(q.push(seq, int(i)), m.push(seq, i)) << "push " << seq << " at step " << i;
    } else if (r < 90) {
      const auto a = q.pull();
      const auto b = m.pull();
      ASSERT_EQ(a, b) << "pull at step " << i;
      if (a) next = Seq(q.begin() + 1);
    } else {
      // The model's skip shifts leading gaps away until the front holds a value or the window is
      // empty.
      q.skip_missing();
      while (m.count > 0 && !m.items.count(0)) m.shift();
    }
    // Start and length must match after every step, not only the delivered values.
    ASSERT_EQ(q.begin(), m.begin);
    ASSERT_EQ(q.count(), m.count);
    // Pushes stay centred on the current start.
    next = q.begin();
  }
  // The model records evictions only under drop-oldest, so for drop-newest the real queue's
  // callback must never be called.
  EXPECT_EQ(dropped, m.dropped_by_room);
}

TEST(ReorderQueue, MatchesThePlainModelUnderRandomPushes) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    // Capacity 64 starting 36 below the 16-bit wrap, so the window crosses it early.
    run_against_model<std::uint16_t>(6, 65500, ReorderDrop::kOldest, seed);  // video: wraps at 65536
    run_against_model<std::uint16_t>(4, 65530, ReorderDrop::kNewest, seed);
    // Capacity 16 starting 16 below the 32-bit wrap.
    run_against_model<std::uint32_t>(4, 0xfffffff0u, ReorderDrop::kNewest, seed);  // data: 32-bit wrap
    run_against_model<std::uint32_t>(6, 0xffffffc0u, ReorderDrop::kOldest, seed);
  }
}

TEST(ReorderQueue, HoldsAnOutOfOrderItemUntilTheGapIsFilled) {
  // Capacity 16 with the start at the last 32-bit number.
  ReorderQueue<std::uint32_t, int> q(4, 0xffffffffu, ReorderDrop::kNewest);
  EXPECT_TRUE(q.push(0, 2));  // one ahead, across the wrap
  EXPECT_FALSE(q.pull());
  EXPECT_TRUE(q.push(0xffffffffu, 1));
  EXPECT_EQ(q.pull(), 1);
  EXPECT_EQ(q.pull(), 2);
  EXPECT_FALSE(q.push(0, 3));  // already delivered: before the start
  // After two pulls the start is 1, so 17 sits at offset 16, one past capacity 16.
  EXPECT_FALSE(q.push(17, 4)) << "a full window drops the newest";
}

// ---- AV headers ---------------------------------------------------------------

std::vector<std::uint8_t> av_header(std::uint8_t type, std::size_t size, std::uint32_t word, std::uint32_t key_pos) {
  // The buffer is zero-filled, so bytes not set here, including 10 to 13, read as zero; multi-byte
  // numbers are written big-endian.
  std::vector<std::uint8_t> b(size, 0);
  b[0] = type;
  b[1] = 0x12, b[2] = 0x34;  // packet index
  b[3] = 0x00, b[4] = 0x07;  // frame index
  b[5] = std::uint8_t(word >> 24), b[6] = std::uint8_t(word >> 16), b[7] = std::uint8_t(word >> 8),
  b[8] = std::uint8_t(word);
  b[9] = 0x63;
  b[14] = std::uint8_t(key_pos >> 24), b[15] = std::uint8_t(key_pos >> 16), b[16] = std::uint8_t(key_pos >> 8),
  b[17] = std::uint8_t(key_pos);
  return b;
}

TEST(TakionAVHeader, ParsesEachVersionsLayout) {
  // Video word: unit 5, total 10 (9 stored), fec 3.
  const std::uint32_t video_word = (5u << 21) | (9u << 10) | 3u;
  // Audio word (9 and 12): unit 2, total 4 (3 stored), fec 1.
  const std::uint32_t audio_word = (2u << 24) | (3u << 16) | 1u;

  // Video, 30 bytes: the version 12 header ends at 21, which leaves 9 data bytes.
  auto v = av_header(0x02, 30, video_word, 0x100);
  // Bytes 18-19 give header_word 0xabcd, and the top three bits of 0xa0 give adaptive stream index
  // 5.
  v[18] = 0xab, v[19] = 0xcd, v[20] = 0xa0, v[21] = 0x77;
  QuorinTakionAVPacket p;
  ASSERT_TRUE(takion_parse_av_v12(&p, v.data(), v.size(), 0));
  EXPECT_TRUE(p.is_video);
  EXPECT_EQ(p.packet_index, 0x1234);
  EXPECT_EQ(p.frame_index, 7);
  EXPECT_EQ(p.unit_index, 5u);
  EXPECT_EQ(p.units_in_frame_total, 10u);
  EXPECT_EQ(p.units_in_frame_fec, 3u);
  EXPECT_EQ(p.codec, 0x63);
  EXPECT_EQ(p.header_word, 0xabcd);
  EXPECT_EQ(p.adaptive_stream_index, 5);
  EXPECT_EQ(p.header_byte_21, 0x77);
  EXPECT_EQ(p.data, v.data() + 21);
  EXPECT_EQ(p.data_size, 9u);

  // In the version 9 parser the 0x10 bit on the video type moves the data start from 21 to 24.
  v[0] = 0x12;  // with extension: 3 more header bytes
  ASSERT_TRUE(takion_parse_av_v9(&p, v.data(), v.size(), 0));
  EXPECT_EQ(p.data, v.data() + 24);

  auto a = av_header(0x03, 25, audio_word, 9);
  // Byte 18 is read as the haptics marker by version 12 only, so the data starts one byte later,
  // at 19.
  a[18] = 2;  // version 12: haptics marker
  ASSERT_TRUE(takion_parse_av_v12(&p, a.data(), a.size(), 0));
  EXPECT_FALSE(p.is_video);
  EXPECT_TRUE(p.is_haptics);
  EXPECT_EQ(p.unit_index, 2u);
  EXPECT_EQ(p.units_in_frame_total, 4u);
  EXPECT_EQ(p.units_in_frame_fec, 1u);
  EXPECT_EQ(p.data, a.data() + 19);
  ASSERT_TRUE(takion_parse_av_v9(&p, a.data(), a.size(), 0));
  EXPECT_FALSE(p.is_haptics) << "version 9 has no haptics byte";
  EXPECT_EQ(p.data, a.data() + 18);

  // Version 7: audio uses the video word layout, key_pos taken as is.
  auto s = av_header(0x03, 18, video_word, 0x10);
  // The last key position has its high half set, yet key_pos comes back as the header's 0x10
  // unchanged; an 18-byte packet leaves no data.
  ASSERT_TRUE(takion_parse_av_v7(&p, s.data(), s.size(), 0xffffffff00000000ull));
  EXPECT_EQ(p.unit_index, 5u);
  EXPECT_EQ(p.units_in_frame_total, 10u);
  EXPECT_EQ(p.key_pos, 0x10u);
  EXPECT_EQ(p.data_size, 0u);
}

TEST(TakionAVHeader, RejectsShortPackets) {
  struct Case {
    // One pointer type fits all three parsers, so a single table can mix versions.
    bool (*parse)(QuorinTakionAVPacket*, std::uint8_t*, std::size_t, std::uint64_t);
    std::uint8_t type;
    std::size_t too_short;
  } cases[] = {
      {takion_parse_av_v12, 0x02, 24}, {takion_parse_av_v9, 0x02, 24}, {takion_parse_av_v9, 0x03, 19},
      {takion_parse_av_v12, 0x03, 20}, {takion_parse_av_v7, 0x03, 17}, {takion_parse_av_v7, 0x02, 20},
      {takion_parse_av_v7, 0x13, 20},  // v7 audio with extension needs 21
      {takion_parse_av_v9, 0x13, 20},  // extension past the end of a minimum-size packet
      {takion_parse_av_v12, 0x13, 21},
  };
  for (const Case& c : cases) {
    // Word and key position are zero, so the cases differ only in type and length.
    auto b = av_header(c.type, c.too_short, 0, 0);
    QuorinTakionAVPacket p;
    EXPECT_FALSE(c.parse(&p, b.data(), b.size(), 0)) << "type " << int(c.type) << " size " << c.too_short;
  }
}

TEST(TakionKeyPos, ExtendsToTheNearestWindow) {
  struct {
    std::uint64_t last;
    std::uint32_t low;
    std::uint64_t want;
  } cases[] = {
      {0, 5, 5},
      {0xfffffff0ull, 0x10, 0x100000010ull},          // wrapped forward
      {0x100000010ull, 0xfffffff0u, 0xfffffff0ull},   // a late packet from before the wrap
      {0x10, 0xfffffff0u, 0xfffffff0ull},             // no window below 0
      {0x280000000ull, 0x7fffffffu, 0x27fffffffull},  // within 2^31
  };
  // From last 0xfffffff0, low 0x10 gives 0x100000010, which is 0x20 ahead, rather than 0x10,
  // nearly 2^32 behind; from last 0x10 the nearer candidate would lie below 0, so 0xfffffff0 stays
  // in the first window.
  for (const auto& c : cases) EXPECT_EQ(takion_extend_key_pos(c.last, c.low), c.want) << std::hex << c.last;
}

TEST(TakionKeyPos, ReserveAdvancesBySizePlusSizeModSixteen) {
  QuorinTakion takion;
  // Starts at 99 to show the call overwrites it even when nothing is reserved.
  std::uint64_t pos = 99;
  EXPECT_EQ(takion_reserve_key_pos(&takion, 20, &pos), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(takion.key_pos_local, 0u) << "no local GKCrypt: no advance";

  QuorinGKCrypt crypt;
  const std::uint8_t key[16] = {1}, secret[32] = {2};
  ASSERT_EQ(gkcrypt_init(&crypt, nullptr, 0, 2, key, secret), QUORIN_ERR_SUCCESS);
  takion.gkcrypt_local = &crypt;
  // The returned position is the one before the advance: 20 + 20 % 16 = 24 moves 0 to 24, then 32
  // + 0 moves 24 to 56.
  ASSERT_EQ(takion_reserve_key_pos(&takion, 20, &pos), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(takion.key_pos_local, 24u);
  ASSERT_EQ(takion_reserve_key_pos(&takion, 32, &pos), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(pos, 24u);
  EXPECT_EQ(takion.key_pos_local, 56u);
  takion.key_pos_local = UINT64_MAX - 10;
  // Adding 24 to UINT64_MAX - 10 would wrap, so the call fails and leaves the position as it was.
  EXPECT_EQ(takion_reserve_key_pos(&takion, 20, &pos), QUORIN_ERR_OVERFLOW);
  EXPECT_EQ(takion.key_pos_local, UINT64_MAX - 10);
  // Cleared so takion holds no pointer to crypt, which is declared after it and so destroyed
  // first.
  takion.gkcrypt_local = nullptr;
}

TEST(TakionControl, ParseChecksSizeTagAndLength) {
  LogSink sink;
  std::uint8_t buf[29];
  // Chunk type 3 with a 12-byte payload fills the 29-byte buffer, so the header takes 17 bytes.
  takion_write_control_header(buf, 0xdeadbeef, 3, 0, 12);
  TakionControlMessage m;
  EXPECT_EQ(takion_parse_control(&sink.log, buf, sizeof(buf), 0xdeadbeef, &m), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(m.chunk_type, 3);
  EXPECT_EQ(m.payload_size, 12u);
  // Each failure logs its own message exactly once: 16 bytes is too short, tag 0x1 mismatches, and
  // 28 bytes disagrees with the payload size.
  EXPECT_NE(takion_parse_control(&sink.log, buf, 16, 0xdeadbeef, &m), QUORIN_ERR_SUCCESS);
  EXPECT_NE(takion_parse_control(&sink.log, buf, sizeof(buf), 0x1, &m), QUORIN_ERR_SUCCESS);
  EXPECT_NE(takion_parse_control(&sink.log, buf, sizeof(buf) - 1, 0xdeadbeef, &m), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(sink.count("Takion message received that is too short"), 1);
  EXPECT_EQ(sink.count("Takion received message tag mismatch"), 1);
  EXPECT_EQ(sink.count("Takion received message payload size mismatch"), 1);
}

// ---- messages -----------------------------------------------------------------

TEST(TakionMessage, BigMessagesAreCutToTheMtu) {
  struct {
    std::size_t size;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {1000, {1000}},
      {1378, {1378}},  // + 26 = 1404 = 1454 - 50: still one datagram
      {1500, {1378, 122}},
      {3000, {1378, 1379, 243}},
  };
  for (const auto& c : cases) {
    // Room per datagram is 1454 - 50 = 1404; the first chunk also carries the data-type byte, so
    // it holds 1404 - 26 = 1378 and later chunks 1379, which splits 3000 into 1378, 1379 and 243.
    const auto f = takion_message_fragments(c.size, 1454);
    std::vector<std::size_t> sizes;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
      sizes.push_back(f[i].size);
      // Chunks are contiguous, each starting where the previous one ended, and only the first and
      // the last carry their flags.
      EXPECT_EQ(f[i].offset, offset);
      EXPECT_EQ(f[i].first, i == 0);
      EXPECT_EQ(f[i].last, i + 1 == f.size());
      // 25 bytes of headers plus the data-type byte on the first chunk.
      EXPECT_LE(25 + (f[i].first ? 1 : 0) + f[i].size, 1454u - 50) << c.size;
      offset += f[i].size;
    }
    EXPECT_EQ(sizes, c.chunks) << c.size;
  }
}

TEST(TakionMessage, RoundTripsAndRejectsOversizedBangKeys) {
  auto msg = takion_message_new(1);
  msg->has_bang_payload = true;
  msg->bang_payload.version_accepted = true;
  msg->bang_payload.has_ecdh_pub_key = true;
  msg->bang_payload.ecdh_pub_key.size = 65;
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(takion_message_encode(*msg, &bytes));
  auto back = takion_message_new(0);
  // The target is made with type 0, so the type of 1 can only have come from the bytes.
  ASSERT_TRUE(takion_message_decode(bytes.data(), bytes.size(), back.get()));
  EXPECT_EQ(back->type, 1u);
  EXPECT_TRUE(back->bang_payload.version_accepted);
  EXPECT_EQ(back->bang_payload.ecdh_pub_key.size, 65);

  // Field 3 (bang), field 8 (key) of 129 bytes: over the 128 allowed.
  std::vector<std::uint8_t> big = {0x08, 0x01, 0x1a, 0x84, 0x01, 0x42, 0x81, 0x01};
  // 0x84 0x01 is the varint 132 for the bang field: the key's tag byte, its two length bytes 0x81
  // 0x01 (129) and the 129 zero bytes added here.
  big.resize(big.size() + 129, 0);
  EXPECT_FALSE(takion_message_decode(big.data(), big.size(), back.get()));
}

TEST(LaunchSpec, WritesMembersInOrderWithTheirSpacing) {
  LaunchSpecParams p;
  p.ps5 = true;
  p.width = 1920, p.height = 1080, p.max_fps = 60, p.bitrate_kbps = 15000, p.mtu = 1454, p.rtt_us = 1999;
  p.min_bandwidth_kbps = 2000, p.codec = 2;
  std::memset(p.handshake_key, 0, 16);
  // One byte beyond the maximum, for the terminating NUL.
  char out[kLaunchSpecMax + 1];
  ASSERT_GT(launch_spec_format(out, sizeof(out), p), 0u);
  // With ps5 set, the rtt of 1999 µs appears as 1, truncated to milliseconds, and the 16 zero key
  // bytes appear as 22 base64 'A's with two '=' pads.
  EXPECT_STREQ(
      out,
      "{\"sessionId\":\"sessionId4321\",\"streamResolutions\":[{\"resolution\":{\"width\":1920,\"height\":1080},"
      "\"maxFps\":60,\"score\":10}],\"network\":{\"bwKbpsSent\":15000,\"bwLoss\":0.001000,\"mtu\":1454,"
      "\"rtt\":1,\"ports\":[53,2053]},\"slotId\":1,\"appSpecification\":{\"minFps\":30,\"minBandwidth\":2000,"
      "\"extTitleId\":\"ps3\",\"version\":1,\"timeLimit\":1,\"startTimeout\":100,\"afkTimeout\":100,"
      "\"afkTimeoutDisconnect\":100},\"konan\":{\"ps3AccessToken\":\"accessToken\",\"ps3RefreshToken\":"
      "\"refreshToken\"},\"requestGameSpecification\":{\"model\":\"bravia_tv\",\"platform\":\"android\","
      "\"audioChannels\":\"5.1\",\"language\":\"sp\",\"acceptButton\":\"X\",\"connectedControllers\":"
      "[\"xinput\",\"ds3\",\"ds4\"],\"yuvCoefficient\":\"bt601\",\"videoEncoderProfile\":\"hw4.1\","
      "\"audioEncoderProfile\":\"audio1\",\"adaptiveStreamMode\": \"resize\"},\"userProfile\":{\"onlineId\":"
      "\"psnId\",\"npId\":\"npId\",\"region\":\"US\",\"languagesUsed\":[\"en\",\"jp\"]},\"videoCodec\":"
      "\"hevc\",\"dynamicRange\":\"HDR\",\"handshakeKey\":\"AAAAAAAAAAAAAAAAAAAAAA==\"}");
  p.ps5 = false;
  ASSERT_GT(launch_spec_format(out, sizeof(out), p), 0u);
  // Without ps5 the codec and adaptive stream members are left out.
  EXPECT_EQ(std::strstr(out, "videoCodec"), nullptr);
  EXPECT_EQ(std::strstr(out, "adaptiveStreamMode"), nullptr);
}

// ---- network test arithmetic ---------------------------------------------------

TEST(SenkushaSearch, TimeoutFollowsTheRoundTrip) {
  // The round trip goes in as microseconds and the timeout comes out as milliseconds.
  EXPECT_EQ(senkusha_mtu_timeout_ms(800), 5u);
  EXPECT_EQ(senkusha_mtu_timeout_ms(10000), 50u);
  EXPECT_EQ(senkusha_mtu_timeout_ms(150000), 500u);
}

TEST(SenkushaSearch, BisectsBetweenGoodAndBad) {
  // Good starts at 576 and bad is unknown, so the first probe is the start size itself.
  SenkushaMtuSearch all_fail(1454);
  std::vector<std::uint32_t> tried;
  while (!all_fail.done()) {
    tried.push_back(all_fail.size());
    all_fail.result(false);
  }
  // After each failure the next size is the midpoint of 576 and the failed size, rounded down:
  // (576 + 1454) / 2 = 1015, then 795, and so on until 577 fails next to 576.
  EXPECT_EQ(tried, (std::vector<std::uint32_t>{1454, 1015, 795, 685, 630, 603, 589, 582, 579, 577}));
  EXPECT_EQ(all_fail.good(), 576u);

  SenkushaMtuSearch all_pass(1454);
  // A pass at the first size ends the search at once.
  all_pass.result(true);
  EXPECT_TRUE(all_pass.done());
  EXPECT_EQ(all_pass.good(), 1454u);

  SenkushaMtuSearch path(1454);  // a path that carries 1200
  while (!path.done()) path.result(path.size() <= 1200);
  EXPECT_EQ(path.good(), 1200u);
}

// ---- controller feedback packets ------------------------------------------------

struct Events {
  std::vector<SessionEvent> list;
  // The callback keeps this, so the Events must outlive every call that uses it.
  StreamEventEmit emit() {
    return [this](const SessionEvent& e) { list.push_back(e); };
  }
  std::vector<int> types() const {
    std::vector<int> t;
    for (const auto& e : list) t.push_back(e.type);
    return t;
  }
};

TEST(StreamPad, PadInfoRaisesEventsOnlyForChanges) {
  LogSink sink;
  StreamPadState state;
  Events ev;
  std::uint8_t pad25[25] = {};
  pad25[8] = 1;                                         // player index
  pad25[9] = 0x10, pad25[10] = 0x20, pad25[11] = 0x30;  // LED
  pad25[12] = 1;                                        // motion reset
  pad25[20] = 2;                                        // haptic intensity
  pad25[21] = 1;                                        // trigger intensity, unchanged from the start value
  // Events come in a fixed order, not byte order: motion reset, haptics, LED, player index. A
  // trigger intensity of 1 matches the starting state and raises nothing.
  stream_handle_pad_info(&sink.log, &state, pad25, sizeof(pad25), ev.emit());
  EXPECT_EQ(ev.types(), (std::vector<int>{SESSION_EVENT_MOTION_RESET, SESSION_EVENT_HAPTIC_INTENSITY,
                                          SESSION_EVENT_LED_COLOUR, SESSION_EVENT_PLAYER_INDEX}));
  EXPECT_EQ(ev.list[2].led_colour.g, 0x20);
  EXPECT_EQ(sink.count("Set haptic intensity to: Medium"), 1);

  ev.list.clear();
  // Only the motion reset byte changes; with every other value the same as before, nothing fires.
  pad25[12] = 0;
  stream_handle_pad_info(&sink.log, &state, pad25, sizeof(pad25), ev.emit());
  EXPECT_TRUE(ev.list.empty()) << "same values again";

  std::uint8_t pad17[17] = {};
  // The 17-byte layout puts the player index at 0, LED at 1-3, haptics at 12 and trigger at 13;
  // the state is shared across both sizes, and only the trigger differs.
  pad17[0] = 1, pad17[1] = 0x10, pad17[2] = 0x20, pad17[3] = 0x30, pad17[12] = 2, pad17[13] = 3;
  stream_handle_pad_info(&sink.log, &state, pad17, sizeof(pad17), ev.emit());
  EXPECT_EQ(ev.types(), (std::vector<int>{SESSION_EVENT_TRIGGER_INTENSITY}));
  EXPECT_EQ(ev.list[0].intensity, 3);

  ev.list.clear();
  // 24 bytes matches neither 25 nor 17, so the packet is refused with a log line and no event.
  stream_handle_pad_info(&sink.log, &state, pad25, 24, ev.emit());
  EXPECT_TRUE(ev.list.empty());
  EXPECT_EQ(sink.count("StreamConnection got pad info with size 0x18 not equal to 0x19 or 0x11"), 1);
}

TEST(StreamPad, TriggerEffectsAndRumbleNeedTheirSizes) {
  LogSink sink;
  Events ev;
  std::uint8_t trig[25];
  // Each byte holds its own index, so every field shows its offset: types at 1 and 2, left from 5,
  // and right ending at 24.
  for (int i = 0; i < 25; ++i) trig[i] = std::uint8_t(i);
  stream_handle_trigger_effects(&sink.log, trig, 24, ev.emit());
  EXPECT_TRUE(ev.list.empty());
  EXPECT_EQ(sink.count("StreamConnection got trigger effects packet with size 0x18 < 25"), 1);
  stream_handle_trigger_effects(&sink.log, trig, 25, ev.emit());
  ASSERT_EQ(ev.list.size(), 1u);
  EXPECT_EQ(ev.list[0].trigger_effects.type_left, 1);
  EXPECT_EQ(ev.list[0].trigger_effects.type_right, 2);
  EXPECT_EQ(ev.list[0].trigger_effects.left[0], 5);
  EXPECT_EQ(ev.list[0].trigger_effects.right[9], 24);

  const std::uint8_t rumble[3] = {0, 200, 100};
  // The two-byte packet is refused; the three-byte one gives left from byte 1 and right from byte
  // 2.
  stream_handle_rumble(&sink.log, rumble, 2, ev.emit());
  stream_handle_rumble(&sink.log, rumble, 3, ev.emit());
  ASSERT_EQ(ev.list.size(), 2u);
  EXPECT_EQ(ev.list[1].rumble.left, 200);
  EXPECT_EQ(ev.list[1].rumble.right, 100);
}

}  // namespace
