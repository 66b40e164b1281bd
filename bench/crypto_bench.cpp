// The receive path's crypto for one 1454-byte video packet (GMAC check, then
// XOR from the key-stream ring) against raw OpenSSL AES-128-CTR plus
// AES-128-GCM over the same bytes, with contexts made once in both cases.
// Run the Release build: build-rel/bin/crypto_bench.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "quorin/gkcrypt.h"
#include "quorin/random.h"

namespace {

constexpr std::size_t kPacket = 1454;

std::vector<std::uint8_t> random_packet() {
  std::vector<std::uint8_t> p(kPacket);
  quorin::random_bytes(p.data(), p.size());
  return p;
}

// Counts the library's "not in the buffer" warnings: requests the ring missed.
struct MissCounter {
  std::atomic<long> misses{0};
  quorin::QuorinLog log;
  MissCounter() { quorin::quorin_log_init(&log, quorin::QUORIN_LOG_WARNING, &MissCounter::cb, this); }
  static void cb(quorin::QuorinLogLevel, const char* msg, void* user) {
    if (std::strstr(msg, "not in the buffer")) ++static_cast<MissCounter*>(user)->misses;
  }
};

struct Receiver {
  MissCounter counter;
  quorin::QuorinGKCrypt ctx;
  std::vector<std::uint8_t> packet = random_packet();
  std::uint64_t key_pos = 0;

  bool init(std::size_t chunks) {
    std::uint8_t hk[16], secret[32];
    quorin::random_bytes(hk, sizeof(hk));
    quorin::random_bytes(secret, sizeof(secret));
    return quorin::gkcrypt_init(&ctx, &counter.log, chunks, 3, hk, secret) == quorin::QUORIN_ERR_SUCCESS;
  }

  // One packet as the receive thread handles it: check the tag, then decrypt.
  // Each packet's key position follows the previous one, as on the stream.
  void receive() {
    std::uint8_t tag[4];
    quorin::gkcrypt_gmac(&ctx, key_pos, packet.data(), packet.size(), tag);
    quorin::gkcrypt_xor(&ctx, key_pos, packet.data(), packet.size());
    benchmark::DoNotOptimize(tag);
    benchmark::DoNotOptimize(packet.data());
    key_pos += kPacket;
  }

  // Until the generator has filled the whole ring.
  void wait_full() {
    for (;;) {
      {
        std::lock_guard lock(ctx.mutex);
        if (ctx.buffer_populated == ctx.buffer_size) return;
      }
      std::this_thread::yield();
    }
  }

  void report(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
    state.counters["miss_pct"] = 100.0 * static_cast<double>(counter.misses) / static_cast<double>(state.iterations());
  }
};

// The stream's steady state: packets arrive far slower than the generator
// produces key stream (at 100 Mbit/s one packet per ~116 us), so every packet
// finds its key stream in the ring. Key positions cycle through the first
// 64 KiB of a full ring: all hits, the generator idle, the GMAC key still
// changing at the 45000 boundary twice per cycle.
void BM_QuorinReceivePath_Ring(benchmark::State& state) {
  constexpr std::uint64_t kCycle = 44 * kPacket;
  Receiver r;
  if (!r.init(quorin::kGKCryptStreamChunks)) return state.SkipWithError("gkcrypt_init failed");
  r.wait_full();
  for (auto _ : state) {
    r.receive();
    if (r.key_pos >= kCycle) r.key_pos = 0;
  }
  r.report(state);
}
BENCHMARK(BM_QuorinReceivePath_Ring);

// Packets back to back with nothing paused: the generator must keep pace on
// another core, and requests it has not reached are computed directly.
// chunks = 64 is the stream's ring; 0 computes every key stream directly.
void BM_QuorinReceivePath_BackToBack(benchmark::State& state) {
  Receiver r;
  if (!r.init(static_cast<std::size_t>(state.range(0)))) return state.SkipWithError("gkcrypt_init failed");
  for (auto _ : state) r.receive();
  r.report(state);
}
BENCHMARK(BM_QuorinReceivePath_BackToBack)->Arg(64)->Arg(0)->UseRealTime();

void BM_RawOpenSslCtrPlusGcm(benchmark::State& state) {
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
  std::vector<std::uint8_t> packet = random_packet();
  std::uint8_t tag[16];
  int n = 0;
  for (auto _ : state) {
    EVP_EncryptInit_ex(gcm, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(gcm, nullptr, &n, packet.data(), static_cast<int>(packet.size()));
    EVP_EncryptFinal_ex(gcm, tag, &n);
    EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_EncryptInit_ex(ctr, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctr, packet.data(), &n, packet.data(), static_cast<int>(packet.size()));
    benchmark::DoNotOptimize(tag);
    benchmark::DoNotOptimize(packet.data());
    ++iv[15];
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
  EVP_CIPHER_CTX_free(ctr);
  EVP_CIPHER_CTX_free(gcm);
}
BENCHMARK(BM_RawOpenSslCtrPlusGcm);

}  // namespace

BENCHMARK_MAIN();
