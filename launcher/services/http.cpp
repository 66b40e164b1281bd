// HTTP(S) requests over libcurl: one easy handle, and so one connection, per
// request, as every request stands alone.
#include "http.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "http_trust.h"

namespace corvane {

namespace {

constexpr const char* kUserAgent = "CORVANE-Launcher/0.3";
constexpr std::size_t kBodyLimit = 8'388'608;

// libcurl has no resolve time-out of its own: its connect time-out runs from
// the start of the request through name resolution, the TCP connect and the
// TLS handshake. One 8 s limit over all three keeps an unreachable host at
// about 8 s, which is what callers expect of "no connection".
constexpr long kConnectTimeoutMs = 8000;
// A send or receive that stalls ends after 15 s without a byte moving in
// either direction, counted from the moment the request goes out; a slow but
// moving transfer is never cut by an overall limit. (libcurl's low-speed
// limit would average over its last seconds and so end a stall late.)
constexpr auto kStallLimit = std::chrono::milliseconds(15000);

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  const std::size_t room = kBodyLimit - body->size();
  if (n > room) {
    body->append(data, room);
    return 0;  // ends the transfer; the status already received stands
  }
  body->append(data, n);
  return n;
}

struct StallWatch {
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  curl_off_t down = 0;
  curl_off_t up = 0;
};

// Called once the connection stands, right before the request is sent.
int RequestGoesOut(void* user, char* /*ip*/, char* /*local_ip*/, int /*port*/, int /*local_port*/) {
  static_cast<StallWatch*>(user)->last_move = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

int CheckStall(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/, curl_off_t ulnow) {
  auto* watch = static_cast<StallWatch*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (dlnow != watch->down || ulnow != watch->up) {
    watch->down = dlnow;
    watch->up = ulnow;
    watch->last_move = now;
    return 0;
  }
  return now - watch->last_move >= kStallLimit ? 1 : 0;  // non-zero aborts the transfer
}

CURLcode AddTrust(CURL* /*easy*/, void* ssl_ctx, void* /*user*/) {
  AddExtraTrustedCertificates(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

bool HasHeader(const std::vector<std::string>& headers, const char* name_with_colon) {
  for (const std::string& line : headers) {
    if (curl_strnequal(line.c_str(), name_with_colon, std::char_traits<char>::length(name_with_colon))) return true;
  }
  return false;
}

}  // namespace

HttpResponse HttpSend(const HttpRequest& request) {
  InitCurlOnce();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return {};
  CURL* h = easy.get();

  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // worker threads: no alarm() for name resolution
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  StallWatch stall;
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &RequestGoesOut);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &stall);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CheckStall);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stall);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  // Redirects are followed as the platform HTTP stacks do by default, but
  // never from HTTPS down to plain HTTP.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                   curl_strnequal(request.url.c_str(), "https:", 6) ? "https" : "http,https");
  // Proxies: libcurl reads http_proxy, https_proxy and no_proxy itself.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's certificate folder in place of libcurl's bundle file (see
  // SystemCertificateFolder); the extra bundle is added to each new TLS
  // context beside it.
  const std::string system_folder = SystemCertificateFolder();
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, system_folder.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &AddTrust);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

  curl_slist* raw_headers = nullptr;
  for (const std::string& line : request.headers) raw_headers = curl_slist_append(raw_headers, line.c_str());
  // libcurl would otherwise label a posted body as a form and hold larger
  // bodies back for a "100 Continue": the request goes out as given.
  if (!HasHeader(request.headers, "Content-Type:")) raw_headers = curl_slist_append(raw_headers, "Content-Type:");
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, SlistFree> header_list(raw_headers);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  curl_easy_perform(h);  // a failure after the status line keeps that status and what came of the body
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status <= 0) return {};
  HttpResponse response;
  response.status = static_cast<std::int32_t>(status);
  response.body = std::move(body);
  return response;
}

}  // namespace corvane
