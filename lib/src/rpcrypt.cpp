/*
 * Derives the keys of the remote play stream cipher and encrypts or decrypts with them. Each init
 * function first clears the context with rp_cipher_fini and derives a 16-byte session key and a
 * 16-byte ambassador from QuorinKeyMaterial. make_contexts then sets up AES-128-CFB with that key
 * and an HMAC-SHA256 keyed by a per-target IV key. crypt takes each message's IV from the HMAC of
 * the ambassador and a 64-bit counter, so equal counters give equal keystreams. The wrap functions
 * transform an ambassador without building a context. Encrypt and decrypt serialize on the
 * context's mutex; the init functions do not lock.
 */
#include "quorin/rpcrypt.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "platform/secure_wipe.h"

namespace quorin {

namespace {

// The registration tables have 16 rows of kColumns bytes; byte i of column c sits at kColumns * i
// + c, so column 5, byte 2 is index 69.
constexpr std::uint32_t kColumns = 32;

using Byte = std::uint8_t;

Byte u8(int v) {
  return static_cast<Byte>(v);
}

// PS4 8 and 9 share one IV key and PS5 1 has its own; every other target, PS4 10 included, uses
// iv_key_other.
const Byte* iv_key_for(const QuorinKeyMaterial& keys, std::int32_t target) {
  if (target == QUORIN_TARGET_PS4_8 || target == QUORIN_TARGET_PS4_9) return keys.iv_key_ps4_pre10;
  if (target == QUORIN_TARGET_PS5_1) return keys.iv_key_ps5_1;
  return keys.iv_key_other;
}

// The contexts live as long as the key: every later encryption only sets an IV.
QuorinError make_contexts(RpCipher* ctx, const QuorinKeyMaterial& keys) {
  ctx->cipher.reset(EVP_CIPHER_CTX_new());
  // EVP_MAC_CTX_new keeps its own reference to the algorithm, so the fetched handle can be freed
  // right after.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac) ctx->hmac.reset(EVP_MAC_CTX_new(mac));
  EVP_MAC_free(mac);
  // A writable array is used because OSSL_PARAM_construct_utf8_string takes a non-const char
  // pointer.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // The cipher is started without an IV, which crypt supplies for each message. Any failure clears
  // the context, so no half-built key stays behind.
  if (!ctx->cipher || !ctx->hmac ||
      EVP_CipherInit_ex(ctx->cipher.get(), EVP_aes_128_cfb128(), nullptr, ctx->session_key, nullptr, 1) != 1 ||
      EVP_MAC_init(ctx->hmac.get(), iv_key_for(keys, ctx->target), 16, params) != 1) {
    rp_cipher_fini(ctx);
    return QUORIN_ERR_UNKNOWN;
  }
  return QUORIN_ERR_SUCCESS;
}

// Targets below PS4_10 and columns outside 0 to 31 are refused; such a column would read past a
// table row.
bool regist_args_ok(std::int32_t target, std::uint32_t column) {
  return target >= QUORIN_TARGET_PS4_10 && column < kColumns;
}

const Byte* regist_key_table(const QuorinKeyMaterial& keys, std::int32_t target) {
  return target_is_ps5(target) ? keys.regist_ps5_key_table : keys.regist_ps4_key_table;
}

const Byte* regist_wrap_table(const QuorinKeyMaterial& keys, std::int32_t target) {
  return target_is_ps5(target) ? keys.regist_ps5_wrap_table : keys.regist_ps4_wrap_table;
}

// The PIN is applied big-endian: 0x01020304 XORs 01, 02, 03 and 04 into the four bytes in order.
void xor_pin(Byte* four, std::uint32_t pin) {
  four[0] ^= u8(pin >> 24);
  four[1] ^= u8(pin >> 16);
  four[2] ^= u8(pin >> 8);
  four[3] ^= u8(pin);
}

QuorinError crypt(RpCipher* ctx, std::uint64_t counter, const Byte* in, Byte* out, std::size_t length, int enc) {
  if (!ctx->cipher || !ctx->hmac) return QUORIN_ERR_UNKNOWN;
  // The seed is the 16-byte ambassador followed by the counter in big-endian order; a counter of 1
  // sets only the last byte to 01.
  Byte seed[24];
  std::copy(ctx->ambassador, ctx->ambassador + 16, seed);
  for (int i = 0; i < 8; ++i) seed[16 + i] = u8(static_cast<int>(counter >> (56 - 8 * i)));
  Byte digest[32];
  std::size_t digest_len = 0;
  // Passing a null key reuses the key set in make_contexts and resets the MAC for this message.
  const bool iv_ok = EVP_MAC_init(ctx->hmac.get(), nullptr, 0, nullptr) == 1 &&
                     EVP_MAC_update(ctx->hmac.get(), seed, sizeof(seed)) == 1 &&
                     EVP_MAC_final(ctx->hmac.get(), digest, &digest_len, sizeof(digest)) == 1 && digest_len == 32;
  // AES-CFB takes a 16-byte IV, so only the first half of the 32-byte digest is read.
  const bool init_ok = iv_ok && EVP_CipherInit_ex(ctx->cipher.get(), nullptr, nullptr, nullptr, digest, enc) == 1;
  // The digest is wiped whether or not the cipher accepted it.
  platform::secure_wipe(digest, sizeof(digest));
  if (!init_ok) return QUORIN_ERR_UNKNOWN;
  while (length > 0) {
    // EVP_CipherUpdate takes an int length, so larger buffers go in INT_MAX-sized pieces; CFB
    // writes exactly as many bytes as it reads.
    const int chunk = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    int written = 0;
    if (EVP_CipherUpdate(ctx->cipher.get(), out, &written, in, chunk) != 1 || written != chunk)
      return QUORIN_ERR_UNKNOWN;
    in += chunk;
    out += chunk;
    length -= static_cast<std::size_t>(chunk);
  }
  return QUORIN_ERR_SUCCESS;
}

}  // namespace

RpCipher::~RpCipher() {
  rp_cipher_fini(this);
}

QuorinError rp_cipher_init_session(RpCipher* ctx, const QuorinKeyMaterial* keys, std::int32_t target,
                                   const Byte nonce[16], const Byte rp_key[16]) {
  // Clearing first means a refused target leaves no earlier key in the context.
  rp_cipher_fini(ctx);
  if (!keys) return QUORIN_ERR_UNINITIALIZED;
  ctx->target = target;
  if (target == QUORIN_TARGET_PS4_8 || target == QUORIN_TARGET_PS4_9) {
    const Byte amb_base = keys->session_ps4_pre10_ambassador_addend;
    const Byte key_base = keys->session_ps4_pre10_key_addend;
    for (int i = 0; i < 16; ++i) {
      // The additions and subtractions wrap modulo 256 once narrowed to a byte.
      ctx->ambassador[i] = u8(u8(nonce[i] - (amb_base + i)) ^ keys->session_ps4_pre10_ambassador_mask[i]);
      ctx->session_key[i] = u8(u8(rp_key[i] + (key_base - i)) ^ nonce[i] ^ keys->session_ps4_pre10_key_mask[i]);
    }
  } else if (target >= QUORIN_TARGET_PS4_10) {
    // A target below 1000 other than 800 and 900 has no derivation; it is refused
    // rather than left with a key the console would never accept.
    const bool ps5 = target_is_ps5(target);
    // nonce[0] >> 3 picks one of 32 rows of 16 bytes; nonce[0] = 42 selects row 5, at offset 80.
    const Byte* amb_row =
        (ps5 ? keys->session_ps5_ambassador_table : keys->session_ps4_ambassador_table) + 16 * (nonce[0] >> 3);
    // The key row is picked the same way from nonce[7].
    const Byte* key_row = (ps5 ? keys->session_ps5_key_table : keys->session_ps4_key_table) + 16 * (nonce[7] >> 3);
    const Byte amb_base = ps5 ? keys->session_ps5_ambassador_addend : keys->session_ps4_ambassador_addend;
    const Byte key_base = ps5 ? keys->session_ps5_key_addend : keys->session_ps4_key_addend;
    for (int i = 0; i < 16; ++i) {
      const Byte amb_add = u8(amb_base + i);
      const Byte key_add = u8(key_base + i);
      // PS5 and PS4 differ in where the table row is applied: PS5 XORs it after the addition,
      // while PS4 XORs it into the key before adding.
      if (ps5) {
        ctx->ambassador[i] = u8(u8(nonce[i] - amb_add) ^ amb_row[i]);
        ctx->session_key[i] = u8(u8(rp_key[i] + key_add) ^ nonce[i] ^ key_row[i]);
      } else {
        ctx->ambassador[i] = u8(u8(nonce[i] + amb_add) ^ amb_row[i]);
        ctx->session_key[i] = u8(u8((rp_key[i] ^ key_row[i]) + key_add) ^ nonce[i]);
      }
    }
  } else {
    // The target is reset so the cleared context does not claim a target it holds no key for.
    ctx->target = 0;
    return QUORIN_ERR_INVALID_DATA;
  }
  // make_contexts chooses the IV key from ctx->target, so the target must be set before this call.
  return make_contexts(ctx, *keys);
}

QuorinError rp_cipher_init_regist(RpCipher* ctx, const QuorinKeyMaterial* keys, std::int32_t target,
                                  const Byte ambassador[16], std::uint32_t column, std::uint32_t pin) {
  rp_cipher_fini(ctx);
  if (!keys) return QUORIN_ERR_UNINITIALIZED;
  if (!regist_args_ok(target, column)) return QUORIN_ERR_INVALID_DATA;
  ctx->target = target;
  std::copy(ambassador, ambassador + 16, ctx->ambassador);
  const Byte* table = regist_key_table(*keys, target);
  // Byte i of the key is row i of the chosen column.
  for (std::uint32_t i = 0; i < 16; ++i) ctx->session_key[i] = table[kColumns * i + column];
  // This derivation XORs the PIN into the last four key bytes; the pre-10 one XORs it into the
  // first four.
  xor_pin(ctx->session_key + 12, pin);
  return make_contexts(ctx, *keys);
}

QuorinError rp_cipher_init_regist_ps4_pre10(RpCipher* ctx, const QuorinKeyMaterial* keys, const Byte ambassador[16],
                                            std::uint32_t pin) {
  rp_cipher_fini(ctx);
  if (!keys) return QUORIN_ERR_UNINITIALIZED;
  // The target is fixed to PS4_9 so make_contexts picks the pre-10 IV key.
  ctx->target = QUORIN_TARGET_PS4_9;
  std::copy(ambassador, ambassador + 16, ctx->ambassador);
  std::copy(keys->regist_ps4_pre10_key, keys->regist_ps4_pre10_key + 16, ctx->session_key);
  xor_pin(ctx->session_key, pin);
  return make_contexts(ctx, *keys);
}

QuorinError rp_cipher_init_regist_psn(RpCipher* ctx, const QuorinKeyMaterial* keys, std::int32_t target,
                                      const Byte ambassador[16], std::uint32_t column,
                                      const RpCipherPsnKeys* psn_keys) {
  rp_cipher_fini(ctx);
  if (!keys) return QUORIN_ERR_UNINITIALIZED;
  if (!psn_keys || !regist_args_ok(target, column)) return QUORIN_ERR_INVALID_DATA;
  Byte transformed[16];
  {
    // A temporary context uses the PSN key as its session key and iv_seed as its ambassador, and
    // encrypts value at counter 0. Its destructor wipes it at the end of the block.
    RpCipher psn;
    psn.target = target;
    std::copy(psn_keys->key, psn_keys->key + 16, psn.session_key);
    std::copy(psn_keys->iv_seed, psn_keys->iv_seed + 16, psn.ambassador);
    QuorinError err = make_contexts(&psn, *keys);
    if (err == QUORIN_ERR_SUCCESS) err = rp_cipher_encrypt(&psn, 0, psn_keys->value, transformed, 16);
    if (err != QUORIN_ERR_SUCCESS) {
      platform::secure_wipe(transformed, sizeof(transformed));
      return err;
    }
  }
  ctx->target = target;
  std::copy(ambassador, ambassador + 16, ctx->ambassador);
  const Byte* table = regist_key_table(*keys, target);
  // The final key is the encrypted value XORed with the chosen table column.
  for (std::uint32_t i = 0; i < 16; ++i) ctx->session_key[i] = transformed[i] ^ table[kColumns * i + column];
  platform::secure_wipe(transformed, sizeof(transformed));
  return make_contexts(ctx, *keys);
}

QuorinError rp_cipher_wrap_ambassador(const QuorinKeyMaterial* keys, std::int32_t target, std::uint32_t column,
                                      Byte out[16], const Byte ambassador[16]) {
  if (!keys) return QUORIN_ERR_UNINITIALIZED;
  if (!regist_args_ok(target, column)) return QUORIN_ERR_INVALID_DATA;
  const Byte* table = regist_wrap_table(*keys, target);
  const Byte base = target_is_ps5(target) ? keys->regist_ps5_wrap_addend : keys->regist_ps4_wrap_addend;
  // The ambassador is XORed with the table column first, and then base + i is added, wrapping
  // modulo 256.
  for (std::uint32_t i = 0; i < 16; ++i) out[i] = u8((ambassador[i] ^ table[kColumns * i + column]) + base + i);
  return QUORIN_ERR_SUCCESS;
}

QuorinError rp_cipher_wrap_ambassador_psn(const QuorinKeyMaterial* keys, std::int32_t target, std::uint32_t column,
                                          Byte out[16], const Byte ambassador[16]) {
  if (!keys) return QUORIN_ERR_UNINITIALIZED;
  if (!regist_args_ok(target, column)) return QUORIN_ERR_INVALID_DATA;
  const Byte* table = regist_wrap_table(*keys, target);
  const Byte base = target_is_ps5(target) ? keys->regist_ps5_psn_wrap_addend : keys->regist_ps4_psn_wrap_addend;
  for (std::uint32_t i = 0; i < 16; ++i) {
    // The PSN variant reverses that order: it adds base - i first and then XORs with the column.
    out[i] = u8(u8(ambassador[i] + u8(base - static_cast<int>(i))) ^ table[kColumns * i + column]);
  }
  return QUORIN_ERR_SUCCESS;
}

QuorinError rp_cipher_wrap_ambassador_ps4_pre10(const QuorinKeyMaterial* keys, Byte out[16],
                                                const Byte ambassador[16]) {
  if (!keys) return QUORIN_ERR_UNINITIALIZED;
  const Byte base = keys->regist_ps4_pre10_wrap_addend;
  // The pre-10 wrap uses no table: it subtracts base + i and XORs with the fixed mask.
  for (int i = 0; i < 16; ++i) out[i] = u8(u8(ambassador[i] - (base + i)) ^ keys->regist_ps4_pre10_wrap_mask[i]);
  return QUORIN_ERR_SUCCESS;
}

QuorinError rp_cipher_encrypt(RpCipher* ctx, std::uint64_t counter, const Byte* in, Byte* out, std::size_t length) {
  std::lock_guard lock(ctx->mutex);
  return crypt(ctx, counter, in, out, length, 1);
}

QuorinError rp_cipher_decrypt(RpCipher* ctx, std::uint64_t counter, const Byte* in, Byte* out, std::size_t length) {
  std::lock_guard lock(ctx->mutex);
  return crypt(ctx, counter, in, out, length, 0);
}

void rp_cipher_fini(RpCipher* ctx) {
  // rp_cipher_fini releases both contexts and wipes the key and ambassador but leaves target
  // unchanged. It may be called again on a context that is already cleared, as the destructor and
  // every init function do.
  ctx->cipher.reset();
  ctx->hmac.reset();
  platform::secure_wipe(ctx->session_key, sizeof(ctx->session_key));
  platform::secure_wipe(ctx->ambassador, sizeof(ctx->ambassador));
}

}  // namespace quorin
