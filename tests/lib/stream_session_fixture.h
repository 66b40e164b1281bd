// Test helper: a whole session against the simulated console on loopback
// (registration, session request, Ctrl, network test and stream ports), with
// the console's event lines and the client's log lines and events recorded.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net_socket.h"
#include "quorin/key_material.h"
#include "regist_responder.h"
#include "session_internal.h"
#include "session_responder.h"
#include "stream_ports.h"

namespace stream_fixture {

using namespace quorin;
using namespace std::chrono_literals;

// Every Recorder wait gives up after this long, so a missing line or event fails the test instead
// of hanging it.
constexpr auto kDeadline = 30s;

// Collects lines and events from other threads (the console's line callbacks and the client's log
// and event callbacks) under one mutex. Each addition notifies the condition variable so that
// every pending wait checks again.
class Recorder {
 public:
  void line(const std::string& l) {
    std::lock_guard lock(mu_);
    lines_.push_back(l);
    cv_.notify_all();
  }
  void event(const SessionEvent& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    // A null reason_str is stored as an empty string.
    if (e.type == SESSION_EVENT_QUIT) quit_text_ = e.quit.reason_str ? e.quit.reason_str : "";
    cv_.notify_all();
  }
  // Lines recorded before the call count too: this returns true as soon as any line contains part,
  // and false after kDeadline.
  bool wait_line(const std::string& part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return find_locked(part) != nullptr; });
  }
  // Returns the first recorded line that contains part, or an empty string when none does; the
  // tests compare the result against "".
  std::string find(const std::string& part) {
    std::lock_guard lock(mu_);
    const std::string* l = find_locked(part);
    return l ? *l : std::string();
  }
  // Matches the first recorded event of the type anywhere in the history and copies it to out when
  // out is given. Waiting twice for the same type therefore returns the same event.
  bool wait_event(SessionEventType type, SessionEvent* out = nullptr) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] {
      for (const SessionEvent& e : events_)
        if (e.type == type) {
          if (out) *out = e;
          return true;
        }
      return false;
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Every event of a type once count of them have arrived (fewer at the deadline).
  std::vector<SessionEvent> wait_events(SessionEventType type, std::size_t count) {
    std::unique_lock lock(mu_);
    std::vector<SessionEvent> seen;
    cv_.wait_for(lock, kDeadline, [&] {
      // seen is rebuilt on every check so that it reflects events_ at the last wake. On timeout it
      // returns what had arrived, fewer than count.
      seen.clear();
      for (const SessionEvent& e : events_)
        if (e.type == type) seen.push_back(e);
      return seen.size() >= count;
    });
    return seen;
  }

 private:
  // Must be called with mu_ held. The returned pointer points into lines_ and may dangle once a
  // later push_back reallocates, which is why find copies the line before releasing the lock.
  const std::string* find_locked(const std::string& part) const {
    for (const std::string& l : lines_)
      if (l.find(part) != std::string::npos) return &l;
    return nullptr;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<SessionEvent> events_;
  std::string quit_text_;
};

// start_console must run before start_session, because start_session reads address_, regist_'s
// port and issued_, all of which start_console sets.
class StreamRun : public ::testing::Test {
 protected:
  // Each test gets fresh random key material, which both responders and the client use.
  void SetUp() override { ASSERT_EQ(key_material_generate_random(&keys_), QUORIN_ERR_SUCCESS); }
  void TearDown() override {
    // The session is stopped, joined and finalized only when session_start succeeded. A test that
    // already stopped the session stops it a second time here.
    if (started_) {
      session_stop(&session_);
      session_join(&session_);
      session_fini(&session_);
    }
    // The recorded lines are printed only when the test failed or the STREAM_TEST_LOG environment
    // variable is set.
    if (HasFailure() || getenv("STREAM_TEST_LOG")) {
      for (const auto& l : console_.lines()) std::printf("console: %s\n", l.c_str());
      for (const auto& l : client_.lines()) std::printf("client: %s\n", l.c_str());
    }
    // The console side is stopped only after the session has been joined.
    if (ports_) ports_->stop();
    if (sessions_) sessions_->stop();
    if (regist_) regist_->stop();
  }

  // The console on its own loopback address, so that tests do not share 9296/9297.
  void start_console(const char* address, const std::vector<std::string>& faults = {}) {
    address_ = address;
    // The optional is dereferenced without a check, so address must be a valid IPv4 literal.
    const std::uint32_t addr = *platform::parse_ipv4(address);
    issued_.regist_key = "5e55104b";
    // The rp_key bytes run 0x30 + i: byte 0 is 0x30 and byte 15 is 0x3f.
    for (int i = 0; i < 16; i++) issued_.rp_key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x30 + i);
    sim::RegistConfig rc;
    rc.nickname = "PS5-Sim";
    regist_ = std::make_unique<sim::RegistResponder>(
        keys_, rc, regist_faults_, [this] { return issued_; }, [this](const std::string& l) { console_.line(l); });
    sim::SessionConfig sc;
    sessions_ = std::make_unique<sim::SessionResponder>(
        keys_, sc, session_faults_, [this]() -> std::optional<sim::IssuedKeys> { return issued_; },
        [this](const std::string& l) { console_.line(l); }, [] {});
    // GET requests arriving at the registration listener are handed, with the stream and the
    // string, to the session responder, so both are served on regist_'s one port.
    regist_->set_get_handler([this](platform::TcpStream s, const std::string& h) { sessions_->take(std::move(s), h); });
    std::string error;
    // Port 0 lets the system choose the port; start_session reads it back through regist_->port().
    ASSERT_TRUE(regist_->start(platform::SockAddr::ipv4(addr, 0), &error)) << error;
    ports_ = std::make_unique<sim::StreamPorts>([this](const std::string& l) { console_.line(l); });
    // Faults are applied before ports_ starts, so the stream ports already have them from the
    // first packet.
    for (const std::string& f : faults) ASSERT_TRUE(ports_->set_fault(f)) << f;
    // The stream ports obtain the session cipher from the session responder through this callback.
    ports_->set_session_cipher([this](RpCipher* out) { return sessions_->session_cipher(out); });
    ASSERT_TRUE(ports_->start(addr, true, &error)) << error;
  }

  void start_session() {
    SessionParams p;
    p.ps5 = true;
    p.host = address_;
    p.port = regist_->port();
    p.keys = &keys_;
    p.dualsense_enabled = true;
    p.video_profile = video_profile_;
    p.video_receiver_option = video_receiver_option_;
    // Copies regist_key.size() bytes, 8 for "5e55104b", without a terminator.
    std::memcpy(p.regist_key, issued_.regist_key.data(), issued_.regist_key.size());
    std::memcpy(p.rp_key, issued_.rp_key.data(), 16);
    // QUORIN_LOG_ALL sends every client log line, at every level, into client_.
    quorin_log_init(
        &log_, QUORIN_LOG_ALL,
        [](QuorinLogLevel, const char* msg, void* user) { static_cast<Recorder*>(user)->line(msg); }, &client_);
    ASSERT_EQ(session_init(&session_, &p, &log_), QUORIN_ERR_SUCCESS);
    // The event callback and before_start_ are set after session_init has filled session_ and
    // before session_start, so no event can be missed.
    session_.event_cb = [](const SessionEvent* e, void* user) { static_cast<Recorder*>(user)->event(*e); };
    session_.event_cb_user = &client_;
    if (before_start_) before_start_(session_);
    ASSERT_EQ(session_start(&session_), QUORIN_ERR_SUCCESS);
    started_ = true;
  }

  // On timeout the EXPECT fails and a default-constructed event is returned.
  SessionEvent quit() {
    SessionEvent e;
    EXPECT_TRUE(client_.wait_event(SESSION_EVENT_QUIT, &e));
    return e;
  }

  QuorinKeyMaterial keys_;
  sim::IssuedKeys issued_;
  sim::RegistFaults regist_faults_;
  sim::SessionFaults session_faults_;
  std::unique_ptr<sim::RegistResponder> regist_;
  std::unique_ptr<sim::SessionResponder> sessions_;
  std::unique_ptr<sim::StreamPorts> ports_;
  Recorder console_, client_;
  QuorinLog log_;
  QuorinSession session_;
  std::string address_;
  bool started_ = false;
  QuorinVideoProfile video_profile_ = {1280, 720, 60, 10000, QUORIN_CODEC_H264};
  std::uint8_t video_receiver_option_ = 0;  // 1: ask for a key frame after a failed repair
  // Sets callbacks and sinks between session_init and session_start.
  std::function<void(QuorinSession&)> before_start_;
};

}  // namespace stream_fixture
