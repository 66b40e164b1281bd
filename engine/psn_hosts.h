// The PSN host names and STUN settings the engine hands to the library. They
// are deployment values with empty defaults, taken from the engine's
// environment (the launcher passes its settings there):
//   OSE_PSN_API_HOST, OSE_PSN_PUSH_HOST, OSE_PSN_PROFILE_HOST  host[:port] each
//   OSE_STUN_IPV4_LIST_URL, OSE_STUN_IPV6_LIST_URL  "https://..." lists of servers
//   OSE_STUN_SERVERS  the fixed servers, "host:port" separated by commas or blanks
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorin/holepunch.h"

namespace ostrel {

quorin::QuorinPsnHosts psn_hosts_from_environment();
quorin::QuorinStunSettings stun_settings_from_environment();

// "host:port" entries separated by commas or blanks; an entry without a port
// in 1 to 65535 is left out.
std::vector<quorin::QuorinStunServer> parse_stun_servers(std::string_view text);

// The sentence for a request that needs the web API host when it is missing.
inline constexpr const char* kPsnApiHostMissing =
    "the PSN web API host name is not set (OSE_PSN_API_HOST in the engine's environment)";

}  // namespace ostrel
