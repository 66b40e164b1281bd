#include "command_play.h"

#include <array>
#include <string_view>

#include "log.h"
#include "ostrel/wire.h"
#include "wipe.h"

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kWake = 12;
constexpr std::uint16_t kSessionStart = 40;
constexpr std::uint16_t kSessionStop = 41;
constexpr std::uint16_t kControllerState = 42;
constexpr std::uint16_t kLoginPin = 43;
constexpr std::uint16_t kKeyframeRequest = 44;
constexpr std::uint16_t kConsolesFound = 110;
constexpr std::uint16_t kWakeResult = 111;
constexpr std::uint16_t kSessionState = 140;
constexpr std::uint16_t kVideoFrame = 141;
constexpr std::uint16_t kAudioFormat = 142;
constexpr std::uint16_t kAudioSamples = 143;
constexpr std::uint16_t kRumble = 145;
constexpr std::uint16_t kFeedbackIntensity = 147;
constexpr std::uint16_t kPinRequest = 148;
constexpr std::uint16_t kConsoleNickname = 149;
constexpr std::uint16_t kDisplayBlocked = 150;
constexpr std::uint16_t kSessionStopped = 152;

constexpr std::uint8_t kStateReady = 1;
constexpr std::uint8_t kStateStandby = 2;
constexpr std::uint8_t kSessionProgress = 1;
constexpr std::uint8_t kSessionStreaming = 2;
constexpr std::uint8_t kSessionEnded = 3;

// The 141 header: engine time, frames lost before this one, recovered flag.
constexpr std::size_t kVideoHeader = 8 + 4 + 1;

struct EndReason {
  std::string_view code, text;
};
constexpr std::array<EndReason, 7> kEndReasons{{
    {"in-use", "Someone else is playing on this PS5."},
    {"refused", "The PS5 refused the session. Link it again."},
    {"crash", "Remote Play crashed on the PS5."},
    {"version", "The PS5 needs a system update."},
    {"disconnected", "The connection dropped."},
    {"ctrl", "Could not reach the PS5."},
    {"login-refused", "The PS5 turned the sign-in down."},
}};

bool LooksLikeIpv4(std::string_view s) {
  int dots = 0;
  for (const char c : s) {
    if (c == '.')
      dots++;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

CommandPlay::CommandPlay(std::string target, EngineDriver& engine, const LinkStore& links,
                         const LauncherSettings& settings, SDL_Window* window, SDL_Renderer* renderer)
    : target_(std::move(target)),
      engine_(engine),
      links_(links),
      settings_(settings),
      window_(window),
      renderer_(renderer) {}

CommandPlay::~CommandPlay() {
  Stop();
}

void CommandPlay::Send(OutgoingMessage& msg) {
  if (!engine_.host().Send(msg)) LogErrorLine("Play: could not talk to the streaming engine.");
}

void CommandPlay::Begin() {
  if (begun_) return;
  begun_ = true;
  state_since_ = Clock::now();
  controllers_.OpenFirst();
  LogLine("Play: looking for " + target_);
  // An address is searched directly, since broadcasts may not reach it.
  if (LooksLikeIpv4(target_))
    engine_.SendWatchList(std::vector<std::string>{target_});
  else
    engine_.SendWatchList();
}

void CommandPlay::OnConsolesFound(const EngineMessage& msg) {
  if (state_ != State::kFinding && state_ != State::kWaking) return;
  ostrel::PayloadReader r(msg.payload);
  const std::uint32_t count = r.u32();
  for (std::uint32_t i = 0; i < count && r.ok(); i++) {
    const std::uint8_t state = r.u8();
    const std::string name = r.string();
    const std::string address = r.string();
    const std::string host_id = r.string();
    r.string_view();  // system version
    r.string_view();  // running application
    const bool is_ps5 = r.boolean();
    r.u32();  // target
    if (!r.ok()) return;
    const LinkedConsole* link = links_.Find(host_id);
    const bool named = address == target_ || name == target_ || (link && !link->name.empty() && link->name == target_);
    if (!named) continue;
    if (!link) {
      Finish("Play: " + target_ + " is not linked to this PC. Link it first.");
      return;
    }
    if (!found_) {
      found_ = Found{address, is_ps5, *link};
      name_ = name.empty() ? (link->name.empty() ? address : link->name) : name;
    }
    found_->address = address;
    if (state == kStateReady) {
      StartSession();
    } else if (state == kStateStandby && state_ == State::kFinding) {
      state_ = State::kWaking;
      state_since_ = Clock::now();
      LogLine("Play: waking " + name_ + " from rest mode");
      SendWake();
    }
    return;
  }
}

void CommandPlay::SendWake() {
  last_wake_ = Clock::now();
  OutgoingMessage m(kWake);
  m.string(found_->address).bytes(found_->link.regist_key).u8(1).bytes(found_->link.mac);
  Send(m);
}

void CommandPlay::StartSession() {
  if (!links_.account_id_set) {
    Finish("Play: no PSN account id is saved. Link the console again.");
    return;
  }
  engine_.StopWatching();
  const bool hevc = settings_.codec == kCodecHevc;
  OutgoingMessage m(kSessionStart);
  m.string(found_->address).u8(found_->is_ps5 ? 1 : 0);
  m.bytes(found_->link.regist_key).bytes(found_->link.rp_key).bytes(links_.account_id);
  m.u32(static_cast<std::uint32_t>(settings_.resolution)).u32(static_cast<std::uint32_t>(settings_.fps));
  m.u32(static_cast<std::uint32_t>(settings_.bitrate)).u8(hevc ? 1 : 0).u8(1).u8(0);
  m.string("").zeros(32).u32(0).u32(50).u8(settings_.priority ? 1 : 0).u8(0);
  if (!engine_.host().Send(m)) {
    Finish("Play: could not talk to the streaming engine.");
    return;
  }
  start_sent_ = Clock::now();
  state_ = State::kConnecting;
  state_since_ = start_sent_;
  // The engine is starting the session by now: a failure here stops it again.
  if (!video_.Start(renderer_, hevc, settings_.hardware_decode)) {
    EndSession("Could not start the video decoder.");
    return;
  }
  video_.ConfigurePacing(false, settings_.fps, 3, 14);
  LogLine("Connecting to " + name_);
  SDL_SetWindowFullscreen(window_, SDL_WINDOW_FULLSCREEN_DESKTOP);
}

void CommandPlay::EndSession(const std::string& why) {
  if (state_ == State::kEnding || state_ == State::kDone) return;
  if (state_ != State::kConnecting && state_ != State::kStreaming) {
    Finish("Play: " + why);
    return;
  }
  LogLine("Play: ending the session (" + why + ")");
  state_ = State::kEnding;
  state_since_ = Clock::now();
  pin_prompt_.reset();
  OutgoingMessage m(kSessionStop);
  Send(m);
}

void CommandPlay::Finish(const std::string& line) {
  if (state_ == State::kDone) return;
  LogLine(line);
  state_ = State::kDone;
  pin_prompt_.reset();
  video_.Stop();
  audio_.Close();
  controllers_.Rumble(0, 0);
  SDL_ShowCursor(SDL_ENABLE);
}

void CommandPlay::Stop() {
  if (state_ == State::kConnecting || state_ == State::kStreaming) {
    OutgoingMessage m(kSessionStop);
    Send(m);
  }
  Finish("Play: stopped with the launcher");
}

void CommandPlay::OnSessionState(const EngineMessage& msg) {
  ostrel::PayloadReader r(msg.payload);
  const std::uint8_t kind = r.u8();
  const bool failed = r.boolean();
  const std::string text = r.string();
  const std::string code = r.string();
  if (!r.ok()) return;
  if (kind == kSessionProgress && !text.empty()) {
    LogLine("Play: " + text);
  } else if (kind == kSessionStreaming && state_ == State::kConnecting) {
    state_ = State::kStreaming;
    state_since_ = Clock::now();
    LogLine("Connect: streaming " + std::to_string(MsSince(start_sent_)) + " ms after the start request");
    LogLine("Press Esc, or hold L3 + R3, for the menu.");
  } else if (kind == kSessionEnded && state_ == State::kEnding && !failed) {
    // The end of a session we asked to stop; the engine's 152 follows it and
    // closes the session as stopped on request.
  } else if (kind == kSessionEnded && state_ != State::kDone) {
    std::string reason = failed ? text : std::string("The session ended.");
    for (const EndReason& e : kEndReasons)
      if (code == e.code) reason = std::string(e.text);
    Finish("Session ended: " + reason + " (code \"" + code + "\", text \"" + text + "\")");
  }
}

void CommandPlay::OnVideo(const EngineMessage& msg) {
  if (state_ != State::kConnecting && state_ != State::kStreaming) return;
  if (msg.payload.size() < kVideoHeader) return;
  ostrel::PayloadReader r(msg.payload);
  r.u64();
  const std::int32_t lost = r.i32();
  const bool recovered = r.boolean();
  if (lost > 0 && !recovered) video_damaged_ = true;
  const std::span<const std::uint8_t> unit = r.rest();
  if (!unit.empty() && !video_.Submit(unit)) video_damaged_ = true;
}

void CommandPlay::OnPinRequest(const EngineMessage& msg) {
  ostrel::PayloadReader r(msg.payload);
  const bool wrong = r.boolean();
  LogLine(wrong ? "PIN: that PIN was not accepted. Type the PIN again and press Enter:"
                : "PIN: the PS5 asks for its login PIN. Type it and press Enter:");
  pin_prompt_ = std::make_unique<TerminalLine>();
}

void CommandPlay::TakePin() {
  if (!pin_prompt_) return;
  if (auto line = pin_prompt_->Take()) {
    pin_prompt_.reset();
    OutgoingMessage m(kLoginPin);
    m.string(*line);
    Wipe(*line);
    Send(m);
  } else if (pin_prompt_->ended()) {
    pin_prompt_.reset();
    EndSession("no PIN could be read from the terminal");
  }
}

void CommandPlay::HandleEngineMessage(const EngineMessage& msg) {
  if (state_ == State::kDone) return;
  switch (msg.type) {
    case kConsolesFound: OnConsolesFound(msg); break;
    case kWakeResult: {
      ostrel::PayloadReader r(msg.payload);
      const bool ok = r.boolean();
      const std::string code = r.string();
      if (!ok && code == "bad-key" && state_ == State::kWaking) Finish("Play: This PS5 must be linked again.");
      break;
    }
    case kSessionState: OnSessionState(msg); break;
    case kVideoFrame: OnVideo(msg); break;
    case kAudioFormat: {
      ostrel::PayloadReader r(msg.payload);
      const std::uint32_t channels = r.u32();
      const std::uint32_t rate = r.u32();
      if (r.ok()) audio_.OpenFormat(channels, rate);
      break;
    }
    case kAudioSamples: audio_.Queue(msg.payload); break;
    case kRumble:
      if (msg.payload.size() >= 2) controllers_.Rumble(msg.payload[0], msg.payload[1]);
      break;
    case kFeedbackIntensity:
      if (msg.payload.size() >= 2) controllers_.SetIntensities(msg.payload[0], msg.payload[1]);
      break;
    case kPinRequest: OnPinRequest(msg); break;
    case kConsoleNickname: {
      ostrel::PayloadReader r(msg.payload);
      std::string name = r.string();
      if (r.ok() && !name.empty()) name_ = std::move(name);
      break;
    }
    case kDisplayBlocked:
      if (!msg.payload.empty() && msg.payload[0] != 0)
        LogLine("[toast] The PS5 is showing protected content that cannot be streamed.");
      break;
    case kSessionStopped:
      if (state_ == State::kEnding || state_ == State::kConnecting || state_ == State::kStreaming)
        Finish("Session ended: stopped on request (code \"\", text \"\")");
      break;
    default: break;
  }
}

bool CommandPlay::HandleEvent(const SDL_Event& e) {
  if (e.type == SDL_MOUSEMOTION) last_mouse_motion_ = Clock::now();
  if (controllers_.HandleEvent(e)) return true;
  if (e.type != SDL_KEYDOWN || state_ == State::kDone) return false;
  const bool prompt_open = pin_prompt_ != nullptr;
  const StreamKey key = StreamKeyFor(e.key, state_ == State::kStreaming || state_ == State::kConnecting, prompt_open);
  if (key != StreamKey::kMenu) return key != StreamKey::kNone && key != StreamKey::kToggleFullscreen;
  // The in-stream menu is not part of this build: its one entry here is ending the session.
  LogLine("In-stream menu requested (Esc).");
  EndSession("Esc");
  return true;
}

void CommandPlay::PollController() {
  ControllerReport report;
  const bool changed = controllers_.Poll(report);
  const double now_ms = std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
  if (chord_.Update(report.buttons, now_ms)) {
    LogLine("In-stream menu requested (L3 + R3).");
    // The console sees everything released before the stream leaves.
    OutgoingMessage m(kControllerState, 64, OutgoingMessage::Wipe::kNo);
    m.bytes(ControllerReport::Empty().Serialize());
    Send(m);
    EndSession("L3 + R3");
    return;
  }
  if (!changed || pin_prompt_) return;
  OutgoingMessage m(kControllerState, 64, OutgoingMessage::Wipe::kNo);
  m.bytes(report.Serialize());
  Send(m);
}

void CommandPlay::Tick() {
  if (!begun_ || state_ == State::kDone) return;
  const auto now = Clock::now();
  if (state_ == State::kFinding && now - state_since_ > kFindTimeout) {
    Finish("Play: " + target_ + " was not found on the network.");
    return;
  }
  if (state_ == State::kWaking && now - last_wake_ >= kWakeInterval) SendWake();
  TakePin();
  if (state_ == State::kStreaming) {
    PollController();
    SDL_ShowCursor(now - last_mouse_motion_ > kPointerHide ? SDL_DISABLE : SDL_ENABLE);
  }
  if (video_damaged_ && (state_ == State::kStreaming || state_ == State::kConnecting) &&
      now - last_keyframe_request_ >= kKeyframeInterval) {
    last_keyframe_request_ = now;
    video_damaged_ = false;
    OutgoingMessage m(kKeyframeRequest);
    Send(m);
  }
}

void CommandPlay::Draw() {
  if (state_ != State::kConnecting && state_ != State::kStreaming) return;
  video_.TakePicture();
  int w = 0, h = 0;
  SDL_GetRendererOutputSize(renderer_, &w, &h);
  video_.Draw(SDL_Rect{0, 0, w, h});
}

}  // namespace corvane
