/*
 * Reads and writes config.ini as "key=value" lines. ParseSettings walks each line and passes the
 * trimmed key and value to ApplyLine, which maps them onto LauncherSettings fields. Numeric values
 * are snapped or clamped, and two tables of member pointers cover the flag and string keys.
 * FormatSettings writes every field back except agent_token. LoadSettings and SaveSettings only
 * add the file read and the atomic, shared-access write around these two.
 */
#include "settings.h"

#include <algorithm>
#include <span>

#include "platform/files.h"
#include "text_lines.h"

namespace corvane {

namespace {

constexpr std::size_t kMaxSettingsFile = 16u * 1024 * 1024;

bool ParseBool(std::string_view v) {
  // Only these exact spellings count as true; "0", "no", "True" or any other text sets the flag to
  // false.
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

void ApplyRemote(std::string_view value, LauncherSettings& s) {
  RemoteConsole rc;
  const auto bar1 = value.find('|');
  rc.address = std::string(Trim(value.substr(0, bar1)));
  if (bar1 != std::string_view::npos) {
    const std::string_view rest = value.substr(bar1 + 1);
    const auto bar2 = rest.find('|');
    rc.console_id = std::string(Trim(rest.substr(0, bar2)));
    if (bar2 != std::string_view::npos) rc.name = std::string(Trim(rest.substr(bar2 + 1)));
  }
  if (!rc.address.empty()) s.remote_consoles.push_back(std::move(rc));
}

void ApplyLine(std::string_view key, std::string_view value, LauncherSettings& s) {
  struct BoolKey {
    std::string_view key;
    bool LauncherSettings::*field;
  };
  // Member pointers let one loop assign any flag key. A key found in neither table, nor among the
  // special keys above, changes nothing.
  static constexpr BoolKey kBools[] = {
      {"priority", &LauncherSettings::priority},
      {"vsync", &LauncherSettings::vsync},
      {"fullscreen", &LauncherSettings::fullscreen},
      {"show_stats", &LauncherSettings::show_stats},
      {"hardware_decode", &LauncherSettings::hardware_decode},
      {"auto_quality", &LauncherSettings::auto_quality},
      {"smooth_motion", &LauncherSettings::smooth_motion},
  };
  struct StringKey {
    std::string_view key;
    std::string LauncherSettings::*field;
  };
  static constexpr StringKey kStrings[] = {
      {"account_server", &LauncherSettings::account_server},
      {"account_key", &LauncherSettings::account_key},
      {"website", &LauncherSettings::website},
      {"stun_servers", &LauncherSettings::stun_servers},
      {"stun_ipv4_list_url", &LauncherSettings::stun_ipv4_list_url},
      {"stun_ipv6_list_url", &LauncherSettings::stun_ipv6_list_url},
      {"psn_auth_host", &LauncherSettings::psn_auth_host},
      {"psn_redirect_host", &LauncherSettings::psn_redirect_host},
      {"psn_client_id", &LauncherSettings::psn_client_id},
      {"psn_client_secret", &LauncherSettings::psn_client_secret},
      {"psn_api_host", &LauncherSettings::psn_api_host},
      {"psn_push_host", &LauncherSettings::psn_push_host},
      {"psn_profile_host", &LauncherSettings::psn_profile_host},
      {"agent_token", &LauncherSettings::agent_token},
  };

  if (key == "resolution" || key == "fps" || key == "bitrate_kbps") {
    const auto v = ParseInt32(value);
    if (!v) return;
    // Values are snapped, not rejected: resolution 900 becomes 720 and 1440 becomes 1080; fps 59
    // becomes 30 and 120 becomes 60. Bitrate -5 becomes 0 and 200000 becomes 100000. Text that is
    // not a whole 32-bit integer leaves the field as it was.
    if (key == "resolution") s.resolution = *v < 1080 ? 720 : 1080;
    if (key == "fps") s.fps = *v < 60 ? 30 : 60;
    if (key == "bitrate_kbps") s.bitrate = std::clamp(*v, 0, 100000);
    return;
  }
  if (key == "codec") {
    // Any codec text other than exactly "hevc" selects H.264.
    s.codec = value == "hevc" ? kCodecHevc : kCodecH264;
    return;
  }
  if (key == "remote") {
    ApplyRemote(value, s);
    return;
  }
  // A key that appears more than once takes its last value.
  for (const auto& b : kBools)
    if (key == b.key) s.*b.field = ParseBool(value);
  for (const auto& str : kStrings)
    if (key == str.key) s.*str.field = std::string(value);
}

}  // namespace

void ParseSettings(std::string_view text, LauncherSettings& settings) {
  ForEachLine(text, [&](std::string_view raw) {
    const std::string_view line = Trim(raw);
    // Lines starting with '#' or ';' are comments, and a line without '=' is skipped. Only the
    // first '=' splits the line, so "website=a=b" stores "a=b".
    if (line.empty() || line[0] == '#' || line[0] == ';') return;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    ApplyLine(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), settings);
  });
}

// The output uses the same keys ParseSettings reads, so Parse(Format(s)) gives back s, apart from
// agent_token.
std::string FormatSettings(const LauncherSettings& s) {
  std::string out = "# CORVANE settings\n";
  auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key).append("=").append(value).append("\n");
  };
  auto flag = [](bool b) { return b ? "1" : "0"; };
  line("resolution", std::to_string(s.resolution));
  line("fps", std::to_string(s.fps));
  line("bitrate_kbps", std::to_string(s.bitrate));
  line("codec", s.codec == kCodecHevc ? "hevc" : "h264");
  line("priority", flag(s.priority));
  line("vsync", flag(s.vsync));
  line("fullscreen", flag(s.fullscreen));
  line("show_stats", flag(s.show_stats));
  line("hardware_decode", flag(s.hardware_decode));
  line("auto_quality", flag(s.auto_quality));
  line("smooth_motion", flag(s.smooth_motion));
  line("account_server", s.account_server);
  line("account_key", s.account_key);
  line("website", s.website);
  line("stun_servers", s.stun_servers);
  line("stun_ipv4_list_url", s.stun_ipv4_list_url);
  line("stun_ipv6_list_url", s.stun_ipv6_list_url);
  // Kept like the other deployment values, so that a save from the settings
  // screen does not lose them.
  line("psn_auth_host", s.psn_auth_host);
  line("psn_redirect_host", s.psn_redirect_host);
  line("psn_client_id", s.psn_client_id);
  line("psn_client_secret", s.psn_client_secret);
  line("psn_api_host", s.psn_api_host);
  line("psn_push_host", s.psn_push_host);
  line("psn_profile_host", s.psn_profile_host);
  // One "remote" line per console, joined with bars in the order ApplyRemote splits them.
  for (const auto& rc : s.remote_consoles) line("remote", rc.address + "|" + rc.console_id + "|" + rc.name);
  return out;
}

LauncherSettings LoadSettings(const std::string& path) {
  LauncherSettings s;
  // When read_file gives nothing, the defaults from LauncherSettings are returned unchanged.
  if (auto bytes = platform::read_file(path, kMaxSettingsFile))
    ParseSettings(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), s);
  return s;
}

bool SaveSettings(const std::string& path, const LauncherSettings& settings) {
  const std::string text = FormatSettings(settings);
  // Unlike the secret files, config.ini is written with shared access.
  return platform::atomic_write(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                platform::FileAccess::kShared);
}

}  // namespace corvane
