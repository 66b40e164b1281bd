// The per-user "corvane://" link handler: a desktop entry naming the launcher,
// made the default handler of the scheme when xdg-mime is installed.
#pragma once

#include <string>

namespace corvane {

// The desktop entry's text for the launcher at launcher_path.
std::string UrlHandlerEntry(const std::string& launcher_path, const std::string& icon_path);

// Writes $XDG_DATA_HOME/applications/corvane.desktop (default
// ~/.local/share/applications) and registers it; every error is ignored.
void RegisterUrlProtocol(const std::string& launcher_path, const std::string& icon_path);

}  // namespace corvane
