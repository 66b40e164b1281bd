/*
 * Deleters for unique_ptr wrappers around OpenSSL EVP objects. Each forwards to the matching
 * OpenSSL free function, which accepts null.
 */
#include "quorin/openssl_ptr.h"

#include <openssl/evp.h>

namespace quorin {

void EvpCipherCtxFree::operator()(EVP_CIPHER_CTX* p) const {
  EVP_CIPHER_CTX_free(p);
}

void EvpMacCtxFree::operator()(EVP_MAC_CTX* p) const {
  EVP_MAC_CTX_free(p);
}

void EvpPkeyFree::operator()(EVP_PKEY* p) const {
  EVP_PKEY_free(p);
}

void EvpPkeyCtxFree::operator()(EVP_PKEY_CTX* p) const {
  EVP_PKEY_CTX_free(p);
}

void EvpMdFree::operator()(EVP_MD* p) const {
  EVP_MD_free(p);
}

}  // namespace quorin
