// The launcher's HTTP(S) request: one blocking exchange on the calling
// worker thread, never on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvane {

struct HttpRequest {
  std::string method;  // "GET", "POST"
  std::string url;     // absolute
  // "Name: value" each, without a line end.
  std::vector<std::string> headers;
  std::string body;  // may be empty
};

struct HttpResponse {
  // 0: the request did not complete (no connection, time-out, bad address,
  // a certificate that does not verify).
  std::int32_t status = 0;
  std::string body;  // cut at 8 MiB
};

HttpResponse HttpSend(const HttpRequest& request);

// What the services call, so that a test can stand in for the network.
using HttpTransport = std::function<HttpResponse(const HttpRequest&)>;

}  // namespace corvane
