// RUDP without a socket: the bytes of each message, the datagram reader,
// the exchange helper's tries and texts, acknowledgement across the counter
// wrap and the send buffer's resends on a clock the test moves.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "log_sink.h"
#include "remote/rudp.h"

namespace {

using namespace quorin;
using testing_support::LogSink;
using Bytes = std::vector<std::uint8_t>;

// Records what is sent and hands out scripted answers; an empty script
// times out.
struct ScriptedTransport : RudpTransport {
  // Each datagram handed to send is copied in order, so tests can compare exact bytes and count
  // the tries.
  std::vector<Bytes> sent;
  // Consulted before answers: a SUCCESS entry is consumed and the next answer is delivered, while
  // any other entry is returned as the receive's result with no answer consumed.
  std::deque<QuorinError> errors;
  std::deque<Bytes> answers;
  QuorinError send(std::span<const std::uint8_t> d) override {
    sent.emplace_back(d.begin(), d.end());
    return QUORIN_ERR_SUCCESS;
  }
  QuorinError receive(std::size_t max_size, int, Bytes& out) override {
    if (!errors.empty()) {
      const QuorinError e = errors.front();
      errors.pop_front();
      if (e != QUORIN_ERR_SUCCESS) return e;
    }
    if (answers.empty()) return QUORIN_ERR_TIMEOUT;
    out = answers.front();
    answers.pop_front();
    // Mirrors a datagram socket: anything longer than max_size is cut off rather than refused.
    if (out.size() > max_size) out.resize(max_size);
    return QUORIN_ERR_SUCCESS;
  }
};

Bytes message(std::uint16_t size_field, std::uint16_t type, const Bytes& data) {
  // Bytes 0 and 1 carry size_field exactly as given, so a test can write lengths that disagree
  // with the real size; then come four fixed bytes, the type at bytes 6 and 7, and the data from
  // byte 8.
  Bytes m{static_cast<std::uint8_t>(size_field >> 8), static_cast<std::uint8_t>(size_field), 0x24, 0x4F, 0x24, 0x4F,
          static_cast<std::uint8_t>(type >> 8),       static_cast<std::uint8_t>(type)};
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Fixing the first counter and the init value keeps the sent bytes exact; the init value's
// big-endian bytes 00 01 80 00 show up at bytes 16 to 19 of the Init message. When now is given,
// the clock reads *now, so the test moves time by writing to it.
RudpOptions pinned(std::uint16_t counter, std::uint64_t* now = nullptr) {
  RudpOptions o;
  o.first_counter = counter;
  o.init_value = 0x00018000;
  if (now) o.now_ms = [now] { return *now; };
  return o;
}

// A connection over a scripted transport, counters from 1.
struct RudpOverScript : testing::Test {
  LogSink sink;
  ScriptedTransport t;
  Rudp rudp{t, &sink.log, pinned(1)};
};

TEST(RudpWire, MessagesAreByteExact) {
  LogSink sink;
  ScriptedTransport t;
  Rudp rudp(t, &sink.log, pinned(0x1234));
  ASSERT_EQ(rudp.send_init(), QUORIN_ERR_SUCCESS);
  ASSERT_EQ(rudp.send_cookie(Bytes{0xAA, 0xBB}), QUORIN_ERR_SUCCESS);
  const Bytes payload{'G', 'E', 'T'};
  ASSERT_EQ(rudp.send_session_message(0x3344, payload), QUORIN_ERR_SUCCESS);
  ASSERT_EQ(rudp.send_ack(0x5566), QUORIN_ERR_SUCCESS);
  ASSERT_EQ(rudp.send_ack(0x5567), QUORIN_ERR_SUCCESS);
  ASSERT_EQ(t.sent.size(), 5u);
  // The size field 0xC016 carries length 0x016 = 22 in its low 12 bits, which is the whole
  // message; the counter 0x1234 sits at bytes 8 and 9.
  EXPECT_EQ(t.sent[0], (Bytes{0xC0, 0x16, 0x24, 0x4F, 0x24, 0x4F, 0x80, 0x30, 0x12, 0x34, 0x0B,
                              0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x80, 0x00, 0x05, 0x82}));
  EXPECT_EQ(t.sent[1], (Bytes{0xC0, 0x18, 0x24, 0x4F, 0x24, 0x4F, 0x90, 0x30, 0x12, 0x35, 0x0B, 0x01,
                              0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x80, 0x00, 0x05, 0x82, 0xAA, 0xBB}));
  // Two messages in one datagram under the one counter.
  EXPECT_EQ(t.sent[2], (Bytes{0xC0, 0x0C, 0x24, 0x4F, 0x24, 0x4F, 0x20, 0x30, 0x12, 0x36, 0x33, 0x44, 0xC0,
                              0x0D, 0x24, 0x4F, 0x24, 0x4F, 0x02, 0x30, 0x12, 0x36, 'G',  'E',  'T'}));
  // Acks read the counter without taking it.
  EXPECT_EQ(t.sent[3], (Bytes{0xC0, 0x0E, 0x24, 0x4F, 0x24, 0x4F, 0x24, 0x30, 0x12, 0x37, 0x55, 0x66, 0x00, 0x92}));
  EXPECT_EQ(t.sent[4][8], 0x12);
  EXPECT_EQ(t.sent[4][9], 0x37);
  // The Init, Cookie and Session sends took 0x1234 to 0x1236; both Acks carried 0x1237 without
  // advancing it.
  EXPECT_EQ(rudp.local_counter(), 0x1237);
}

TEST(RudpWire, CtrlMessagesWaitInTheSendBufferUnderTheNextCounter) {
  LogSink sink;
  ScriptedTransport t;
  Rudp rudp(t, &sink.log, pinned(0x00FF));
  ASSERT_EQ(rudp.send_ctrl_message(Bytes{1, 2}), QUORIN_ERR_SUCCESS);
  ASSERT_EQ(rudp.send_switch_to_stream(), QUORIN_ERR_SUCCESS);
  // The Ctrl Message goes out under counter 0x00FF, yet the log shows it pushed as 0x100, the
  // counter after it.
  EXPECT_EQ(t.sent[0], (Bytes{0xC0, 0x0C, 0x24, 0x4F, 0x24, 0x4F, 0x02, 0x30, 0x00, 0xFF, 1, 2}));
  // 8 header bytes plus 26 data bytes, giving the size field 0x22 = 34 seen in the next check.
  ASSERT_EQ(t.sent[1].size(), 8u + 26u);
  EXPECT_EQ(Bytes(t.sent[1].begin(), t.sent[1].begin() + 18),
            (Bytes{0xC0, 0x22, 0x24, 0x4F, 0x24, 0x4F, 0x02, 0x30, 0x01, 0x00, 0, 0, 0, 0x10, 0, 0x0D, 0, 0}));
  EXPECT_EQ(rudp.send_buffer().size(), 2u);
  EXPECT_EQ(sink.count("Pushed seq num 0x100 into Rudp Send Buffer"), 1);
  EXPECT_EQ(sink.count("Pushed seq num 0x101 into Rudp Send Buffer"), 1);
}

TEST(RudpWire, ReaderSplitsAndStaysInsideTheDatagram) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::vector<std::pair<std::uint16_t, Bytes>> want;  // type and data of each message
  };
  const Bytes ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Case cases[] = {
      {"two messages in order",
       concat(message(0xD012, 0xD000, ten), message(0xC00A, 0x2430, {7, 8})),
       {{0xD000, ten}, {0x2430, {7, 8}}}},
      {"only the low 12 bits are the length", message(0x300A, 0xC000, {1, 2}), {{0xC000, {1, 2}}}},
      {"a length past the end gets the bytes present", message(0xC0FF, 0x0230, {1, 2, 3}), {{0x0230, {1, 2, 3}}}},
      {"a length under the header has no data",
       concat(message(0xC003, 0x2430, {}), message(0xC009, 0xA030, {5})),
       {{0x2430, {}}, {0xA030, {5}}}},
      {"a tail shorter than a header is dropped",
       concat(message(0xC009, 0xA030, {5}), Bytes{0xC0, 0x08, 0x24}),
       {{0xA030, {5}}}},
  };
  for (const Case& c : cases) {
    const std::vector<RudpMessage> got = rudp_parse_datagram(c.datagram);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, c.want[i].first) << c.name;
      EXPECT_EQ(got[i].subtype, c.want[i].first >> 8) << c.name;
      EXPECT_EQ(got[i].data, c.want[i].second) << c.name;
    }
  }
}

TEST(RudpWire, RemoteCounterIsTheFirstTwoBytesPlusOne) {
  // The data bytes 0x12 0x34 give 0x1234 + 1; 0xFFFF + 1 wraps around to 0; data shorter than two
  // bytes yields 0.
  EXPECT_EQ(rudp_parse_datagram(message(0xC00B, 0xA030, {0x12, 0x34, 9}))[0].remote_counter, 0x1235);
  EXPECT_EQ(rudp_parse_datagram(message(0xC00A, 0xA030, {0xFF, 0xFF}))[0].remote_counter, 0);
  EXPECT_EQ(rudp_parse_datagram(message(0xC009, 0xA030, {0x12}))[0].remote_counter, 0);
}

TEST_F(RudpOverScript, ReceiveDatagramsUnderNineBytesAreRefused) {
  // The first datagram is exactly 8 bytes and is refused; the second is 9 bytes, with type 0xC000,
  // and reads as a Finish.
  t.answers = {message(0xC008, 0xC000, {}), message(0xC009, 0xC000, {1})};
  std::vector<RudpMessage> out;
  EXPECT_EQ(rudp.receive(1500, out), QUORIN_ERR_NETWORK);
  EXPECT_EQ(sink.count("Rudp recv returned less than the required 8 byte RUDP header"), 1);
  EXPECT_EQ(rudp.receive(1500, out), QUORIN_ERR_SUCCESS);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, RUDP_FINISH);
}

TEST_F(RudpOverScript, ExchangeTooSmallAnswersUseUpTheTries) {
  for (int i = 0; i < 3; ++i) t.answers.push_back(message(0xC00F, 0xD000, Bytes(7, 0)));
  RudpMessage out;
  // Each of the three answers carries 7 data bytes against a minimum of 8, so all three tries are
  // spent; every try sends the request again, which gives three sends.
  EXPECT_EQ(rudp.exchange(out, RUDP_INIT_REQUEST, {}, 0, RUDP_INIT_RESPONSE, 8, 3), QUORIN_ERR_INVALID_RESPONSE);
  EXPECT_EQ(t.sent.size(), 3u);
  EXPECT_EQ(sink.count("Received message with too small of data size"), 3);
  EXPECT_EQ(sink.count("Could not receive correct RUDP message after 3 tries"), 1);
  EXPECT_EQ(sink.count("Message Type: Init Response"), 1);
}

TEST_F(RudpOverScript, ExchangeUnexpectedMessagesAndTimeoutsCountAndAreDumped) {
  t.answers = {message(0xC00A, 0x2430, {0, 5}), message(0xC00A, 0xC000, {0, 6})};
  // The SUCCESS entries let the Ack and then the Finish through; the TIMEOUT in between costs the
  // second try without consuming an answer, so the Finish arrives on the third send.
  t.errors = {QUORIN_ERR_SUCCESS, QUORIN_ERR_TIMEOUT, QUORIN_ERR_SUCCESS};
  RudpMessage out;
  ASSERT_EQ(rudp.exchange(out, RUDP_ACK, {}, 9, RUDP_FINISH, 0, 3), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(out.type, RUDP_FINISH);
  EXPECT_EQ(t.sent.size(), 3u);
  EXPECT_EQ(sink.count("Expected FINISH MESSAGE with subtype 0xC0 .\nReceived unexpected RUDP message ... retrying"),
            1);
  EXPECT_EQ(sink.count("-------------RUDP MESSAGE------------"), 1);
  EXPECT_EQ(sink.count("Message Type: Ack"), 1);
  EXPECT_EQ(sink.count("Rudp Message Subtype: 0x24"), 1);
  // Ack data 00 05 gives remote counter 5 + 1 = 6 in the dump.
  EXPECT_EQ(sink.count("Rudp Message Remote Counter: 6"), 1);
}

TEST_F(RudpOverScript, ExchangeOtherReceiveErrorsEndAtOnce) {
  t.errors = {QUORIN_ERR_CANCELED};
  RudpMessage out;
  // Unlike a timeout, a cancel ends the exchange after the first send, with no retry.
  EXPECT_EQ(rudp.exchange(out, RUDP_INIT_REQUEST, {}, 0, RUDP_INIT_RESPONSE, 8, 3), QUORIN_ERR_CANCELED);
  EXPECT_EQ(t.sent.size(), 1u);
}

TEST(RudpExchange, CtrlAnswersMatchOnTheirFlagBits) {
  struct Case {
    std::uint16_t type;
    bool matches;
  };
  // In this table the accepted high bytes 0x02, 0x36, 0x12 and 0x26 have bit 0x02 set with bits
  // 0x01 and 0x08 clear, while each refused byte breaks one of those three conditions.
  const Case cases[] = {{0x0230, true},  {0x3630, true},  {0x1230, true}, {0x2630, true},
                        {0x2430, false}, {0x0A30, false}, {0x0330, false}};
  for (const Case& c : cases) {
    LogSink sink;
    ScriptedTransport t;
    Rudp rudp(t, &sink.log, pinned(1));
    t.answers = {message(0xC00B, c.type, {0, 1, 2})};
    RudpMessage out;
    const QuorinError err = rudp.exchange(out, RUDP_SESSION_MESSAGE, Bytes{'x'}, 2, RUDP_CTRL_MESSAGE, 2, 1);
    EXPECT_EQ(err == QUORIN_ERR_SUCCESS, c.matches) << std::hex << c.type;
    if (!c.matches) {
      EXPECT_EQ(sink.count("Expected CTRL MESSAGE with subtype 0x2 or 0x36."), 1);
    }
  }
}

TEST_F(RudpOverScript, ExchangeUnsupportedTypesAreRefused) {
  RudpMessage out;
  // Both refusals happen before anything is sent, so t.sent stays empty.
  EXPECT_EQ(rudp.exchange(out, RUDP_CTRL_MESSAGE, {}, 0, RUDP_FINISH, 0, 3), QUORIN_ERR_INVALID_DATA);
  EXPECT_EQ(sink.count("Selected RudpPacketType 0x0230 to send that is not supported by rudp send receive."), 1);
  EXPECT_EQ(rudp.exchange(out, RUDP_ACK, {}, 0, RUDP_ACK, 0, 3), QUORIN_ERR_INVALID_DATA);
  EXPECT_EQ(sink.count("Selected RudpPacketType 0x2430 to receive that is not supported by rudp send receive."), 1);
  EXPECT_TRUE(t.sent.empty());
}

// Counters taken at 0xFFFD..0xFFFF wait under 0xFFFE, 0xFFFF and 0x0000.
TEST(RudpAck, AcknowledgementFollowsSerialOrderAcrossTheWrap) {
  LogSink sink;
  ScriptedTransport t;
  Rudp rudp(t, &sink.log, pinned(0xFFFD));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(rudp.send_ctrl_message(Bytes{9}), QUORIN_ERR_SUCCESS);
  // One ack clears every waiting number up to and including 0xFFFF in serial order, which removes
  // 0xFFFE and 0xFFFF and leaves 0x0000.
  rudp.ack_received(0xFFFF);
  EXPECT_EQ(rudp.send_buffer().size(), 1u);
  EXPECT_EQ(sink.count("Acked seq num 0xfffe from Rudp Send Buffer"), 1);
  EXPECT_EQ(sink.count("Acked seq num 0xffff from Rudp Send Buffer"), 1);
  // The console's acknowledgement carries the number in data bytes 2 and 3.
  const std::vector<RudpMessage> ack = rudp_parse_datagram(message(0xC00E, 0x2430, {0x40, 0, 0x00, 0x00, 0, 0x92}));
  ASSERT_EQ(rudp_carried_ack(ack[0]), std::optional<std::uint16_t>(0));
  rudp.ack_received(*rudp_carried_ack(ack[0]));
  EXPECT_EQ(rudp.send_buffer().size(), 0u);
  // Neither Ctrl Message yields a carried ack, so ack_received cannot be driven by one of them.
  EXPECT_FALSE(rudp_carried_ack(rudp_parse_datagram(message(0xC00C, 0x0230, {0, 0, 0, 1}))[0]));
  EXPECT_FALSE(rudp_carried_ack(rudp_parse_datagram(message(0xC00B, 0x3630, {0, 0, 0}))[0]));
}

// The thread looks every 200 ms and resends what waited more than 400 ms.
TEST(RudpSendBuffer, ResendsTwentyFiveTimesAtLeast400MsApartThenGivesUp) {
  LogSink sink;
  std::uint64_t now = 5000;
  std::vector<std::uint64_t> resends;  // of 0xFFF0, told apart by its last byte
  RudpSendBuffer buffer(
      &sink.log,
      [&](std::span<const std::uint8_t> d) {
        if (d.back() == 0xF0) resends.push_back(now);
      },
      [&] { return now; });
  // Pushed at time 5000; the tick at 5200 finds it has waited only 200 ms, so the first resend
  // comes at 5600.
  ASSERT_EQ(buffer.push(0xFFF0, message(0xC00A, 0x0230, {0, 0xF0})), QUORIN_ERR_SUCCESS);
  now += kRudpSendBufferTickMs;
  buffer.tick();
  // Pushed a tick later, these are not due when 0xFFF0 is given up: 0xFFEF
  // goes with it all the same, 0x0002 is after it across the wrap and stays.
  ASSERT_EQ(buffer.push(0xFFEF, message(0xC00A, 0x1111, {0, 0xEF})), QUORIN_ERR_SUCCESS);
  ASSERT_EQ(buffer.push(0x0002, message(0xC00A, 0x0230, {0, 0x02})), QUORIN_ERR_SUCCESS);
  // Ticks continue until the buffer first shrinks; the bound on now ends the loop if nothing is
  // ever given up.
  while (buffer.size() == 3 && now < 100000) {
    now += kRudpSendBufferTickMs;
    buffer.tick();
  }
  EXPECT_EQ(buffer.size(), 1u);
  EXPECT_EQ(sink.count("Hit max retries of 25 tries giving up on packet with seqnum 0xfff0"), 1);
  EXPECT_EQ(sink.count("rudp Send Buffer re-sending packet with seqnum 0xfff0 and type Ctrl Message, tries: 25"), 1);
  EXPECT_EQ(sink.count("re-sending packet with seqnum 0xfff0"), 25);
  EXPECT_EQ(sink.count("re-sending packet with seqnum 0xffef and type Undefined packet type 0x1111, tries: 25"), 1);
  EXPECT_EQ(sink.count("giving up on packet with seqnum 0xffef"), 0);
  ASSERT_EQ(resends.size(), 25u);
  EXPECT_EQ(resends[0], 5600u);
  for (std::size_t i = 1; i < resends.size(); ++i) EXPECT_GE(resends[i] - resends[i - 1], 400u);
}

TEST(RudpSendBuffer, RefusesDuplicatesAndOverflow) {
  LogSink sink;
  RudpSendBuffer buffer(
      &sink.log, [](std::span<const std::uint8_t>) {}, [] { return std::uint64_t{0}; });
  for (std::uint16_t s = 0; s < kRudpSendBufferSize; ++s) ASSERT_EQ(buffer.push(s, Bytes{1}), QUORIN_ERR_SUCCESS);
  // Seqnum 3 is already present, and the duplicate check answers before the full buffer is
  // noticed.
  EXPECT_EQ(buffer.push(3, Bytes{1}), QUORIN_ERR_INVALID_DATA);
  EXPECT_EQ(sink.count("Tried to push duplicate seqnum into Rudp Send Buffer"), 1);
  // A seqnum not yet present, pushed into a full buffer, is refused as overflow.
  EXPECT_EQ(buffer.push(100, Bytes{1}), QUORIN_ERR_OVERFLOW);
  EXPECT_EQ(sink.count("Rudp Send Buffer overflow"), 1);
}

}  // namespace
