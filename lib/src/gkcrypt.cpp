/*
 * Derives a stream key and IV from a handshake key and an ECDH secret, produces an AES-128
 * counter-mode key stream, XORs data with it and computes truncated GMAC tags whose key changes
 * per period. With a ring configured, a background thread fills it chunk by chunk ahead of the
 * consumer. Callers copy or XOR straight from the ring under the shared mutex, and a request
 * outside the ring's window is computed on the caller's thread with its own ECB context. While the
 * thread runs, only it moves the window; consumers only raise last_key_pos and wake it.
 * gkcrypt_init must succeed before the other calls, and gkcrypt_fini stops the thread before
 * releasing what it uses.
 */
#include "quorin/gkcrypt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/secure_wipe.h"
#include "worker.h"

namespace quorin {

namespace {

using Byte = std::uint8_t;
using ull = unsigned long long;

// One generator step and one ring slot; the ring is buffer_chunks of these, allocated with this
// alignment.
constexpr std::uint64_t kChunk = kGKCryptChunkSize;

// The counter blocks are little-endian; on such a host these are plain moves,
// which keeps building 256 blocks per chunk far cheaper than encrypting them.
std::uint64_t load_le64(const Byte* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

void store_le64(Byte* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// IV plus n, the IV read as a little-endian 128-bit number.
void iv_add(const Byte iv[16], std::uint64_t n, Byte out[16]) {
  const std::uint64_t lo = load_le64(iv);
  const std::uint64_t sum = lo + n;
  store_le64(out, sum);
  // The carry moves into the high half when the low half wraps: a low half of 0xffffffffffffffff
  // plus 1 gives a low half of 0 and the high half plus 1.
  store_le64(out + 8, load_le64(iv + 8) + (sum < lo ? 1 : 0));
}

// Works eight bytes at a time through memcpy, so neither pointer needs to be aligned, then
// finishes the tail byte by byte.
void xor_bytes(Byte* data, const Byte* key, std::size_t length) {
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, data + i, 8);
    std::memcpy(&b, key + i, 8);
    a ^= b;
    std::memcpy(data + i, &a, 8);
  }
  for (; i < length; ++i) data[i] ^= key[i];
}

// Key stream for [key_pos, key_pos + length), both multiples of 16: the counter
// blocks are written into out and encrypted there.
bool generate(EVP_CIPHER_CTX* ecb, const Byte iv[16], std::uint64_t key_pos, Byte* out, std::size_t length) {
  const std::uint64_t iv_lo = load_le64(iv);
  const std::uint64_t iv_hi = load_le64(iv + 8);
  // Counter block b is the IV plus b, where b counts 16-byte blocks from key position 0; key_pos
  // 0x40 starts at IV + 4. Encrypting these blocks in place with AES-128-ECB turns them into
  // counter-mode key stream.
  std::uint64_t block = key_pos / 16;
  for (std::size_t off = 0; off < length; off += 16, ++block) {
    const std::uint64_t lo = iv_lo + block;
    store_le64(out + off, lo);
    store_le64(out + off + 8, iv_hi + (lo < iv_lo ? 1 : 0));
  }
  while (length > 0) {
    // EVP_EncryptUpdate takes an int length, so larger requests go in pieces of the largest
    // multiple of 16 that fits. Without padding, each piece must come back whole.
    const int chunk = length > (INT_MAX & ~15) ? (INT_MAX & ~15) : static_cast<int>(length);
    int written = 0;
    if (EVP_EncryptUpdate(ecb, out, &written, out, chunk) != 1 || written != chunk) return false;
    out += chunk;
    length -= static_cast<std::size_t>(chunk);
  }
  return true;
}

// The seed is the 16-byte base followed by the IV advanced by period * kGKCryptGmacKeyStep. Its
// SHA-256 digest is folded to 16 bytes by XORing its two halves. Seed and digest are wiped on
// success and on failure, and a null sha256 fails.
bool gmac_key_for_period(const EVP_MD* sha256, const Byte base[16], const Byte iv[16], std::uint64_t period,
                         Byte out[16]) {
  Byte seed[32];
  std::copy(base, base + 16, seed);
  iv_add(iv, period * kGKCryptGmacKeyStep, seed + 16);
  Byte digest[32];
  unsigned int size = 0;
  const bool ok = sha256 && EVP_Digest(seed, sizeof(seed), digest, &size, sha256, nullptr) == 1 && size == 32;
  if (ok) {
    for (int i = 0; i < 16; ++i) out[i] = digest[i] ^ digest[16 + i];
  }
  platform::secure_wipe(seed, sizeof(seed));
  platform::secure_wipe(digest, sizeof(digest));
  return ok;
}

// Padding is off, so each update of whole blocks returns exactly its input length, which generate
// checks. Any failed step yields a null pointer.
EvpCipherCtxPtr make_ecb(const Byte key[16]) {
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1) {
    return ctx;
  }
  return nullptr;
}

// Key and IV stay unset here: gkcrypt_gmac loads the key when the period changes and the IV on
// every call. Only the 16-byte IV length is fixed now.
EvpCipherCtxPtr make_gcm() {
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 16, nullptr) == 1) {
    return ctx;
  }
  return nullptr;
}

// Keeps the ring ahead of the consumer. It sleeps until the ring has free room or the last
// requested position is past the middle of the populated window, then produces one chunk per pass.
// The ring holds key positions [buffer_min_key_pos, buffer_min_key_pos + buffer_populated),
// starting at buffer_start_offset and wrapping at buffer_size.
void generator_main(QuorinGKCrypt* ctx, const std::stop_token& stop) {
  QUORIN_LOGV(ctx->log, "GKCrypt %d thread starting", ctx->index);
  std::unique_lock lock(ctx->mutex);
  for (;;) {
    const auto ready = [ctx] {
      return ctx->buffer_populated < ctx->buffer_size ||
             ctx->buffer_min_key_pos + ctx->buffer_populated / 2 < ctx->last_key_pos;
    };
    // generator_idle is true only while the thread waits, so with_ring notifies only a sleeping
    // thread.
    while (!ready() && !stop.stop_requested()) {
      ctx->generator_idle = true;
      ctx->cond.wait(lock, stop, ready);
    }
    ctx->generator_idle = false;
    if (stop.stop_requested()) break;
    // Once the consumer has gone past everything in the window, the old bytes are of no use. The
    // window restarts empty at last_key_pos rounded down to a chunk boundary.
    if (ctx->buffer_min_key_pos + ctx->buffer_populated < ctx->last_key_pos) {
      const std::uint64_t new_min = ctx->last_key_pos / kChunk * kChunk;
      QUORIN_LOGV(ctx->log,
                  "Already requested a higher key pos than in the buffer, skipping ahead from min %#llx to %#llx",
                  static_cast<ull>(ctx->buffer_min_key_pos), static_cast<ull>(new_min));
      ctx->buffer_min_key_pos = new_min;
      ctx->buffer_start_offset = 0;
      ctx->buffer_populated = 0;
    } else if (ctx->buffer_populated == ctx->buffer_size) {
      ctx->buffer_start_offset = (ctx->buffer_start_offset + kChunk) % ctx->buffer_size;
      ctx->buffer_min_key_pos += kChunk;
      ctx->buffer_populated = ctx->buffer_size - kChunk;
    }
    const std::uint64_t key_pos = ctx->buffer_min_key_pos + ctx->buffer_populated;
    const std::uint64_t offset = (ctx->buffer_populated + ctx->buffer_start_offset) % ctx->buffer_size;
    // The slot lies outside the populated window, so consumers never read it
    // while it is written; only this thread moves the window.
    lock.unlock();
    const bool ok = generate(ctx->generator_ecb.get(), ctx->iv, key_pos, ctx->buffer.get() + offset, kChunk);
    lock.lock();
    // On failure the thread ends, and later ring misses are served by the callers' direct path.
    if (!ok) {
      QUORIN_LOGE(ctx->log, "GKCrypt failed to generate key stream chunk");
      break;
    }
    ctx->buffer_populated += kChunk;
  }
}

// Looks the aligned range up in the ring and, on a hit, hands fn the ring's
// bytes (in one or two pieces) with the lock held. Raises last_key_pos and
// wakes the generator once the consumer is past the middle of the window.
template <typename Fn>
bool with_ring(QuorinGKCrypt* ctx, std::uint64_t key_pos, std::uint64_t length, Fn&& fn) {
  bool hit;
  bool wake = false;
  std::uint64_t size, start, populated, min_pos, last_pos;
  {
    std::lock_guard lock(ctx->mutex);
    if (ctx->last_key_pos < key_pos + length) ctx->last_key_pos = key_pos + length;
    // A hit needs the whole range inside the window; the offset maps the key position onto the
    // wrapped ring.
    hit = key_pos >= ctx->buffer_min_key_pos && key_pos + length < ctx->buffer_min_key_pos + ctx->buffer_populated;
    if (hit) {
      const std::uint64_t offset = (key_pos - ctx->buffer_min_key_pos + ctx->buffer_start_offset) % ctx->buffer_size;
      // A range that crosses the ring's end is handed over in two pieces, and at tells fn where
      // each piece sits in the request. With buffer_size 0x4000, offset 0x3ff0 and length 0x20, fn
      // gets 0x10 bytes at at 0, then 0x10 bytes from the ring's start at at 0x10.
      const std::uint64_t first = std::min(length, ctx->buffer_size - offset);
      fn(ctx->buffer.get() + offset, 0, first);
      if (first < length) fn(ctx->buffer.get(), first, length - first);
    }
    if (ctx->generator_idle && ctx->buffer_min_key_pos + ctx->buffer_populated / 2 < ctx->last_key_pos) {
      ctx->generator_idle = false;
      wake = true;
    }
    // A snapshot for the miss message, so the logging runs without the lock.
    size = ctx->buffer_size;
    start = ctx->buffer_start_offset;
    populated = ctx->buffer_populated;
    min_pos = ctx->buffer_min_key_pos;
    last_pos = ctx->last_key_pos;
  }
  // Signalled after unlocking, so that the generator does not wake into a held mutex.
  if (wake) ctx->cond.notify_one();
  if (!hit) {
    QUORIN_LOGW(ctx->log,
                "Requested key stream for key pos %#llx on GKCrypt %d, but it's not in the buffer: key buf size %#llx, "
                "start offset: %#llx, populated: %#llx, min key pos: %#llx, last key pos: %#llx",
                static_cast<ull>(key_pos), ctx->index, static_cast<ull>(size), static_cast<ull>(start),
                static_cast<ull>(populated), static_cast<ull>(min_pos), static_cast<ull>(last_pos));
  }
  return hit;
}

}  // namespace

// Wipes the whole ring before freeing it, since it holds key stream.
void GKCryptRingFree::operator()(std::uint8_t* p) const {
  platform::secure_wipe(p, size);
  std::free(p);
}

QuorinGKCrypt::~QuorinGKCrypt() {
  gkcrypt_fini(this);
}

QuorinError gkcrypt_init(QuorinGKCrypt* ctx, const QuorinLog* log, std::size_t buffer_chunks, std::uint8_t index,
                         const Byte handshake_key[16], const Byte ecdh_secret[32]) {
  // Calling fini first stops any thread and wipes the state of an earlier init, so init can be
  // repeated on one context.
  gkcrypt_fini(ctx);
  ctx->log = log;
  ctx->index = index;
  // Rejects chunk counts whose byte size would overflow size_t, before that size is computed.
  if (buffer_chunks > SIZE_MAX / kChunk) return QUORIN_ERR_MEMORY;

  // The HMAC-SHA256 input is 21 bytes: three leading bytes that carry index, the 16-byte handshake
  // key, then two trailing bytes. It is keyed by the ECDH secret; the digest's first half becomes
  // the stream key and its second half the IV.
  Byte data[21] = {0x01, index, 0x00};
  std::copy(handshake_key, handshake_key + 16, data + 3);
  data[19] = 0x01;
  data[20] = 0x00;
  Byte digest[32];
  unsigned int size = 0;
  const bool derived = HMAC(EVP_sha256(), ecdh_secret, 32, data, sizeof(data), digest, &size) && size == 32;
  if (derived) {
    std::copy(digest, digest + 16, ctx->stream_key);
    std::copy(digest + 16, digest + 32, ctx->iv);
  }
  platform::secure_wipe(data, sizeof(data));
  platform::secure_wipe(digest, sizeof(digest));
  ctx->sha256.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  // The period-0 GMAC key is the base from which every later period's key is derived.
  if (!derived || !gmac_key_for_period(ctx->sha256.get(), ctx->stream_key, ctx->iv, 0, ctx->gmac_key_base)) {
    QUORIN_LOGE(log, "GKCrypt failed to generate key and IV");
    gkcrypt_fini(ctx);
    return QUORIN_ERR_UNKNOWN;
  }
  std::copy(ctx->gmac_key_base, ctx->gmac_key_base + 16, ctx->gmac_key_current);
  ctx->gmac_key_index_current = 0;
  // initialized is set before the contexts exist; each failure below goes through gkcrypt_fini,
  // which clears it again.
  ctx->initialized = true;

  ctx->stream_ecb = make_ecb(ctx->stream_key);
  ctx->gmac_gcm = make_gcm();
  // The generator thread gets its own ECB context, because it encrypts at the same time as callers
  // use stream_ecb on the direct path.
  if (buffer_chunks > 0) ctx->generator_ecb = make_ecb(ctx->stream_key);
  if (!ctx->stream_ecb || !ctx->gmac_gcm || (buffer_chunks > 0 && !ctx->generator_ecb)) {
    QUORIN_LOGE(log, "GKCrypt failed to generate key and IV");
    gkcrypt_fini(ctx);
    return QUORIN_ERR_UNKNOWN;
  }
  // Without chunks there is no ring and no thread, and every request is computed on the caller's
  // thread.
  if (buffer_chunks == 0) return QUORIN_ERR_SUCCESS;

  ctx->buffer_size = buffer_chunks * kChunk;
  // The size is a multiple of kChunk, as aligned_alloc requires for this alignment.
  ctx->buffer =
      GKCryptRing(static_cast<Byte*>(std::aligned_alloc(kChunk, ctx->buffer_size)), GKCryptRingFree{ctx->buffer_size});
  if (!ctx->buffer) {
    gkcrypt_fini(ctx);
    return QUORIN_ERR_MEMORY;
  }
  // The thread starts last, once the keys, contexts and ring it reads are all in place.
  const QuorinError err = start_named_thread(ctx->thread, "Quorin GKCrypt",
                                             [ctx](const std::stop_token& stop) { generator_main(ctx, stop); });
  if (err != QUORIN_ERR_SUCCESS) gkcrypt_fini(ctx);
  return err;
}

void gkcrypt_fini(QuorinGKCrypt* ctx) {
  // The thread is stopped and joined before the contexts and ring it uses are released.
  if (ctx->thread.joinable()) {
    ctx->thread.request_stop();
    ctx->thread.join();
  }
  ctx->stream_ecb.reset();
  ctx->generator_ecb.reset();
  ctx->gmac_gcm.reset();
  ctx->sha256.reset();
  ctx->buffer.reset();
  platform::secure_wipe(ctx->stream_key, sizeof(ctx->stream_key));
  platform::secure_wipe(ctx->iv, sizeof(ctx->iv));
  platform::secure_wipe(ctx->gmac_key_base, sizeof(ctx->gmac_key_base));
  platform::secure_wipe(ctx->gmac_key_current, sizeof(ctx->gmac_key_current));
  ctx->gmac_key_index_current = 0;
  // UINT64_MAX marks that no GMAC key is loaded in gmac_gcm, so the next gkcrypt_gmac loads one.
  ctx->gmac_loaded_period = UINT64_MAX;
  ctx->buffer_size = ctx->buffer_start_offset = ctx->buffer_populated = 0;
  ctx->buffer_min_key_pos = ctx->last_key_pos = 0;
  ctx->generator_idle = false;
  ctx->initialized = false;
}

QuorinError gkcrypt_get_key_stream(QuorinGKCrypt* ctx, std::uint64_t key_pos, Byte* out, std::size_t length) {
  if (!ctx->initialized) return QUORIN_ERR_UNINITIALIZED;
  // Position and length must both be whole blocks; gkcrypt_xor handles unaligned ranges.
  if (key_pos % 16 != 0 || length % 16 != 0) return QUORIN_ERR_INVALID_DATA;
  if (ctx->buffer) {
    const bool hit = with_ring(ctx, key_pos, length, [out](const Byte* ring, std::uint64_t at, std::uint64_t n) {
      std::memcpy(out + at, ring, n);
    });
    if (hit) return QUORIN_ERR_SUCCESS;
  }
  // Misses and contexts without a ring compute the stream directly with stream_ecb.
  return generate(ctx->stream_ecb.get(), ctx->iv, key_pos, out, length) ? QUORIN_ERR_SUCCESS : QUORIN_ERR_UNKNOWN;
}

QuorinError gkcrypt_xor(QuorinGKCrypt* ctx, std::uint64_t key_pos, Byte* data, std::size_t length) {
  if (!ctx->initialized) return QUORIN_ERR_UNINITIALIZED;
  if (length == 0) return QUORIN_ERR_SUCCESS;
  // The request is widened to whole blocks and only the bytes inside it are XORed. key_pos 0x25
  // with length 10 gives lead 5, aligned_pos 0x20 and aligned_len 16, so key stream bytes 5 to 14
  // meet data bytes 0 to 9.
  const std::uint64_t lead = key_pos % 16;
  const std::uint64_t aligned_pos = key_pos - lead;
  const std::uint64_t aligned_len = (length + lead + 15) / 16 * 16;
  if (ctx->buffer) {
    // XOR straight from the ring: no copy of the key stream, no scratch buffer.
    const bool hit = with_ring(ctx, aligned_pos, aligned_len,
                               [data, lead, length](const Byte* ring, std::uint64_t at, std::uint64_t n) {
                                 // at is where this ring piece starts in the aligned range; from
                                 // and to clip it to the part that covers data.
                                 const std::uint64_t from = std::max(at, lead);
                                 const std::uint64_t to = std::min<std::uint64_t>(at + n, lead + length);
                                 if (from < to) xor_bytes(data + (from - lead), ring + (from - at), to - from);
                               });
    if (hit) return QUORIN_ERR_SUCCESS;
  }
  // Computed directly in pieces through a fixed scratch area, so that no
  // length needs an allocation.
  alignas(16) Byte scratch[kChunk];
  QuorinError err = QUORIN_ERR_SUCCESS;
  for (std::uint64_t done = 0; done < aligned_len; done += kChunk) {
    const std::uint64_t piece = std::min<std::uint64_t>(kChunk, aligned_len - done);
    if (!generate(ctx->stream_ecb.get(), ctx->iv, aligned_pos + done, scratch, piece)) {
      err = QUORIN_ERR_UNKNOWN;
      break;
    }
    // The same clipping is done per scratch piece, with done as the piece's start in the aligned
    // range.
    const std::uint64_t from = std::max(done, lead);
    const std::uint64_t to = std::min<std::uint64_t>(done + piece, lead + length);
    if (from < to) xor_bytes(data + (from - lead), scratch + (from - done), to - from);
  }
  // Only the bytes a packet used hold key stream; wiping all of it would cost
  // as much as the decryption itself.
  platform::secure_wipe(scratch, static_cast<std::size_t>(std::min<std::uint64_t>(aligned_len, kChunk)));
  return err;
}

QuorinError gkcrypt_gmac(QuorinGKCrypt* ctx, std::uint64_t key_pos, const Byte* data, std::size_t length,
                         Byte tag_out[4]) {
  if (!ctx->initialized) return QUORIN_ERR_UNINITIALIZED;
  const std::uint64_t period = gkcrypt_gmac_period(key_pos);
  Byte earlier[16];
  const Byte* key = ctx->gmac_key_current;
  // The current key only moves forward. A later period derives and keeps its key, always from
  // gmac_key_base and never from the previous key.
  if (period > ctx->gmac_key_index_current) {
    if (!gmac_key_for_period(ctx->sha256.get(), ctx->gmac_key_base, ctx->iv, period, ctx->gmac_key_current))
      return QUORIN_ERR_UNKNOWN;
    ctx->gmac_key_index_current = period;
  } else if (period < ctx->gmac_key_index_current) {
    // A late packet of an earlier period: its key is used once and the current one stays.
    if (period == 0) {
      key = ctx->gmac_key_base;
    } else {
      if (!gmac_key_for_period(ctx->sha256.get(), ctx->gmac_key_base, ctx->iv, period, earlier))
        return QUORIN_ERR_UNKNOWN;
      key = earlier;
    }
  }
  Byte iv[16];
  // The GCM IV is the derived IV advanced by the packet's block number, key_pos / 16.
  iv_add(ctx->iv, key_pos / 16, iv);
  bool ok = true;
  // The GCM context is re-keyed only when the period changes. A failed load leaves UINT64_MAX, so
  // the next call tries again.
  if (ctx->gmac_loaded_period != period) {
    ok = EVP_EncryptInit_ex(ctx->gmac_gcm.get(), nullptr, nullptr, key, nullptr) == 1;
    ctx->gmac_loaded_period = ok ? period : UINT64_MAX;
  }
  // The temporary key is wiped once the context holds it.
  if (key == earlier) platform::secure_wipe(earlier, sizeof(earlier));
  ok = ok && EVP_EncryptInit_ex(ctx->gmac_gcm.get(), nullptr, nullptr, nullptr, iv) == 1;
  while (ok && length > 0) {
    const int chunk = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    int written = 0;
    // With no output buffer the data goes in as additional authenticated data, so only a tag comes
    // out; pieces are capped at INT_MAX.
    ok = EVP_EncryptUpdate(ctx->gmac_gcm.get(), nullptr, &written, data, chunk) == 1;
    data += chunk;
    length -= static_cast<std::size_t>(chunk);
  }
  Byte tag[16];
  int final_len = 0;
  ok = ok && EVP_EncryptFinal_ex(ctx->gmac_gcm.get(), tag, &final_len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx->gmac_gcm.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
  if (!ok) {
    // Forces a key reload on the next call, since the context's state is unknown after a failure.
    ctx->gmac_loaded_period = UINT64_MAX;
    return QUORIN_ERR_UNKNOWN;
  }
  // Only the first 4 of the 16 tag bytes are returned.
  std::copy(tag, tag + 4, tag_out);
  return QUORIN_ERR_SUCCESS;
}

}  // namespace quorin
