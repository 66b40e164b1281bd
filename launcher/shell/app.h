// App: the launcher's run from loading the settings to its last frame.
//
// Threads: main thread only. Beside it run the engine reader (EngineHost),
// the link-action listener, the log writer and the services' workers (the
// account client's, the console agent's).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "account_client.h"
#include "cloud_play.h"
#include "command_play.h"
#include "console_agent.h"
#include "engine_driver.h"
#include "frame_pacer.h"
#include "instance.h"
#include "kit.h"
#include "launch_options.h"
#include "link_store.h"
#include "media_bridge.h"
#include "platform/secret_vault.h"
#include "platform/wifi.h"
#include "psn_sign_in.h"
#include "screens.h"
#include "sdl_handles.h"
#include "settings.h"

namespace corvane {

// The PC's Wi-Fi for the screens: the description, read at start and after
// every play, and the streaming mode, on while a play runs and off again at
// its end or when the launcher closes.
class AppWifi final : public WifiState {
 public:
  AppWifi();
  std::string Description() const override { return description_; }
  void Reread() override;
  void StreamingOn() override;
  void StreamingOff() override;

 private:
  std::string description_;
  platform::WifiStreamingMode mode_;
};

class App {
 public:
  struct Paths {
    std::string engine;  // empty: no engine was found
    std::string data_folder;
    std::string instance_socket;  // empty in snapshot mode
  };

  App(LaunchOptions options, Paths paths);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // The exit code: 0 after a normal run, 1 when the window, renderer or fonts could not be made.
  int Run();

 private:
  void LoadStoredData();
  bool OpenWindow();
  void LoadLogo();
  bool StartInterface();
  // --owner: the agent token moved out of config.ini, loaded, the agent started.
  void StartConsoleAgent();
  void AgentTick();
  void MainLoop();
  // The cloud bridge's messages, beside the engine's.
  void TakeCloudMessages();
  void HandleEvent(const SDL_Event& e);
  void HandleEngineMessage(const EngineMessage& msg);
  void TakeLinkAction();
  // One frame; returns the milliseconds the present took.
  double Render(double dt);
  // Vertical sync on: waits out the refresh interval when the present did not.
  void PaceFrame(std::chrono::steady_clock::time_point iteration_start, double present_ms);
  // A streaming iteration slower than 40 ms is logged with its phases.
  void ReportHitch();
  void ToggleFullscreen();
  void Shutdown();

  LaunchOptions options_;
  Paths paths_;
  platform::SecretVault vault_;
  LauncherSettings settings_;
  LinkStore links_;
  EngineDriver engine_;
  std::unique_ptr<LinkActionReceiver> link_receiver_;
  std::unique_ptr<CommandPlay> command_play_;  // --play
  SdlWindow window_;
  SdlRenderer renderer_;
  SdlTexture logo_;
  // Outlives the screens, which use it.
  AppWifi wifi_;
  // Cloud play; outlives the screens, which use it. Null in snapshot mode.
  std::unique_ptr<CloudPlay> cloud_;
  // The interface draws with the renderer's textures, so it goes before it.
  std::unique_ptr<ui::Kit> kit_;
  std::unique_ptr<Screens> screens_;
  LauncherMedia* media_ = nullptr;    // owned by screens_
  AccountClient* account_ = nullptr;  // owned by screens_; null in snapshot mode
  PsnSignIn* psn_ = nullptr;          // owned by screens_; null in snapshot mode
  // --owner only; its destruction waits for a running report.
  std::unique_ptr<ConsoleAgent> agent_;
  std::chrono::steady_clock::time_point last_mouse_motion_{};
  FramePacer pacer_;
  std::chrono::steady_clock::time_point refresh_read_{};
  bool pacing_logged_ = false;
  bool quit_ = false;
  bool shut_down_ = false;
};

}  // namespace corvane
