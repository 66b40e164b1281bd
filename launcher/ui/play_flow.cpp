// The play flow: App::Play's checks, waking, starting the session in the
// engine, following it, and the return home.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "log.h"
#include "ostrel/media_messages.h"
#include "ostrel/messages.h"
#include "ostrel/search_messages.h"
#include "ostrel/session_messages.h"
#include "ostrel/wire.h"
#include "quality_store.h"
#include "screens.h"
#include "wipe.h"

namespace corvane {

using namespace ui;
using ostrel::Msg;
using ostrel::msg_type;

namespace {

// Millisecond timings of the play flow; PlayTick checks most of them against the time spent in the
// current play state.
constexpr std::int64_t kWakeEveryMs = 1000;
constexpr std::int64_t kWakeTimeoutMs = 30001;
constexpr std::int64_t kConnectTimeoutMs = 45000;
constexpr std::int64_t kConnectTimeoutInternetMs = 90000;
constexpr std::int64_t kEndingTimeoutMs = 4000;
constexpr std::int64_t kRetryDeadlineMs = 15000;
constexpr std::int64_t kPointerHideMs = 1500;
// Internet play may restart a failed connection this many times before the failure ends the
// session.
constexpr int kMaxInternetRetries = 2;
constexpr int kShutdownWaitMs = 2000;
// At shutdown the engine is polled in 50 ms takes for at most 2000 ms in all.
constexpr int kShutdownTakeMs = 50;

// Cloud play with the console's address given reaches it directly, like
// internet play; through the website the path is longer still.
PacingPath PathOf(bool cloud_active, bool cloud_address_given, bool internet) {
  // For example, cloud play without a given console address maps to kCloudWebsite, and home play
  // without internet maps to kHome.
  if (cloud_active) return cloud_address_given ? PacingPath::kInternet : PacingPath::kCloudWebsite;
  return internet ? PacingPath::kInternet : PacingPath::kHome;
}

}  // namespace

// The pacing is redone whenever a stream runs, but the display refresh is changed only once the
// session is actually streaming.
void Screens::OnSmoothMotionToggled() {
  if (!stream_running()) return;
  const bool smooth = env_.settings->smooth_motion;
  svc_.media->ConfigurePacing(smooth, stream_fps_, PathOf(cloud_active_, env_.cloud_home, target_.internet));
  if (play_state_ != kStreaming) return;
  if (smooth)
    svc_.media->MatchRefresh(stream_fps_);
  else
    svc_.media->RestoreRefresh();
}

// Looks up the known end codes in order and returns null for any other code, so the caller can
// fall back to the engine's own text.
const char* SessionEndReason(const std::string& code) {
  static const std::pair<const char*, const char*> kReasons[] = {
      {"in-use", "Someone else is playing on this PS5."},    {"refused", "The PS5 refused the session. Link it again."},
      {"crash", "Remote Play crashed on the PS5."},          {"version", "The PS5 needs a system update."},
      {"disconnected", "The connection dropped."},           {"ctrl", "Could not reach the PS5."},
      {"login-refused", "The PS5 turned the sign-in down."},
  };
  for (const auto& [c, text] : kReasons)
    if (code == c) return text;
  return nullptr;
}

// The time stamp set here is what PlayTick measures wake, connect and ending timeouts from.
void Screens::SetPlayState(PlayState s) {
  play_state_ = s;
  state_since_ms_ = NowMs();
}

// Checks run in order: engine running, sign-in, link, then PlayStation Network listing; any
// failure shows a toast and leaves the session untouched. The press time is recorded before the
// sign-in check, so a refused press still overwrites it.
void Screens::Play(const ConsoleEntry& entry) {
  if (!EngineReady()) {
    kit_.ShowToast("The streaming engine is not running.", palette::kError);
    return;
  }
  play_pressed_ms_ = NowMs();
  internet_retries_ = 0;
  retry_pending_ = false;
  if (!owner_mode_ && !account_.signed_in) {
    kit_.ShowToast("Sign in to play.", palette::kWarning);
    return;
  }
  LinkedConsole link;
  if (!entry.cloud) {
    const LinkedConsole* found = env_.links->Find(entry.console_id);
    if (!found) {
      if (entry.remote)
        kit_.ShowToast("Link this PS5 at home first, then add it as a remote console.", palette::kWarning);
      else
        OpenLink(entry, 0);
      return;
    }
    link = *found;
    // A console linked on a machine with no stored account ID reopens linking at its second step.
    if (!env_.links->account_id_set) {
      OpenLink(entry, 1);
      return;
    }
  }
  if (entry.internet) {
    const PsnState psn = svc_.psn->State();
    if (psn.token.empty()) {
      kit_.ShowToast(psn.error.empty() ? "Still signing in to PlayStation Network. Try again in a moment." : psn.error,
                     palette::kWarning);
      return;
    }
    // Counts as listed when the non-empty name matches, or when the account has exactly one
    // console whatever its name.
    const bool listed = std::any_of(psn.consoles.begin(), psn.consoles.end(),
                                    [&](const PsnConsole& c) { return !entry.name.empty() && c.name == entry.name; }) ||
                        psn.consoles.size() == 1;
    if (!listed) {
      kit_.ShowToast("PlayStation Network does not list this PS5 on your account yet.", palette::kWarning);
      return;
    }
  }
  target_ = entry;
  target_link_ = link;
  end_reason_.clear();
  end_error_ = false;
  menu_open_ = pin_open_ = false;
  advisor_.ResetFigures(NowMs());
  video_ = VideoTotals{};
  video_damaged_ = input_held_back_ = false;
  svc_.media->ResetFeedback(false);
  SetScreen(kStream);
  // Owner mode goes straight to waking or starting; everyone else first waits for a cloud play
  // ticket.
  if (owner_mode_) {
    WakeOrStart();
    return;
  }
  // A service user's play goes through the website's play session.
  if (!env_.cloud) {
    end_error_ = true;
    SetPlayState(kPreparing);
    // Without the cloud service, the session ends at once with kNotInThisBuild appended to the
    // message.
    EndSession(std::string("Cloud play") + kNotInThisBuild);
    return;
  }
  if (!entry.cloud && entry.console_id.empty()) {
    kit_.ShowToast("This PS5 has no ID yet. Search for it again.", palette::kError);
    ReturnHome();
    return;
  }
  SetPlayState(kPreparing);
  status_.clear();
  cloud_session_ = true;
  // A fast answer may already be published when StartSession returns; it
  // must still count as a change.
  ticket_version_ = env_.cloud->StartSession(entry.cloud ? "any" : entry.console_id);
  // A local console in rest is put on the engine's watch list while the ticket is awaited.
  if (!entry.remote && !entry.cloud && entry.state == kStateRest) SendWatchList({entry.address});
}

// Acts only on a ticket whose version differs from the one last seen; each change is handled once.
void Screens::CloudTick() {
  if (!cloud_session_ || !env_.cloud || play_state_ == kIdle) return;
  const PlayTicket t = env_.cloud->Ticket();
  if (t.version == ticket_version_) return;
  ticket_version_ = t.version;
  // Active or refused answers count only while preparing; a ticket arriving after that is ignored.
  if (play_state_ == kPreparing && t.state == TicketState::kActive) {
    WakeOrStart();
  } else if (play_state_ == kPreparing && t.state == TicketState::kRefused) {
    end_error_ = true;
    EndSession(t.message);
  } else if (t.state == TicketState::kEnded && t.ended_by_service && play_state_ != kEnding) {
    end_error_ = true;
    EndSession(t.end_reason == kGatewayDisconnected ? "Lost the connection to the CORVANE server, so the session ended."
                                                    : "CORVANE ended this session.");
  }
}

void Screens::StartCloud(const QualityChoice& choice) {
  // From here the bridge stands in for the engine, so every later step,
  // the stop included, goes to it.
  cloud_active_ = true;
  env_.cloud->StartLink(choice.resolution, choice.fps, choice.bitrate, choice.hevc);
  start_sent_ms_ = NowMs();
  stop_acked_ = false;
  SetPlayState(kConnecting);
  status_ = "Connecting to " + (target_.name.empty() ? target_.address : target_.name);
  // The state is already connecting, so EndSession goes through the ending state and sends a stop.
  if (!svc_.media->StartVideo(choice.hevc ? kCodecHevc : kCodecH264)) {
    end_error_ = true;
    EndSession("Could not start the video decoder.");
    return;
  }
  if (env_.settings->priority) wifi().StreamingOn();
  if (const auto toast = advisor_.StartToast()) kit_.ShowToast(toast->text, toast->color);
}

void Screens::WakeOrStart() {
  // Internet targets and consoles not in rest skip the wake step.
  if (target_.internet || target_.state != kStateRest) {
    StartSession();
    return;
  }
  SetPlayState(kWaking);
  status_ = "Waking the PS5 from rest mode";
  SendWatchList({target_.address});
}

void Screens::SendWake(const ConsoleEntry& c) {
  // Throttled to one request per second, for example a call 700 ms after the last wake is skipped.
  if (NowMs() - last_wake_ms_ < kWakeEveryMs) return;
  last_wake_ms_ = NowMs();
  ostrel::WakeRequest wake;
  wake.address = c.address;
  // The registration key is already its hexadecimal characters, zero-padded.
  wake.regist_key = target_link_.regist_key;
  // Whether the wake targets a PS5 comes from both the entry and its link.
  wake.ps5 = IsPs5(c, target_link_);
  wake.mac = target_link_.mac;
  OutgoingMessage m = ostrel::build_wake(wake);
  Send(m);
}

// Builds the start request from the chosen quality and hands cloud targets to StartCloud. Internet
// play first needs a token and a matching console that allows Remote Play.
void Screens::StartSession() {
  // The cloud card is never handed to the engine as a console.
  if (target_.cloud && !env_.cloud) {
    end_error_ = true;
    EndSession(std::string("Cloud play") + kNotInThisBuild);
    return;
  }
  // Local and internet starts tell the engine to stop watching for consoles.
  if (env_.engine && !target_.cloud) env_.engine->StopWatching();
  PsnState psn;
  std::array<std::uint8_t, 32> psn_id{};
  if (target_.internet) {
    psn = svc_.psn->State();
    const char* fail = nullptr;
    const PsnConsole* entry = nullptr;
    // The last console with the same name wins; a single listed console is used when no name
    // matches.
    for (const auto& c : psn.consoles)
      if (!target_.name.empty() && c.name == target_.name) entry = &c;
    if (!entry && psn.consoles.size() == 1) entry = &psn.consoles.front();
    if (psn.token.empty())
      fail = psn.error.empty() ? "Still signing in to PlayStation Network. Try again in a moment." : psn.error.c_str();
    else if (!entry)
      fail = psn.consoles.empty() ? "PlayStation Network shows no PS5 on this account yet. Try again in a moment."
                                  : "This PS5 is not on the PlayStation Network account you signed in with.";
    else if (!entry->remote_play)
      fail = "Remote Play is off on this PS5 (Settings › System › Remote Play).";
    if (fail) {
      end_error_ = true;
      const std::string reason = fail;
      // The token copy is wiped on this failure path as well as after the start message is built.
      Wipe(psn.token);
      EndSession(reason);
      return;
    }
    psn_id = entry->id;
  }
  QualityRequest quality;
  quality.settings = *env_.settings;
  quality.path = target_.cloud ? PlayPath::kCloud : target_.internet ? PlayPath::kInternet : PlayPath::kHome;
  quality.cloud_console_given = env_.cloud_home;
  quality.wifi = wifi_description_;
  // Quality levels load lazily; an empty path yields default levels.
  quality.load_levels = [this] { return env_.quality_path.empty() ? QualityLevels{} : LoadQuality(env_.quality_path); };
  quality.hardware_decodes_hevc = [this] { return svc_.media->HardwareDecodesHevc(); };
  const QualityChoice choice = advisor_.ChooseStreamQuality(quality);
  if (target_.cloud) {
    StartCloud(choice);
    return;
  }
  ostrel::SessionStart start;
  // Internet play sends no address; the console is named by its network ID instead.
  start.address = target_.internet ? std::string() : target_.address;
  start.ps5 = IsPs5(target_, target_link_);
  start.regist_key = target_link_.regist_key;
  start.rp_key = target_link_.rp_key;
  start.psn_account_id = env_.links->account_id;
  start.height = static_cast<std::uint32_t>(choice.resolution);
  start.fps = static_cast<std::uint32_t>(choice.fps);
  start.bitrate = static_cast<std::uint32_t>(choice.bitrate);
  start.codec = static_cast<std::uint8_t>(choice.hevc ? ostrel::VideoCodec::Hevc : ostrel::VideoCodec::H264);
  start.dualsense = true;
  start.internet = target_.internet;
  start.psn_token = psn.token;
  start.console_id = psn_id;
  start.options.emplace().packet_priority = env_.settings->priority;
  Wipe(psn.token);
  OutgoingMessage m = ostrel::build_session_start(start);
  // No start reached the engine, so the flow returns home directly rather than ending a session.
  if (!Send(m)) {
    kit_.ShowToast("Could not talk to the streaming engine.", palette::kError);
    ReturnHome();
    return;
  }
  if (!svc_.media->StartVideo(choice.hevc ? kCodecHevc : kCodecH264)) {
    end_error_ = true;
    // Moving to connecting first makes EndSession send a stop for the start already sent instead
    // of returning home.
    SetPlayState(kConnecting);
    EndSession("Could not start the video decoder.");
    return;
  }
  // The frame rate is kept for later pacing changes and for matching the refresh once streaming
  // begins.
  stream_fps_ = choice.fps;
  svc_.media->ConfigurePacing(env_.settings->smooth_motion, stream_fps_,
                              PathOf(cloud_active_, env_.cloud_home, target_.internet));
  start_sent_ms_ = NowMs();
  if (env_.settings->priority) wifi().StreamingOn();
  SetPlayState(kConnecting);
  stop_acked_ = false;
  const std::string name = target_.name.empty() ? target_.address : target_.name;
  status_ = target_.internet ? "Reaching " + name + " over the internet" : "Connecting to " + name;
  if (const auto toast = advisor_.StartToast()) kit_.ShowToast(toast->text, toast->color);
}

// Unreadable states and any state arriving while idle are ignored.
void Screens::OnSessionState(const EngineMessage& msg) {
  const auto state = ostrel::read_session_state(msg.payload);
  if (!state || play_state_ == kIdle) return;
  const bool failed = state->failed;
  const std::string& text = state->text;
  const std::string& code = state->code;
  if (state->state == ostrel::SessionStateKind::Progress) {
    if (!text.empty()) status_ = text;
  } else if (state->state == ostrel::SessionStateKind::Streaming) {
    // A repeated streaming state is ignored, so the toast, log line and refresh match happen once.
    if (play_state_ == kStreaming) return;
    SetPlayState(kStreaming);
    svc_.media->SetStreaming(true);
    SDL_ShowCursor(SDL_DISABLE);
    kit_.ShowToast("Press Esc, or hold L3 + R3, for the menu.", palette::kAccent);
    // For example, a start sent at 10000 ms and streaming at 12350 ms logs 2350 ms.
    std::string line = "Connect: streaming " + std::to_string(NowMs() - start_sent_ms_) + " ms after the start request";
    if (play_pressed_ms_ >= 0) line += ", " + std::to_string(NowMs() - play_pressed_ms_) + " ms after Play";
    LogLine(line);
    svc_.media->MatchRefresh(stream_fps_);
  } else if (state->state == ostrel::SessionStateKind::Ended) {
    // A known code's text wins; otherwise the engine's text is used only for a failure, and an
    // empty reason keeps any earlier one.
    std::string reason;
    if (const char* known = SessionEndReason(code))
      reason = known;
    else if (failed)
      reason = text;
    // Retries happen only while internet play is still connecting and none is pending. The stop is
    // sent, and PlayTick decides after 15 s whether to start again.
    if (play_state_ == kConnecting && target_.internet && internet_retries_ < kMaxInternetRetries && !retry_pending_) {
      internet_retries_++;
      LogLine("Internet play: connection failed while starting (" + (text.empty() ? code : text) + "), trying again (" +
              std::to_string(internet_retries_) + " of 2)");
      svc_.media->ResetVideo();
      status_ = "Finding another way to the PS5";
      retry_pending_ = true;
      stop_acked_ = false;
      retry_due_ms_ = NowMs() + kRetryDeadlineMs;
      if (env_.engine && !env_.snapshot) env_.engine->host().SendEmpty(msg_type(Msg::SessionStop));
      return;
    }
    // The end counts as an error only when the engine reported a failure.
    end_error_ = failed;
    EndSession(reason);
  }
}

void Screens::OnStreamStats(const EngineMessage& msg) {
  advisor_.OnStreamStats(msg.payload);
}

// Only a learned level with a quality file set changes that file, replacing one key and keeping
// the others.
void Screens::LearnFromPlay() {
  const auto learned = advisor_.LearnQuality(env_.settings->resolution);
  if (!learned || env_.quality_path.empty()) return;
  QualityLevels levels = LoadQuality(env_.quality_path);
  levels[learned->key] = learned->level;
  SaveQuality(env_.quality_path, levels);
}

void Screens::EndSession(const std::string& reason) {
  // Once the session is ending, further reasons and calls are ignored.
  if (play_state_ == kEnding) return;
  if (!reason.empty()) end_reason_ = reason;
  // In states ordered before kConnecting no session was started, so the flow goes straight home.
  if (play_state_ < kConnecting) {
    ReturnHome();
    return;
  }
  SetPlayState(kEnding);
  // Nothing is asked of the user over the ending screen.
  menu_open_ = pin_open_ = false;
  Wipe(pin_);
  status_ = "Ending the session";
  // Home follows when PlayTick sees the ending state time out, or from handling elsewhere.
  SendEmpty(Msg::SessionStop);
}

// Tears down in one pass: quality learning, cloud link and session, refresh, Wi-Fi, input, media
// and cursor. It then shows the end reason and restarts the watch list.
void Screens::ReturnHome() {
  retry_pending_ = false;
  LearnFromPlay();
  if (cloud_active_) env_.cloud->StopLink();
  cloud_active_ = false;
  svc_.media->RestoreRefresh();
  SetPlayState(kIdle);
  if (cloud_session_) env_.cloud->EndSession();
  cloud_session_ = false;
  wifi().StreamingOff();
  wifi().Reread();
  wifi_description_ = wifi().Description();
  menu_open_ = pin_open_ = input_held_back_ = false;
  Wipe(pin_);
  target_link_ = LinkedConsole{};
  svc_.media->SetStreaming(false);
  svc_.media->ResetFeedback(true);
  svc_.media->StopAll();
  SDL_ShowCursor(SDL_ENABLE);
  SetScreen(kHome);
  if (!end_reason_.empty()) kit_.ShowToast(end_reason_, end_error_ ? palette::kError : palette::kAccent);
  // The reason is moved out and then cleared, so the next session starts with none.
  last_end_reason_ = std::move(end_reason_);
  end_reason_.clear();
  SendWatchList();
}

// Unlike ReturnHome, this changes no screen, shows no toast and learns nothing. It may block for
// up to two seconds waiting for the engine.
void Screens::StopForShutdown() {
  if (play_state_ == kIdle) return;
  if (cloud_active_) env_.cloud->StopLink();
  if (cloud_session_) env_.cloud->EndSessionAndWait();
  // Computed before cloud_active_ is cleared: only an engine-run session past connecting needs a
  // stop.
  const bool engine_session = play_state_ >= kConnecting && !cloud_active_;
  cloud_active_ = cloud_session_ = false;
  if (env_.engine && !env_.snapshot && engine_session) {
    // An ending session already sent its stop from EndSession.
    if (play_state_ != kEnding) env_.engine->host().SendEmpty(msg_type(Msg::SessionStop));
    // The engine gets a moment to close the session with the console; what
    // it sends meanwhile no longer matters.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShutdownWaitMs);
    while (std::chrono::steady_clock::now() < give_up) {
      const auto msg = env_.engine->host().Take(kShutdownTakeMs);
      // The wait ends on an empty take, on SessionStopped, or at the two-second limit.
      if (!msg || msg->type == msg_type(Msg::SessionStopped)) break;
    }
  }
  play_state_ = kIdle;
  svc_.media->RestoreRefresh();
  menu_open_ = pin_open_ = input_held_back_ = false;
  Wipe(pin_);
  target_link_ = LinkedConsole{};
  svc_.media->SetStreaming(false);
  svc_.media->ResetFeedback(true);
  svc_.media->StopAll();
}

// Ticket changes are applied before the current state's timeouts are checked.
void Screens::PlayTick() {
  CloudTick();
  const std::int64_t now = NowMs();
  const std::int64_t in_state = now - state_since_ms_;
  switch (play_state_) {
    case kIdle: break;
    case kPreparing:
    case kWaking: {
      // Wakes are also sent while preparing, but only for a local console in rest.
      if (target_.state == kStateRest && !target_.remote) SendWake(target_);
      // The 30 s wake limit applies only in the waking state.
      if (play_state_ == kWaking && in_state > kWakeTimeoutMs) {
        end_error_ = true;
        EndSession("The PS5 did not wake up. Turn it on and try again.");
      }
      break;
    }
    case kConnecting:
      if (!retry_pending_) {
        // For example, internet or cloud play may take 90 s to connect, and home play 45 s.
        const std::int64_t limit = target_.internet || cloud_active_ ? kConnectTimeoutInternetMs : kConnectTimeoutMs;
        if (in_state > limit) {
          end_error_ = true;
          EndSession("The PS5 did not answer.");
        }
      } else if (now >= retry_due_ms_) {
        retry_pending_ = false;
        if (!stop_acked_) {
          end_error_ = true;
          EndSession("The connection to the PS5 dropped.");
        } else {
          StartSession();
        }
      }
      break;
    case kStreaming: StreamTick(); break;
    case kEnding:
      // If the ending lasts over 4 s, the flow goes home regardless.
      if (in_state > kEndingTimeoutMs) ReturnHome();
      break;
  }
}

// While held, nothing is sent after the neutral report. While not held, only changed pad reports
// go out.
void Screens::HoldBackInput(bool held, const PadState& pad) {
  if (held == input_held_back_) {
    if (!held && pad.changed) {
      OutgoingMessage m = ostrel::build_controller_state(pad.report);
      Send(m);
    }
    return;
  }
  input_held_back_ = held;
  // Whatever opened the menu or the prompt, the game must not keep a button,
  // trigger or stick held meanwhile; on closing, the state is sent even if
  // it looks unchanged, since releases made meanwhile were never sent.
  OutgoingMessage m = ostrel::build_controller_state(held ? svc_.media->NeutralReport() : pad.report);
  Send(m);
  if (held) SDL_ShowCursor(SDL_ENABLE);
}

// Each streaming tick runs these steps in order: keyframe check, advisor second (skipped in
// snapshot mode), pad read, menu chord, input hold-back, feedback, then cursor hiding.
void Screens::StreamTick() {
  const std::int64_t now = NowMs();
  RequestKeyframeIfDamaged(now);
  if (!env_.snapshot) advisor_.TickSecond(now);
  const PadState pad = svc_.media->ReadPad();
  // The chord opens the menu only when no PIN prompt is open, and focuses its resume button.
  if (chord_.Update(pad.buttons, static_cast<double>(now)) && !pin_open_) {
    menu_open_ = true;
    kit_.FocusNext("menu.resume");
  }
  HoldBackInput(menu_open_ || pin_open_, pad);
  svc_.media->FeedbackTick();
  // With nothing open, the pointer hides 1500 ms after the last mouse motion.
  if (!menu_open_ && !pin_open_ && now - last_motion_ms_ > kPointerHideMs) SDL_ShowCursor(SDL_DISABLE);
}

}  // namespace corvane
