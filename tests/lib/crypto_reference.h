// Second, independent computations of the stream crypto for cross-checks:
// one-shot OpenSSL calls on fresh contexts, byte-wise counter arithmetic.
// Nothing here calls the library under test.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <vector>

namespace crypto_reference {

using Bytes = std::vector<std::uint8_t>;
using Block = std::array<std::uint8_t, 16>;

// 128-bit little-endian addition, carried byte by byte.
inline Block add(const Block& iv, std::uint64_t n) {
  Block out{};
  unsigned carry = 0;
  for (int i = 0; i < 16; ++i) {
    const unsigned addend = i < 8 ? static_cast<unsigned>((n >> (8 * i)) & 0xff) : 0;
    const unsigned sum = iv[static_cast<std::size_t>(i)] + addend + carry;
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return out;
}

struct StreamKeys {
  Block stream_key{};
  Block iv{};
};

inline StreamKeys derive(std::uint8_t index, const std::uint8_t* handshake_key, const std::uint8_t* secret) {
  std::uint8_t msg[21] = {1, index, 0};
  for (int i = 0; i < 16; ++i) msg[3 + i] = handshake_key[i];
  msg[19] = 1;
  msg[20] = 0;
  std::uint8_t digest[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret, 32, msg, sizeof(msg), digest, &len);
  StreamKeys k;
  for (int i = 0; i < 16; ++i) {
    k.stream_key[static_cast<std::size_t>(i)] = digest[i];
    k.iv[static_cast<std::size_t>(i)] = digest[16 + i];
  }
  return k;
}

inline Bytes ecb(const Block& key, const Bytes& in) {
  Bytes out(in.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  int f = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(c, out.data() + n, &f);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<std::size_t>(n + f));
  return out;
}

// Key stream for [pos, pos + len), both multiples of 16: AES-ECB of the counter blocks.
inline Bytes key_stream(const StreamKeys& k, std::uint64_t pos, std::size_t len) {
  Bytes counters;
  for (std::uint64_t b = 0; b < len / 16; ++b) {
    const Block c = add(k.iv, pos / 16 + b);
    counters.insert(counters.end(), c.begin(), c.end());
  }
  return ecb(k.stream_key, counters);
}

// data XOR the key stream starting at any position.
inline Bytes xor_at(const StreamKeys& k, std::uint64_t pos, Bytes data) {
  const std::uint64_t lead = pos % 16;
  const Bytes ks = key_stream(k, pos - lead, (data.size() + lead + 15) / 16 * 16);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= ks[lead + i];
  return data;
}

inline Block gmac_key(const Block& base, const Block& iv, std::uint64_t period) {
  std::uint8_t seed[32];
  const Block moved = add(iv, period * 44910);
  for (int i = 0; i < 16; ++i) {
    seed[i] = base[static_cast<std::size_t>(i)];
    seed[16 + i] = moved[static_cast<std::size_t>(i)];
  }
  std::uint8_t d[32];
  SHA256(seed, sizeof(seed), d);
  Block out{};
  for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(i)] = d[i] ^ d[16 + i];
  return out;
}

// One-shot AES-128-GCM with a 16-byte IV, the data as AAD and no plaintext.
inline std::array<std::uint8_t, 4> gmac_tag(const Block& key, const Block& iv, const Bytes& data) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  std::uint8_t tag[16];
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), iv.data());
  if (!data.empty()) EVP_EncryptUpdate(c, nullptr, &n, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(c, tag, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(c);
  return {tag[0], tag[1], tag[2], tag[3]};
}

// The tag of a packet at pos under the key of its period.
inline std::array<std::uint8_t, 4> packet_tag(const StreamKeys& k, std::uint64_t pos, const Bytes& data) {
  const Block base = gmac_key(k.stream_key, k.iv, 0);
  const std::uint64_t period = pos == 0 ? 0 : (pos - 1) / 45000;
  const Block key = period == 0 ? base : gmac_key(base, k.iv, period);
  return gmac_tag(key, add(k.iv, pos / 16), data);
}

}  // namespace crypto_reference
