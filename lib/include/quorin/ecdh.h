// ECDH on secp256k1 for the stream handshake. A context has no lock; one
// thread at a time uses it.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

#include "quorin/error.h"
#include "quorin/openssl_ptr.h"

namespace quorin {

struct QuorinECDH {
  EvpPkeyPtr key;  // the local key pair

  QuorinECDH() = default;
  QuorinECDH(const QuorinECDH&) = delete;
  QuorinECDH& operator=(const QuorinECDH&) = delete;
  ~QuorinECDH();
};

// A fresh key pair; "Unknown" on failure, with nothing left allocated.
QuorinError ecdh_init(QuorinECDH* ctx);

// Frees the key pair. Safe to call twice; the destructor calls it.
void ecdh_fini(QuorinECDH* ctx);

// The uncompressed public point (65 bytes) and its signature, HMAC-SHA256
// under the handshake key over the point (32 bytes). The sizes give the room
// on entry and the bytes written on return ("Buffer too small" when short).
QuorinError ecdh_get_local_pub_key(QuorinECDH* ctx, std::uint8_t* key_out, std::size_t* inout_key_size,
                                   const std::uint8_t handshake_key[16], std::uint8_t* sig_out,
                                   std::size_t* inout_sig_size);

// The raw 32-byte shared secret with the peer's encoded point. A point that
// does not parse or is not on the curve fails with "Unknown".
QuorinError ecdh_derive_secret(QuorinECDH* ctx, std::uint8_t secret_out[32], const std::uint8_t* remote_key,
                               std::size_t remote_key_size);

}  // namespace quorin
