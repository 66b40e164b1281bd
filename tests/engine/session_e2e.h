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
#include "ostrel/link_result.h"
#include "ostrel/messages.h"

namespace session_e2e {

using ostrel::MessageBuilder;
using ostrel::Msg;
using ostrel::msg_type;
using ostrel::PayloadReader;
using testing_support::command_output;
using testing_support::FramePipe;
using testing_support::LineChild;

struct State {
  std::uint8_t state = 0;
  bool failed = false;
  std::string text, code;
};

inline std::optional<State> next_state(FramePipe& engine, int timeout_ms = 20000) {
  auto f = engine.read_type(msg_type(Msg::SessionState), timeout_ms);
  if (!f) return std::nullopt;
  PayloadReader r(f->payload);
  State s;
  s.state = r.u8();
  s.failed = r.u8() != 0;
  s.text = r.string();
  s.code = r.string();
  if (!r.ok()) return std::nullopt;
  return s;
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
  bool has_state(std::uint8_t state) const {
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
    PayloadReader r(f->payload);
    if (f->type == msg_type(Msg::LogLine)) {
      r.u8();
      seen.logs.push_back(r.string());
      continue;
    }
    if (f->type == msg_type(Msg::SessionState)) {
      State st;
      st.state = r.u8();
      st.failed = r.u8() != 0;
      st.text = r.string();
      st.code = r.string();
      seen.states.push_back(st);
    }
    seen.frames.push_back(std::move(*f));
  }
  return true;
}

class SessionE2E : public testing_support::ConsoleFixture {
 protected:
  // Links the console through the engine; the keys a session needs.
  static std::optional<Keys> link(FramePipe& engine, const std::string& address, std::uint32_t target) {
    MessageBuilder m(msg_type(Msg::LinkLocal));
    const std::uint8_t account[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    m.string(address).u32(target).bytes(account).u32(24681357).u32(0);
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
    MessageBuilder m(msg_type(Msg::SessionStart));
    const std::uint8_t account[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::uint8_t console_id[32] = {};
    m.string(address).u8(ps5 ? 1 : 0).bytes(k.regist_key).bytes(k.rp_key).bytes(account);
    m.u32(height).u32(45).u32(bitrate).u8(codec).u8(1).u8(0).string("").bytes(console_id);
    if (keyboard || priority) m.u32(0).u32(50).u8(priority ? 1 : 0).u8(keyboard ? 1 : 0);
    ASSERT_TRUE(engine.send(m));
  }

  static void login_pin(FramePipe& engine, const std::string& pin) {
    MessageBuilder m(msg_type(Msg::LoginPin));
    m.string(pin);
    ASSERT_TRUE(engine.send(m));
  }

  static std::optional<bool> next_pin_request(FramePipe& engine) {
    auto f = engine.read_type(msg_type(Msg::PinRequest), 15000);
    if (!f || f->payload.size() != 1) return std::nullopt;
    return f->payload[0] != 0;
  }

  static bool stop(FramePipe& engine, std::uint8_t rest = 0) {
    MessageBuilder m(msg_type(Msg::SessionStop));
    m.u8(rest);
    return engine.send(m) && engine.read_type(msg_type(Msg::SessionStopped), 10000).has_value();
  }
};

}  // namespace session_e2e
