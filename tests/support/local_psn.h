// Test helper: service-sim with its PSN side (a PS5 and a PS4 on the
// account), and a PSN access token from its OAuth side obtained the way the
// sign-in does it (the authorize address, the code from the redirect, the
// token exchange), written here with libcurl on its own.
#pragma once

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service_sim_fixture.h"

namespace testing_support {

// Keeps letters, digits and the four unreserved marks - . _ ~ as they are and writes every other
// byte as % with two upper-case hex digits, so a space becomes "%20" and ':' becomes "%3A".
inline std::string psn_percent_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for '%', two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// libcurl write callback: appends each received chunk to the std::string given as
// CURLOPT_WRITEDATA. Returning size * count reports every byte as taken; any other value would
// make libcurl abort the transfer.
inline std::size_t psn_collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The same scope goes, percent-encoded, into the authorize address and into the token form.
inline const std::string kPsnScope =
    "psn:clientapp referenceDataService:countryConfig.read pushNotification:webSocket.desktop.connect "
    "sessionManager:remotePlaySession.system.update";

// Where the sign-in page sends the browser back (its Location, not
// followed), for the redirect address given; "" when it does not.
inline std::string psn_test_redirect(const std::string& api, const std::string& ca_file, const std::string& client_id,
                                     const std::string& redirect) {
  const std::string authorize =
      "https://" + api +
      "/2.0/oauth/authorize?service_entity=urn:service-entity:psn&response_type=code&client_id=" + client_id +
      "&redirect_uri=" + redirect + "&scope=" + psn_percent_encode(kPsnScope) +
      "&request_locale=en_US&ui=pr&service_logo=ps&layout_type=popup&smcid=remoteplay"
      "&prompt=always&PlatformPrivacyWs1=minimal&duid=0000000700410080" +
      std::string(32, 'a') + "&";
  // No redirect following is set, so libcurl stops at the sign-in page's answer and
  // CURLINFO_REDIRECT_URL reports where its Location points. The body is collected only so that it
  // is kept off standard output.
  CURL* h = curl_easy_init();
  if (!h) return {};
  std::string body;
  std::string where;
  curl_easy_setopt(h, CURLOPT_URL, authorize.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &psn_collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // location belongs to the handle, so it is copied into where before curl_easy_cleanup frees it.
  char* location = nullptr;
  if (curl_easy_perform(h) == CURLE_OK && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location) {
    where = location;
  }
  curl_easy_cleanup(h);
  return where;
}

// "" when any step fails. api: "127.0.0.1:PORT"; the service's authority must
// be trusted through ca_file.
inline std::string psn_test_access_token(const std::string& api, const std::string& ca_file,
                                         const std::string& client_id, const std::string& client_secret) {
  const std::string scope = kPsnScope;
  const std::string redirect = "https://remoteplay.test.invalid/remoteplay/redirect";
  const std::string where = psn_test_redirect(api, ca_file, client_id, redirect);
  std::string code;
  CURL* h = curl_easy_init();
  if (!h) return {};
  const std::size_t at = where.find("code=");
  if (at != std::string::npos) {
    code = where.substr(at + 5, where.find('&', at) - at - 5);
    // The code arrives percent-encoded; it is sent decoded-then-encoded.
    int n = 0;
    // A handle is created only because curl_easy_unescape needs one. "ab%2Bc" becomes "ab+c", and
    // n is its decoded length.
    char* plain = curl_easy_unescape(h, code.c_str(), static_cast<int>(code.size()), &n);
    code.assign(plain, static_cast<std::size_t>(n));
    curl_free(plain);
  }
  curl_easy_cleanup(h);
  // An empty redirect, or one without "code=", ends here with "".
  if (code.empty()) return {};
  std::string body;
  h = curl_easy_init();
  if (!h) return {};
  const std::string form = "grant_type=authorization_code&code=" + psn_percent_encode(code) +
                           "&scope=" + psn_percent_encode(scope) + "&redirect_uri=" + psn_percent_encode(redirect) +
                           "&";
  const std::string token_url = "https://" + api + "/2.0/oauth/token";
  body.clear();
  // The form is posted with the client id and secret as HTTP Basic credentials.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  curl_easy_setopt(h, CURLOPT_URL, token_url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(h, CURLOPT_USERNAME, client_id.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, client_secret.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &psn_collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const bool ok = curl_easy_perform(h) == CURLE_OK;
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (!ok) return {};
  // The token is cut out by text search, not JSON parsing. For
  // {"access_token":"abc","expires_in":3600} it takes the text after the key up to the next quote,
  // which is "abc". A space after the colon would miss the key and give "".
  const std::string key = "\"access_token\":\"";
  const std::size_t token_at = body.find(key);
  if (token_at == std::string::npos) return {};
  return body.substr(token_at + key.size(), body.find('"', token_at + key.size()) - token_at - key.size());
}

// The two console ids the sim is started with: 64 characters each, told apart by the letter and
// the two-digit ending.
inline const std::string kPsnPs5Duid = std::string(62, 'A') + "01";
inline const std::string kPsnPs4Duid = std::string(62, 'B') + "02";
inline constexpr int kPsnConsoleDelayMs = 50;
inline constexpr const char* kPsnClientId = "0c6a3e2d-1111-4222-8333-444455556666";
inline constexpr const char* kPsnClientSecret = "s3cretS3cretS3cr";

class LocalPsn {
 public:
  // The sim starts first. A token is fetched only when the sim is ready and reports a PSN address.
  // With CORVANE_CA_FILE unset, an empty CA path is passed.
  explicit LocalPsn(const std::vector<std::string>& extra = {}) : sim_(args(extra)) {
    if (!sim_.ready() || sim_.psn_api().empty()) return;
    const char* ca = std::getenv("CORVANE_CA_FILE");
    token_ = psn_test_access_token(sim_.psn_api(), ca ? ca : "", kPsnClientId, kPsnClientSecret);
  }
  // token_ stays empty unless every earlier step worked, so this also covers a sim that did not
  // start.
  bool ready() const { return !token_.empty(); }
  ServiceSim& sim() { return sim_; }
  // "127.0.0.1:PORT": every PSN host name the client needs.
  const std::string& host() const { return sim_.psn_api(); }
  const std::string& token() const { return token_; }

 private:
  // Registers the client id:secret pair, a PS5 named "Living Room", a PS4 named "Den" marked ps4,
  // and the console delay. The caller's extra arguments go last.
  static std::vector<std::string> args(const std::vector<std::string>& extra) {
    std::vector<std::string> a = {"--psn-client",           std::string(kPsnClientId) + ":" + kPsnClientSecret,
                                  "--psn-console",          kPsnPs5Duid + ",Living Room",
                                  "--psn-console",          kPsnPs4Duid + ",Den,ps4",
                                  "--psn-console-delay-ms", std::to_string(kPsnConsoleDelayMs)};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  ServiceSim sim_;
  std::string token_;
};

}  // namespace testing_support
