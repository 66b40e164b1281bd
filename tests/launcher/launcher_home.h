// A private home for one launcher run: data, config, cache and runtime
// folders, the virtual display, no session bus, and a windowed config.ini
// that paces itself without a vertical sync to wait on.
#pragma once

#include <filesystem>
#include <list>
#include <string>

#include "test_env.h"

namespace test_env {

class LauncherHome {
 public:
  LauncherHome(const std::string& display, const char* audio_driver) {
    env_.emplace_back("HOME", home_.str());
    env_.emplace_back("XDG_DATA_HOME", home_ / "data");
    env_.emplace_back("XDG_CONFIG_HOME", home_ / "config");
    env_.emplace_back("XDG_CACHE_HOME", home_ / "cache");
    env_.emplace_back("XDG_RUNTIME_DIR", home_ / "run");
    env_.emplace_back("DISPLAY", display);
    env_.emplace_back("SDL_AUDIODRIVER", audio_driver);
    env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", nullptr);
    env_.emplace_back("CORVANE_ENGINE", nullptr);
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(DataDir());
    WriteText(DataDir() + "/config.ini", "vsync=0\nfullscreen=0\n");
  }

  void SetEnv(const char* name, const std::string& value) { env_.emplace_back(name, value); }
  std::string DataDir() const { return home_ / "data/Corvane"; }
  std::string operator/(const std::string& name) const { return home_ / name; }
  std::string str() const { return home_.str(); }

 private:
  TempDir home_;
  std::list<ScopedEnv> env_;
};

}  // namespace test_env
