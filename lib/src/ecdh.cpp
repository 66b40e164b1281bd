/*
 * Wraps OpenSSL elliptic-curve keys on secp256k1 for a key exchange. ecdh_init generates the local
 * key pair. ecdh_get_local_pub_key exports the 65-byte uncompressed public point with an
 * HMAC-SHA256 tag keyed by a 16-byte handshake key. ecdh_derive_secret combines the local private
 * key with a peer's point into a 32-byte shared secret. Both later calls need the key from a
 * successful ecdh_init and return QUORIN_ERR_UNINITIALIZED without it.
 */
#include "quorin/ecdh.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include <memory>

#include "platform/secure_wipe.h"

namespace quorin {

namespace {

// An uncompressed point on a 256-bit curve is one prefix byte plus two 32-byte coordinates: 1 + 32
// + 32 = 65.
constexpr std::size_t kPointSize = 65;
constexpr std::size_t kSecretSize = 32;
// Left non-const because OSSL_PARAM_construct_utf8_string takes a plain char pointer.
char kCurve[] = "secp256k1";

// Builds a public-only key from the peer's raw point octets and returns null if the context, the
// init or the import fails. The string length of 0 lets OpenSSL measure the curve name itself.
EvpPkeyPtr peer_key(const std::uint8_t* point, std::size_t size) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point), size),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  return EvpPkeyPtr(key);
}

}  // namespace

QuorinECDH::~QuorinECDH() {
  ecdh_fini(this);
}

// Releases any earlier key first, so calling init again replaces the pair instead of keeping the
// old one.
QuorinError ecdh_init(QuorinECDH* ctx) {
  ecdh_fini(ctx);
  ctx->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve));
  if (!ctx->key) return QUORIN_ERR_UNKNOWN;
  // The peer expects the uncompressed point.
  if (EVP_PKEY_set_utf8_string_param(ctx->key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
    ecdh_fini(ctx);
    return QUORIN_ERR_UNKNOWN;
  }
  return QUORIN_ERR_SUCCESS;
}

void ecdh_fini(QuorinECDH* ctx) {
  ctx->key.reset();
}

QuorinError ecdh_get_local_pub_key(QuorinECDH* ctx, std::uint8_t* key_out, std::size_t* inout_key_size,
                                   const std::uint8_t handshake_key[16], std::uint8_t* sig_out,
                                   std::size_t* inout_sig_size) {
  if (!ctx->key) return QUORIN_ERR_UNINITIALIZED;
  // The signature buffer must hold a full SHA-256 output of 32 bytes. The sizes are written back
  // only when everything succeeds.
  if (*inout_key_size < kPointSize || *inout_sig_size < 32) return QUORIN_ERR_BUF_TOO_SMALL;
  std::size_t key_size = 0;
  if (EVP_PKEY_get_octet_string_param(ctx->key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, key_out, *inout_key_size,
                                      &key_size) != 1 ||
      key_size != kPointSize) {
    return QUORIN_ERR_UNKNOWN;
  }
  unsigned int sig_size = 0;
  // The tag covers exactly the encoded point just written, using the 16-byte handshake key.
  if (!HMAC(EVP_sha256(), handshake_key, 16, key_out, key_size, sig_out, &sig_size) || sig_size != 32) {
    return QUORIN_ERR_UNKNOWN;
  }
  *inout_key_size = key_size;
  *inout_sig_size = sig_size;
  return QUORIN_ERR_SUCCESS;
}

QuorinError ecdh_derive_secret(QuorinECDH* ctx, std::uint8_t secret_out[32], const std::uint8_t* remote_key,
                               std::size_t remote_key_size) {
  if (!ctx->key) return QUORIN_ERR_UNINITIALIZED;
  const EvpPkeyPtr peer = peer_key(remote_key, remote_key_size);
  if (!peer) return QUORIN_ERR_UNKNOWN;
  EvpPkeyCtxPtr derive(EVP_PKEY_CTX_new_from_pkey(nullptr, ctx->key.get(), nullptr));
  // The buffer is larger than the 32 bytes expected, and the size check below rejects any other
  // length. The buffer is wiped on both the success and the failure path.
  std::uint8_t secret[64];
  std::size_t size = sizeof(secret);
  // validate_peer = 1: a point off the curve must not reach the multiplication.
  const bool ok = derive && EVP_PKEY_derive_init(derive.get()) == 1 &&
                  EVP_PKEY_derive_set_peer_ex(derive.get(), peer.get(), 1) == 1 &&
                  EVP_PKEY_derive(derive.get(), secret, &size) == 1 && size == kSecretSize;
  if (ok) std::copy(secret, secret + kSecretSize, secret_out);
  platform::secure_wipe(secret, sizeof(secret));
  return ok ? QUORIN_ERR_SUCCESS : QUORIN_ERR_UNKNOWN;
}

}  // namespace quorin
