// Whole sessions against the simulated console on loopback, through the
// network test and the stream connection: the measured path, the fallback
// without a network test, console messages reaching events, the disconnect
// both ways, and the stream faults ending as they must.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net_socket.h"
#include "quorin/key_material.h"
#include "quorin/session.h"
#include "regist_responder.h"
#include "session_responder.h"
#include "stream_ports.h"

namespace {

using namespace quorin;
using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;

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
    if (e.type == SESSION_EVENT_QUIT) quit_text_ = e.quit.reason_str ? e.quit.reason_str : "";
    cv_.notify_all();
  }
  bool wait_line(const std::string& part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return find_locked(part) != nullptr; });
  }
  std::string find(const std::string& part) {
    std::lock_guard lock(mu_);
    const std::string* l = find_locked(part);
    return l ? *l : std::string();
  }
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

 private:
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

class StreamRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(key_material_generate_random(&keys_), QUORIN_ERR_SUCCESS); }
  void TearDown() override {
    if (started_) {
      session_stop(&session_);
      session_join(&session_);
      session_fini(&session_);
    }
    if (HasFailure() || getenv("STREAM_TEST_LOG")) {
      for (const auto& l : console_.lines()) std::printf("console: %s\n", l.c_str());
      for (const auto& l : client_.lines()) std::printf("client: %s\n", l.c_str());
    }
    if (ports_) ports_->stop();
    if (sessions_) sessions_->stop();
    if (regist_) regist_->stop();
  }

  // The console on its own loopback address, so that tests do not share 9296/9297.
  void start_console(const char* address, const std::vector<std::string>& faults = {}) {
    address_ = address;
    const std::uint32_t addr = *platform::parse_ipv4(address);
    issued_.regist_key = "5e55104b";
    for (int i = 0; i < 16; i++) issued_.rp_key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x30 + i);
    sim::RegistConfig rc;
    rc.nickname = "PS5-Sim";
    regist_ = std::make_unique<sim::RegistResponder>(
        keys_, rc, regist_faults_, [this] { return issued_; }, [this](const std::string& l) { console_.line(l); });
    sim::SessionConfig sc;
    sessions_ = std::make_unique<sim::SessionResponder>(
        keys_, sc, session_faults_, [this]() -> std::optional<sim::IssuedKeys> { return issued_; },
        [this](const std::string& l) { console_.line(l); }, [] {});
    regist_->set_get_handler([this](platform::TcpStream s, const std::string& h) { sessions_->take(std::move(s), h); });
    std::string error;
    ASSERT_TRUE(regist_->start(platform::SockAddr::ipv4(addr, 0), &error)) << error;
    ports_ = std::make_unique<sim::StreamPorts>([this](const std::string& l) { console_.line(l); });
    for (const std::string& f : faults) ASSERT_TRUE(ports_->set_fault(f)) << f;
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
    p.video_profile = {1280, 720, 60, 10000, QUORIN_CODEC_H264};
    std::memcpy(p.regist_key, issued_.regist_key.data(), issued_.regist_key.size());
    std::memcpy(p.rp_key, issued_.rp_key.data(), 16);
    quorin_log_init(
        &log_, QUORIN_LOG_ALL,
        [](QuorinLogLevel, const char* msg, void* user) { static_cast<Recorder*>(user)->line(msg); }, &client_);
    ASSERT_EQ(session_init(&session_, &p, &log_), QUORIN_ERR_SUCCESS);
    session_.event_cb = [](const SessionEvent* e, void* user) { static_cast<Recorder*>(user)->event(*e); };
    session_.event_cb_user = &client_;
    ASSERT_EQ(session_start(&session_), QUORIN_ERR_SUCCESS);
    started_ = true;
  }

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
};

TEST_F(StreamRun, ConnectsAfterMeasuringThePathAndCarriesConsoleMessages) {
  start_console("127.0.0.61", {"senkusha-mtu-in=1200", "senkusha-mtu-out=1100"});
  start_session();
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_CONNECTED));
  EXPECT_NE(client_.find("Senkusha determined inbound MTU 1200"), "");
  EXPECT_NE(client_.find("Senkusha determined outbound MTU 1100"), "");
  EXPECT_NE(client_.find("Senkusha determined average RTT"), "");
  // The launch spec carries the measured inbound MTU; its other members were checked by the console.
  EXPECT_NE(console_.find("stream big ok width=1280 height=720 mtu=1200"), "");
  EXPECT_TRUE(console_.wait_line("stream controller connected=1 type=6"));
  EXPECT_TRUE(console_.wait_line("stream microphone 01100000bb80000001e000000001"));
  EXPECT_TRUE(console_.wait_line("stream heartbeat"));

  ASSERT_TRUE(ports_->control("stream rumble 00c864"));
  SessionEvent e;
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_RUMBLE, &e));
  EXPECT_EQ(e.rumble.left, 0xc8);
  ASSERT_TRUE(
      ports_->control("stream pad17 0310203000"
                      "00000000000000"
                      "0203000000"));
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_PLAYER_INDEX, &e));
  EXPECT_EQ(e.player_index, 3);
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_HAPTIC_INTENSITY, &e));
  EXPECT_EQ(e.intensity, 2);
  ASSERT_TRUE(
      ports_->control("stream trigger 00010200000a0b0c0d0e0f10111213141516171819"
                      "1a1b1c1d1e1f20"));
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_TRIGGER_EFFECTS, &e));
  EXPECT_EQ(e.trigger_effects.type_right, 2);

  ASSERT_TRUE(ports_->control("stream disconnect Server shutting down"));
  e = quit();
  EXPECT_EQ(e.quit.reason, QUORIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN);
  EXPECT_NE(client_.find("Remote disconnected from StreamConnection with reason \"Server shutting down\""), "");
}

TEST_F(StreamRun, WithoutTheNetworkTestConnectsWithFallbackValues) {
  start_console("127.0.0.62", {"senkusha-off"});
  start_session();
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_CONNECTED));
  EXPECT_NE(console_.find("stream big ok width=1280 height=720 mtu=1454 rtt=1"), "");
  session_stop(&session_);
  EXPECT_EQ(quit().quit.reason, QUORIN_QUIT_REASON_STOPPED);
  EXPECT_TRUE(console_.wait_line("stream disconnect \"Client Disconnecting\""));
}

struct FaultCase {
  const char* address;
  const char* fault;
  bool connects;
  const char* client_line;
};

class StreamFault : public StreamRun, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(StreamFault, EndsAsItMust) {
  const FaultCase& c = GetParam();
  start_console(c.address, {c.fault});
  start_session();
  if (c.connects) {
    ASSERT_TRUE(client_.wait_event(SESSION_EVENT_CONNECTED));
    session_stop(&session_);
    EXPECT_EQ(quit().quit.reason, QUORIN_QUIT_REASON_STOPPED);
  } else {
    EXPECT_EQ(quit().quit.reason, QUORIN_QUIT_REASON_STREAM_CONNECTION_UNKNOWN);
  }
  EXPECT_NE(client_.find(c.client_line), "");
}

INSTANTIATE_TEST_SUITE_P(
    Console, StreamFault,
    ::testing::Values(
        FaultCase{"127.0.0.63", "stream-version-refused", false, "StreamConnection bang remote didn't accept version"},
        FaultCase{"127.0.0.64", "stream-audio-header-13", false,
                  "StreamConnection received invalid audio header in streaminfo"},
        FaultCase{"127.0.0.65", "stream-info-early", true, "StreamConnection received streaminfo early, saving ..."},
        FaultCase{"127.0.0.66", "takion-bad-mac=30", true, "Takion packet MAC mismatch"},
        FaultCase{"127.0.0.67", "takion-second-init-ack", true, "Received second init ack"},
        // The stream waits 5000 ms for Takion, as long as one init does: a lost init ack ends it.
        FaultCase{"127.0.0.68", "takion-no-init-ack=1", false, "retrying init [attempt 2]"}));

}  // namespace
