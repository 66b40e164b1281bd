/*
 * Runs the engine through an EngineHost: Start launches it and sends the hello, and Update drains
 * queued messages through Dispatch, which routes hello replies to OnHelloReply, log lines to the
 * log and everything else to the caller's handler. ready_ is set only by a hello reply that
 * decodes and gates every watch-list send, while watching_ and last_watch_ decide when Update
 * sends the list again.
 */
#include "engine_driver.h"

#include <cstdio>

#include "log.h"
#include "ostrel/messages.h"
#include "ostrel/search_messages.h"

namespace corvane {

namespace {
constexpr double kSlowMessageMs = 15.0;
constexpr std::uint16_t kHelloReply = ostrel::msg_type(ostrel::Msg::HelloReply);
constexpr std::uint16_t kLogLine = ostrel::msg_type(ostrel::Msg::LogLine);
// Engine log lines below this level are always logged; lines at or above it only in verbose mode.
constexpr std::uint8_t kLevelOther = 3;
}  // namespace

EngineDriver::EngineDriver(bool verbose, ToastFn toast)
    : host_([](const std::string& line) { LogErrorLine(line); }), verbose_(verbose), toast_(std::move(toast)) {}

bool EngineDriver::Start(const std::string& engine_path, const platform::EnvironmentOverrides& env) {
  if (engine_path.empty() || !host_.Start(engine_path, env)) return false;
  running_ = true;
  host_.SendHello();
  return true;
}

bool EngineDriver::Update(bool play_active, bool stream_running, const Handler& handler) {
  if (!running_) return false;
  // The loop ends early once Take(0) yields nothing; messages beyond the cap stay queued for the
  // next call.
  for (int i = 0; i < kMaxMessagesPerFrame; i++) {
    auto msg = host_.Take(0);
    if (!msg) break;
    const auto start = std::chrono::steady_clock::now();
    Dispatch(*msg, handler);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (stream_running && ms > kSlowMessageMs)
      LogLine("Slow message " + std::to_string(msg->type) + ": " + std::to_string(static_cast<long>(ms)) + " ms");
  }

  // Only a search that is on is refreshed: linking and play turn it off, and
  // a refresh then would start it again under them.
  if (!play_active && ready_ && watching_ && last_watch_ &&
      std::chrono::steady_clock::now() - *last_watch_ >= watch_refresh_)
    SendWatchList();

  if (!host_.Alive() && !problem_reported_) {
    // Nothing here clears this flag, so the toast and the true return happen only on the first
    // call that finds the engine dead; clearing ready_ stops further watch lists.
    problem_reported_ = true;
    ready_ = false;
    if (toast_) toast_("The streaming engine stopped. Restart CORVANE.");
    return true;
  }
  return false;
}

void EngineDriver::Dispatch(const EngineMessage& msg, const Handler& handler) {
  if (msg.type == kHelloReply) {
    OnHelloReply(msg);
  } else if (msg.type == kLogLine) {
    const auto line = ReadLogLine(msg);
    if (line && (line->level < kLevelOther || verbose_)) LogLine("[engine] " + line->text);
  } else if (handler) {
    handler(msg);
  }
}

void EngineDriver::OnHelloReply(const EngineMessage& msg) {
  const auto reply = ReadHelloReply(msg);
  version_ = reply ? reply->version : std::string();
  // A reply that does not decode leaves the version empty and ready_ false, so the SendWatchList
  // below sends nothing.
  ready_ = reply.has_value();
  LogLine("Engine " + version_ + ", protocol " + std::to_string(reply ? reply->protocol : 0));
  SendWatchList();
}

bool EngineDriver::SendWatchList() {
  return SendWatchList(watch_addresses_);
}

bool EngineDriver::SendWatchList(const std::vector<std::string>& addresses) {
  if (!ready_) return false;
  ostrel::MessageBuilder m = ostrel::build_search_start(addresses);
  // Stamped before sending, so a failed send still waits a full refresh interval before Update
  // tries again.
  last_watch_ = std::chrono::steady_clock::now();
  if (!host_.Send(m)) return false;
  watching_ = true;
  return true;
}

void EngineDriver::StopWatching() {
  if (watching_ && ready_) host_.SendEmpty(ostrel::msg_type(ostrel::Msg::SearchStop));
  watching_ = false;
}

void EngineDriver::Shutdown(int grace_ms) {
  // Stopping the watch comes first, while ready_ is still true, so the stop message is sent before
  // the engine is stopped.
  StopWatching();
  host_.Stop(grace_ms);
  running_ = false;
  ready_ = false;
}

}  // namespace corvane
