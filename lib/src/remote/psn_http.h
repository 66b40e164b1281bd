// The PSN web requests: libcurl easy handles that may share one connection
// cache, fail-on-error, the per-request time limit, peer and host
// verification always on, and the log lines every request writes on failure.
//
// Thread-safety: one PsnHttp may perform requests from several threads at
// once (the session's thread and its push-channel thread); the shared cache
// is locked through libcurl's share callbacks.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorin/error.h"
#include "quorin/log.h"

typedef void CURLSH;

namespace quorin {

inline constexpr long kPsnRequestTimeoutMs = 10000;

struct PsnRequest {
  const char* func = "psn_request";  // names the caller in the log lines
  const char* method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  long timeout_ms = kPsnRequestTimeoutMs;  // 0: no overall limit
  bool shared = true;                      // through the connection cache
};

struct PsnResponse {
  long status = 0;
  std::string body;
};

class PsnHttp {
 public:
  PsnHttp();
  ~PsnHttp();
  PsnHttp(const PsnHttp&) = delete;
  PsnHttp& operator=(const PsnHttp&) = delete;

  bool valid() const { return share_ != nullptr; }

  // SUCCESS for a 2xx answer. HTTP_NONOK for a status of 400 or more (after
  // "<func>: request failed with HTTP code <n>"), NETWORK for a libcurl
  // failure (after a line with its text), CANCELED when cancel was set
  // during the transfer, MEMORY when the handle or the body cannot grow.
  QuorinError perform(const PsnRequest& request, PsnResponse* response, const QuorinLog* log,
                      const std::atomic<bool>* cancel = nullptr);

 private:
  static void lock_cb(void* handle, int data, int access, void* user);
  static void unlock_cb(void* handle, int data, void* user);

  CURLSH* share_ = nullptr;
  std::mutex locks_[8];
};

// "https://" + host + path.
std::string psn_url(const std::string& host, const std::string& path);

// Peer and host verification on an easy handle, against the system's store
// plus CORVANE_CA_FILE.
void psn_curl_verify(void* easy);

// Makes libcurl ready; cheap after the first call. Thread-safe.
void psn_curl_global_init();

}  // namespace quorin
