/*
 * Builds the engine's environment overrides from six launcher settings, each under its variable
 * name, in table order; a setting left empty adds no entry, so the list holds zero to six entries.
 */
#include "engine_environment.h"

namespace corvane {

platform::EnvironmentOverrides EngineEnvironment(const LauncherSettings& settings) {
  const std::pair<const char*, const std::string*> values[] = {
      {"OSE_PSN_API_HOST", &settings.psn_api_host},
      {"OSE_PSN_PUSH_HOST", &settings.psn_push_host},
      {"OSE_PSN_PROFILE_HOST", &settings.psn_profile_host},
      {"OSE_STUN_SERVERS", &settings.stun_servers},
      {"OSE_STUN_IPV4_LIST_URL", &settings.stun_ipv4_list_url},
      {"OSE_STUN_IPV6_LIST_URL", &settings.stun_ipv6_list_url},
  };
  platform::EnvironmentOverrides env;
  for (const auto& [name, value] : values)
    if (!value->empty()) env.emplace_back(name, *value);
  return env;
}

}  // namespace corvane
