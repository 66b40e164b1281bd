// The PSN host names the engine hands to the library. They are deployment
// values with empty defaults, taken from the engine's environment (the
// launcher passes its settings there): OSE_PSN_API_HOST, OSE_PSN_PUSH_HOST
// and OSE_PSN_PROFILE_HOST.
#pragma once

#include <string>

#include "quorin/holepunch.h"

namespace ostrel {

quorin::QuorinPsnHosts psn_hosts_from_environment();

// The sentence for a request that needs the web API host when it is missing.
inline constexpr const char* kPsnApiHostMissing =
    "the PSN web API host name is not set (OSE_PSN_API_HOST in the engine's environment)";

}  // namespace ostrel
