/*
 * Builds the JSON bodies for PSN's session-creation, PS5 command and PS4 wake-up requests by
 * joining strings. The inserted values are placed as given, without escaping. The file also
 * derives the host part of a URL and the text of a UUIDv4.
 */
#include "remote/psn_requests.h"

#include <cstdio>

#include "quorin/base64.h"
#include "quorin/hex.h"

namespace quorin {

namespace {

// Sixteen bytes encode to 24 base64 characters; the terminating NUL makes 25.
std::string base64_16(const std::array<std::uint8_t, 16>& data) {
  char out[25];
  base64_encode(data.data(), data.size(), out, sizeof out);
  return out;
}

}  // namespace

std::string create_session_body(const std::string& push_context_id) {
  return R"({"remotePlaySessions":[{"members":[{"accountId":"me","deviceUniqueId":"me","platform":"me",)"
         R"("pushContexts":[{"pushContextId":")" +
         push_context_id + R"("}]}]}]})";
}

std::string ps5_command_body(const std::array<std::uint8_t, 32>& console_id, std::int64_t account_id,
                             const std::string& session_id, const std::array<std::uint8_t, 16>& data1,
                             const std::array<std::uint8_t, 16>& data2) {
  // The escaped parameter text has to fit in 511 characters, because snprintf cuts anything
  // longer.
  char params[512];
  std::snprintf(params, sizeof params,
                R"({\"accountId\":%lld,\"roomId\":0,\"sessionId\":\"%s\",\"clientType\":\"Windows\",)"
                R"(\"data1\":\"%s\",\"data2\":\"%s\"})",
                static_cast<long long>(account_id), session_id.c_str(), base64_16(data1).c_str(),
                base64_16(data2).c_str());
  return R"({"commandDetail":{"commandType":"remotePlay","duid":")" + hex_encode(console_id) +
         R"(","messageDestination":"SQS","parameters":{"initialParams":")" + params + R"("},"platform":"PS5"}})";
}

std::string ps4_wakeup_body(const std::array<std::uint8_t, 16>& data1, const std::array<std::uint8_t, 16>& data2,
                            const std::string& session_id) {
  return R"({"data":{"clientType":"Windows","data1":")" + base64_16(data1) + R"(","data2":")" + base64_16(data2) +
         R"(","roomId": 0,"protocolVer":"10.0","sessionId":")" + session_id + R"("},"dataTypeSuffix":"remotePlay"})";
}

std::string url_host(const std::string& url) {
  std::string rest = url;
  for (const char* scheme : {"https://", "http://"}) {
    if (rest.rfind(scheme, 0) == 0) {
      rest.erase(0, std::char_traits<char>::length(scheme));
      break;
    }
  }
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::string uuid_v4_text(const std::array<std::uint8_t, 16>& random) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    const std::uint8_t byte = random[i / 2];
    std::uint8_t nibble = (i % 2 == 0) ? byte >> 4 : byte & 0xF;
    // The dash pushed at i=12 puts this digit at text position 14, the version "4". At i=16 three
    // dashes precede it, so position 19 gets one of 8 to b.
    if (i == 12) nibble = 4;
    if (i == 16) nibble = 8 | (nibble & 3);
    out.push_back(kDigits[nibble]);
  }
  return out;
}

}  // namespace quorin
