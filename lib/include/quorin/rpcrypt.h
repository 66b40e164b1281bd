// RpCipher: AES-128-CFB128 under a session key, with an IV drawn per counter
// from the ambassador. It protects the registration payload, the Ctrl channel
// and the launch specification.
//
// A context has no lock: one thread at a time uses it. Every operation that
// derives keys takes the protocol key material; without it (null) they fail
// with "Uninitialized".
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "quorin/error.h"
#include "quorin/key_material.h"
#include "quorin/openssl_ptr.h"
#include "quorin/target.h"

namespace quorin {

struct RpCipher {
  std::int32_t target = 0;
  std::uint8_t session_key[16] = {};
  std::uint8_t ambassador[16] = {};

  // Internals: the contexts made once per key (the IV key is loaded into the
  // HMAC context at init, so the key material need not outlive the cipher).
  EvpCipherCtxPtr cipher;
  EvpMacCtxPtr hmac;
  // The session's cipher serves the Ctrl thread and the stream connection at
  // once, and the contexts above keep state between calls.
  std::mutex mutex;

  RpCipher() = default;
  RpCipher(const RpCipher&) = delete;
  RpCipher& operator=(const RpCipher&) = delete;
  ~RpCipher();
};

// The three values a PSN connection delivers for registration over PSN.
struct RpCipherPsnKeys {
  std::uint8_t key[16];
  std::uint8_t iv_seed[16];
  std::uint8_t value[16];
};

// Session keys from the session request's nonce and the registration's rp_key.
// Targets 800 and 900 and every target from 1000 on; others are "Invalid data".
QuorinError rp_cipher_init_session(RpCipher* ctx, const QuorinKeyMaterial* keys, std::int32_t target,
                                   const std::uint8_t nonce[16], const std::uint8_t rp_key[16]);

// Registration on PS4 from 10 and on PS5; column 0 to 31.
QuorinError rp_cipher_init_regist(RpCipher* ctx, const QuorinKeyMaterial* keys, std::int32_t target,
                                  const std::uint8_t ambassador[16], std::uint32_t column, std::uint32_t pin);

// Registration on PS4 before 10; sets the target to 900.
QuorinError rp_cipher_init_regist_ps4_pre10(RpCipher* ctx, const QuorinKeyMaterial* keys,
                                            const std::uint8_t ambassador[16], std::uint32_t pin);

// Registration over a PSN connection; no PIN enters.
QuorinError rp_cipher_init_regist_psn(RpCipher* ctx, const QuorinKeyMaterial* keys, std::int32_t target,
                                      const std::uint8_t ambassador[16], std::uint32_t column,
                                      const RpCipherPsnKeys* psn_keys);

// The 16 bytes the registration payload carries so that the console can recover the ambassador.
QuorinError rp_cipher_wrap_ambassador(const QuorinKeyMaterial* keys, std::int32_t target, std::uint32_t column,
                                      std::uint8_t out[16], const std::uint8_t ambassador[16]);
QuorinError rp_cipher_wrap_ambassador_psn(const QuorinKeyMaterial* keys, std::int32_t target, std::uint32_t column,
                                          std::uint8_t out[16], const std::uint8_t ambassador[16]);
QuorinError rp_cipher_wrap_ambassador_ps4_pre10(const QuorinKeyMaterial* keys, std::uint8_t out[16],
                                                const std::uint8_t ambassador[16]);

// AES-128-CFB128 with the IV of the given counter; in and out may be the same buffer.
QuorinError rp_cipher_encrypt(RpCipher* ctx, std::uint64_t counter, const std::uint8_t* in, std::uint8_t* out,
                              std::size_t length);
QuorinError rp_cipher_decrypt(RpCipher* ctx, std::uint64_t counter, const std::uint8_t* in, std::uint8_t* out,
                              std::size_t length);

// Frees the contexts and wipes the keys. Safe to call twice; the destructor calls it.
void rp_cipher_fini(RpCipher* ctx);

}  // namespace quorin
