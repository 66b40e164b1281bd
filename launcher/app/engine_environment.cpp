#include "engine_environment.h"

namespace corvane {

platform::EnvironmentOverrides EngineEnvironment(const LauncherSettings& settings) {
  const std::pair<const char*, const std::string*> hosts[] = {
      {"OSE_PSN_API_HOST", &settings.psn_api_host},
      {"OSE_PSN_PUSH_HOST", &settings.psn_push_host},
      {"OSE_PSN_PROFILE_HOST", &settings.psn_profile_host},
  };
  platform::EnvironmentOverrides env;
  for (const auto& [name, value] : hosts)
    if (!value->empty()) env.emplace_back(name, *value);
  return env;
}

}  // namespace corvane
