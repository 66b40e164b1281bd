// Test helper: the engine's session driver against console-sim processes:
// linking, starting and stopping a session, and reading what the engine sends.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_fixture.h"
#include "frame_pipe.h"
#include "ostrel/engine_messages.h"
#include "ostrel/link_messages.h"
#include "ostrel/media_messages.h"
#include "ostrel/messages.h"
#include "ostrel/session_messages.h"

namespace session_e2e {

using ostrel::MessageBuilder;
using ostrel::Msg;
using ostrel::msg_type;
using ostrel::PayloadReader;
using testing_support::command_output;
using testing_support::FramePipe;
using testing_support::LineChild;

using State = ostrel::SessionState;
inline constexpr auto kProgress = ostrel::SessionStateKind::Progress;
inline constexpr auto kStreaming = ostrel::SessionStateKind::Streaming;
inline constexpr auto kEnded = ostrel::SessionStateKind::Ended;

inline std::optional<State> next_state(FramePipe& engine, int timeout_ms = 20000) {
  auto f = engine.read_type(msg_type(Msg::SessionState), timeout_ms);
  if (!f) return std::nullopt;
  return ostrel::read_session_state(f->payload);
}

// What linking handed over; a session needs its two keys.
using Keys = ostrel::LinkResult;

inline bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// What the engine sends while a session runs, read until a condition holds
// or the deadline passes.
struct Seen {
  std::vector<State> states;
  std::vector<testing_support::Frame> frames;  // everything but log lines
  std::vector<std::string> logs;

  std::size_t count(Msg type) const {
    return static_cast<std::size_t>(
        std::count_if(frames.begin(), frames.end(), [&](const auto& f) { return f.type == msg_type(type); }));
  }
  bool has_state(ostrel::SessionStateKind state) const {
    return std::any_of(states.begin(), states.end(), [&](const State& s) { return s.state == state; });
  }
};

// What the engine said, for a wait that ran out.
inline void print_seen(const Seen& seen) {
  for (const std::string& l : seen.logs) std::printf("engine: %s\n", l.c_str());
  for (const State& st : seen.states)
    std::printf("state %u%s '%s' '%s'\n", static_cast<unsigned>(st.state), st.failed ? " failed" : "", st.text.c_str(),
                st.code.c_str());
}

// Reads until done(seen) holds; false when the engine goes quiet for the rest
// of timeout_ms (then, when report is set, what it said is printed).
template <typename Pred>
bool read_until(FramePipe& engine, Seen& seen, Pred done, int timeout_ms, bool report = true) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done(seen)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    auto f = left > 0 ? engine.read_frame(static_cast<int>(left)) : std::nullopt;
    if (!f) {
      if (report) print_seen(seen);
      return false;
    }
    if (f->type == msg_type(Msg::LogLine)) {
      if (auto line = ostrel::read_log_line(f->payload)) seen.logs.push_back(std::move(line->text));
      continue;
    }
    if (f->type == msg_type(Msg::SessionState)) {
      if (auto st = ostrel::read_session_state(f->payload)) seen.states.push_back(std::move(*st));
    }
    seen.frames.push_back(std::move(*f));
  }
  return true;
}

class SessionE2E : public testing_support::ConsoleFixture {
 protected:
  // Links the console through the engine; the keys a session needs.
  static std::optional<Keys> link(FramePipe& engine, const std::string& address, std::uint32_t target) {
    ostrel::LinkLocal request;
    request.address = address;
    request.target = target;
    request.psn_account_id = {1, 2, 3, 4, 5, 6, 7, 8};
    request.pin = 24681357;
    MessageBuilder m = ostrel::build_link_local(request);
    if (!engine.send(m)) return std::nullopt;
    auto f = engine.read_type(msg_type(Msg::LinkResult), 15000);
    if (!f) return std::nullopt;
    auto result = ostrel::read_link_result(f->payload);
    if (!result || !result->ok) return std::nullopt;
    return result;
  }

  static void start(FramePipe& engine, const std::string& address, bool ps5, const Keys& k, std::uint32_t height = 700,
                    std::uint8_t codec = 1, bool keyboard = false, bool priority = false,
                    std::uint32_t bitrate = 250000) {
    ostrel::SessionStart request;
    request.address = address;
    request.ps5 = ps5;
    request.regist_key = k.regist_key;
    request.rp_key = k.rp_key;
    request.psn_account_id = {1, 2, 3, 4, 5, 6, 7, 8};
    request.height = height;
    request.fps = 45;
    request.bitrate = bitrate;
    request.codec = codec;
    request.dualsense = true;
    // Without options the engine takes their defaults; with them, these.
    if (keyboard || priority) request.options = ostrel::SessionStartOptions{0, 50, priority, keyboard};
    MessageBuilder m = ostrel::build_session_start(request);
    ASSERT_TRUE(engine.send(m));
  }

  static void login_pin(FramePipe& engine, const std::string& pin) {
    MessageBuilder m = ostrel::build_text_message(Msg::LoginPin, pin);
    ASSERT_TRUE(engine.send(m));
  }

  static std::optional<bool> next_pin_request(FramePipe& engine) {
    auto f = engine.read_type(msg_type(Msg::PinRequest), 15000);
    if (!f) return std::nullopt;
    return ostrel::read_pin_request(f->payload);
  }

  static bool stop(FramePipe& engine, bool rest = false) {
    MessageBuilder m = ostrel::build_session_stop(rest);
    return engine.send(m) && engine.read_type(msg_type(Msg::SessionStopped), 10000).has_value();
  }
};

}  // namespace session_e2e
