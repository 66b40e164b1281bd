// Authenticated 1454-byte video packets through Takion's whole receive path on
// one thread (the datagram copied into a receive buffer as the socket read
// takes it, GMAC check with the 64-bit key position, video reorder queue, AV
// event, payload decryption as the stream connection does it) against raw
// OpenSSL AES-128-GCM plus AES-128-CTR over the same bytes.
// Run the Release build: build-rel/bin/takion_bench. It prints both packet
// rates, the ratio, and the goal (10 x 86,000 packets/s, at least 0.5 of raw).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quorin/gkcrypt.h"
#include "quorin/random.h"
#include "takion.h"
#include "takion_internal.h"

namespace {

// Each test packet is 1454 bytes; the first 21 are the clear video header, so every payload is
// 1433 bytes.
constexpr std::size_t kPacket = 1454;
constexpr std::size_t kVideoHeader = 21;
constexpr std::size_t kCycle = 8192;  // packets prepared ahead, then the connection restarts

// Writes v big-endian, e.g. 0x01020304 becomes the bytes 01 02 03 04.
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24), p[1] = std::uint8_t(v >> 16), p[2] = std::uint8_t(v >> 8), p[3] = std::uint8_t(v);
}

// Holds kCycle ready-made packets, sealed by the console-side GKCrypt, and a Takion connection
// that decrypts them with the remote-side one; delivered counts AV events for the end-of-run
// check.
struct Fixture {
  std::uint8_t handshake_key[16];
  std::uint8_t secret[32];
  quorin::QuorinGKCrypt console;  // the console's sending side
  quorin::QuorinGKCrypt remote;   // ours, receiving
  std::vector<std::vector<std::uint8_t>> packets;
  quorin::QuorinTakion takion;
  std::uint64_t delivered = 0;

  // Both sides derive from the same handshake key and secret, so the remote key stream matches
  // what the console used; only the receiving side gets the ring of ring_chunks chunks.
  explicit Fixture(std::size_t ring_chunks) {
    quorin::random_bytes(handshake_key, sizeof(handshake_key));
    quorin::random_bytes(secret, sizeof(secret));
    quorin::gkcrypt_init(&console, nullptr, 0, 3, handshake_key, secret);
    quorin::gkcrypt_init(&remote, nullptr, ring_chunks, 3, handshake_key, secret);
    std::uint64_t key_pos = 0;
    for (std::size_t i = 0; i < kCycle; ++i) {
      std::vector<std::uint8_t> p(kPacket);
      quorin::random_bytes(p.data() + kVideoHeader, kPacket - kVideoHeader);
      p[0] = quorin::QUORIN_TAKION_PACKET_VIDEO;
      // Bytes 1-2 hold the packet index and bytes 3-4 hold i/16, so 16 packets share that value;
      // for i = 35 they are 0x0023 and 2, and the word at byte 5 is (3 << 21) | (15 << 10) =
      // 0x00603C00.
      p[1] = std::uint8_t(i >> 8), p[2] = std::uint8_t(i);
      p[3] = std::uint8_t((i / 16) >> 8), p[4] = std::uint8_t(i / 16);
      put32(&p[5], (std::uint32_t(i % 16) << 21) | (15u << 10));
      // The tag field must be zero while the GMAC runs over the whole packet, header included; the
      // tag is then written into these same four bytes.
      std::memset(&p[10], 0, 4);
      // Only the low 32 bits of the key position go on the wire; bytes 18-20 stay zero from the
      // vector's initialisation.
      put32(&p[14], std::uint32_t(key_pos));
      const std::size_t payload = kPacket - kVideoHeader;
      // The payload uses the key stream 16 bytes past the packet's key position and the GMAC uses
      // the position itself, so each packet consumes 1433 + 16 bytes: packet 0 sits at 0, packet 1
      // at 1449.
      quorin::gkcrypt_xor(&console, key_pos + 16, p.data() + kVideoHeader, payload);
      quorin::gkcrypt_gmac(&console, key_pos, p.data(), p.size(), &p[10]);
      key_pos += payload + 16;
      packets.push_back(std::move(p));
    }
  }

  // Decrypts each AV payload at key_pos + 16, matching the sender's offset; DoNotOptimize keeps
  // that work from being dropped.
  static void on_event(const quorin::QuorinTakionEvent* e, void* user) {
    auto* self = static_cast<Fixture*>(user);
    if (e->type != quorin::QUORIN_TAKION_EVENT_AV) return;
    quorin::gkcrypt_xor(&self->remote, e->av->key_pos + 16, e->av->data, e->av->data_size);
    benchmark::DoNotOptimize(e->av->data);
    ++self->delivered;
  }

  // Reopens the connection so packet indices and key positions can start again at 0 together with
  // the prepared packets; key_pos_remote is reset to match. It also runs once before the first
  // packet.
  void restart() {
    quorin::takion_shutdown(&takion);
    takion.key_pos_remote = 0;
    quorin::QuorinTakionConnectParams p;
    p.protocol_version = 12;
    p.enable_crypt = true;
    p.cb = on_event;
    p.cb_user = this;
    quorin::takion_open_offline(&takion, &p, 1);
    quorin::takion_set_crypt(&takion, nullptr, &remote);
  }

  // The datagram is copied into a buffer the connection hands out, as a socket read would fill it,
  // and then moved into the connection.
  void receive(std::size_t i) {
    quorin::TakionDatagram d;
    d.buf = quorin::takion_datagram_buffer(&takion);
    std::memcpy(d.buf.get(), packets[i].data(), kPacket);
    d.size = kPacket;
    quorin::takion_feed(&takion, std::move(d));
  }

  ~Fixture() { quorin::takion_shutdown(&takion); }
};

// range(0): the receiving GKCrypt's ring (64 chunks as on the stream, or 0:
// every key stream computed on this thread).
void BM_TakionReceivePath(benchmark::State& state) {
  // Timing pauses around each restart, so only packet handling is measured.
  Fixture f(static_cast<std::size_t>(state.range(0)));
  f.restart();
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == kCycle) {
      state.PauseTiming();
      f.restart();
      i = 0;
      state.ResumeTiming();
    }
    f.receive(i++);
  }
  // Up to kCycle packets may go undelivered; with 100,000 iterations at least 91,808 deliveries
  // are needed.
  if (f.delivered + kCycle < static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("packets were not delivered");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
// UseRealTime adds the "/real_time" suffix to the names that main looks up.
BENCHMARK(BM_TakionReceivePath)->Arg(64)->Arg(0)->UseRealTime();

// GCM with no output buffer treats the whole packet as authenticated data, which gives a GMAC tag;
// CTR then encrypts the bytes after the header, like the Takion path does.
void BM_RawOpenSslGcmPlusCtr(benchmark::State& state) {
  std::uint8_t key[16], gmac_key[16], iv[16];
  quorin::random_bytes(key, sizeof(key));
  quorin::random_bytes(gmac_key, sizeof(gmac_key));
  quorin::random_bytes(iv, sizeof(iv));
  EVP_CIPHER_CTX* ctr = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctr, EVP_aes_128_ctr(), nullptr, key, iv);
  EVP_EncryptInit_ex(gcm, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_AEAD_SET_IVLEN, 16, nullptr);
  EVP_EncryptInit_ex(gcm, nullptr, nullptr, gmac_key, nullptr);
  std::vector<std::uint8_t> packet(kPacket);
  quorin::random_bytes(packet.data(), packet.size());
  std::uint8_t tag[16];
  int n = 0;
  for (auto _ : state) {
    EVP_EncryptInit_ex(gcm, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(gcm, nullptr, &n, packet.data(), static_cast<int>(packet.size()));
    EVP_EncryptFinal_ex(gcm, tag, &n);
    EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_EncryptInit_ex(ctr, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctr, packet.data() + kVideoHeader, &n, packet.data() + kVideoHeader,
                      static_cast<int>(packet.size() - kVideoHeader));
    benchmark::DoNotOptimize(tag);
    benchmark::DoNotOptimize(packet.data());
    // Changes the IV for each packet; the last byte wraps after 256 packets.
    ++iv[15];
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  EVP_CIPHER_CTX_free(ctr);
  EVP_CIPHER_CTX_free(gcm);
}
BENCHMARK(BM_RawOpenSslGcmPlusCtr)->UseRealTime();

// Keeps each run's packet rate for the summary.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  // Prints as usual, then keeps items_per_second under each run's name; a later run with the same
  // name replaces the earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // operator[] yields 0 for a benchmark that did not run, and the loop skips such entries.
  const double raw = reporter.rates["BM_RawOpenSslGcmPlusCtr/real_time"];
  // Goal: 860,000 packets/s.
  constexpr double kGoal = 10 * 86000.0;
  for (const char* name : {"BM_TakionReceivePath/64/real_time", "BM_TakionReceivePath/0/real_time"}) {
    const double rate = reporter.rates[name];
    if (rate <= 0 || raw <= 0) continue;
    // For example, 600,000 against 1,000,000 raw gives a ratio of 0.60, which meets the 0.5 goal.
    std::printf("%s: %.0f packets/s (goal %.0f: %s), raw OpenSSL %.0f packets/s, ratio %.2f (goal 0.5: %s)\n", name,
                rate, kGoal, rate >= kGoal ? "met" : "missed", raw, rate / raw, rate / raw >= 0.5 ? "met" : "missed");
  }
  benchmark::Shutdown();
  return 0;
}
