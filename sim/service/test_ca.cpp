/*
 * Builds a fresh P-256 certificate authority and the certificates it signs, and returns them as
 * PEM or DER strings. MakeTestAuthority makes a self-signed authority and then two server
 * identities under it. IssueCertificate reads an issuer back from PEM and signs one more
 * certificate for a new key. MakeCertificate does the building in every case.
 */
#include "test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace service_sim {

namespace {

// These deleters let unique_ptr free the OpenSSL objects, so each failure return below releases
// what was made before it.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Builds the extension from OpenSSL's text form with issuer and subject set in the context, which
// "hash" and "keyid:always" need to find the keys; the local extension is freed because adding it
// stores a copy.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert MakeCertificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool authority,
                     const char* alt_names, const char* issuers_urls = nullptr) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  // Clearing the top bit keeps the 16-byte serial a positive integer once encoded.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one hour before now until seven days after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("service-sim"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate is self-signed: its issuer name is its own subject and it is
  // signed with its own key.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The subject key identifier goes first because, for a self-signed certificate, keyid:always
  // reads it from this same certificate and fails when it is absent.
  bool ok = AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // An authority may sign certificates and revocation lists; anything else is a TLS server
  // certificate, and only that branch uses alt_names, so a null alt_names is fine for an
  // authority.
  if (authority) {
    ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  if (ok && issuers_urls && *issuers_urls) {
    ok = AddExtension(cert.get(), signer, NID_info_access, issuers_urls);
  }
  // A failure in any extension discards the whole certificate, as does a failed signature.
  if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string Pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// i2d_X509 allocates the buffer when given a null pointer, and the buffer is freed once copied;
// the result is empty on failure.
std::string Der(X509* cert) {
  unsigned char* data = nullptr;
  const int n = i2d_X509(cert, &data);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(data), static_cast<std::size_t>(n));
  OPENSSL_free(data);
  return out;
}

std::string Pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The certificate PEM is the server's certificate followed by the authority's, so it holds the
// chain up to the authority; the identity is empty when making the key or the certificate fails.
ServerIdentity MakeServer(X509* ca, EVP_PKEY* ca_key, const char* common_name, const char* alt_names) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return {};
  Cert cert = MakeCertificate(key.get(), common_name, ca, ca_key, false, alt_names);
  if (!cert) return {};
  return {Pem(cert.get()) + Pem(ca), Pem(key.get())};
}

}  // namespace

// The authority and its key come first; a failure there gives an all-empty result, while a failure
// in MakeServer leaves only that identity empty.
TestAuthority MakeTestAuthority() {
  Key ca_key(EVP_EC_gen("P-256"));
  if (!ca_key) return {};
  Cert ca = MakeCertificate(ca_key.get(), "service-sim test authority", nullptr, nullptr, true, nullptr);
  if (!ca) return {};
  TestAuthority out;
  out.ca_pem = Pem(ca.get());
  out.ca_key_pem = Pem(ca_key.get());
  out.this_host = MakeServer(ca.get(), ca_key.get(), "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1");
  out.other_host = MakeServer(ca.get(), ca_key.get(), "other-host.invalid", "DNS:other-host.invalid");
  return out;
}

// An issuer PEM that fails to parse, or a failed key or certificate, gives an empty result;
// alt_names has no effect when request.authority is set.
IssuedCertificate IssueCertificate(const CertificateRequest& request, const std::string& issuer_certificate_pem,
                                   const std::string& issuer_key_pem) {
  std::unique_ptr<BIO, BioFree> cert_bio(
      BIO_new_mem_buf(issuer_certificate_pem.data(), static_cast<int>(issuer_certificate_pem.size())));
  std::unique_ptr<BIO, BioFree> key_bio(
      BIO_new_mem_buf(issuer_key_pem.data(), static_cast<int>(issuer_key_pem.size())));
  Cert issuer(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  Key issuer_key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  Key key(EVP_EC_gen("P-256"));
  if (!issuer || !issuer_key || !key) return {};
  Cert cert = MakeCertificate(key.get(), request.common_name.c_str(), issuer.get(), issuer_key.get(), request.authority,
                              request.alt_names.c_str(), request.issuers_urls.c_str());
  if (!cert) return {};
  // Unlike MakeServer, the PEM here holds only the new certificate, without its issuer.
  return {Pem(cert.get()), Der(cert.get()), Pem(key.get())};
}

}  // namespace service_sim
