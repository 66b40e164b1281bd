// Takion against a scripted console on loopback: the handshake checks, data
// order and acks, the video reorder timeout, authentication, and the media
// filter. The console side is written here from the packet layouts.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "log_sink.h"
#include "platform/clock.h"
#include "platform/net_socket.h"
#include "quorin/diagnostics.h"
#include "quorin/random.h"
#include "takion.h"

namespace {

using namespace quorin;
using testing_support::LogSink;
using Bytes = std::vector<std::uint8_t>;

// These helpers read and write big-endian values.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8), p[1] = std::uint8_t(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24), p[1] = std::uint8_t(v >> 16), p[2] = std::uint8_t(v >> 8), p[3] = std::uint8_t(v);
}
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// kConsoleTag is both the console's tag and its first TSN: data tests start at kConsoleTag, and
// the client's cookie and acks must carry it.
constexpr std::uint32_t kConsoleTag = 0x11223344;

// recv_from records the client's address in client, so send reaches the client only after at least
// one recv has succeeded.
struct ScriptedConsole {
  platform::UdpSocket sock = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
  platform::SockAddr client;
  std::uint32_t client_tag = 0;
  QuorinGKCrypt* crypt = nullptr;  // tags what it sends when set
  std::uint64_t key_pos = 0;

  ScriptedConsole() { sock.bind(platform::SockAddr::ipv4(*platform::parse_ipv4("127.0.0.1"), 0)); }
  std::uint16_t port() { return sock.local_address()->port; }

  // Returns nullopt on a timeout or a receive error; otherwise the buffer is cut to the received
  // size.
  std::optional<Bytes> recv(int timeout_ms = 3000) {
    if (platform::wait_readable(sock.fd(), nullptr, timeout_ms) != platform::WaitResult::kReady) return std::nullopt;
    Bytes b(2048);
    int e = 0;
    const long n = sock.recv_from(b, &client, &e);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
  void send(Bytes b) { sock.send_to(b, client); }

  Bytes control(std::uint8_t chunk, std::uint8_t flags, const Bytes& payload) {
    // The header is 17 bytes. Byte 0 is left 0, bytes 1–4 hold the client's tag, 5–8 the MAC, 9–12
    // the key position, 13 the chunk type and 14 the flags. Bytes 15–16 hold the chunk length
    // including its 4-byte chunk header: a 48-byte init ack gives 52.
    Bytes p(17 + payload.size(), 0);
    put32(&p[1], client_tag);
    p[13] = chunk;
    p[14] = flags;
    put16(&p[15], std::uint16_t(payload.size() + 4));
    std::copy(payload.begin(), payload.end(), p.begin() + 17);
    if (crypt) {
      put32(&p[9], std::uint32_t(key_pos));
      Bytes copy = p;
      std::memset(&copy[9], 0, 4);  // the key position is outside the MAC of control packets
      gkcrypt_gmac(crypt, key_pos, copy.data(), copy.size(), &p[5]);
      // Each signed packet advances key_pos by its full size. A data packet carrying one byte is
      // 17 + 9 + 1 = 27 bytes, so the next packet is signed at key_pos + 27.
      key_pos += p.size();
    }
    return p;
  }
  Bytes data(std::uint32_t tsn, std::uint8_t data_type, const Bytes& bytes) {
    // The data payload holds the TSN at 0, the 16-bit value 1 at 4 and data_type at 8, followed by
    // the bytes; control is given flags 1.
    Bytes payload(9, 0);
    put32(&payload[0], tsn);
    put16(&payload[4], 1);
    payload[8] = data_type;
    payload.insert(payload.end(), bytes.begin(), bytes.end());
    return control(0, 1, payload);
  }

  // Answers the init and the cookie (when the client goes on to send it).
  bool handshake(std::uint16_t inbound = 100, bool second_init_ack = false, std::uint16_t outbound = 100) {
    auto init = recv();
    if (!init || init->size() != 33 || (*init)[13] != 1) return false;
    client_tag = get32(&(*init)[17]);
    Bytes ack(48, 0);
    put32(&ack[0], kConsoleTag);
    put32(&ack[4], 102400);
    put16(&ack[8], outbound);
    put16(&ack[10], inbound);
    put32(&ack[12], kConsoleTag);
    std::memset(&ack[16], 0xc0, 32);
    send(control(2, 0, ack));
    // With stream counts outside what the client accepts (inbound below 100, outbound 0 or above
    // 100), no cookie is expected, so the console returns without waiting for one.
    if (inbound < 100 || outbound < 1 || outbound > 100) return true;
    auto cookie = recv();
    // The cookie must be 49 bytes (17 plus the 32 echoed bytes) with chunk type 10 and be
    // addressed to kConsoleTag. The optional repeated init ack is sent before the cookie ack
    // (chunk 11).
    if (!cookie || cookie->size() != 49 || (*cookie)[13] != 10 || get32(&(*cookie)[1]) != kConsoleTag) return false;
    if (second_init_ack) send(control(2, 0, ack));
    send(control(11, 0, {}));
    return true;
  }
};

struct Event {
  QuorinTakionEventType type;
  Bytes data;
  std::uint16_t packet_index = 0;
  bool is_haptics = false;
  // at_us is the monotonic time in µs when the callback ran; the timing tests compare it.
  std::uint64_t at_us = 0;
};

struct Client {
  LogSink sink;
  QuorinTakion takion;
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<Event> events;

  // Runs on the Takion side, copies what the tests need out of the event and queues it under the
  // mutex for next().
  static void cb(const QuorinTakionEvent* e, void* user) {
    auto* self = static_cast<Client*>(user);
    Event ev{e->type, {}, 0, false, platform::monotonic_ns() / 1000};
    if (e->type == QUORIN_TAKION_EVENT_DATA) ev.data.assign(e->data.buf, e->data.buf + e->data.buf_size);
    if (e->type == QUORIN_TAKION_EVENT_AV) {
      ev.packet_index = e->av->packet_index;
      ev.is_haptics = e->av->is_haptics;
    }
    std::lock_guard lock(self->mutex);
    self->events.push_back(std::move(ev));
    self->cond.notify_all();
  }
  void open(std::uint16_t port, std::uint32_t disabled_media = 0) {
    QuorinTakionConnectParams p;
    p.log = &sink.log;
    p.addr = platform::SockAddr::ipv4(*platform::parse_ipv4("127.0.0.1"), port);
    p.cb = cb;
    p.cb_user = this;
    p.protocol_version = 12;
    p.disabled_media = disabled_media;
    // -1 is passed as takion_open's third argument.
    ASSERT_EQ(takion_open(&takion, &p, -1), QUORIN_ERR_SUCCESS);
  }
  // Opens and lets the console answer the handshake, up to the connected event.
  void connect_to(ScriptedConsole& console, std::uint32_t disabled_media = 0) {
    open(console.port(), disabled_media);
    ASSERT_TRUE(console.handshake());
    auto e = next();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->type, QUORIN_TAKION_EVENT_CONNECTED);
  }
  // Pops the oldest queued event, or returns nullopt after timeout_ms with nothing queued.
  std::optional<Event> next(int timeout_ms = 3000) {
    std::unique_lock lock(mutex);
    if (!cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !events.empty(); }))
      return std::nullopt;
    Event e = std::move(events.front());
    events.pop_front();
    return e;
  }
  // The destructor body runs before the members are destroyed, so Takion is shut down while the
  // mutex and queue that cb uses still exist.
  ~Client() { takion_shutdown(&takion); }
};

// Byte 0 is the type (2 video, 3 audio below) and bytes 1–2 the packet index. For video the unit
// index is packed as (unit << 21) | (15 << 10): unit 2 gives 0x00403C00. Other types shift it by
// 24. Byte 18 is set as given.
Bytes av(std::uint8_t type, std::uint16_t packet_index, std::uint32_t unit_index, std::uint8_t byte18) {
  Bytes b(40, 0);
  b[0] = type;
  put16(&b[1], packet_index);
  put32(&b[5], type == 2 ? (unit_index << 21) | (15u << 10) : (unit_index << 24));
  b[18] = byte18;
  return b;
}

struct HandshakeCase {
  const char* name;
  std::uint16_t inbound;
  std::uint16_t outbound;
  bool second_init_ack;
  QuorinTakionEventType outcome;
  const char* line;
};

// Stream counts outside the accepted range fail the min/max check and disconnect. A repeated init
// ack is passed over and the connection still completes. Each case logs its line once.
TEST(TakionLoopback, HandshakeChecksTheInitAckAndPassesOverARepeatedOne) {
  const HandshakeCase cases[] = {
      {"too few inbound streams", 99, 100, false, QUORIN_TAKION_EVENT_DISCONNECTED, "Takion min/max check failed"},
      {"no outbound stream", 100, 0, false, QUORIN_TAKION_EVENT_DISCONNECTED, "Takion min/max check failed"},
      {"too many outbound streams", 100, 101, false, QUORIN_TAKION_EVENT_DISCONNECTED, "Takion min/max check failed"},
      {"second init ack", 100, 100, true, QUORIN_TAKION_EVENT_CONNECTED,
       "Received second init ack, looking for cookie ack in next message"},
  };
  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConsole console;
    Client client;
    client.open(console.port());
    ASSERT_TRUE(console.handshake(c.inbound, c.second_init_ack, c.outbound));
    auto e = client.next(6000);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, c.outcome);
    EXPECT_EQ(client.sink.count(c.line), 1);
  }
}

TEST(TakionLoopback, ChunkOneAheadIsHeldThenBothDeliveredWithOneAck) {
  ScriptedConsole console;
  Client client;
  ASSERT_NO_FATAL_FAILURE(client.connect_to(console));
  // TSN kConsoleTag + 1 is sent before kConsoleTag, so it must be held until the gap fills and
  // then delivered second.
  console.send(console.data(kConsoleTag + 1, 0, {0xbb}));
  console.send(console.data(kConsoleTag, 0, {0xaa}));
  auto first = client.next(), second = client.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data, Bytes{0xaa});
  EXPECT_EQ(second->data, Bytes{0xbb});
  auto ack = console.recv();
  ASSERT_TRUE(ack);
  // A single 29-byte ack, chunk type 3, carries kConsoleTag + 1 at byte 17 and covers both chunks.
  ASSERT_EQ(ack->size(), 29u);
  EXPECT_EQ((*ack)[13], 3);
  EXPECT_EQ(get32(&(*ack)[17]), kConsoleTag + 1) << "one ack, for the later tsn";
}

TEST(TakionLoopback, VideoPacketMissingPastSixteenMsIsSkipped) {
  ScriptedConsole console;
  Client client;
  ASSERT_NO_FATAL_FAILURE(client.connect_to(console));
  // Packet 100 starts the sequence; 101 is never sent, so 102 and 103 wait behind the gap.
  console.send(av(2, 100, 0, 0));
  auto e = client.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->packet_index, 100);
  const std::uint64_t sent = platform::monotonic_ns() / 1000;
  console.send(av(2, 102, 2, 0));
  console.send(av(2, 103, 3, 0));
  auto a = client.next(), b = client.next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->packet_index, 102);
  EXPECT_EQ(b->packet_index, 103);
  // sent is taken just before 102 is sent, so the gap of at least 16000 µs bounds the reorder wait
  // from below.
  EXPECT_GE(a->at_us - sent, 16000u);
}

// Gaps that arrive together are given up together: each waits from when the
// packet behind it arrived, and none waits for more packets to come.
TEST(TakionLoopback, VideoGapsQueuedTogetherAreSkippedTogether) {
  ScriptedConsole console;
  Client client;
  ASSERT_NO_FATAL_FAILURE(client.connect_to(console));
  console.send(av(2, 100, 0, 0));
  ASSERT_TRUE(client.next());
  // Gaps are left at 101, 103, 105 and 107. Each packet's unit index is its packet index minus
  // 100.
  for (std::uint16_t index : {102, 104, 106, 108}) console.send(av(2, index, std::uint16_t(index - 100), 0));
  std::vector<std::uint64_t> at;
  for (int i = 0; i < 4; ++i) {
    auto e = client.next();
    ASSERT_TRUE(e) << "packet " << i << " of 4 still held after a gap";
    EXPECT_EQ(e->packet_index, 102 + 2 * i);
    at.push_back(e->at_us);
  }
  // Skipped one after another, the last would come three more waits later.
  EXPECT_LT(at.back() - at.front(), 16000u);
}

// A wake-up with nothing to read (here the self-test's simulated one) is
// counted and the receive waits again for what does come.
TEST(TakionLoopback, ReceivesThatFindNothingCountAsSpuriousWakeups) {
  ScriptedConsole console;
  Client client;
  ASSERT_NO_FATAL_FAILURE(client.connect_to(console));
  // Counters are reset first so that only this test's receives are counted.
  diagnostics_reset();
  // The next two receives report nothing to read. They must be counted as spurious, use up the
  // simulated budget, and still let the data through.
  diagnostics_simulate_would_block(2);
  console.send(console.data(kConsoleTag, 0, {0xaa}));
  auto e = client.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, Bytes{0xaa});
  EXPECT_EQ(diagnostics_read().spurious_wakeups, 2u);
  EXPECT_EQ(diagnostics_simulated_would_block(), 0u);
}

TEST(TakionLoopback, HapticsPassWhileAudioIsDisabled) {
  ScriptedConsole console;
  Client client;
  // disabled_media 1 disables audio. The audio packet (byte 18 = 0) is dropped, so the first event
  // must be the haptics packet, index 2.
  ASSERT_NO_FATAL_FAILURE(client.connect_to(console, 1));
  console.send(av(3, 1, 0, 0));  // audio
  console.send(av(3, 2, 0, 2));  // haptics
  auto e = client.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, QUORIN_TAKION_EVENT_AV);
  EXPECT_TRUE(e->is_haptics);
  EXPECT_EQ(e->packet_index, 2);
}

TEST(TakionLoopback, BadMacIsDroppedAndTheNextPacketStillAuthenticates) {
  ScriptedConsole console;
  Client client;
  ASSERT_NO_FATAL_FAILURE(client.connect_to(console));
  std::uint8_t key[16], secret[32];
  random_bytes(key, sizeof(key));
  random_bytes(secret, sizeof(secret));
  QuorinGKCrypt local, remote, console_send;
  // The client's remote GKCrypt and console_send share index 3, key and secret, so the console's
  // tags match what the client checks. local uses index 2.
  ASSERT_EQ(gkcrypt_init(&local, nullptr, 0, 2, key, secret), QUORIN_ERR_SUCCESS);
  ASSERT_EQ(gkcrypt_init(&remote, nullptr, 0, 3, key, secret), QUORIN_ERR_SUCCESS);
  ASSERT_EQ(gkcrypt_init(&console_send, nullptr, 0, 3, key, secret), QUORIN_ERR_SUCCESS);
  takion_set_crypt(&client.takion, &local, &remote);
  console.crypt = &console_send;
  Bytes bad = console.data(kConsoleTag, 0, {1});
  // Byte 5 is the start of the MAC, so this packet fails authentication.
  bad[5] ^= 0xff;
  console.send(bad);
  // The bad packet already advanced the console's key_pos, so this good packet is signed at a
  // later key position.
  console.send(console.data(kConsoleTag, 0, {2}));
  auto e = client.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, Bytes{2});
  EXPECT_EQ(client.sink.count("Takion packet MAC mismatch for packet type 0"), 1);
  auto ack = console.recv();  // the client's ack is tagged with its local GKCrypt
  ASSERT_TRUE(ack);
  QuorinGKCrypt console_recv;
  // console_recv uses the client's local index 2 so it can compute the same tag as the client.
  // Bytes 5–12 (MAC and key position) are zeroed, and the GMAC is taken at the key position read
  // from byte 9.
  ASSERT_EQ(gkcrypt_init(&console_recv, nullptr, 0, 2, key, secret), QUORIN_ERR_SUCCESS);
  Bytes copy = *ack;
  std::memset(&copy[5], 0, 8);
  std::uint8_t tag[4];
  gkcrypt_gmac(&console_recv, get32(&(*ack)[9]), copy.data(), copy.size(), tag);
  EXPECT_EQ(std::memcmp(tag, &(*ack)[5], 4), 0);
  takion_shutdown(&client.takion);  // before the GKCrypts go
}

}  // namespace
