// The registration's steps over bytes: the request message, the search
// datagrams and the reply. No sockets here; regist.cpp moves the bytes.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "input_record.h"
#include "platform/secure_wipe.h"
#include "quorin/http.h"
#include "quorin/regist.h"
#include "quorin/target.h"

namespace quorin {

namespace {

// With the 480-byte prefix this leaves 544 bytes for the header text.
constexpr std::size_t kPayloadBufSize = 1024;

// A number in any base the way the console may write it ("0x" hexadecimal, a
// leading 0 octal, else decimal), but only digits: a sign, blanks, trailing
// text or a value past 64 bits make it no number at all, where strtoul would
// have wrapped "-1" into the largest value.
std::optional<std::uint64_t> parse_any_base(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Examples: "0x1F" gives 31, "012" gives 10, "0" stays decimal and gives 0, "08" fails on the 8,
  // and "0x" alone is read as decimal and fails at the x.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The payload is formatted first because the header's Content-Length needs its size; header_size
// tells the caller where the payload starts in request.
QuorinError regist_request_build(const QuorinLog* log, const RegistParams& params, const std::uint8_t ambassador[16],
                                 std::vector<std::uint8_t>* request, std::size_t* header_size, RpCipher* cipher) {
  std::vector<std::uint8_t> payload(kPayloadBufSize, 0);
  std::size_t payload_size = 0;
  QuorinError err = regist_payload_format(params, ambassador, payload.data(), payload.size(), &payload_size, cipher);
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Regist failed to format payload");
    return err;
  }
  std::string header;
  err = regist_request_format(params, payload_size, &header);
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Regist failed to format request");
    return err;
  }
  request->assign(header.begin(), header.end());
  // Only the written bytes are copied, not the whole 1024-byte buffer.
  request->insert(request->end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(payload_size));
  *header_size = header.size();
  return QUORIN_ERR_SUCCESS;
}

// The arrays are static so the returned span stays valid after return; each datagram is five
// bytes, trailing zero included.
std::span<const std::uint8_t> regist_search_request(std::int32_t target) {
  static const std::uint8_t kSrc2[5] = {'S', 'R', 'C', '2', 0};
  static const std::uint8_t kSrc3[5] = {'S', 'R', 'C', '3', 0};
  return {target_is_ps5(target) ? kSrc3 : kSrc2, 5};
}

bool regist_search_answer_ok(std::int32_t target, std::span<const std::uint8_t> datagram) {
  const char* expected = target_is_ps5(target) ? "RES3" : "RES2";
  // Only the first four bytes are compared; anything after them is ignored.
  return datagram.size() >= 4 && std::memcmp(datagram.data(), expected, 4) == 0;
}

QuorinError regist_reply_header_parse(const QuorinLog* log, std::string_view reply, RegistReplyHeader* header) {
  *header = RegistReplyHeader();
  const std::size_t blank = reply.find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    QUORIN_LOGE(log, "Regist failed to receive response HTTP header");
    return QUORIN_ERR_INVALID_RESPONSE;
  }
  // header_size runs through the blank line: for "HTTP/1.1 200 OK\r\n\r\n" the match is at 15 and
  // header_size is 19.
  header->header_size = blank + 4;
  HttpResponse response;
  if (http_response_parse(&response, reply.data(), header->header_size) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Regist failed to pare response HTTP header");
    return QUORIN_ERR_INVALID_RESPONSE;
  }
  header->code = response.code;

  if (response.code != 200) {
    QUORIN_LOGE(log, "Regist received HTTP code %d", response.code);
    if (const std::string_view* r = response.find("RP-Application-Reason")) {
      // The reason is read as hexadecimal; every non-200 code returns QUORIN_ERR_UNKNOWN, with or
      // without this line.
      header->application_reason = static_cast<std::uint32_t>(std::strtoul(std::string(*r).c_str(), nullptr, 16));
      QUORIN_LOGI(log, "Reported Application Reason: %#x (%s)", header->application_reason,
                  rp_application_reason_string(header->application_reason));
    }
    return QUORIN_ERR_UNKNOWN;
  }

  const std::string_view* length_text = response.find("Content-Length");
  const std::optional<std::uint64_t> length = length_text ? parse_any_base(*length_text) : std::nullopt;
  // A missing, malformed or zero Content-Length is rejected alike.
  if (!length || *length == 0) {
    QUORIN_LOGE(log, "Regist response does not contain or contains invalid Content-Length");
    return QUORIN_ERR_INVALID_RESPONSE;
  }
  // Compared without adding, so that no value can wrap past the limit.
  if (header->header_size > kRegistReplyMax || *length > kRegistReplyMax - header->header_size) {
    QUORIN_LOGE(log, "Regist response content too big");
    return QUORIN_ERR_BUF_TOO_SMALL;
  }
  header->content_length = static_cast<std::size_t>(*length);
  return QUORIN_ERR_SUCCESS;
}

QuorinError regist_reply_content_parse(const QuorinLog* log, RpCipher* cipher, std::int32_t target,
                                       std::span<const std::uint8_t> content, RegistResult* result) {
  // Decrypted in place in a copy, which is wiped on every path below.
  std::vector<std::uint8_t> plain(content.begin(), content.end());
  QuorinError err = rp_cipher_decrypt(cipher, 0, plain.data(), plain.data(), plain.size());
  if (err == QUORIN_ERR_SUCCESS) {
    record_input("regist_payload", plain);
    QUORIN_LOGV(log, "Regist response payload (decrypted):");
    err =
        regist_parse_response_payload(log, target, {reinterpret_cast<const char*>(plain.data()), plain.size()}, result);
  } else {
    // Any decrypt error is reported as an invalid response.
    err = QUORIN_ERR_INVALID_RESPONSE;
  }
  platform::secure_wipe(plain);
  if (err != QUORIN_ERR_SUCCESS) QUORIN_LOGE(log, "Regist failed to parse response payload");
  return err;
}

QuorinError regist_reply_parse(const QuorinLog* log, std::string_view reply, RpCipher* cipher, std::int32_t target,
                               RegistReplyHeader* header, RegistResult* result) {
  const QuorinError err = regist_reply_header_parse(log, reply, header);
  if (err != QUORIN_ERR_SUCCESS) return err;
  // Bytes after header and content are ignored; a short reply is reported as a network error, not
  // a parse error.
  const std::size_t total = header->header_size + header->content_length;  // at most kRegistReplyMax
  if (reply.size() < total) {
    QUORIN_LOGE(log, "Received %zu which is less than content + header of size %zu", reply.size(), total);
    return QUORIN_ERR_NETWORK;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.data());
  return regist_reply_content_parse(log, cipher, target, {bytes + header->header_size, header->content_length}, result);
}

}  // namespace quorin
