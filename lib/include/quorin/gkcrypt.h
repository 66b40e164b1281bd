// GKCrypt: the key stream and GMAC tags of one direction of the Takion stream.
//
// The key stream is AES-128-ECB of counter blocks (IV plus block number, the
// IV read as a little-endian 128-bit number), addressed by byte position
// (key_pos). With a buffer, a generator thread ("Quorin GKCrypt") keeps a
// ring of 4096-byte chunks filled ahead of the consumer, so that the receive
// path copies from memory.
//
// Thread-safety: the ring is shared with the generator under `mutex`. The
// consumer operations (get_key_stream, xor, gmac) are used by one thread at a
// time: the sending instance only under the Takion send lock, the receiving
// one only on the Takion receive thread.
#pragma once

#include <openssl/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "quorin/error.h"
#include "quorin/log.h"
#include "quorin/openssl_ptr.h"

namespace quorin {

inline constexpr std::size_t kGKCryptChunkSize = 4096;
inline constexpr std::size_t kGKCryptStreamChunks = 64;  // the ring the stream connection uses
inline constexpr std::uint64_t kGKCryptGmacPeriod = 45000;
inline constexpr std::uint64_t kGKCryptGmacKeyStep = 44910;  // IV step per period; not the period itself

// The key-stream ring: chunk-aligned storage, wiped before it is freed.
struct GKCryptRingFree {
  std::size_t size = 0;
  void operator()(std::uint8_t* p) const;
};
using GKCryptRing = std::unique_ptr<std::uint8_t, GKCryptRingFree>;

struct QuorinGKCrypt {
  std::uint8_t index = 0;  // 2 sending, 3 receiving
  std::uint8_t stream_key[16] = {};
  std::uint8_t iv[16] = {};
  std::uint8_t gmac_key_base[16] = {};
  std::uint8_t gmac_key_current[16] = {};
  std::uint64_t gmac_key_index_current = 0;

  // The ring; guarded by mutex.
  GKCryptRing buffer;
  std::uint64_t buffer_size = 0;
  std::uint64_t buffer_start_offset = 0;
  std::uint64_t buffer_populated = 0;
  std::uint64_t buffer_min_key_pos = 0;
  std::uint64_t last_key_pos = 0;
  // True while the generator sleeps and nobody has woken it yet: a consumer
  // signals only then, so a burst of requests costs one wake-up, not one each.
  bool generator_idle = false;
  std::mutex mutex;
  std::condition_variable_any cond;
  std::jthread thread;

  const QuorinLog* log = nullptr;

  // Internals: contexts made once per key. The generator owns its own ECB
  // context, the consumer the other; the GCM context is re-keyed only when
  // the period of the GMAC key changes.
  EvpCipherCtxPtr stream_ecb;
  EvpCipherCtxPtr generator_ecb;
  EvpCipherCtxPtr gmac_gcm;
  // Fetched once: a digest named on every call costs a provider lookup, and a
  // new GMAC key is derived every few dozen packets.
  EvpMdPtr sha256;
  std::uint64_t gmac_loaded_period = UINT64_MAX;  // period whose key gmac_gcm holds
  bool initialized = false;

  QuorinGKCrypt() = default;
  QuorinGKCrypt(const QuorinGKCrypt&) = delete;
  QuorinGKCrypt& operator=(const QuorinGKCrypt&) = delete;
  ~QuorinGKCrypt();
};

// Derives the keys; with buffer_chunks > 0 allocates the ring and starts the
// generator. Errors: "Memory error", "Unknown" (logged as "GKCrypt failed to
// generate key and IV"), "Thread error".
QuorinError gkcrypt_init(QuorinGKCrypt* ctx, const QuorinLog* log, std::size_t buffer_chunks, std::uint8_t index,
                         const std::uint8_t handshake_key[16], const std::uint8_t ecdh_secret[32]);

// Stops and joins the generator, frees the contexts and wipes every key and
// the ring. Safe to call twice; the destructor calls it.
void gkcrypt_fini(QuorinGKCrypt* ctx);

// length bytes of key stream at key_pos; both multiples of 16, else "Invalid data".
QuorinError gkcrypt_get_key_stream(QuorinGKCrypt* ctx, std::uint64_t key_pos, std::uint8_t* out, std::size_t length);

// Encrypts or decrypts data in place at any key_pos.
QuorinError gkcrypt_xor(QuorinGKCrypt* ctx, std::uint64_t key_pos, std::uint8_t* data, std::size_t length);

// The 4-byte GMAC tag of a whole packet at key_pos.
QuorinError gkcrypt_gmac(QuorinGKCrypt* ctx, std::uint64_t key_pos, const std::uint8_t* data, std::size_t length,
                         std::uint8_t tag_out[4]);

// The GMAC period of a key position: 0 for 0 and for 1 to 45000, then one per 45000.
inline std::uint64_t gkcrypt_gmac_period(std::uint64_t key_pos) {
  return key_pos == 0 ? 0 : (key_pos - 1) / kGKCryptGmacPeriod;
}

}  // namespace quorin
