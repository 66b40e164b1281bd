/*
 * Draws the launcher's window one frame at a time and drives the play flow behind it. Frame reads
 * the account and PSN services, rebuilds the console cards, advances the play flow, uploads the
 * stream picture while a stream runs, then draws the current screen, the top bar and the toast,
 * and saves settings marked dirty. Engine messages come in through OnEngineMessage, which updates
 * the play state, link status, PIN prompt and media. HandleEvent filters SDL input before the kit
 * sees it. Send and SendEmpty route the stop-to-keyframe message range to the cloud bridge while
 * cloud play is active, and everything else to the engine host outside snapshot mode.
 */
#include "screens.h"

#include <algorithm>
#include <cmath>

#include "log.h"
#include "ostrel/media_messages.h"
#include "ostrel/messages.h"
#include "ostrel/search_messages.h"
#include "ostrel/session_messages.h"
#include "ostrel/wire.h"
#include "platform/secret_vault.h"
#include "wipe.h"

namespace corvane {

using namespace ui;
using ostrel::Msg;
using ostrel::msg_type;

namespace {
// Seconds on screen_clock_ after which the intro moves to sign-in by itself.
constexpr double kIntroEnd = 5.9;
// Input during the intro's first 0.4 seconds does not skip it.
constexpr double kIntroInputAfter = 0.4;
constexpr const char* kProductName = "CORVANE AL-SAHIL";
}  // namespace

// The advisor writes its lines through LogLine.
Screens::Screens(Kit& kit, ScreensEnv env, ScreensServices services)
    : kit_(kit),
      env_(std::move(env)),
      svc_(std::move(services)),
      advisor_([](std::string_view line) { LogLine(line); }) {
  // The description is read once here. Without an env Wi-Fi, wifi() falls back to no_wifi_, whose
  // description is empty, so the PC counts as cabled.
  wifi_description_ = wifi().Description();
}

// Each text field that can hold a password, link code, account id, PIN or PSN address is passed to
// Wipe before the object goes.
Screens::~Screens() {
  Wipe(password_);
  Wipe(link_code_);
  Wipe(link_account_);
  Wipe(pin_);
  Wipe(psn_address_);
}

std::int64_t Screens::NowMs() const {
  // A non-negative fake time freezes the clock, so every wait compares against the same value
  // until the test moves it. A negative value returns to the steady clock measured from start_.
  if (fake_now_ms_ >= 0) return fake_now_ms_;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
}

bool Screens::EngineReady() const {
  // Snapshot mode counts as ready without any engine. Otherwise an engine must be present and
  // report ready.
  return env_.snapshot || (env_.engine && env_.engine->ready());
}

namespace {

// The launcher's messages that cloud play takes instead of the engine.
bool ForCloudBridge(std::uint16_t type) {
  // An inclusive numeric range, so every message type whose code lies between these two values
  // goes to the bridge. The enum's order decides membership.
  return type >= msg_type(Msg::SessionStop) && type <= msg_type(Msg::KeyframeRequest);
}

}  // namespace

bool Screens::Send(OutgoingMessage& m) {
  // The bridge takes finished bytes. The engine path returns false with no engine or in snapshot
  // mode.
  if (cloud_active_ && env_.cloud && ForCloudBridge(m.type())) return env_.cloud->Send(m.finish());
  return env_.engine && !env_.snapshot && env_.engine->host().Send(m);
}

bool Screens::SendEmpty(Msg type) {
  if (cloud_active_ && env_.cloud && ForCloudBridge(msg_type(type))) {
    // The bridge only accepts finished bytes, so an empty message is built for it.
    OutgoingMessage m(msg_type(type), 16);
    return env_.cloud->Send(m.finish());
  }
  return env_.engine && !env_.snapshot && env_.engine->host().SendEmpty(msg_type(type));
}

void Screens::SaveSettingsNow() {
  // Skipped without a config path or in snapshot mode. The settings pointer must be set.
  if (!env_.config_path.empty() && !env_.snapshot) SaveSettings(env_.config_path, *env_.settings);
}

bool Screens::SaveLinksNow() {
  // Snapshot mode or a missing vault stores nothing but reports success.
  if (env_.snapshot || !env_.vault) return true;
  return SaveLinks(env_.links_path, *env_.vault, *env_.links);
}

void Screens::SendWatchList(const std::vector<std::string>& extra) {
  if (!env_.engine || env_.snapshot) return;
  std::vector<std::string> addresses;
  // Saved remote consoles come first, then extra. For example, two saved consoles and one extra
  // address make a list of three.
  for (const auto& rc : env_.settings->remote_consoles) addresses.push_back(rc.address);
  addresses.insert(addresses.end(), extra.begin(), extra.end());
  env_.engine->SetWatchAddresses(addresses);
  env_.engine->SendWatchList();
}

void Screens::SetScreen(Screen s) {
  // Resetting screen_clock_ restarts the new screen's timed animation, and clearing focus keeps a
  // field from the old screen from taking input.
  screen_ = s;
  screen_clock_ = 0;
  kit_.ClearFocus();
}

void Screens::ApplyFullscreen() {
  // The desktop-sized full screen when the setting is on; 0 returns to windowed.
  if (env_.window && !env_.snapshot)
    SDL_SetWindowFullscreen(env_.window, env_.settings->fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

void Screens::HandleEvent(const SDL_Event& e) {
  // Recorded for every event, before any early return below.
  if (e.type == SDL_MOUSEMOTION) last_motion_ms_ = NowMs();
  if (screen_ == kStream && play_state_ == kStreaming) {
    if (e.type == SDL_KEYDOWN) {
      // The stream-key mapping is told whether the menu or PIN prompt is over the stream.
      const StreamKey key = StreamKeyFor(e.key, true, menu_open_ || pin_open_);
      if (key == StreamKey::kToggleStats) {
        // F3-style toggle: saved at once and not passed on to the kit.
        env_.settings->show_stats = !env_.settings->show_stats;
        SaveSettingsNow();
        return;
      }
      if (key == StreamKey::kMenu) {
        menu_open_ = true;
        // The menu opens with Resume focused.
        kit_.FocusNext("menu.resume");
        return;
      }
    }
    // The game owns the controller while the menu is closed.
    const bool pad_event =
        e.type == SDL_CONTROLLERBUTTONDOWN || e.type == SDL_CONTROLLERBUTTONUP || e.type == SDL_CONTROLLERAXISMOTION;
    // Controller events while neither overlay is open never reach the kit, so the interface does
    // not react to game input.
    if (pad_event && !menu_open_ && !pin_open_) return;
  }
  kit_.HandleEvent(e);
}

void Screens::OnEngineMessage(const EngineMessage& msg) {
  switch (static_cast<Msg>(msg.type)) {
    case Msg::ConsolesFound: {
      // No result means the payload gave no list, so nothing changes.
      auto got = found_.Merge(msg.payload, env_.settings->remote_consoles, NowMs());
      if (!got) return;
      for (const auto& c : *got) {
        // A card matches the target by key, or by console id when the card has one.
        const bool is_target = c.key == target_.key || (!c.console_id.empty() && c.console_id == target_.console_id);
        // While preparing, a ready report only marks the target. While waking, it also starts the
        // session at once.
        if ((play_state_ == kPreparing || play_state_ == kWaking) && is_target && c.state == kStateReady) {
          target_.state = kStateReady;
          if (play_state_ == kWaking) StartSession();
        }
      }
      return;
    }
    case Msg::WakeResult: {
      const auto result = ostrel::read_wake_result(msg.payload);
      // A "bad-key" reply ends only a play that is still waking, and ends it as an error.
      if (result && result->code == "bad-key" && play_state_ == kWaking) {
        end_error_ = true;
        EndSession("This PS5 must be linked again.");
      }
      return;
    }
    case Msg::LinkResult: OnLinkResult(msg); return;
    case Msg::PsnDeviceListReply: svc_.psn->OnConsoleList(msg); return;
    case Msg::LinkProgress: {
      std::optional<std::string> text = ostrel::read_text_message(msg.payload);
      // Progress text is kept only during a link and only when non-empty.
      if (text && linking_ && !text->empty()) link_status_ = *text;
      return;
    }
    case Msg::SessionState: OnSessionState(msg); return;
    case Msg::StreamStats: OnStreamStats(msg); return;
    case Msg::PinRequest: {
      // An unreadable payload counts as not wrong. The prompt replaces the menu, and any earlier
      // PIN text is cleared.
      pin_was_wrong_ = ostrel::read_pin_request(msg.payload).value_or(false);
      pin_open_ = true;
      menu_open_ = false;
      Wipe(pin_);
      kit_.FocusNext("pin.field");
      return;
    }
    case Msg::DisplayBlocked: {
      // An unreadable payload counts as not blocked.
      display_blocked_ = ostrel::read_display_blocked(msg.payload).value_or(false);
      if (display_blocked_)
        kit_.ShowToast("The PS5 is showing protected content that cannot be streamed.", palette::kWarning);
      return;
    }
    case Msg::SessionStopped:
      // With a retry pending, the stop is only the first half of a reconnect: while connecting,
      // the retry is scheduled 1000 ms later and the play does not go home.
      stop_acked_ = true;
      if (retry_pending_) {
        if (play_state_ == kConnecting) retry_due_ms_ = NowMs() + 1000;
        return;
      }
      if (play_state_ != kIdle) ReturnHome();
      return;
    case Msg::VideoFrame:
      // Frames are dropped unless the play is connecting or streaming.
      if (stream_running()) OnVideoFrame(msg.payload);
      return;
    case Msg::AudioFormat:
    case Msg::AudioSamples:
    case Msg::HapticsSamples:
    case Msg::Rumble:
    case Msg::TriggerEffects:
    case Msg::FeedbackIntensity:
      // Sound and feedback messages are ignored while idle.
      if (play_state_ != kIdle) svc_.media->OnMessage(msg.type, msg.payload);
      return;
    // The console's on-screen keyboard (153 to 155) stays with the console:
    // the session start does not take it over, so nothing opens here and
    // no text goes back.
    default: return;
  }
}

void Screens::OnEngineStopped() {
  // An engine stop matters only during a play, which then ends as an error with this reason.
  if (play_state_ == kIdle) return;
  end_error_ = true;
  end_reason_ = "The streaming engine stopped. Restart CORVANE.";
  ReturnHome();
}

void Screens::Frame(double dt) {
  using Clock = std::chrono::steady_clock;
  const auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  const auto frame_start = Clock::now();
  // The last iteration's picture phases, before this frame overwrites them.
  const double previous_picture_ms = phases_.upload + phases_.draw + phases_.present;
  frame_dt_ = dt;
  kit_.BeginFrame(dt);
  screen_clock_ += dt;
  const AccountState fresh = svc_.account->State();
  // Also a restore that ended during the intro greets once sign-in shows.
  const bool welcome = fresh.signed_in && screen_ == kSignIn;
  // In snapshot mode account_ keeps what the script set.
  if (!env_.snapshot) account_ = fresh;
  TakeProfilePicture();
  RefreshAccount();
  if (welcome) {
    // A real sign-in leaves owner mode.
    owner_mode_ = false;
    SetScreen(kHome);
    kit_.ShowToast("Welcome, " + DisplayName() + ".", palette::kGold);
  }

  svc_.psn->Frame(EngineReady(), [this](OutgoingMessage& m) { return Send(m); });

  CardListInput in;
  in.owner_mode = owner_mode_;
  in.cloud_home = env_.cloud_home;
  in.psn_signed_in = svc_.psn->State().phase == PsnState::kSignedIn;
  in.now_ms = NowMs();
  // Cards are rebuilt every frame. The selection defaults to the first card when none is chosen.
  cards_ = BuildCards(in, found_, *env_.links, env_.settings->remote_consoles);
  if (selected_key_.empty() && !cards_.empty()) selected_key_ = cards_.front().key;

  PlayTick();
  if (svc_.media->StepControllerTest(kit_.clock())) kit_.ShowToast("Controller test finished.", palette::kAccent);
  // A requested play waits until home, signed in, not owner mode, idle and engine ready. It then
  // plays the first ready card; with no ready card the request stays for a later frame.
  if (play_requested_ && screen_ == kHome && account_.signed_in && !owner_mode_ && play_state_ == kIdle &&
      EngineReady()) {
    for (const auto& c : cards_) {
      if (c.state != kStateReady) continue;
      play_requested_ = false;
      Play(c);
      break;
    }
  }

  // Ticks covers everything from the frame's start to here.
  phases_.ticks = ms_since(frame_start);
  phases_.upload = 0;
  bool shown = false;
  // Upload is timed only when the stream screen shows a running stream. Its result tells
  // MeasureFrame whether a picture was shown.
  if (screen_ == kStream && stream_running()) {
    const auto upload_start = Clock::now();
    shown = svc_.media->UploadPicture();
    phases_.upload = ms_since(upload_start);
  }
  MeasureFrame(shown, dt, previous_picture_ms);
  const auto draw_start = Clock::now();
  switch (screen_) {
    case kIntro: DrawIntro(); break;
    case kSignIn: DrawSignIn(); break;
    case kHome: DrawHome(); break;
    case kSettings: DrawSettings(); break;
    case kLink: DrawLinkScreen(); break;
    case kRemote: DrawRemote(); break;
    case kPsn: DrawPsn(); break;
    case kStream: DrawStream(); break;
  }
  // Drawn after the screen so it sits on top. The stream and the intro have none.
  if (screen_ != kStream && screen_ != kIntro) DrawTopBar();
  kit_.DrawToast();
  kit_.EndFrame();
  phases_.draw = ms_since(draw_start);
  // Saving happens once per frame, after drawing, however many changes set the flag.
  if (settings_dirty_) {
    SaveSettingsNow();
    settings_dirty_ = false;
  }
}

// ---- shared pieces ----

void Screens::DrawLogo(float cx, float cy, float size, double opacity) {
  // Without a logo texture, an accent ring stands in.
  if (env_.logo) {
    kit_.Image(env_.logo, {cx - size / 2, cy - size / 2, size, size}, opacity);
    return;
  }
  kit_.Arc(cx, cy, size * 0.4f, size * 0.08f, 0, 1, Fade(palette::kAccent, opacity));
}

void Screens::Spinner(float cx, float cy, float r) {
  const float t = static_cast<float>(kit_.clock());
  // The arc's start turns with the kit clock, 1.2 units per second, spanning 0.3.
  kit_.Arc(cx, cy, r, 4, t * 1.2f, 0.3f, palette::kAccent);
}

void Screens::DrawHeading(float x, float y, const char* spaced, const char* title) {
  kit_.Text(kLabel, spaced, x, y, palette::kAccent);
  if (title) kit_.Text(kHeading, title, x, y + 30, palette::kText);
}

void Screens::DrawHintBar(const char* back_label) {
  // The bar sits 56 px above the bottom. The back hint is 170 px right of the select hint.
  const float y = kit_.height() - 56;
  const float x = kit_.width() / 2 - 160;
  kit_.Circle(x, y + 16, 14, palette::kPanelHover);
  kit_.Text(kSmall, "✕", x, y + 2, palette::kAccent, Align::kCentre);
  kit_.Text(kSmall, "Select", x + 24, y + 2, palette::kMuted);
  kit_.Circle(x + 170, y + 16, 14, palette::kPanelHover);
  kit_.Text(kSmall, "○", x + 170, y + 2, palette::kError, Align::kCentre);
  kit_.Text(kSmall, back_label, x + 194, y + 2, palette::kMuted);
}

void Screens::DrawTopBar() {
  DrawLogo(70, 62, 64, 1.0);
  kit_.Text(kLabel, "C O R V A N E   A L - S A H I L", 118, 36, palette::kMuted);
  kit_.Text(kArabic, "كورفان الساحل", 118, 52, palette::kGold);
  // Laid out right to left. For example, a 1920 px window puts Exit at x 1762, and Settings, on
  // home only, 150 px further left.
  float x = kit_.width() - 48;
  const float w_exit = 110;
  x -= w_exit;
  if (kit_.Button("top.exit", {x, 34, w_exit, 52}, "Exit", ButtonStyle::kQuiet)) quit_ = true;
  if (screen_ == kHome) {
    x -= 150;
    if (kit_.Button("top.settings", {x, 34, 140, 52}, "Settings", ButtonStyle::kQuiet)) {
      SetScreen(kSettings);
    }
  }
  const std::string pill = svc_.media->ControllerPill();
  // 48 px beyond the text leaves room for the status dot and padding.
  const float pw = kit_.TextWidth(kSmall, pill) + 48;
  x -= pw + 16;
  kit_.FillRoundRect({x, 42, pw, 36}, 18, palette::kPanel);
  kit_.Circle(x + 18, 60, 5, svc_.media->ControllerConnected() ? palette::kSuccess : palette::kPlaceholder);
  kit_.Text(kSmall, pill, x + 32, 60 - kit_.LineHeight(kSmall) / 2, palette::kMuted);
}

// ---- intro ----

void Screens::DrawIntro() {
  // Started once, and never in snapshot mode.
  if (!intro_sound_started_ && !env_.snapshot) {
    intro_sound_started_ = true;
    svc_.intro_sound->Play();
  }
  const float t = static_cast<float>(screen_clock_);
  kit_.Backdrop(false);
  const float cx = kit_.width() / 2, cy = 430;
  // The gold ring sweeps once around, then settles.
  const float sweep = std::min(t / 1.6f, 1.0f);
  kit_.Glow({cx - 140, cy - 140, 280, 280}, 140, 120, WithAlpha(palette::kGold, 0.10 * sweep));
  kit_.Arc(cx, cy, 150, 6, -0.25f + t * 0.05f, sweep, palette::kGold);
  kit_.Arc(cx, cy, 172, 2, 0.25f - t * 0.08f, sweep * 0.6f, WithAlpha(palette::kAccent, 0.6));
  // The logo fades in between 0.6 and 1.4 seconds.
  DrawLogo(cx, cy, 170, std::min(std::max((t - 0.6f) / 0.8f, 0.0f), 1.0f));
  for (int i = 0; i < 40; i++) {
    // Fractional multiples give each of the 40 specks a fixed, spread-out position and speed
    // without randomness.
    const float u = std::fmod(0.7548776f * static_cast<float>(i), 1.0f);
    const float v = std::fmod(0.6180339f * static_cast<float>(i), 1.0f);
    // Each speck rises and wraps every 420 px. Its alpha falls with height and ramps in over the
    // first second.
    const float rise = std::fmod(t * (60 + 90 * u) + v * 300, 420.0f);
    const float a = std::max(0.0f, 1 - rise / 420) * std::min(t, 1.0f);
    kit_.Circle(cx + (v - 0.5f) * 520, cy + 260 - rise, 1.5f + 2 * u, WithAlpha(palette::kGold, a * 0.7));
  }
  // The name, letter by letter.
  const std::string name = kProductName;
  // One letter per 0.12 seconds from 1.2 seconds; at t = 2.4 ten letters show.
  const float letters = std::max(0.0f, (t - 1.2f) / 0.12f);
  const std::size_t shown = std::min(name.size(), static_cast<std::size_t>(letters));
  // Placed by the full name's width, so the text does not shift as letters appear.
  const float full_w = kit_.TextWidth(kHeading, name);
  kit_.Text(kHeading, name.substr(0, shown), cx - full_w / 2, 660, palette::kText);
  // The Arabic line appears only after every letter shows, fading in from 3.3 seconds over 0.8.
  if (shown == name.size())
    kit_.Text(kArabicLarge, "كورفان الساحل", cx, 740, WithAlpha(palette::kGold, std::min((t - 3.3f) / 0.8f, 1.0f)),
              Align::kCentre);

  // Any input after 0.4 seconds skips the intro. The sound fades only on a skip, not on the timed
  // end.
  const bool input = kit_.any_input() && screen_clock_ > kIntroInputAfter;
  if (input || screen_clock_ >= kIntroEnd) {
    if (input) svc_.intro_sound->FadeOut();
    SetScreen(kSignIn);
    kit_.FocusNext("signin.user");
  }
}

// ---- sign-in ----

void Screens::DrawSignIn() {
  kit_.Backdrop(false);
  const float pw = 640, ph = 880;
  const float px = (kit_.width() - pw) / 2, py = (kit_.height() - ph) / 2 + 40;
  kit_.FillRoundRect({px, py, pw, ph}, 32, Fade(palette::kPanel, 0.85));
  kit_.RoundOutline({px, py, pw, ph}, 32, 1.5f, palette::kHairline);
  DrawLogo(px + pw / 2, py + 90, 96, 1.0);
  kit_.Text(kTitle, "Welcome back", px + pw / 2, py + 150, palette::kText, Align::kCentre);
  kit_.Text(kBody, "Sign in with your CORVANE AL-SAHIL account", px + pw / 2, py + 200, palette::kMuted,
            Align::kCentre);
  const float x = px + 60, w = pw - 120;
  float y = py + 260;
  // While a stored sign-in is restored, a spinner replaces the form.
  if (account_.restoring) {
    Spinner(px + pw / 2, y + 60, 26);
    kit_.Text(kBody, "Signing you in...", px + pw / 2, y + 110, palette::kMuted, Align::kCentre);
  } else {
    kit_.Text(kLabel, "E M A I L", x, y, palette::kMuted);
    // A true result from the field moves focus to the password.
    if (kit_.TextField("signin.user", {x, y + 28, w, 64}, email_, "name@example.com", false, 120))
      kit_.FocusNext("signin.password");
    y += 116;
    kit_.Text(kLabel, "P A S S W O R D", x, y, palette::kMuted);
    const bool can = !account_.busy && !email_.empty() && !password_.empty();
    // Either the field's own submit or the button signs in, but only while can holds.
    bool go = kit_.TextField("signin.password", {x, y + 28, w, 64}, password_, "your password", true, 128) && can;
    y += 120;
    go |= kit_.Button("signin.go", {x, y, w, 64}, account_.busy ? "Signing in..." : "Sign in", ButtonStyle::kPrimary,
                      can);
    if (go) {
      const std::string refusal = svc_.account->SignIn(email_, password_);
      // The password is cleared after every attempt, refused or not.
      Wipe(password_);
      if (!refusal.empty()) kit_.ShowToast(refusal, palette::kWarning);
    }
    y += 80;
    if (!account_.error.empty()) {
      kit_.Text(kSmall, account_.error, px + pw / 2, y, palette::kError, Align::kCentre);
    }
    y += 36;
    if (kit_.Button("signin.web", {x, y, w, 56}, "Sign in with the website", ButtonStyle::kSecondary, !account_.busy))
      OpenWebsitePage("/app-signin");
    y += 72;
    if (kit_.Button("signin.signup", {x, y, w / 2 - 8, 52}, "Create account", ButtonStyle::kSecondary))
      OpenWebsitePage("/auth?mode=signup");
    if (kit_.Button("signin.forgot", {x + w / 2 + 8, y, w / 2 - 8, 52}, "Forgot password?", ButtonStyle::kQuiet))
      OpenWebsitePage("/forgot-password");
    y += 68;
    // Owner access also clears the password and skips sign-in.
    if (env_.owner_offered && kit_.Button("signin.owner", {x, y, w, 52}, "Owner access", ButtonStyle::kQuiet)) {
      Wipe(password_);
      owner_mode_ = true;
      SetScreen(kHome);
    }
  }
  // Re-checked because owner access may have just left this screen in the same frame.
  if (screen_ == kSignIn && kit_.TakeBack()) quit_ = true;
  if (kit_.controller_mode()) DrawHintBar("Exit");
}

}  // namespace corvane
