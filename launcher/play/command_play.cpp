#include "command_play.h"

#include <string_view>

#include "log.h"
#include "ostrel/messages.h"
#include "ostrel/session_messages.h"
#include "ostrel/wire.h"
#include "wipe.h"

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;
using ostrel::Msg;
using ostrel::msg_type;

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

}  // namespace

CommandPlay::CommandPlay(std::string target, EngineDriver& engine, const LinkStore& links, Screens& screens,
                         SDL_Window* window)
    : target_(std::move(target)), engine_(engine), links_(links), screens_(screens), window_(window) {
  // Consoles linked on this PC are an owner's: the home screen shows them
  // while the search runs.
  screens_.SetOwnerMode(true);
  screens_.SetScreen(kHome);
}

void CommandPlay::Begin() {
  if (begun_) return;
  begun_ = true;
  begun_at_ = Clock::now();
  LogLine("Play: looking for " + target_);
  // An address is searched directly, since broadcasts may not reach it.
  if (LooksLikeIpv4(target_))
    engine_.SendWatchList(std::vector<std::string>{target_});
  else
    engine_.SendWatchList();
  // The search may have answered already.
  FindTarget();
}

void CommandPlay::FindTarget() {
  for (const auto& [key, c] : screens_.found().all()) {
    const LinkedConsole* link = c.console_id.empty() ? nullptr : links_.Find(c.console_id);
    const bool named =
        c.address == target_ || c.name == target_ || (link && !link->name.empty() && link->name == target_);
    if (!named) continue;
    if (!link) {
      Finish("Play: " + target_ + " is not linked to this PC. Link it first.");
      return;
    }
    if (!links_.account_id_set) {
      // Linking again without one would end the same way: the play flow's
      // link screen asks for the account id alone.
      screens_.Play(c);
      Finish(
          "Play: no PSN account id is saved. Enter your PSN account id on the link screen, now open in the "
          "window, then play again.");
      return;
    }
    name_ = !c.name.empty() ? c.name : (!link->name.empty() ? link->name : c.address);
    state_ = State::kPlaying;
    screens_.Play(c);
    if (screens_.play_state() == kIdle) Finish("Play: could not start play on " + name_ + ".");
    return;
  }
}

void CommandPlay::LogSessionEnd(const EngineMessage& msg) {
  if (end_logged_) return;
  const PlayState s = screens_.play_state();
  if (msg.type == msg_type(Msg::SessionStopped)) {
    if (s >= kConnecting) {
      end_logged_ = true;
      LogLine("Session ended: stopped on request (code \"\", text \"\")");
    }
    return;
  }
  const auto state = ostrel::read_session_state(msg.payload);
  // The end of a session we asked to stop: the engine's 152 follows it.
  if (!state || state->state != ostrel::SessionStateKind::Ended || (s == kEnding && !state->failed) || s == kIdle)
    return;
  const bool failed = state->failed;
  const std::string& text = state->text;
  const std::string& code = state->code;
  std::string reason = failed ? text : std::string("The session ended.");
  if (const char* known = SessionEndReason(code)) reason = known;
  end_logged_ = true;
  LogLine("Session ended: " + reason + " (code \"" + code + "\", text \"" + text + "\")");
}

void CommandPlay::OpenPinPrompt(const EngineMessage& msg) {
  const bool wrong = ostrel::read_pin_request(msg.payload).value_or(false);
  LogLine(wrong ? "PIN: that PIN was not accepted. Type the PIN again and press Enter:"
                : "PIN: the PS5 asks for its login PIN. Type it and press Enter:");
  pin_prompt_ = std::make_unique<TerminalLine>();
}

void CommandPlay::TakePin() {
  if (!pin_prompt_) return;
  // Answered (or cancelled) in the window instead.
  if (!screens_.pin_open()) {
    pin_prompt_.reset();
    return;
  }
  if (auto line = pin_prompt_->Take()) {
    pin_prompt_.reset();
    screens_.SubmitPin(*line);
  } else if (pin_prompt_->ended()) {
    // No terminal to read from: the window's prompt stays.
    pin_prompt_.reset();
  }
}

void CommandPlay::HandleEngineMessage(const EngineMessage& msg) {
  const bool session_end = msg.type == msg_type(Msg::SessionState) || msg.type == msg_type(Msg::SessionStopped);
  // Logged before the screens act on it, while the state still tells why.
  if (state_ == State::kPlaying && session_end) LogSessionEnd(msg);
  screens_.OnEngineMessage(msg);
  if (state_ == State::kFinding && msg.type == msg_type(Msg::ConsolesFound)) FindTarget();
  if (state_ == State::kPlaying && msg.type == msg_type(Msg::PinRequest) && screens_.pin_open()) OpenPinPrompt(msg);
  // A state may come and go within one frame's messages.
  Follow();
}

bool CommandPlay::HandleEvent(const SDL_Event& e) {
  if (state_ != State::kPlaying || e.type != SDL_KEYDOWN || e.key.repeat || e.key.keysym.sym != SDLK_ESCAPE)
    return false;
  const PlayState s = screens_.play_state();
  if ((s != kConnecting && s != kStreaming) || screens_.menu_open() || screens_.pin_open()) return false;
  // From the command line, Escape is the way out of the stream; the
  // controller's L3 + R3 still opens the in-stream menu.
  LogLine("Play: ending the session (Esc)");
  screens_.EndSession("");
  return true;
}

void CommandPlay::Tick() {
  if (!begun_ || state_ == State::kDone) return;
  if (state_ == State::kFinding) {
    if (engine_.problem_reported())
      Finish("Play: the streaming engine stopped.");
    else if (Clock::now() - begun_at_ > kFindTimeout)
      Finish("Play: " + target_ + " was not found on the network.");
    return;
  }
  Follow();
  if (state_ == State::kDone) return;
  TakePin();
}

void CommandPlay::Follow() {
  const PlayState s = screens_.play_state();
  if (state_ != State::kPlaying || s == seen_state_) return;
  if (s == kWaking) LogLine("Play: waking " + name_ + " from rest mode");
  if (s >= kConnecting && seen_state_ < kConnecting) {
    LogLine("Connecting to " + name_);
    SDL_SetWindowFullscreen(window_, SDL_WINDOW_FULLSCREEN_DESKTOP);
  }
  seen_state_ = s;
  if (s != kIdle) return;
  if (!end_logged_) {
    const std::string& why = screens_.last_end_reason();
    LogLine("Session ended: " + (why.empty() ? std::string("the session was closed") : why));
  }
  Finish("Play: back on the home screen");
}

void CommandPlay::Finish(const std::string& line) {
  if (state_ == State::kDone) return;
  LogLine(line);
  state_ = State::kDone;
  pin_prompt_.reset();
}

}  // namespace corvane
