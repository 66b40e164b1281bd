/*
 * Builds the text of PlayStation Network's OAuth sign-in: the authorize address opened in a
 * browser, the token endpoint with its form body, and the Basic authorization header. It also
 * recovers the authorization code from the address the user pastes back. PsnEncode escapes values
 * for the form body and scope, and PsnDecode undoes escapes in the pasted address. Device ids come
 * from OpenSSL's random bytes. Temporary strings that hold the client secret or a partly decoded
 * value are wiped.
 */
#include "psn_oauth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <random>

#include "wipe.h"

namespace corvane {

namespace {

// Upper-case digits are used for percent-escapes, lower-case ones for device ids.
constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// These are the RFC 3986 unreserved characters, the only bytes PsnEncode leaves unescaped.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A host given as "name:port" passes through unchanged, so the port ends up in the address.
std::string Https(const std::string& host, std::string_view path) {
  std::string out = "https://" + host;
  out.append(path);
  return out;
}

}  // namespace

// Values are checked in a fixed order, so only the first missing one is reported.
std::string PsnMissingConfiguration(const PsnOAuthConfig& c) {
  constexpr const char* kNeeds = "Signing in to PlayStation Network needs ";
  if (c.auth_host.empty()) return std::string(kNeeds) + "its sign-in host (psn_auth_host in config.ini).";
  if (c.redirect_host.empty())
    return std::string(kNeeds) + "the Remote Play redirect host (psn_redirect_host in config.ini).";
  if (c.client_id.empty()) return std::string(kNeeds) + "the Remote Play client id (psn_client_id in config.ini).";
  if (c.client_secret.empty())
    return std::string(kNeeds) + "the Remote Play client secret (psn_client_secret in config.ini).";
  return {};
}

std::string PsnEncode(std::string_view text) {
  std::string out;
  // Each escaped byte takes three characters, hence the reserve; e.g. a space (0x20) becomes "%20"
  // and "/" becomes "%2F".
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The high nibble comes first, then the low one: byte 0xC3 gives "C" then "3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> PsnDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); i++) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%') {
      // hi is read only when two characters follow the "%"; e.g. "a%4" at the end fails, and the
      // partial output is wiped before nothing is returned.
      const int hi = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
      const int lo = hi >= 0 ? HexValue(text[i + 2]) : -1;
      if (lo < 0) {
        Wipe(out);
        return std::nullopt;
      }
      // e.g. "%2F" gives 2*16+15 = 47, the "/" byte.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> PsnCodeFromPasted(std::string_view pasted) {
  const std::string_view text = TrimSpace(pasted);
  if (const auto at = text.find("code="); at != std::string_view::npos) {
    std::string_view value = text.substr(at + 5);
    // The value ends at the next "&" or at the end; an empty or badly escaped value is rejected
    // rather than falling back to the bare-code rule below.
    value = value.substr(0, value.find('&'));
    auto code = PsnDecode(value);
    if (!code || code->empty()) return std::nullopt;
    return code;
  }
  // Without "code=", text containing "/", "?", "&", "=" or a space is taken as an address with no
  // code, so only a lone token passes as a bare code.
  if (text.empty() || text.find_first_of("/?&= ") != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

std::string PsnDeviceId(const std::array<std::uint8_t, 16>& random) {
  // The fixed 16-character prefix plus 32 hex digits gives a 48-character id.
  std::string id = "0000000700410080";
  for (const std::uint8_t b : random) {
    id.push_back(kLowerHex[b >> 4]);
    id.push_back(kLowerHex[b & 15]);
  }
  return id;
}

std::string PsnNewDeviceId() {
  std::array<std::uint8_t, 16> random{};
  // RAND_bytes returns 1 on success; any other result switches to std::random_device.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    // The id only tells the sign-in page one browser visit from another: a
    // weaker source is good enough when OpenSSL's fails.
    std::random_device device;
    // Each draw yields an unsigned int, of which only the low byte is kept.
    for (auto& b : random) b = static_cast<std::uint8_t>(device());
  }
  return PsnDeviceId(random);
}

std::string PsnRedirectAddress(const PsnOAuthConfig& config) {
  return Https(config.redirect_host, "/remoteplay/redirect");
}

std::string PsnAuthorizeAddress(const PsnOAuthConfig& config, std::string_view device_id) {
  std::string a = Https(config.auth_host, "/2.0/oauth/authorize");
  // The redirect address goes in as it is, unlike the scope: the sign-in page
  // compares it with the registered one character for character.
  a += "?service_entity=urn:service-entity:psn&response_type=code&client_id=" + config.client_id;
  a += "&redirect_uri=" + PsnRedirectAddress(config);
  a += "&scope=" + PsnEncode(kPsnScope);
  a += "&request_locale=en_US&ui=pr&service_logo=ps&layout_type=popup&smcid=remoteplay&prompt=always"
       "&PlatformPrivacyWs1=minimal&duid=";
  a.append(device_id);
  a += "&";
  return a;
}

std::string PsnTokenAddress(const PsnOAuthConfig& config) {
  return Https(config.auth_host, "/2.0/oauth/token");
}

std::string PsnTokenBody(const PsnOAuthConfig& config, std::string_view code, std::string_view refresh_token) {
  std::string body = code.empty() ? "grant_type=refresh_token&refresh_token=" + PsnEncode(refresh_token)
                                  : "grant_type=authorization_code&code=" + PsnEncode(code);
  body += "&scope=" + PsnEncode(kPsnScope);
  body += "&redirect_uri=" + PsnEncode(PsnRedirectAddress(config));
  body += "&";
  return body;
}

std::string PsnBasicAuthorization(const PsnOAuthConfig& config) {
  std::string pair = config.client_id + ":" + config.client_secret;
  // Base64 needs 4 characters per 3 input bytes, rounded up, plus one for the NUL that
  // EVP_EncodeBlock writes; e.g. 10 bytes gives 4*4+1 = 17.
  std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()));
  Wipe(pair);
  // EVP_EncodeBlock returns the length without the NUL, so the resize drops the NUL; a
  // non-positive result leaves the credential empty.
  encoded.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  std::string header = "Authorization: Basic " + encoded;
  Wipe(encoded);
  return header;
}

}  // namespace corvane
