// RpCipher: encryption against one-shot HMAC and AES-CFB, the derivations
// against their rules computed here byte by byte, and the argument errors.
#include "quorin/rpcrypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <vector>

#include "quorin/random.h"

namespace {

using namespace quorin;
using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 16>;

// Fills a fresh 16-byte key from the library's random source, so each fixture instance and each
// run derive from different inputs.
Key random_key() {
  Key k;
  random_bytes(k.data(), k.size());
  return k;
}

// Copies exactly 16 bytes starting at p, so p must point at no fewer than 16 readable bytes, as
// every cipher key, ambassador and table-backed key passed here does.
Key key_of(const std::uint8_t* p) {
  Key k;
  std::memcpy(k.data(), p, 16);
  return k;
}

// AES-128-CFB128 under key with IV = HMAC-SHA256(iv_key, ambassador || counter BE)[0..16].
Bytes reference_cfb(const std::uint8_t* iv_key, const Key& key, const Key& ambassador, std::uint64_t counter,
                    const Bytes& in) {
  // The HMAC input is the 16 ambassador bytes followed by the counter big-endian; counter
  // 0x0102030405060708 puts bytes 01 through 08 into seed[16..23].
  std::uint8_t seed[24];
  std::memcpy(seed, ambassador.data(), 16);
  for (int i = 0; i < 8; ++i) seed[16 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  std::uint8_t iv[32];
  unsigned int iv_len = 0;
  // HMAC-SHA256 writes 32 bytes into iv, but AES-128-CFB reads only the first 16 of them as its
  // IV.
  HMAC(EVP_sha256(), iv_key, 16, seed, sizeof(seed), iv, &iv_len);
  Bytes out(in.size());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_cfb128(), nullptr, key.data(), iv);
  // CFB128 is a stream mode, so one update yields exactly in.size() bytes with no padding, which
  // is why no final call is needed for the output to be complete.
  EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(c);
  return out;
}

class RpCipherTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(key_material_generate_random(&keys), QUORIN_ERR_SUCCESS); }

  // Selects which of the three IV keys the reference uses: 800 and 900 take the pre-10 key,
  // 1000100 takes the PS5 one, and every other target tried here (1000, 1000000) falls to the
  // remaining key.
  const std::uint8_t* iv_key(std::int32_t target) const {
    if (target == 800 || target == 900) return keys.iv_key_ps4_pre10;
    if (target == 1000100) return keys.iv_key_ps5_1;
    return keys.iv_key_other;
  }

  // Filled by SetUp with random material; every derivation below reads its tables, addends and
  // masks.
  QuorinKeyMaterial keys;
  Key nonce = random_key();
  Key rp_key = random_key();
  Key ambassador = random_key();
};

TEST_F(RpCipherTest, EncryptionIsCfbUnderTheHmacIvOfTheTargetAndCounter) {
  // 333 bytes is not a multiple of 16, so the comparison also covers a partial final CFB block.
  const Bytes plain = [] {
    Bytes b(333);
    random_bytes(b.data(), b.size());
    return b;
  }();
  // These targets reach all three IV-key branches of iv_key and all three session rules of the
  // next test.
  for (const std::int32_t target : {800, 900, 1000, 1000000, 1000100}) {
    RpCipher cipher;
    ASSERT_EQ(rp_cipher_init_session(&cipher, &keys, target, nonce.data(), rp_key.data()), QUORIN_ERR_SUCCESS);
    const Key key = key_of(cipher.session_key);
    const Key amb = key_of(cipher.ambassador);
    // Counter 0x0102030405060708 has all eight bytes distinct, so a byte-order mistake in the IV
    // seed would show up as a mismatch.
    for (const std::uint64_t counter : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x0102030405060708}}) {
      Bytes out(plain.size());
      ASSERT_EQ(rp_cipher_encrypt(&cipher, counter, plain.data(), out.data(), plain.size()), QUORIN_ERR_SUCCESS);
      EXPECT_EQ(out, reference_cfb(iv_key(target), key, amb, counter, plain)) << target << " " << counter;
      // In place, through the same reused context.
      ASSERT_EQ(rp_cipher_decrypt(&cipher, counter, out.data(), out.data(), out.size()), QUORIN_ERR_SUCCESS);
      EXPECT_EQ(out, plain) << target << " " << counter;
    }
  }
}

TEST_F(RpCipherTest, SessionDerivationFollowsTheTargetsRule) {
  auto u8 = [](int v) { return static_cast<std::uint8_t>(v); };
  for (const std::int32_t target : {800, 900, 1000, 1000000, 1000100}) {
    Key amb{}, key{};
    // 800 and 900 fall here, 1000 takes the PS4 table rule, and both 1000000 and 1000100 take the
    // PS5 rule.
    if (target < 1000) {
      for (int i = 0; i < 16; ++i) {
        amb[i] =
            u8(nonce[i] - keys.session_ps4_pre10_ambassador_addend - i) ^ keys.session_ps4_pre10_ambassador_mask[i];
        key[i] = u8(rp_key[i] + keys.session_ps4_pre10_key_addend - i) ^ nonce[i] ^ keys.session_ps4_pre10_key_mask[i];
      }
    } else if (target < 1000000) {
      // The row is picked by a nonce byte divided by 8; nonce[0] = 165 gives row 20, so the row
      // starts at byte 320 of the table.
      const std::uint8_t* arow = keys.session_ps4_ambassador_table + 16 * (nonce[0] / 8);
      const std::uint8_t* krow = keys.session_ps4_key_table + 16 * (nonce[7] / 8);
      for (int i = 0; i < 16; ++i) {
        amb[i] = u8(nonce[i] + keys.session_ps4_ambassador_addend + i) ^ arow[i];
        // u8 reduces each sum modulo 256, matching byte arithmetic that wraps around, so an addend
        // plus i past 255 comes back through 0.
        key[i] = u8((rp_key[i] ^ krow[i]) + keys.session_ps4_key_addend + i) ^ nonce[i];
      }
    } else {
      const std::uint8_t* arow = keys.session_ps5_ambassador_table + 16 * (nonce[0] / 8);
      const std::uint8_t* krow = keys.session_ps5_key_table + 16 * (nonce[7] / 8);
      for (int i = 0; i < 16; ++i) {
        amb[i] = u8(nonce[i] - keys.session_ps5_ambassador_addend - i) ^ arow[i];
        key[i] = u8(rp_key[i] + keys.session_ps5_key_addend + i) ^ nonce[i] ^ krow[i];
      }
    }
    RpCipher cipher;
    ASSERT_EQ(rp_cipher_init_session(&cipher, &keys, target, nonce.data(), rp_key.data()), QUORIN_ERR_SUCCESS);
    EXPECT_EQ(key_of(cipher.ambassador), amb) << target;
    EXPECT_EQ(key_of(cipher.session_key), key) << target;
    EXPECT_EQ(cipher.target, target);
  }
}

TEST_F(RpCipherTest, RegistrationKeysComeFromTheTableColumnAndThePin) {
  const std::uint32_t pin = 0x12345678;
  for (const std::int32_t target : {1000, 1000100}) {
    const std::uint8_t* table = target >= 1000000 ? keys.regist_ps5_key_table : keys.regist_ps4_key_table;
    RpCipher cipher;
    ASSERT_EQ(rp_cipher_init_regist(&cipher, &keys, target, ambassador.data(), 31, pin), QUORIN_ERR_SUCCESS);
    Key want;
    // Byte i of the key is column 31 of row i in a table with 32-byte rows, that is, byte 32*i +
    // 31.
    for (int i = 0; i < 16; ++i) want[i] = table[32 * i + 31];
    // The pin 0x12345678 is XORed big-endian into the last four key bytes.
    want[12] ^= 0x12, want[13] ^= 0x34, want[14] ^= 0x56, want[15] ^= 0x78;
    EXPECT_EQ(key_of(cipher.session_key), want) << target;
    EXPECT_EQ(key_of(cipher.ambassador), ambassador);
  }

  RpCipher pre10;
  ASSERT_EQ(rp_cipher_init_regist_ps4_pre10(&pre10, &keys, ambassador.data(), pin), QUORIN_ERR_SUCCESS);
  Key want = key_of(keys.regist_ps4_pre10_key);
  // Under the pre-10 rule the pin lands on the first four bytes instead, and the context is marked
  // as target 900.
  want[0] ^= 0x12, want[1] ^= 0x34, want[2] ^= 0x56, want[3] ^= 0x78;
  EXPECT_EQ(key_of(pre10.session_key), want);
  EXPECT_EQ(pre10.target, 900);

  RpCipherPsnKeys psn;
  random_bytes(psn.key, 16);
  random_bytes(psn.iv_seed, 16);
  random_bytes(psn.value, 16);
  RpCipher over_psn;
  ASSERT_EQ(rp_cipher_init_regist_psn(&over_psn, &keys, 1000100, ambassador.data(), 1, &psn), QUORIN_ERR_SUCCESS);
  // The PSN value is CFB-encrypted under the PSN key, using the PS5 IV key with iv_seed standing
  // in for the ambassador and counter 0; the result is then XORed with column 1, the column passed
  // to the call.
  const Bytes transformed =
      reference_cfb(keys.iv_key_ps5_1, key_of(psn.key), key_of(psn.iv_seed), 0, Bytes(psn.value, psn.value + 16));
  // Each of the 16 bytes of want is overwritten here, so nothing left over from the pre-10 check
  // above remains.
  for (int i = 0; i < 16; ++i) want[i] = transformed[i] ^ keys.regist_ps5_key_table[32 * i + 1];
  EXPECT_EQ(key_of(over_psn.session_key), want);
}

TEST_F(RpCipherTest, WrappedAmbassadors) {
  auto u8 = [](int v) { return static_cast<std::uint8_t>(v); };
  Key out, want;
  for (const std::int32_t target : {1000, 1000000}) {
    const bool ps5 = target >= 1000000;
    const std::uint8_t* wrap = ps5 ? keys.regist_ps5_wrap_table : keys.regist_ps4_wrap_table;
    ASSERT_EQ(rp_cipher_wrap_ambassador(&keys, target, 8, out.data(), ambassador.data()), QUORIN_ERR_SUCCESS);
    const int base = ps5 ? keys.regist_ps5_wrap_addend : keys.regist_ps4_wrap_addend;
    // Plain wrapping XORs column 8 first and then adds the addend plus i, whereas the PSN form
    // below adds first and XORs last.
    for (int i = 0; i < 16; ++i) want[i] = u8((ambassador[i] ^ wrap[32 * i + 8]) + base + i);
    EXPECT_EQ(out, want) << target;

    ASSERT_EQ(rp_cipher_wrap_ambassador_psn(&keys, target, 8, out.data(), ambassador.data()), QUORIN_ERR_SUCCESS);
    const int psn_base = ps5 ? keys.regist_ps5_psn_wrap_addend : keys.regist_ps4_psn_wrap_addend;
    for (int i = 0; i < 16; ++i) want[i] = u8(ambassador[i] + psn_base - i) ^ wrap[32 * i + 8];
    EXPECT_EQ(out, want) << target;
  }
  ASSERT_EQ(rp_cipher_wrap_ambassador_ps4_pre10(&keys, out.data(), ambassador.data()), QUORIN_ERR_SUCCESS);
  for (int i = 0; i < 16; ++i) {
    want[i] = u8(ambassador[i] - keys.regist_ps4_pre10_wrap_addend - i) ^ keys.regist_ps4_pre10_wrap_mask[i];
  }
  EXPECT_EQ(out, want);
}

TEST_F(RpCipherTest, ArgumentErrors) {
  RpCipher c;
  Key out;
  RpCipherPsnKeys psn{};
  // Column 32 is refused, while column 31 was accepted above, so only the 32 columns 0 to 31 of
  // each row are addressable.
  EXPECT_EQ(rp_cipher_init_regist(&c, &keys, 1000, ambassador.data(), 32, 1), QUORIN_ERR_INVALID_DATA);
  // init_regist refuses targets below 1000, including 900, since the pre-10 target has its own
  // registration call.
  EXPECT_EQ(rp_cipher_init_regist(&c, &keys, 999, ambassador.data(), 0, 1), QUORIN_ERR_INVALID_DATA);
  EXPECT_EQ(rp_cipher_init_regist(&c, &keys, 900, ambassador.data(), 0, 1), QUORIN_ERR_INVALID_DATA);
  EXPECT_EQ(rp_cipher_init_regist_psn(&c, &keys, 1000, ambassador.data(), 32, &psn), QUORIN_ERR_INVALID_DATA);
  EXPECT_EQ(rp_cipher_wrap_ambassador(&keys, 1000100, 40, out.data(), ambassador.data()), QUORIN_ERR_INVALID_DATA);
  EXPECT_EQ(rp_cipher_wrap_ambassador_psn(&keys, 0, 1, out.data(), ambassador.data()), QUORIN_ERR_INVALID_DATA);
  // A PS4 target without a derivation of its own is refused rather than left keyless.
  EXPECT_EQ(rp_cipher_init_session(&c, &keys, 0, nonce.data(), rp_key.data()), QUORIN_ERR_INVALID_DATA);
  // Only 800 and 900 below 1000 have a session rule; 850 lies between them and is still refused.
  EXPECT_EQ(rp_cipher_init_session(&c, &keys, 850, nonce.data(), rp_key.data()), QUORIN_ERR_INVALID_DATA);
  // Without key material nothing derives.
  EXPECT_EQ(rp_cipher_init_session(&c, nullptr, 1000, nonce.data(), rp_key.data()), QUORIN_ERR_UNINITIALIZED);
  EXPECT_EQ(rp_cipher_init_regist(&c, nullptr, 1000, ambassador.data(), 0, 1), QUORIN_ERR_UNINITIALIZED);
  EXPECT_EQ(rp_cipher_init_regist_ps4_pre10(&c, nullptr, ambassador.data(), 1), QUORIN_ERR_UNINITIALIZED);
  EXPECT_EQ(rp_cipher_wrap_ambassador_ps4_pre10(nullptr, out.data(), ambassador.data()), QUORIN_ERR_UNINITIALIZED);
  // A context that was never set up cannot encrypt.
  EXPECT_EQ(rp_cipher_encrypt(&c, 0, out.data(), out.data(), out.size()), QUORIN_ERR_UNKNOWN);
}

TEST_F(RpCipherTest, FiniWipesTheKeys) {
  RpCipher c;
  ASSERT_EQ(rp_cipher_init_session(&c, &keys, 1000100, nonce.data(), rp_key.data()), QUORIN_ERR_SUCCESS);
  rp_cipher_fini(&c);
  // After fini both keys read as all zero bytes and the cipher handle is null.
  EXPECT_EQ(key_of(c.session_key), Key{});
  EXPECT_EQ(key_of(c.ambassador), Key{});
  EXPECT_EQ(c.cipher, nullptr);
}

}  // namespace
