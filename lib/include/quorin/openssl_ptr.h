// Owning handles for the OpenSSL objects the library's contexts keep, so that
// every path that drops a context releases them.
#pragma once

#include <openssl/types.h>

#include <memory>

namespace quorin {

struct EvpCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const;
};
struct EvpMacCtxFree {
  void operator()(EVP_MAC_CTX* p) const;
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const;  // clears a private key's scalar
};
struct EvpPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const;
};
struct EvpMdFree {
  void operator()(EVP_MD* p) const;
};

using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using EvpMacCtxPtr = std::unique_ptr<EVP_MAC_CTX, EvpMacCtxFree>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;
using EvpMdPtr = std::unique_ptr<EVP_MD, EvpMdFree>;

}  // namespace quorin
