/*
 * Owns the launcher's window, renderer, UI kit, screens, engine driver and services. Run brings
 * them up in order: stored data, window, logo and interface, then either snapshots or the engine,
 * account restore and main loop. Each loop iteration polls SDL events, advances the engine and
 * cloud messages, renders one frame and paces or idles. account_, psn_ and media_ are raw pointers
 * into services that Screens owns, so Shutdown clears them before resetting screens_. Shutdown
 * runs once, from Run or from the destructor.
 */
#include "app.h"

#include <SDL_image.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "cloud_media.h"
#include "data_folder.h"
#include "engine_environment.h"
#include "log.h"
#include "platform/signals.h"
#include "secret_files.h"
#include "wipe.h"

namespace corvane {

namespace {

constexpr int kNormalWidth = 1600;
constexpr int kNormalHeight = 900;
constexpr int kSnapshotWidth = 1920;
constexpr int kSnapshotHeight = 1080;
constexpr int kMinWidth = 960;
constexpr int kMinHeight = 540;
// Sleep per iteration without vsync while no stream runs, so an idle menu does not spin a core.
constexpr auto kIdleSleep = std::chrono::milliseconds(4);
// In seconds: after a stall, one frame advances the screens by at most 100 ms.
constexpr double kMaxTimeStep = 0.1;
// A streaming frame whose phases add up to more than this many milliseconds is logged as a hitch.
constexpr double kHitchMs = 40;
// The display's refresh is read again this often: a window moves between
// displays, and play may switch the refresh.
constexpr auto kRefreshReadEvery = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

// The Wi-Fi description is read once here; Reread replaces it.
AppWifi::AppWifi() : description_(platform::ReadWifiDescription()) {}

void AppWifi::Reread() {
  description_ = platform::ReadWifiDescription();
}

// The mode's transition gives a line to log, or an empty one when nothing is logged.
void AppWifi::StreamingOn() {
  const std::string line = mode_.On();
  if (!line.empty()) LogLine(line);
}

void AppWifi::StreamingOff() {
  const std::string line = mode_.Off();
  if (!line.empty()) LogLine(line);
}

// Engine errors appear as toasts while the kit exists, and go to the log before StartInterface and
// after Shutdown resets the kit.
App::App(LaunchOptions options, Paths paths)
    : options_(std::move(options)),
      paths_(std::move(paths)),
      vault_(DataVaultOptions(paths_.data_folder)),
      engine_(options_.verbose, [this](const std::string& text) {
        if (kit_)
          kit_->ShowToast(text, ui::palette::kError);
        else
          LogLine("[toast] " + text);
      }) {}

App::~App() {
  Shutdown();
}

// Returns 1 when the window or the interface cannot start. Snapshot mode renders its snapshots and
// returns before the engine, link receiver or services start.
int App::Run() {
  LoadStoredData();

  // Set before the window and renderer exist. "0" keeps a fullscreen window from minimising when
  // it loses focus.
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  if (!OpenWindow()) return 1;
  LoadLogo();
  if (!StartInterface()) return 1;

  if (!options_.snapshot_folder.empty()) {
    screens_->RunSnapshots(options_.snapshot_folder, renderer_.get());
    Shutdown();
    return 0;
  }

  // TakeLinkAction polls this receiver once per rendered frame.
  link_receiver_ = std::make_unique<LinkActionReceiver>(paths_.instance_socket);
  // A play link given at start asks for play at once.
  if (options_.link_action == kLinkPlay) screens_->RequestPlay();

  // The lambda runs at once and collects the address of every remote console in the settings.
  engine_.SetWatchAddresses([this] {
    std::vector<std::string> addresses;
    for (const auto& rc : settings_.remote_consoles) addresses.push_back(rc.address);
    return addresses;
  }());
  engine_.Start(paths_.engine, EngineEnvironment(settings_));
  // Made only for a play target. MainLoop calls Begin on every iteration once the engine is ready,
  // and it sees events and engine messages before the screens do.
  if (!options_.play_target.empty())
    command_play_ = std::make_unique<CommandPlay>(options_.play_target, engine_, links_, *screens_, window_.get());

  if (account_) account_->Restore();
  if (psn_) psn_->client().Start();
  if (options_.owner) StartConsoleAgent();

  MainLoop();
  Shutdown();
  return 0;
}

void App::LoadStoredData() {
  settings_ = LoadSettings(paths_.data_folder + "/config.ini");
  LoadLinks(paths_.data_folder + "/registration.dat", vault_, links_);
}

bool App::OpenWindow() {
  // Snapshot mode uses a hidden 1920x1080 window and ignores the fullscreen setting.
  const bool snapshot = !options_.snapshot_folder.empty();
  Uint32 flags = SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_RESIZABLE;
  flags |= snapshot ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN;
  if (!snapshot && settings_.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  window_.reset(SDL_CreateWindow("CORVANE", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                 snapshot ? kSnapshotWidth : kNormalWidth, snapshot ? kSnapshotHeight : kNormalHeight,
                                 flags));
  if (!window_) {
    LogErrorLine(std::string("Window: ") + SDL_GetError());
    return false;
  }
  SDL_SetWindowMinimumSize(window_.get(), kMinWidth, kMinHeight);

  Uint32 renderer_flags = SDL_RENDERER_ACCELERATED;
  // With vsync, MainLoop paces frames through PaceFrame; without it, MainLoop only sleeps while
  // idle.
  if (settings_.vsync) renderer_flags |= SDL_RENDERER_PRESENTVSYNC;
  renderer_.reset(SDL_CreateRenderer(window_.get(), -1, renderer_flags));
  if (!renderer_) {
    LogErrorLine(std::string("Renderer: ") + SDL_GetError());
    return false;
  }
  SDL_RendererInfo info{};
  SDL_GetRendererInfo(renderer_.get(), &info);
  LogLine(std::string("Renderer: ") + (info.name ? info.name : ""));
  return true;
}

// A missing logo is only logged: logo_ stays null and the window keeps its default icon.
void App::LoadLogo() {
  const std::string path = options_.assets_folder + "/logo-icon.png";
  SdlSurface surface(IMG_Load(path.c_str()));
  if (!surface) {
    LogLine("Logo not found at " + path);
    return;
  }
  SDL_SetWindowIcon(window_.get(), surface.get());
  logo_.reset(SDL_CreateTextureFromSurface(renderer_.get(), surface.get()));
  if (logo_) {
    SDL_SetTextureScaleMode(logo_.get(), SDL_ScaleModeLinear);
    SDL_SetTextureBlendMode(logo_.get(), SDL_BLENDMODE_BLEND);
  }
}

bool App::StartInterface() {
  kit_ = std::make_unique<ui::Kit>(renderer_.get(), window_.get());
  if (!kit_->Start()) {
    LogErrorLine("UI: could not load fonts.");
    return false;
  }
  ScreensEnv env;
  env.settings = &settings_;
  env.links = &links_;
  env.engine = &engine_;
  env.vault = &vault_;
  env.config_path = paths_.data_folder + "/config.ini";
  env.links_path = paths_.data_folder + "/registration.dat";
  env.owner_offered = options_.owner;
  env.cloud_home = !options_.agent_address.empty();
  env.snapshot = !options_.snapshot_folder.empty();
  env.window = window_.get();
  env.logo = logo_.get();
  // Snapshot mode gets no quality file, no cloud play and none of the services, so those stay
  // empty in what Screens receives.
  if (!env.snapshot) env.quality_path = paths_.data_folder + "/quality.ini";
  env.wifi = &wifi_;
  ScreensServices services;
  if (!env.snapshot) {
    HomeLinkSeams link;
    link.sockets = WebSocketSignalSockets();
    CloudMediaConfig media;
    media.stun_servers = settings_.stun_servers;
    // CloudMedia is installed into the link seams before CloudPlay takes them over.
    CloudMedia::Install(std::make_shared<CloudMedia>(std::move(media)), link);
    cloud_ = std::make_unique<CloudPlay>(
        CloudPlayConfig{settings_.website, settings_.account_server, settings_.account_key, options_.agent_address,
                        options_.agent_token,
                        [this] { return account_ ? account_->FreshAccessToken() : std::string(); }},
        GatewaySeams{}, std::move(link));
    env.cloud = cloud_.get();
  }
  if (options_.snapshot_folder.empty()) {
    auto account = std::make_unique<AccountClient>(
        AccountConfig{settings_.account_server, settings_.account_key,
                      paths_.data_folder + "/" + std::string(kSessionFile.name), &vault_});
    // A raw pointer is kept while ownership moves into Screens.
    account_ = account.get();
    services.account = std::move(account);
    auto psn = std::make_unique<PsnSignIn>(
        std::make_unique<PsnClient>(PsnConfig{PsnOAuthConfig{settings_.psn_auth_host, settings_.psn_redirect_host,
                                                             settings_.psn_client_id, settings_.psn_client_secret},
                                              paths_.data_folder + "/" + std::string(kPsnFile.name), &vault_}));
    psn_ = psn.get();
    services.psn = std::move(psn);
    auto media = std::make_unique<LauncherMedia>(renderer_.get(), &settings_);
    media_ = media.get();
    services.media = std::move(media);
    services.intro_sound = std::make_unique<IntroChime>();
  }
  screens_ = std::make_unique<Screens>(*kit_, std::move(env), std::move(services));
  return true;
}

void App::StartConsoleAgent() {
  // Runs before the token is loaded from the agent file. The agent is made and configured even
  // when the token is empty.
  corvane::MoveAgentToken(paths_.data_folder, settings_, vault_);
  std::string token =
      LoadSecretString(paths_.data_folder + "/" + std::string(kAgentFile.name), kAgentFile.description, vault_);
  const bool on = !token.empty();
  agent_ = std::make_unique<ConsoleAgent>();
  agent_->Configure(settings_.website, std::move(token));
  LogLine(std::string("Console agent: ") + (on ? "on" : "off (no agent_token)"));
  if (on && settings_.website.empty())
    LogLine("Console agent: reports need the website's address (website in config.ini); none are sent.");
}

void App::AgentTick() {
  if (!agent_) return;
  // The idle flag is true only in kIdle. The console list goes in as a function, not as a value.
  agent_->AgentTick(screens_->now_ms(), screens_->play_state() == kIdle,
                    [this] { return AgentConsolesFromCards(screens_->cards(), screens_->now_ms()); });
}

void App::MainLoop() {
  auto previous = Clock::now();
  while (!quit_) {
    // PaceFrame measures the whole iteration from here.
    const auto iteration_start = Clock::now();
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      if (e.type == SDL_QUIT)
        quit_ = true;
      else
        HandleEvent(e);
    }
    // SIGINT and SIGTERM end the run like closing the window.
    if (platform::termination_requested()) quit_ = true;

    if (command_play_ && engine_.ready()) command_play_->Begin();
    if (screens_->quit_requested()) quit_ = true;
    const auto update_start = Clock::now();
    const bool stopped = engine_.Update(screens_->play_active(), screens_->stream_running(),
                                        [this](const EngineMessage& msg) { HandleEngineMessage(msg); });
    if (stopped) screens_->OnEngineStopped();
    if (cloud_) TakeCloudMessages();
    const double update_ms = MsSince(update_start);
    const auto now = Clock::now();
    // Example: after a 0.3 s stall, dt is 0.1.
    const double dt = std::min(std::chrono::duration<double>(now - previous).count(), kMaxTimeStep);
    previous = now;
    const double present_ms = Render(dt);
    screens_->SetLoopPhases(update_ms, present_ms);
    if (screens_->play_state() == kStreaming) ReportHitch();
    // With vsync the frame is paced. Without it, the loop sleeps while idle and does not wait at
    // all while a stream runs.
    if (settings_.vsync)
      PaceFrame(iteration_start, present_ms);
    else if (!screens_->stream_running())
      std::this_thread::sleep_for(kIdleSleep);
  }
}

void App::TakeCloudMessages() {
  // As many per frame as from the engine; what arrives outside cloud play
  // (a late acknowledgement) is dropped.
  for (int i = 0; i < EngineDriver::kMaxMessagesPerFrame; ++i) {
    // Messages are taken even outside cloud play, so the queue keeps draining.
    const auto msg = cloud_->Take(std::chrono::milliseconds(0));
    if (!msg) return;
    if (screens_->cloud_active()) screens_->OnEngineMessage(*msg);
  }
}

void App::PaceFrame(Clock::time_point iteration_start, double present_ms) {
  const auto now = Clock::now();
  // The refresh rate is read again at most once per kRefreshReadEvery. It is 0 when the display or
  // its mode cannot be read.
  if (now - refresh_read_ >= kRefreshReadEvery) {
    refresh_read_ = now;
    SDL_DisplayMode mode{};
    const int display = SDL_GetWindowDisplayIndex(window_.get());
    pacer_.SetRefreshRate(display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 ? mode.refresh_rate : 0);
  }
  const auto present =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(present_ms));
  const auto wait = pacer_.WaitAfter(now, now - iteration_start, present);
  // A wait of zero or less means the present already waited for the display, so nothing sleeps and
  // nothing is logged.
  if (wait <= Clock::duration::zero()) return;
  // The pacing line is logged only once per run.
  if (!pacing_logged_) {
    pacing_logged_ = true;
    LogLine("Renderer: presents do not wait for the display; frames are paced at " +
            std::to_string(pacer_.refresh_rate()) + " Hz");
  }
  std::this_thread::sleep_for(wait);
}

void App::HandleEvent(const SDL_Event& e) {
  // Events go in this order: the command play, then the fullscreen keys, then media, then the
  // screens.
  if (command_play_ && command_play_->HandleEvent(e)) return;
  if (e.type == SDL_MOUSEMOTION) last_mouse_motion_ = std::chrono::steady_clock::now();
  // Key repeats are ignored, so holding F11 toggles only once.
  if (e.type == SDL_KEYDOWN && !e.key.repeat) {
    const SDL_Keycode key = e.key.keysym.sym;
    const bool alt_enter = (key == SDLK_RETURN || key == SDLK_KP_ENTER) && (e.key.keysym.mod & KMOD_ALT);
    if (key == SDLK_F11 || alt_enter) {
      ToggleFullscreen();
      return;
    }
  }
  // The controller layer sees every event first and keeps hot-plugging to itself.
  if (media_ && media_->HandleEvent(e)) return;
  screens_->HandleEvent(e);
}

void App::HandleEngineMessage(const EngineMessage& msg) {
  if (command_play_)
    command_play_->HandleEngineMessage(msg);
  else
    screens_->OnEngineMessage(msg);
}

void App::ReportHitch() {
  const Screens::FramePhases& p = screens_->phases();
  // Example: phases of 10+5+20+5+5 = 45 ms are logged, while exactly 40 ms is not.
  if (p.engine + p.ticks + p.upload + p.draw + p.present <= kHitchMs) return;
  char line[160];
  // snprintf cuts the line off at 159 characters.
  std::snprintf(line, sizeof(line),
                "Hitch: engine %.0f ms, ticks %.0f ms, draw %.0f ms, upload %.0f ms, present %.0f ms", p.engine,
                p.ticks, p.draw, p.upload, p.present);
  LogLine(line);
}

void App::ToggleFullscreen() {
  settings_.fullscreen = !settings_.fullscreen;
  SDL_SetWindowFullscreen(window_.get(), settings_.fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  // Saved at once, so the choice survives a restart.
  SaveSettings(paths_.data_folder + "/config.ini", settings_);
}

void App::TakeLinkAction() {
  if (!link_receiver_) return;
  // Take gives 0 when no action is pending. The low byte holds the action and kLinkSignedIn is a
  // flag bit.
  const std::uint32_t word = link_receiver_->Take();
  if (word == 0) return;
  char text[32];
  std::snprintf(text, sizeof(text), "Link action 0x%x", word);
  LogLine(text);
  // Every action restores and raises the window.
  SDL_RestoreWindow(window_.get());
  SDL_RaiseWindow(window_.get());
  // Another start has just signed in from the website and saved the session.
  if ((word & kLinkSignedIn) && account_ && !screens_->owner_mode() && screens_->screen() != kStream)
    account_->Restore();
  if ((word & 0xff) == kLinkPlay) screens_->RequestPlay();
}

double App::Render(double dt) {
  // Link actions, the agent and the command play run before drawing. Only the present's time is
  // returned, for the loop phases and pacing.
  TakeLinkAction();
  AgentTick();
  if (command_play_) command_play_->Tick();
  // A stream is framed in black; otherwise the plain frame.
  if (screens_->screen() == kStream && screens_->play_state() == kStreaming)
    SDL_SetRenderDrawColor(renderer_.get(), 0, 0, 0, 255);
  else
    SDL_SetRenderDrawColor(renderer_.get(), 12, 14, 20, 255);
  SDL_RenderClear(renderer_.get());
  screens_->Frame(dt);
  const auto present_start = Clock::now();
  SDL_RenderPresent(renderer_.get());
  return MsSince(present_start);
}

void App::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // A running session is stopped before the engine's input closes.
  command_play_.reset();
  if (screens_) screens_->StopForShutdown();
  engine_.Shutdown();
  link_receiver_.reset();
  // Cleared before screens_ is reset, since these point into services Screens owns.
  media_ = nullptr;
  account_ = nullptr;
  psn_ = nullptr;
  screens_.reset();  // the PSN sign-in's worker ends with it
  // Reset after screens_, which holds a raw pointer to it.
  cloud_.reset();
  wifi_.StreamingOff();
  // Engine toasts fall back to the log from here on.
  kit_.reset();
  logo_.reset();
  // The logo texture goes first, then the renderer, then the window it draws to.
  renderer_.reset();
  window_.reset();
}

}  // namespace corvane
