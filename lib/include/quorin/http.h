// The HTTP-style response header helpers that every text exchange with a
// console uses (discovery replies, registration, the session request).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/pipe_io.h"
#include "quorin/error.h"

namespace quorin {

struct HttpHeader {
  std::string_view key;
  std::string_view value;
};

// A parsed response header. The views point into the buffer that was parsed,
// which must outlive the response.
struct HttpResponse {
  int code = 0;
  std::vector<HttpHeader> headers;  // newest first

  // The value of the newest header whose key matches exactly, or nothing.
  const std::string_view* find(std::string_view key) const;
  // The same without regard to ASCII case.
  const std::string_view* find_nocase(std::string_view key) const;
};

// Parses a status line "HTTP/1.1 <code> ..." and the header lines after it,
// up to a NUL byte or the end of the data. "Invalid data" for anything that
// is not such a header; "Memory error" when the list cannot grow.
QuorinError http_response_parse(HttpResponse* response, const char* buf, std::size_t len);

// Receives on a stream socket until the blank line "\r\n\r\n" ends the
// header. *header_size gets the bytes up to and including the blank line,
// *received everything read (which may run into the body). "Disconnected"
// when the peer closes, "Network error" on a socket error, "Canceled" once
// stop (when given) is cancelled, "Timeout" after timeout_ms (when positive),
// "Buffer too small" when the header does not fit.
QuorinError recv_http_header(int sock, char* buf, std::size_t size, std::size_t* header_size, std::size_t* received,
                             const platform::CancelToken* stop, int timeout_ms);

}  // namespace quorin
