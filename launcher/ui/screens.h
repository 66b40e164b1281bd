// The launcher's screens, its play flow and the intro: everything drawn
// inside the window, one frame at a time.
//
// Threads: main thread only. Engine messages arrive through EngineDriver's
// queue, services' results through their State() copies, both read each frame.
#pragma once

#include <SDL.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_id.h"
#include "cloud_play.h"
#include "console_list.h"
#include "engine_driver.h"
#include "kit.h"
#include "link_store.h"
#include "platform/open_address.h"
#include "quality_advisor.h"
#include "sdl_handles.h"
#include "services.h"
#include "settings.h"
#include "snapshots.h"
#include "stream_input.h"

namespace platform {
class SecretVault;
}

namespace corvane {

// The Quality choice's index for the settings and back: index 0 is auto.
int QualityIndex(const LauncherSettings& s);
void ApplyQualityIndex(LauncherSettings& s, int index);
// The user's sentence for an engine's end code; null for codes without one.
const char* SessionEndReason(const std::string& code);

enum Screen : int {
  kIntro = 0,
  kSignIn = 1,
  kHome = 2,
  kSettings = 3,
  kLink = 4,
  kRemote = 5,
  kPsn = 6,
  kStream = 7,
};

// The session's video: units the decoder took, their bytes (without the
// message's header), and frames the engine reported lost before a unit.
struct VideoTotals {
  std::uint64_t frames_received = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t frames_lost = 0;
};

enum PlayState : int { kIdle = 0, kPreparing = 1, kWaking = 2, kConnecting = 3, kStreaming = 4, kEnding = 5 };

// The sound the intro plays; the media path fills it.
class IntroSoundSeam {
 public:
  virtual ~IntroSoundSeam() = default;
  virtual void Play() {}
  virtual void FadeOut() {}
};

struct ScreensEnv {
  LauncherSettings* settings = nullptr;
  LinkStore* links = nullptr;
  EngineDriver* engine = nullptr;
  platform::SecretVault* vault = nullptr;
  std::string config_path;
  std::string links_path;
  bool owner_offered = false;  // --owner
  bool cloud_home = false;     // --home
  bool snapshot = false;
  SDL_Window* window = nullptr;
  SDL_Texture* logo = nullptr;
  // quality.ini; empty: nothing is learned or stored.
  std::string quality_path;
  // The PC's Wi-Fi, owned by App; null: the PC counts as cabled.
  WifiState* wifi = nullptr;
  // Cloud play (the website's play session and the cloud bridge), owned by
  // App; null: this build cannot play the cloud card.
  CloudPlay* cloud = nullptr;
};

struct ScreensServices {
  std::unique_ptr<AccountService> account = std::make_unique<AccountService>();
  std::unique_ptr<PsnService> psn = std::make_unique<PsnService>();
  std::unique_ptr<StreamMedia> media = std::make_unique<StreamMedia>();
  std::unique_ptr<IntroSoundSeam> intro_sound = std::make_unique<IntroSoundSeam>();
  // Hands a website page's address to the browser; false when that failed.
  std::function<bool(const std::string&)> open_address = platform::open_address;
};

class Screens {
 public:
  Screens(ui::Kit& kit, ScreensEnv env, ScreensServices services);
  Screens(const Screens&) = delete;
  Screens& operator=(const Screens&) = delete;
  ~Screens();

  // Key presses the main loop gives before the kit sees them (F3, Escape in
  // a stream), then the kit's own intake.
  void HandleEvent(const SDL_Event& e);
  void OnEngineMessage(const EngineMessage& msg);
  // One frame: begin, the current screen, the toast, end. The caller presents.
  void Frame(double dt);

  bool quit_requested() const { return quit_; }
  bool stream_running() const { return play_state_ >= kConnecting && play_state_ <= kStreaming; }
  bool play_active() const { return play_state_ != kIdle; }
  // The cloud bridge stands in for the engine: its messages go to
  // OnEngineMessage, and the launcher's stop, controller, PIN and keyframe
  // messages go to it.
  bool cloud_active() const { return cloud_active_; }
  // The engine stopped: a running play must end.
  void OnEngineStopped();
  // The link action asked for play on the first ready card.
  void RequestPlay() { play_requested_ = true; }

  // App::Play: the checks, then waking or starting.
  void Play(const ConsoleEntry& entry);
  void EndSession(const std::string& reason);
  void ReturnHome();
  // The PIN prompt's "Continue": the PIN goes to the engine, the prompt
  // closes and the text is wiped. `corvane --play` gives a PIN typed on the
  // terminal the same way.
  void SubmitPin(std::string& pin);
  // Shutdown: a starting or running play is stopped and the engine's
  // acknowledgement awaited briefly.
  void StopForShutdown();
  // The smooth_motion setting changed: pacing follows at once during play,
  // and so does the display refresh while streaming.
  void OnSmoothMotionToggled();

  // Where the last main-loop iteration's time went, in ms: the frame fills
  // ticks, upload and draw; the main loop the engine's messages and present.
  struct FramePhases {
    double engine = 0, ticks = 0, upload = 0, draw = 0, present = 0;
  };
  const FramePhases& phases() const { return phases_; }
  void SetLoopPhases(double engine_ms, double present_ms) {
    phases_.engine = engine_ms;
    phases_.present = present_ms;
  }

  // Snapshot mode: the scripted scenes into PNG files in folder.
  void RunSnapshots(const std::string& folder, SDL_Renderer* renderer, const SnapshotClock& clock = {});

  // For tests and the snapshot script.
  Screen screen() const { return screen_; }
  void SetScreen(Screen s);
  PlayState play_state() const { return play_state_; }
  const VideoTotals& video_totals() const { return video_; }
  const StreamAdvisor& advisor() const { return advisor_; }
  bool menu_open() const { return menu_open_; }
  bool pin_open() const { return pin_open_; }
  const ConsoleEntry& target() const { return target_; }
  const std::string& status() const { return status_; }
  // The reason the last play ended with (empty when none was given).
  const std::string& last_end_reason() const { return last_end_reason_; }
  const std::string& link_status() const { return link_status_; }
  const std::vector<ConsoleEntry>& cards() const { return cards_; }
  void SetOwnerMode(bool on) { owner_mode_ = on; }
  bool owner_mode() const { return owner_mode_; }
  // The screens' clock (ms), which stamps the cards' last-seen times.
  std::int64_t now_ms() const { return NowMs(); }
  bool profile_picture_shown() const { return picture_ != nullptr; }
  // Holds the screens' clock at now_ms (negative: the real clock again), so
  // that a test steps through the flow's waits instead of sleeping them.
  void SetClockForTest(std::int64_t now_ms) { fake_now_ms_ = now_ms; }
  FoundConsoles& found() { return found_; }
  void Select(const std::string& key) { selected_key_ = key; }
  // Link modes: 0 by the code the PS5 shows, 1 the account id only, 2 through
  // PlayStation Network (no code: the console's PSN sign-in vouches for it).
  void OpenLink(const ConsoleEntry& console, int mode);
  void OpenPsnLink(const PsnConsole& console);

 private:
  std::int64_t NowMs() const;
  bool EngineReady() const;
  bool Send(OutgoingMessage& m);
  // A message without payload, to the engine or to the cloud bridge.
  bool SendEmpty(ostrel::Msg type);
  // The website's play session, read every frame while it matters.
  void CloudTick();
  void StartCloud(const QualityChoice& choice);
  void SaveSettingsNow();
  bool SaveLinksNow();
  void SendWatchList(const std::vector<std::string>& extra = {});

  // "Owner" in owner mode, else the profile's name, else the e-mail before
  // "@", else the whole e-mail.
  std::string DisplayName() const;
  // A new profile picture in the account copy becomes the panel's texture.
  void TakeProfilePicture();
  // The account's refresh: every minute on the home screen, and after each play.
  void RefreshAccount();

  // Drawing pieces.
  void DrawTopBar();
  void DrawHintBar(const char* back_label);
  void DrawLogo(float cx, float cy, float size, double opacity);
  void Spinner(float cx, float cy, float r);
  void DrawHeading(float x, float y, const char* spaced, const char* title);

  // Screens.
  void DrawIntro();
  void DrawSignIn();
  void DrawHome();
  void DrawAccountPanel(float x, float y);
  // A page of the website (path from "/") in the browser, and the toast that says how it went.
  void OpenWebsitePage(const std::string& path);
  void DrawCard(int index, const ConsoleEntry& c, const ui::Rect& r);
  void DrawSettings();
  void DrawLinkScreen();
  void LinkGo();
  void LinkThroughPsn(const std::array<std::uint8_t, 8>& account);
  void CancelLink(const std::string& status);
  void OnLinkResult(const EngineMessage& msg);
  void DrawRemote();
  void DrawPsn();
  void DrawStream();
  // interactive: Cancel and back act (not while the menu or the PIN prompt is over it).
  void DrawConnecting(bool interactive);
  void DrawMenu();
  void DrawPin();
  // The statistics overlay, the "Weak connection" badge and the menu's
  // connection line (stats_overlay.cpp).
  void DrawStatsOverlay();
  void DrawWeakBadge(double opacity);
  void DrawConnectionLine(float x, float y);

  // Play flow.
  void WakeOrStart();
  void StartSession();
  void PlayTick();
  void StreamTick();
  void SendWake(const ConsoleEntry& c);
  void OnSessionState(const EngineMessage& msg);
  void OnStreamStats(const EngineMessage& msg);
  void OnVideoFrame(const std::vector<std::uint8_t>& payload);
  void RequestKeyframeIfDamaged(std::int64_t now);
  // The window counters of one rendered frame (state 4), or their reset.
  void MeasureFrame(bool shown, double dt, double previous_picture_ms);
  // The advisor's learning at the return home, stored in quality.ini.
  void LearnFromPlay();
  WifiState& wifi() { return env_.wifi ? *env_.wifi : no_wifi_; }
  // The controller's reports for this tick: changed ones while neither the
  // menu nor the PIN prompt is open (held false), the neutral report when one
  // opens, and the real state when they close.
  void HoldBackInput(bool held, const PadState& pad);
  void SetPlayState(PlayState s);
  void ApplyFullscreen();

  ui::Kit& kit_;
  ScreensEnv env_;
  FramePhases phases_;
  ScreensServices svc_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::int64_t fake_now_ms_ = -1;  // snapshot mode's and the tests' clock

  Screen screen_ = kIntro;
  double screen_clock_ = 0;
  bool quit_ = false;
  bool owner_mode_ = false;
  bool settings_dirty_ = false;
  bool intro_sound_started_ = false;
  bool play_requested_ = false;
  AccountState account_;
  std::shared_ptr<const std::vector<std::uint8_t>> picture_source_;
  SdlTexture picture_;
  std::int64_t account_refresh_ms_ = 0;
  bool play_was_active_ = false;

  FoundConsoles found_;
  std::vector<ConsoleEntry> cards_;
  std::string selected_key_;
  float card_scroll_ = 0;
  std::string wifi_description_;
  WifiState no_wifi_;

  // Fields.
  std::string email_, password_, link_code_, link_account_, pin_, remote_address_, remote_name_, psn_address_;
  int remote_link_index_ = 0;

  // Link screen.
  ConsoleEntry link_console_;
  PsnConsole link_psn_console_;  // mode 2
  int link_mode_ = 0;
  std::string link_status_;
  bool link_error_ = false;
  bool linking_ = false;
  std::int64_t link_started_ms_ = 0;
  bool account_id_pending_ = false;
  std::array<std::uint8_t, 8> pending_account_id_{};

  // Play.
  PlayState play_state_ = kIdle;
  std::int64_t state_since_ms_ = 0;
  std::int64_t play_pressed_ms_ = -1;
  std::int64_t start_sent_ms_ = 0;
  std::int64_t last_wake_ms_ = -100000;
  ConsoleEntry target_;
  LinkedConsole target_link_;
  std::string status_;
  std::string end_reason_;
  std::string last_end_reason_;
  bool end_error_ = false;
  bool menu_open_ = false;
  bool pin_open_ = false;
  bool pin_was_wrong_ = false;
  int internet_retries_ = 0;
  bool retry_pending_ = false;
  std::int64_t retry_due_ms_ = 0;
  bool stop_acked_ = false;
  bool cloud_active_ = false;
  bool cloud_session_ = false;  // a website play session was asked for
  std::uint64_t ticket_version_ = 0;
  std::int32_t stream_fps_ = 0;  // of the stream this play asked for
  MenuChord chord_;
  bool input_held_back_ = false;  // the console was last sent the neutral report
  bool video_damaged_ = false;
  std::int64_t last_keyframe_ms_ = -100000;
  std::int64_t last_motion_ms_ = 0;
  bool display_blocked_ = false;

  // The session's video totals; the figures, windows and grade are the advisor's.
  VideoTotals video_;
  StreamAdvisor advisor_;
  double frame_dt_ = 0;
  bool present_pending_ = false;  // the last frame showed a picture

  friend class SnapshotScript;
};

}  // namespace corvane
