/*
 * Receives bytes from a socket until the blank line that ends an HTTP/1.1 response head, then
 * parses that head into a status code and header entries. recv_http_header fills the caller's
 * buffer and http_response_parse reads it. The header values it stores are views into that buffer,
 * so the buffer must outlive the response.
 */
#include "quorin/http.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/net_socket.h"

namespace quorin {

namespace {

constexpr std::string_view kStatusPrefix = "HTTP/1.1 ";

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const std::string_view* HttpResponse::find(std::string_view key) const {
  for (const auto& h : headers)
    if (h.key == key) return &h.value;
  return nullptr;
}

const std::string_view* HttpResponse::find_nocase(std::string_view key) const {
  for (const auto& h : headers)
    if (equal_nocase(h.key, key)) return &h.value;
  return nullptr;
}

QuorinError http_response_parse(HttpResponse* response, const char* buf, std::size_t len) {
  response->code = 0;
  response->headers.clear();
  // Everything after a NUL byte is not part of the text.
  len = static_cast<std::size_t>(std::find(buf, buf + len, '\0') - buf);
  const std::string_view text(buf, len);
  // The text must be longer than 8 bytes and open with "HTTP/1.1 ".
  if (text.size() <= 8 || text.substr(0, kStatusPrefix.size()) != kStatusPrefix) return QUORIN_ERR_INVALID_DATA;

  const std::size_t status_end = text.find('\n', kStatusPrefix.size());
  if (status_end == std::string_view::npos) return QUORIN_ERR_INVALID_DATA;
  int code = 0;
  // The code is the run of digits right after the prefix, capped at 99999. "HTTP/1.1 200 OK" gives
  // 200, while no digits gives 0, which is rejected.
  for (std::size_t i = kStatusPrefix.size(); i < status_end && text[i] >= '0' && text[i] <= '9'; i++) {
    code = code * 10 + (text[i] - '0');
    if (code > 99999) return QUORIN_ERR_INVALID_DATA;
  }
  if (code == 0) return QUORIN_ERR_INVALID_DATA;

  try {
    std::size_t pos = status_end + 1;
    while (pos < text.size()) {
      // Lines break at a lone \r or a lone \n, so a CRLF pair yields an empty piece between them,
      // which the no-colon branch skips.
      std::size_t end = text.find_first_of("\r\n", pos);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(pos, end - pos);
      pos = end + 1;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        // Line-end pairs and stray single characters are not header lines.
        if (line.size() >= 2) return QUORIN_ERR_INVALID_DATA;
        continue;
      }
      if (colon == 0) return QUORIN_ERR_INVALID_DATA;
      std::string_view value = line.substr(colon + 1);
      // One space after the colon is dropped; a value that is then empty is rejected.
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (value.empty()) return QUORIN_ERR_INVALID_DATA;
      response->headers.push_back({line.substr(0, colon), value});
    }
  } catch (const std::bad_alloc&) {
    response->headers.clear();
    return QUORIN_ERR_MEMORY;
  }
  // Reversed so that find and find_nocase, which return the first match, return the last
  // occurrence of a repeated header.
  std::reverse(response->headers.begin(), response->headers.end());
  response->code = code;
  return QUORIN_ERR_SUCCESS;
}

QuorinError recv_http_header(int sock, char* buf, std::size_t size, std::size_t* header_size, std::size_t* received,
                             const platform::CancelToken* stop, int timeout_ms) {
  static constexpr char kEnd[] = "\r\n\r\n";
  const platform::Deadline deadline = platform::Deadline::after_ms(timeout_ms > 0 ? timeout_ms : -1);
  std::size_t total = 0;
  std::size_t matched = 0;
  *header_size = 0;
  *received = 0;
  while (total < size) {
    if (deadline.expired()) return QUORIN_ERR_TIMEOUT;
    switch (platform::poll_until(sock, platform::WaitFor::kRead, stop, deadline)) {
      case platform::WaitResult::kCanceled: return QUORIN_ERR_CANCELED;
      case platform::WaitResult::kTimeout: return QUORIN_ERR_TIMEOUT;
      case platform::WaitResult::kError: return QUORIN_ERR_NETWORK;
      case platform::WaitResult::kReady: break;
    }
    int error = 0;
    const long n = platform::stream_recv(sock, {reinterpret_cast<std::uint8_t*>(buf) + total, size - total}, &error);
    if (n == 0) return QUORIN_ERR_DISCONNECTED;
    if (n < 0) {
      if (platform::socket_error_would_block(error)) continue;
      return QUORIN_ERR_NETWORK;
    }
    // matched carries over between reads, so an end marker split across two receives is still
    // found. A mismatching \r restarts it at 1, as in \r\n\r\r\n\r\n.
    for (std::size_t i = total; i < total + static_cast<std::size_t>(n); i++) {
      if (buf[i] == kEnd[matched]) {
        matched++;
      } else {
        matched = buf[i] == '\r' ? 1 : 0;
      }
      if (matched == 4) {
        *header_size = i + 1;
        *received = total + static_cast<std::size_t>(n);
        return QUORIN_ERR_SUCCESS;
      }
    }
    total += static_cast<std::size_t>(n);
  }
  *received = total;
  // The buffer filled before the end marker arrived; received tells how much was read.
  return QUORIN_ERR_BUF_TOO_SMALL;
}

}  // namespace quorin
