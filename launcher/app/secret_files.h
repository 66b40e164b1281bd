// The three saved sign-ins: session.dat, psn.dat and agent.dat. Each holds
// one protected string and nothing else.
#pragma once

#include <string>
#include <string_view>

namespace platform {
class SecretVault;
}

namespace corvane {

struct LauncherSettings;

struct SecretFile {
  std::string_view name;
  std::string_view description;
};

inline constexpr SecretFile kSessionFile{"session.dat", "CORVANE session"};
inline constexpr SecretFile kPsnFile{"psn.dat", "CORVANE PSN"};
inline constexpr SecretFile kAgentFile{"agent.dat", "CORVANE agent"};

// The stored string; empty when the file is absent, empty or does not open.
std::string LoadSecretString(const std::string& path, std::string_view description, platform::SecretVault& vault);
// A non-empty value replaces the file (readable by the user only); an empty
// one deletes it. True when the file holds the value (or is gone) afterwards.
bool SaveSecretString(const std::string& path, std::string_view description, std::string_view value,
                      platform::SecretVault& vault);

// Moves the agent token that config.ini in data_folder still holds into
// agent.dat. The token leaves settings and config.ini only once agent.dat
// holds it; when that fails both stay as they were. False then.
bool MoveAgentToken(const std::string& data_folder, LauncherSettings& settings, platform::SecretVault& vault);

}  // namespace corvane
