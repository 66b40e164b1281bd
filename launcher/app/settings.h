// LauncherSettings and config.ini.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// A console reached by a public address.
struct RemoteConsole {
  std::string address;     // IP address or host name
  std::string console_id;  // 12 hex digits naming the LinkedConsole whose keys are used
  std::string name;        // may be empty
};

struct LauncherSettings {
  std::int32_t resolution = 1080;  // 720 or 1080
  std::int32_t fps = 60;           // 30 or 60
  std::int32_t bitrate = 0;        // kbit/s, 0 to 100000; 0 means no explicit bitrate
  std::int32_t codec = 0;          // 0 H.264, 1 HEVC
  bool priority = true;
  bool vsync = true;
  bool fullscreen = true;
  bool show_stats = false;
  bool hardware_decode = true;
  bool auto_quality = true;
  bool smooth_motion = true;
  std::string account_server;
  std::string account_key;
  std::string website;
  // STUN servers, "host:port" separated by commas, for cloud play (empty: the
  // PC offers only its own addresses) and internet play (asked after the
  // downloaded lists below).
  std::string stun_servers;
  // Internet play's downloadable STUN server lists ("https://..."). Empty
  // until configured.
  std::string stun_ipv4_list_url;
  std::string stun_ipv6_list_url;
  // PlayStation Network's sign-in: its hosts ("name" or "name:port") and the
  // Remote Play client credentials. Empty until configured.
  std::string psn_auth_host;
  std::string psn_redirect_host;
  std::string psn_client_id;
  std::string psn_client_secret;
  // PSN's hosts the engine uses ("name" or "name:port"): the web API, the
  // push-server lookup and the profile lookup. Empty until configured.
  std::string psn_api_host;
  std::string psn_push_host;
  std::string psn_profile_host;
  std::string agent_token;  // read only: moved into agent.dat at start
  std::vector<RemoteConsole> remote_consoles;
};

inline constexpr std::int32_t kCodecH264 = 0;
inline constexpr std::int32_t kCodecHevc = 1;

// Applies every line of a config.ini text to settings (lines it cannot use
// leave their field as it was).
void ParseSettings(std::string_view text, LauncherSettings& settings);
// The whole config.ini text (without the agent token).
std::string FormatSettings(const LauncherSettings& settings);

// A missing or unreadable file keeps the defaults.
LauncherSettings LoadSettings(const std::string& path);
// Atomic: a failed save leaves the previous file whole.
bool SaveSettings(const std::string& path, const LauncherSettings& settings);

}  // namespace corvane
