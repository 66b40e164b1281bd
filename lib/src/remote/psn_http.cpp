/*
 * Runs PSN's HTTPS requests through libcurl, using one easy handle per perform call. Each handle
 * can join a share object that caches connections, DNS answers and TLS sessions across concurrent
 * requests. The constructor sets up libcurl once per process and wires the share's lock callbacks
 * to eight mutexes. perform configures the handle, collects the body through curl_write_cb, and
 * maps libcurl's result onto QuorinError. psn_curl_verify supplies the trust settings every handle
 * uses.
 */
#include "remote/psn_http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <new>

#include "remote/tls_trust.h"

namespace quorin {

namespace {

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The write target of one transfer; failed records an allocation failure, so that perform can tell
// it apart from network errors.
struct Collect {
  std::string* body;
  bool failed = false;
};

std::size_t curl_write_cb(char* data, std::size_t size, std::size_t count, void* user) {
  auto* collect = static_cast<Collect*>(user);
  const std::size_t n = size * count;
  try {
    collect->body->append(data, n);
  } catch (const std::bad_alloc&) {
    collect->failed = true;
    // Returning less than size*count makes libcurl stop the transfer with a write error.
    return 0;
  }
  return n;
}

int abort_on_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
  return cancel && cancel->load() ? 1 : 0;
}

// Runs for each new TLS context and adds the extra trust to that context's own certificate store.
CURLcode add_extra_trust(CURL*, void* ssl_ctx, void*) {
  tls_add_extra_trust(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
  return CURLE_OK;
}

}  // namespace

void psn_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void psn_curl_verify(void* easy) {
  CURL* h = easy;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's certificate folder in place of libcurl's bundle file; the
  // extra bundle is added to each new TLS context beside it.
  const std::string system_dir = tls_system_cert_dir();
  // libcurl copies string options, so system_dir may go out of scope once this call returns.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, system_dir.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_extra_trust);
}

std::string psn_url(const std::string& host, const std::string& path) {
  return "https://" + host + path;
}

PsnHttp::PsnHttp() {
  psn_curl_global_init();
  share_ = curl_share_init();
  if (!share_) return;
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &PsnHttp::lock_cb);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &PsnHttp::unlock_cb);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

PsnHttp::~PsnHttp() {
  if (share_) curl_share_cleanup(share_);
}

void PsnHttp::lock_cb(void*, int data, int, void* user) {
  // libcurl's lock-data id selects the mutex; ids above seven wrap modulo 8, so two kinds of data
  // may share one mutex.
  static_cast<PsnHttp*>(user)->locks_[static_cast<unsigned>(data) % 8].lock();
}

void PsnHttp::unlock_cb(void*, int data, void* user) {
  static_cast<PsnHttp*>(user)->locks_[static_cast<unsigned>(data) % 8].unlock();
}

QuorinError PsnHttp::perform(const PsnRequest& request, PsnResponse* response, const QuorinLog* log,
                             const std::atomic<bool>* cancel) {
  response->status = 0;
  response->body.clear();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return QUORIN_ERR_MEMORY;
  CURL* h = easy.get();

  Collect collect{&response->body};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Stops libcurl from using signals for timeouts, which libcurl requires when handles run on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (request.shared && share_) curl_easy_setopt(h, CURLOPT_SHARE, share_);
  if (request.timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  // With this option, a status of 400 or more ends the transfer with CURLE_HTTP_RETURNED_ERROR,
  // which is mapped to HTTP_NONOK below.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  psn_curl_verify(h);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &curl_write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collect);
  if (cancel) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abort_on_cancel);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, cancel);
    // libcurl calls the progress callback only while NOPROGRESS is off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  curl_slist* raw = nullptr;
  for (const std::string& line : request.headers) raw = curl_slist_append(raw, line.c_str());
  // The body goes out as given, without waiting for a "100 Continue".
  raw = curl_slist_append(raw, "Expect:");
  // The header list must outlive curl_easy_perform; the unique_ptr frees it when perform returns.
  std::unique_ptr<curl_slist, SlistFree> headers(raw);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const std::string_view method = request.method;
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // POSTFIELDS does not copy the body, so request.body must stay unchanged until the transfer
    // ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method);
  }

  const CURLcode res = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response->status);
  // This is checked first because a write-callback failure also surfaces as a libcurl error and
  // would otherwise be reported as NETWORK.
  if (collect.failed) {
    QUORIN_LOGE(log, "curl_write_cb: realloc failed\n");
    return QUORIN_ERR_MEMORY;
  }
  if (res == CURLE_HTTP_RETURNED_ERROR) {
    QUORIN_LOGE(log, "%s: request failed with HTTP code %ld", request.func, response->status);
    return QUORIN_ERR_HTTP_NONOK;
  }
  // An abort counts as a cancellation only when the flag is actually set; otherwise it falls
  // through to NETWORK.
  if (res == CURLE_ABORTED_BY_CALLBACK && cancel && cancel->load()) return QUORIN_ERR_CANCELED;
  if (res != CURLE_OK) {
    QUORIN_LOGE(log, "%s: curl_easy_perform() failed: %s", request.func, curl_easy_strerror(res));
    return QUORIN_ERR_NETWORK;
  }
  return QUORIN_ERR_SUCCESS;
}

}  // namespace quorin
