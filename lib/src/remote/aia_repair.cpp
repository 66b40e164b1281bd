/*
 * Completes a server's certificate chain by downloading the issuers named in the caIssuers URLs of
 * its Authority Information Access extension. aia_repair_chain first climbs the certificates the
 * server sent. It then reads the caIssuer URLs of the current top certificate and fetches one
 * through the caller's AiaFetch; aia_http_fetch is the libcurl one. The result is parsed with
 * parse_issuer_file, and aia_chain_verifies is retried with everything fetched so far as untrusted
 * intermediates. The AiaRepair result owns the fetched certificates, while the untrusted vector
 * only borrows their pointers. The small deleter structs let unique_ptr release OpenSSL and curl
 * objects on every early return.
 */
#include "remote/aia_repair.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "remote/psn_http.h"

namespace quorin {

namespace {

// Frees only the stack itself, not the certificates in it, so a stack of borrowed pointers can be
// released without touching their owners.
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct AiaFree {
  void operator()(AUTHORITY_INFO_ACCESS* a) const { AUTHORITY_INFO_ACCESS_free(a); }
};
struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// a2i_IPADDRESS accepts both IPv4 and IPv6 text. A failed parse leaves an entry on OpenSSL's error
// queue, which is cleared so later checks do not see it.
bool is_ip_literal(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  if (!ip) {
    ERR_clear_error();
    return false;
  }
  ASN1_OCTET_STRING_free(ip);
  return true;
}

// Returns the URI entries of the caIssuers method in the certificate's order. Other access methods
// such as OCSP, and non-URI locations, are skipped. A certificate without the extension yields an
// empty list.
std::vector<std::string> ca_issuer_urls(X509* cert) {
  std::vector<std::string> urls;
  std::unique_ptr<AUTHORITY_INFO_ACCESS, AiaFree> aia(
      static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr)));
  if (!aia) return urls;
  for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia.get()); ++i) {
    const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia.get(), i);
    if (OBJ_obj2nid(ad->method) != NID_ad_ca_issuers || ad->location->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
    urls.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                      static_cast<std::size_t>(ASN1_STRING_length(uri)));
  }
  return urls;
}

bool http_scheme(const std::string& url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), url.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  };
  return starts("http://") || starts("https://");
}

// Issuer files come as DER (the usual .cer/.crt), PEM, or a DER PKCS#7 bundle (.p7c).
std::vector<X509Ptr> parse_issuer_file(const std::string& bytes) {
  // Three formats are tried in turn, and the first that yields any certificate wins. A single DER
  // certificate returns at once, even if more bytes follow it.
  std::vector<X509Ptr> certs;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (X509Ptr der{d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))}) {
    certs.push_back(std::move(der));
    return certs;
  }
  // Each failed attempt leaves errors queued, and reading PEM until the data runs out always ends
  // with one, so the queue is cleared after every stage.
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  while (bio) {
    X509Ptr pem{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)};
    if (!pem) break;
    certs.push_back(std::move(pem));
  }
  ERR_clear_error();
  if (!certs.empty()) return certs;
  // The DER pointer was advanced by the first attempt, so it is reset to the start before trying
  // PKCS#7.
  p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(bytes.size())));
  if (p7 && PKCS7_type_is_signed(p7.get()) && p7->d.sign && p7->d.sign->cert) {
    for (int i = 0; i < sk_X509_num(p7->d.sign->cert); ++i) {
      X509* c = sk_X509_value(p7->d.sign->cert, i);
      // The PKCS#7 object frees its certificate stack when p7 goes out of scope, so each
      // certificate gets its own reference before X509Ptr takes it.
      X509_up_ref(c);
      certs.emplace_back(c);
    }
  }
  ERR_clear_error();
  return certs;
}

// Concatenates the certificates as PEM blocks in vector order. It returns an empty string if the
// memory BIO cannot be made, and write failures are not reported.
std::string pem_of(const std::vector<X509Ptr>& certs) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  for (const X509Ptr& c : certs) PEM_write_bio_X509(bio.get(), c.get());
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// Write-callback state: the output string, its byte cap, and a flag telling a refusal by the cap
// apart from other transfer errors.
struct Bounded {
  std::string* out;
  std::size_t max;
  bool too_big = false;
};

// Refusing a chunk by returning 0 (anything other than n) makes curl abort the transfer. With max
// 65536, 60000 bytes held and an 8000-byte chunk, 68000 exceeds the cap, so too_big is set and
// nothing is appended.
std::size_t bounded_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* b = static_cast<Bounded*>(user);
  const std::size_t n = size * count;
  if (b->out->size() + n > b->max) {
    b->too_big = true;
    return 0;
  }
  b->out->append(data, n);
  return n;
}

}  // namespace

// Body size is bounded twice: CURLOPT_MAXFILESIZE_LARGE rejects a declared length up front, and
// bounded_write catches bodies without one. Both map to QUORIN_ERR_BUF_TOO_SMALL. FAILONERROR
// turns HTTP error statuses into QUORIN_ERR_NETWORK. out is cleared first but may hold a partial
// body when the call fails.
QuorinError aia_http_fetch(const std::string& url, std::size_t max_bytes, std::string* out) {
  psn_curl_global_init();
  out->clear();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return QUORIN_ERR_MEMORY;
  CURL* h = easy.get();
  Bounded bounded{out, max_bytes};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kPsnRequestTimeoutMs);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  psn_curl_verify(h);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &bounded_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &bounded);
  const CURLcode res = curl_easy_perform(h);
  if (bounded.too_big || res == CURLE_FILESIZE_EXCEEDED) return QUORIN_ERR_BUF_TOO_SMALL;
  return res == CURLE_OK ? QUORIN_ERR_SUCCESS : QUORIN_ERR_NETWORK;
}

// The leaf must chain to trust for TLS server use and must match host, checked as an address when
// it parses as an IP literal and as a DNS name otherwise. The intermediates are only borrowed.
// Verification errors are cleared from the queue, so only the boolean reports the outcome.
bool aia_chain_verifies(X509* leaf, const std::vector<X509*>& untrusted, const std::string& host, X509_STORE* trust) {
  std::unique_ptr<STACK_OF(X509), X509StackFree> chain(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!chain || !ctx) return false;
  for (X509* c : untrusted) sk_X509_push(chain.get(), c);
  if (X509_STORE_CTX_init(ctx.get(), trust, leaf, chain.get()) != 1) return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

QuorinError aia_repair_chain(const std::vector<X509*>& presented, const std::string& host, X509_STORE* trust,
                             const AiaFetch& fetch, AiaRepair* out, const QuorinLog* log) {
  *out = AiaRepair{};
  // An empty chain has no leaf, and a null store has nothing to verify against.
  if (presented.empty() || !trust) return QUORIN_ERR_INVALID_DATA;
  X509* leaf = presented.front();
  std::vector<X509*> untrusted(presented.begin() + 1, presented.end());

  // Climb what the server did send before asking for more.
  X509* top = leaf;
  // Each step moves top to a sent certificate that issued it. The guard caps the climb at
  // presented.size() steps, so certificates that issue each other in a cycle cannot loop forever.
  for (std::size_t guard = 0; guard < presented.size(); ++guard) {
    auto issuer = std::find_if(untrusted.begin(), untrusted.end(),
                               [&](X509* c) { return c != top && X509_check_issued(c, top) == X509_V_OK; });
    if (issuer == untrusted.end()) break;
    top = *issuer;
  }

  bool advanced = true;
  // Each pass follows the URLs of the current top until one fetch yields certificates. The loop
  // ends when a whole pass adds nothing or kAiaMaxFetches is reached.
  while (advanced && out->fetches < kAiaMaxFetches) {
    advanced = false;
    for (const std::string& url : ca_issuer_urls(top)) {
      if (!http_scheme(url)) {
        QUORIN_LOGW(log, "aia: refusing non-http issuer URL");
        continue;
      }
      if (out->fetches >= kAiaMaxFetches) break;
      // The fetch is counted before it runs, so failed downloads and unparsable files use up the
      // budget too.
      ++out->fetches;
      std::string bytes;
      if (fetch(url, kAiaMaxBytes, &bytes) != QUORIN_ERR_SUCCESS) continue;
      std::vector<X509Ptr> certs = parse_issuer_file(bytes);
      if (certs.empty()) continue;
      // The first certificate of the file is taken as the next top, whose own caIssuers URLs the
      // following pass reads.
      X509* next = certs.front().get();
      for (X509Ptr& c : certs) {
        // untrusted borrows the raw pointer, and intermediates takes ownership. Moving the X509Ptr
        // keeps the same object, so the borrowed pointer stays valid.
        untrusted.push_back(c.get());
        out->intermediates.push_back(std::move(c));
      }
      if (aia_chain_verifies(leaf, untrusted, host, trust)) {
        out->bundle_pem = pem_of(out->intermediates);
        QUORIN_LOGI(log, "aia: path complete after %zu hop(s), %zu byte bundle", out->fetches, out->bundle_pem.size());
        return QUORIN_ERR_SUCCESS;
      }
      top = next;
      advanced = true;
      break;
    }
  }
  QUORIN_LOGE(log, "aia: could not complete the chain after %zu fetch(es)", out->fetches);
  // On failure, no fetched certificates are handed back; fetches still tells how many downloads
  // were tried.
  out->intermediates.clear();
  return QUORIN_ERR_INVALID_DATA;
}

}  // namespace quorin
