/*
 * Two parties built from one random handshake key must derive the same 32-byte secret from each
 * other's 65-byte uncompressed points. Each point's 32-byte tag must equal HMAC-SHA256 of the
 * point under that key. Bad peer points, short output buffers and an uninitialised context are
 * refused.
 */
#include "quorin/ecdh.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "quorin/random.h"

namespace {

using namespace quorin;

struct Party {
  QuorinECDH ecdh;
  std::uint8_t pub[65];
  std::uint8_t sig[32];

  explicit Party(const std::uint8_t* handshake_key) {
    EXPECT_EQ(ecdh_init(&ecdh), QUORIN_ERR_SUCCESS);
    // The sizes go in as buffer capacities and come back as the number of bytes written.
    std::size_t pub_size = sizeof(pub);
    std::size_t sig_size = sizeof(sig);
    EXPECT_EQ(ecdh_get_local_pub_key(&ecdh, pub, &pub_size, handshake_key, sig, &sig_size), QUORIN_ERR_SUCCESS);
    EXPECT_EQ(pub_size, 65u);
    EXPECT_EQ(sig_size, 32u);
  }
};

TEST(ECDH, BothSidesDeriveTheSameSecret) {
  std::uint8_t hk[16];
  random_bytes(hk, sizeof(hk));
  Party a(hk), b(hk);
  EXPECT_EQ(a.pub[0], 0x04) << "uncompressed point";
  std::uint8_t sa[32], sb[32];
  ASSERT_EQ(ecdh_derive_secret(&a.ecdh, sa, b.pub, sizeof(b.pub)), QUORIN_ERR_SUCCESS);
  ASSERT_EQ(ecdh_derive_secret(&b.ecdh, sb, a.pub, sizeof(a.pub)), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(0, std::memcmp(sa, sb, 32));
  EXPECT_NE(0, std::memcmp(a.pub, b.pub, 65)) << "fresh key pairs";
}

TEST(ECDH, SignatureIsHmacOfThePointUnderTheHandshakeKey) {
  std::uint8_t hk[16];
  random_bytes(hk, sizeof(hk));
  Party a(hk);
  std::uint8_t want[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), hk, 16, a.pub, 65, want, &len);
  EXPECT_EQ(0, std::memcmp(a.sig, want, 32));
}

TEST(ECDH, RefusesBadPeersAndShortBuffers) {
  std::uint8_t hk[16] = {};
  Party a(hk), b(hk);
  std::uint8_t secret[32];
  std::uint8_t off_curve[65];
  std::memcpy(off_curve, b.pub, 65);
  // One flipped bit in the last byte makes the point unusable as a peer. Truncated (64 bytes) and
  // empty peers are refused the same way.
  off_curve[64] ^= 1;
  EXPECT_EQ(ecdh_derive_secret(&a.ecdh, secret, off_curve, 65), QUORIN_ERR_UNKNOWN);
  EXPECT_EQ(ecdh_derive_secret(&a.ecdh, secret, b.pub, 64), QUORIN_ERR_UNKNOWN);
  EXPECT_EQ(ecdh_derive_secret(&a.ecdh, secret, b.pub, 0), QUORIN_ERR_UNKNOWN);

  std::uint8_t pub[65], sig[32];
  // A 64-byte capacity is one byte short of the 65-byte point.
  std::size_t pub_size = 64, sig_size = 32;
  EXPECT_EQ(ecdh_get_local_pub_key(&a.ecdh, pub, &pub_size, hk, sig, &sig_size), QUORIN_ERR_BUF_TOO_SMALL);

  // This context is never passed to ecdh_init, so deriving with it reports
  // QUORIN_ERR_UNINITIALIZED.
  QuorinECDH none;
  EXPECT_EQ(ecdh_derive_secret(&none, secret, b.pub, 65), QUORIN_ERR_UNINITIALIZED);
}

}  // namespace
