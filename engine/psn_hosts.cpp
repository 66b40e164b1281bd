/*
 * Reads the PSN host names and STUN settings from environment variables, an unset variable giving
 * an empty string, and parses the STUN server list.
 */
#include "psn_hosts.h"

#include <algorithm>
#include <charconv>

#include "platform/paths.h"

namespace ostrel {

quorin::QuorinPsnHosts psn_hosts_from_environment() {
  quorin::QuorinPsnHosts hosts;
  hosts.api = platform::env("OSE_PSN_API_HOST").value_or("");
  hosts.push_lookup = platform::env("OSE_PSN_PUSH_HOST").value_or("");
  hosts.profile = platform::env("OSE_PSN_PROFILE_HOST").value_or("");
  return hosts;
}

quorin::QuorinStunSettings stun_settings_from_environment() {
  quorin::QuorinStunSettings stun;
  stun.ipv4_list_url = platform::env("OSE_STUN_IPV4_LIST_URL").value_or("");
  stun.ipv6_list_url = platform::env("OSE_STUN_IPV6_LIST_URL").value_or("");
  stun.builtin = parse_stun_servers(platform::env("OSE_STUN_SERVERS").value_or(""));
  return stun;
}

std::vector<quorin::QuorinStunServer> parse_stun_servers(std::string_view text) {
  std::vector<quorin::QuorinStunServer> servers;
  constexpr std::string_view kSeparators = ", \t";
  std::size_t pos = 0;
  // Entries split at commas, spaces and tabs; empty pieces from repeated separators are skipped,
  // and pos = end + 1 past the end stops the loop.
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find_first_of(kSeparators, pos), text.size());
    const std::string_view entry = text.substr(pos, end - pos);
    pos = end + 1;
    // The last colon splits host from port, so "::1:3478" gives host "::1"; an entry without a
    // colon or with an empty host is dropped.
    const std::size_t colon = entry.rfind(':');
    if (entry.empty() || colon == std::string_view::npos || colon == 0) continue;
    unsigned port = 0;
    const std::string_view digits = entry.substr(colon + 1);
    const auto [rest, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The port must be all digits and in 1..65535: "host:3478" passes, while "host:0", "host:80x"
    // and "host:70000" do not.
    if (ec != std::errc() || rest != digits.data() + digits.size() || port == 0 || port > 65535) continue;
    servers.push_back({std::string(entry.substr(0, colon)), static_cast<std::uint16_t>(port)});
  }
  return servers;
}

}  // namespace ostrel
