// PlayStation Network's OAuth sign-in as text: the addresses, the form
// bodies and the code in the address the user pastes back. No I/O here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The deployment values of PSN's sign-in, from config.ini. The hosts are
// "name" or "name:port"; the addresses are always HTTPS.
struct PsnOAuthConfig {
  std::string auth_host;      // psn_auth_host: the authorize and token endpoints
  std::string redirect_host;  // psn_redirect_host: the Remote Play redirect page
  std::string client_id;      // psn_client_id
  std::string client_secret;  // psn_client_secret
};

inline constexpr const char* kPsnScope =
    "psn:clientapp referenceDataService:countryConfig.read pushNotification:webSocket.desktop.connect "
    "sessionManager:remotePlaySession.system.update";

inline constexpr const char* kPsnNoCode = "That address has no sign-in code. Copy the whole address after signing in.";
inline constexpr const char* kPsnNoInternet = "No internet connection to PlayStation Network.";
inline constexpr const char* kPsnRefused = "PlayStation Network did not accept the sign-in. Sign in again.";
inline constexpr const char* kPsnOldSignIn = "PSN: sign in again (the saved sign-in cannot be used for internet play)";

// The first missing deployment value in the user's words, or empty.
std::string PsnMissingConfiguration(const PsnOAuthConfig& config);

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX"
// (upper-case hex).
std::string PsnEncode(std::string_view text);

// "%XX" gives one byte and "+" a space; nothing when a "%" is not followed
// by two hex digits.
std::optional<std::string> PsnDecode(std::string_view text);

// The authorization code in what the user pasted: the value of "code=" in
// the address, or the whole (trimmed) text when it looks like a bare code.
// Nothing when there is none or its escapes are broken.
std::optional<std::string> PsnCodeFromPasted(std::string_view pasted);

// "0000000700410080" and the random bytes as 32 lower-case hex digits.
std::string PsnDeviceId(const std::array<std::uint8_t, 16>& random);
// The same with fresh random bytes.
std::string PsnNewDeviceId();

// "https://" + redirect host + "/remoteplay/redirect".
std::string PsnRedirectAddress(const PsnOAuthConfig& config);
std::string PsnAuthorizeAddress(const PsnOAuthConfig& config, std::string_view device_id);
std::string PsnTokenAddress(const PsnOAuthConfig& config);

// The token request's form body for a code, or for a refresh token when the
// code is empty.
std::string PsnTokenBody(const PsnOAuthConfig& config, std::string_view code, std::string_view refresh_token);

// "Authorization: Basic " and Base64 of client id ":" client secret.
std::string PsnBasicAuthorization(const PsnOAuthConfig& config);

}  // namespace corvane
