#include "psn_hosts.h"

#include "platform/paths.h"

namespace ostrel {

quorin::QuorinPsnHosts psn_hosts_from_environment() {
  quorin::QuorinPsnHosts hosts;
  hosts.api = platform::env("OSE_PSN_API_HOST").value_or("");
  hosts.push_lookup = platform::env("OSE_PSN_PUSH_HOST").value_or("");
  hosts.profile = platform::env("OSE_PSN_PROFILE_HOST").value_or("");
  return hosts;
}

}  // namespace ostrel
