// Sessions against the simulated console on loopback: the session request,
// Ctrl with its login PIN dialogue, keyboard, heartbeats and rest mode, and
// each console fault ending in its quit reason. A session that gets through
// Ctrl goes on through the network test to the stream, which the test stops.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net_socket.h"
#include "quorin/diagnostics.h"
#include "quorin/key_material.h"
#include "quorin/regist.h"
#include "regist_responder.h"
#include "session_internal.h"
#include "session_psn.h"
#include "session_responder.h"
#include "stream_ports.h"

using namespace quorin;
using namespace std::chrono_literals;

namespace {

// PIN that the simulated console is configured with and that link() sends. Both sides must agree
// for registration to finish with success.
constexpr std::uint32_t kLinkPin = 12345678;
// The one deadline for every wait in this file. A wait that runs past it returns false, so the
// calling ASSERT or EXPECT fails instead of the test hanging.
constexpr auto kDeadline = 20s;

// Lines and events that arrive on other threads, waited for with a deadline.
class Recorder {
 public:
  // Appends under the lock and wakes every waiter, so a wait_line on another thread rechecks its
  // predicate against the new line.
  void line(const std::string& l) {
    std::lock_guard lock(mu_);
    lines_.push_back(l);
    cv_.notify_all();
  }
  // Copies only the fields the tests check into an owned Seen. Null text pointers become empty
  // strings, so later reads never touch the event itself.
  void event(const SessionEvent& e) {
    std::lock_guard lock(mu_);
    Seen s{e.type, e.login_pin_request.pin_incorrect, e.keyboard.text ? e.keyboard.text : "", e.quit.reason,
           e.quit.reason_str ? e.quit.reason_str : ""};
    events_.push_back(s);
    cv_.notify_all();
  }
  // Blocks until some recorded line contains part as a substring, or until kDeadline passes. The
  // predicate is checked before the first wait, so a line logged before the call also counts.
  bool wait_line(const std::string& part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return has_locked(part); });
  }
  // Checks only lines already recorded, without waiting. Use it where an earlier wait has already
  // shown the line must be there.
  bool has(const std::string& part) {
    std::lock_guard lock(mu_);
    return has_locked(part);
  }
  // Owned snapshot of one SessionEvent, holding just the fields the tests compare.
  struct Seen {
    SessionEventType type;
    bool pin_incorrect;
    std::string text;
    QuorinQuitReason reason;
    std::string reason_str;
  };
  // The n-th event of the type (counting from 0).
  bool wait_event(SessionEventType type, std::size_t n, Seen* out) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] {
      std::size_t seen = 0;
      for (const Seen& s : events_) {
        // seen counts only events of the wanted type, and the post-increment compares before
        // counting. With events PIN, KEYBOARD, PIN and n=1, the first PIN compares 0, the second
        // compares 1 and matches.
        if (s.type == type && seen++ == n) {
          *out = s;
          return true;
        }
      }
      return false;
    });
  }
  // Returns a copy, so callers can inspect it while other threads keep appending under the lock.
  std::vector<Seen> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // The caller must already hold mu_. Both has() and the wait_line predicate use it.
  bool has_locked(const std::string& part) const {
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<Seen> events_;
};

// Fixture that starts a simulated console on one loopback address and drives a client session
// against it. It keeps both sides' log lines and the client's events in Recorders.
class SessionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fresh random key material for each test; both the responders and the client session use the
    // same keys_.
    ASSERT_EQ(key_material_generate_random(&keys_), QUORIN_ERR_SUCCESS);
    // Reset so that the rp_application_reason checked in SessionFault comes only from this test's
    // session.
    diagnostics_reset();
  }
  void TearDown() override {
    // Both logs are printed only for a failed test, to show how far each side got.
    if (HasFailure()) {
      for (const auto& l : console_lines_.lines()) std::printf("console: %s\n", l.c_str());
      for (const auto& l : client_.lines()) std::printf("client: %s\n", l.c_str());
    }
    // Each part is guarded because start_console may not have run, or may have stopped at a failed
    // assertion before creating it.
    if (ports_) ports_->stop();
    if (session_console_) session_console_->stop();
    if (console_) console_->stop();
  }

  // A console of the given kind: registration, session request and Ctrl on a
  // free port, the stream and the network test on their fixed ones, so each
  // test has a loopback address of its own (the tests run side by side).
  void start_console(bool ps5, const char* address) {
    ps5_ = ps5;
    address_ = address;
    sim::RegistConfig rc;
    rc.ps5 = ps5;
    rc.nickname = ps5 ? "PS5-Sim" : "PS4-Sim";
    rc.pin = kLinkPin;
    // Keys the console issues when linking. use_issued_keys copies these same values, so a test
    // can skip linking.
    issued_.regist_key = "5e55104b";
    // The rp_key is a fixed byte pattern running from 0x30 to 0x3f.
    for (int i = 0; i < 16; i++) issued_.rp_key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x30 + i);
    // Both responders get the keys through lambdas that read issued_, and they log into
    // console_lines_. Console-side lines from registration, session request and Ctrl therefore
    // land in one Recorder.
    console_ = std::make_unique<sim::RegistResponder>(
        keys_, rc, regist_faults_, [this] { return issued_; },
        [this](const std::string& l) { console_lines_.line(l); });
    session_config_.ps5 = ps5;
    // A 200 ms heartbeat lets a heartbeat exchange happen well within kDeadline while the session
    // waits for the PIN.
    session_config_.heartbeat_ms = 200;
    session_console_ = std::make_unique<sim::SessionResponder>(
        keys_, session_config_, faults_, [this]() -> std::optional<sim::IssuedKeys> { return issued_; },
        [this](const std::string& l) { console_lines_.line(l); }, [this] { console_lines_.line("rest mode entered"); });
    // Streams that the registration listener passes to this handler, with their header text, go to
    // the session responder. Session requests and Ctrl therefore use the same port as
    // registration.
    console_->set_get_handler(
        [this](platform::TcpStream s, const std::string& h) { session_console_->take(std::move(s), h); });
    std::string error;
    // address_ must be a valid IPv4 literal, because the parse result is dereferenced without a
    // check.
    const std::uint32_t addr = *platform::parse_ipv4(address_);
    // Port 0 lets the system choose a free port. port() reads back the one chosen, which link()
    // and start_session_with then use.
    ASSERT_TRUE(console_->start(platform::SockAddr::ipv4(addr, 0), &error)) << error;
    port_ = console_->port();
    ports_ = std::make_unique<sim::StreamPorts>([this](const std::string& l) { console_lines_.line(l); });
    // The stream ports ask the session responder for the session cipher through this lambda, each
    // time they need it.
    ports_->set_session_cipher([this](RpCipher* out) { return session_console_->session_cipher(out); });
    // These ports are fixed per address, which is why every test uses its own loopback address.
    ASSERT_TRUE(ports_->start(addr, ps5, &error)) << error;
  }

  // Links with the console, as the owner does before the first session.
  void link() {
    RegistParams p;
    // The registration target depends on the console kind.
    p.target = ps5_ ? 1000100 : 1000;
    p.host = address_;
    p.psn_account_id = std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8};
    p.pin = kLinkPin;
    p.keys = &keys_;
    p.port = port_;
    // Filled by the registration callback. type starts as FINISHED_FAILED, so if no event reaches
    // the callback, the assertion after regist_fini fails.
    struct Ctx {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      RegistResult result;
      RegistEventType type = REGIST_EVENT_TYPE_FINISHED_FAILED;
    } ctx;
    QuorinRegist regist;
    ASSERT_EQ(regist_start(
                  &regist, nullptr, &p,
                  [](const RegistEvent* e, void* user) {
                    auto* c = static_cast<Ctx*>(user);
                    std::lock_guard lock(c->mu);
                    c->type = e->type;
                    // result is copied only when the event carries one.
                    if (e->result) c->result = *e->result;
                    c->done = true;
                  },
                  &ctx),
              QUORIN_ERR_SUCCESS);
    regist_fini(&regist);
    ASSERT_EQ(ctx.type, REGIST_EVENT_TYPE_FINISHED_SUCCESS);
    // Both 16-byte keys from the registration result become the session's keys.
    std::memcpy(params_.regist_key, ctx.result.regist_key, 16);
    std::memcpy(params_.rp_key, ctx.result.rp_key, 16);
  }

  // Session parameters with the console's keys (as linking would give them).
  void use_issued_keys() {
    // Zeroing first matters because the issued regist_key string holds 8 characters: bytes 0 to 7
    // come from the string and bytes 8 to 15 stay zero.
    std::memset(params_.regist_key, 0, 16);
    std::memcpy(params_.regist_key, issued_.regist_key.data(), issued_.regist_key.size());
    std::memcpy(params_.rp_key, issued_.rp_key.data(), 16);
  }

  void start_session() {
    start_session_with([](QuorinSession*) {});
  }

  // Starts a session; set_callbacks fills the session's callbacks between init and start.
  template <class F>
  void start_session_with(F set_callbacks) {
    // Connection fields come from fixture state, so start_console must have run first. Fields a
    // test set earlier on params_, such as keys, video_profile or allow_downgrade, are kept.
    params_.ps5 = ps5_;
    params_.host = address_;
    params_.port = port_;
    params_.keys = &keys_;
    params_.keyboard_enabled = true;
    params_.dualsense_enabled = ps5_;
    // The default profile applies only while width is still 0, so the 1080p profile set by the
    // downgrade case survives.
    if (params_.video_profile.width == 0) params_.video_profile = {1280, 720, 60, 10000, QUORIN_CODEC_H264};
    // Every client log level goes into client_, so tests can wait on the session's own messages.
    quorin_log_init(
        &log_, QUORIN_LOG_ALL,
        [](QuorinLogLevel, const char* msg, void* user) { static_cast<Recorder*>(user)->line(msg); }, &client_);
    ASSERT_EQ(session_init(&session_, &params_, &log_), QUORIN_ERR_SUCCESS);
    session_.event_cb = [](const SessionEvent* e, void* user) { static_cast<Recorder*>(user)->event(*e); };
    session_.event_cb_user = &client_;
    set_callbacks(&session_);
    ASSERT_EQ(session_start(&session_), QUORIN_ERR_SUCCESS);
  }

  // Waits for the quit event, checks that it came last, and joins.
  Recorder::Seen finish() {
    Recorder::Seen quit{};
    EXPECT_TRUE(client_.wait_event(SESSION_EVENT_QUIT, 0, &quit));
    if (quit.type != SESSION_EVENT_QUIT) session_stop(&session_);
    session_join(&session_);
    const auto events = client_.events();
    // The quit must be the last event the session delivered.
    EXPECT_EQ(events.back().type, SESSION_EVENT_QUIT);
    return quit;
  }

  void enter_pin(const char* pin) {
    // The PIN goes out as raw bytes, with its length taken from strlen and no terminator.
    session_set_login_pin(&session_, reinterpret_cast<const std::uint8_t*>(pin), std::strlen(pin));
  }

  void run_through_ctrl(bool ps5, const char* address);

  QuorinKeyMaterial keys_;
  sim::IssuedKeys issued_;
  // Both fault sets must be filled before start_console, because the responders receive them when
  // they are constructed.
  sim::RegistFaults regist_faults_;
  sim::SessionFaults faults_;
  sim::SessionConfig session_config_;
  std::unique_ptr<sim::RegistResponder> console_;
  std::unique_ptr<sim::SessionResponder> session_console_;
  std::unique_ptr<sim::StreamPorts> ports_;
  Recorder console_lines_;
  Recorder client_;
  QuorinLog log_;
  // Filled in two steps: link() or use_issued_keys() supply the keys, and start_session_with
  // supplies the rest.
  SessionParams params_;
  QuorinSession session_;
  bool ps5_ = true;
  std::string address_ = "127.0.0.1";
  std::uint16_t port_ = 0;
};

}  // namespace

// Links, then runs a session through the login PIN (wrong, then right), the
// keyboard and a heartbeat to the stream, and stops it there.
void SessionRun::run_through_ctrl(bool ps5, const char* address) {
  {
    // A console login PIN makes the session receive a PIN request during Ctrl, before it can
    // connect.
    session_config_.login_pin = "2468";
    start_console(ps5, address);
    link();
    start_session();

    Recorder::Seen e;
    // The first request for the PIN is not flagged as a wrong entry.
    ASSERT_TRUE(client_.wait_event(SESSION_EVENT_LOGIN_PIN_REQUEST, 0, &e));
    EXPECT_FALSE(e.pin_incorrect);
    // While the console waits for the PIN, Ctrl carries everything else.
    ASSERT_TRUE(session_console_->control("kb-open Hello"));
    ASSERT_TRUE(client_.wait_event(SESSION_EVENT_KEYBOARD_OPEN, 0, &e));
    EXPECT_EQ(e.text, "Hello");
    // Text and accept each reach the console as their own Ctrl message. The console logs every
    // message it receives with its type, size and payload.
    session_keyboard_set_text(&session_, "Hi!");
    session_keyboard_accept(&session_);
    // The keyboard-text line is matched in two parts: the start of its payload here, and its tail
    // in the next check.
    ASSERT_TRUE(console_lines_.wait_line("ctrl recv type=0x23 (keyboard-text) size=39 payload=00000001000000030000"));
    EXPECT_TRUE(console_lines_.has("000000000000000000000000000000000003486921"));
    ASSERT_TRUE(console_lines_.wait_line("ctrl recv type=0x25 (keyboard-accept) size=4 payload=00000001"));
    ASSERT_TRUE(session_console_->control("kb-text Hello!"));
    ASSERT_TRUE(client_.wait_event(SESSION_EVENT_KEYBOARD_TEXT_CHANGE, 0, &e));
    EXPECT_EQ(e.text, "Hello!");
    ASSERT_TRUE(session_console_->control("kb-close"));
    ASSERT_TRUE(client_.wait_event(SESSION_EVENT_KEYBOARD_REMOTE_CLOSE, 0, &e));
    // A heartbeat reply must arrive while the PIN is still pending, which shows Ctrl stays alive
    // during the wait.
    ASSERT_TRUE(console_lines_.wait_line("ctrl recv type=0x1fe (heartbeat-reply) size=0"));

    // A wrong PIN brings a second request (n=1), this time flagged as incorrect.
    enter_pin("1357");
    ASSERT_TRUE(client_.wait_event(SESSION_EVENT_LOGIN_PIN_REQUEST, 1, &e));
    EXPECT_TRUE(e.pin_incorrect);
    // The console logged the wrong PIN that was sent as a login-pin message.
    EXPECT_TRUE(console_lines_.has("ctrl recv type=0x8004 (login-pin) size=4 payload=31333537"));
    // The right PIN lets Ctrl go on. CONNECTED is only expected once the network test and the
    // stream have started.
    enter_pin("2468");

    ASSERT_TRUE(client_.wait_event(SESSION_EVENT_CONNECTED, 0, &e));
    // Stopped while streaming, so the quit reason must be STOPPED.
    session_stop(&session_);
    const Recorder::Seen quit = finish();
    EXPECT_EQ(quit.reason, QUORIN_QUIT_REASON_STOPPED);
    EXPECT_TRUE(console_lines_.has("login PIN accepted"));
    // wait_line here, because the features-end line may be logged after the quit.
    EXPECT_TRUE(console_lines_.wait_line("ctrl recv type=0x910 (features-end) size=4 payload=00000000"));
    EXPECT_TRUE(console_lines_.has("ctrl recv type=0xd (keyboard-enable) size=16"));
    // The dualsense message is expected only on PS5, since dualsense_enabled follows ps5_.
    EXPECT_EQ(console_lines_.has("ctrl recv type=0x13 (dualsense-1) size=3 payload=004000"), ps5);
    EXPECT_TRUE(console_lines_.has(ps5 ? "ctrl request accepted streaming type 1" : "ctrl request accepted"));
    EXPECT_TRUE(client_.has("Ctrl received valid Session Id: "));
    // The session keeps the session id the console sent over Ctrl, which is 30 characters long.
    EXPECT_EQ(session_.session_id.size(), 30u);
    // The network test measured the path (loopback passes the largest size
    // both ways) and the stream ran on what it found.
    EXPECT_TRUE(client_.has("Senkusha completed successfully"));
    EXPECT_EQ(session_.inbound_mtu, 1454u);
    EXPECT_EQ(session_.outbound_mtu, 1454u);
    EXPECT_TRUE(session_.dont_fragment);
    EXPECT_TRUE(console_lines_.has("stream big ok width=1280 height=720 mtu=1454"));
    EXPECT_TRUE(client_.has("StreamConnection completed successfully"));
  }
}

TEST_F(SessionRun, Ps5RunsThroughCtrl) {
  // Each test gets its own address, because the stream and network-test ports are fixed and tests
  // run side by side.
  run_through_ctrl(true, "127.0.4.1");
}

TEST_F(SessionRun, Ps4RunsThroughCtrl) {
  run_through_ctrl(false, "127.0.4.2");
}

namespace {

// Client-side changes made after use_issued_keys. kUnknownKey flips the lowest bit of regist_key
// byte 0. kWrongAuth changes byte 12, which lies in the zeroed tail. kDowngrade asks for 1080p
// H265 with downgrade allowed.
enum class Tweak { kNone, kUnknownKey, kWrongAuth, kDowngrade };

struct FaultCase {
  const char* name;
  const char* address;
  bool ps5;
  const char* fault;  // a console fault, "" for none
  Tweak tweak;
  QuorinQuitReason quit;  // STOPPED: the session streams and is stopped
  // A substring that must appear in the client log.
  const char* client_line;
  // A substring awaited in the console log; "" skips this check.
  const char* console_line;
  std::uint32_t application_reason = 0;  // the RP-Application-Reason kept
};

// Runs the SessionRun fixture once for each FaultCase.
class SessionFault : public SessionRun, public ::testing::WithParamInterface<FaultCase> {};

}  // namespace

TEST_P(SessionFault, EndsWithItsQuitReason) {
  const FaultCase& c = GetParam();
  // "regist-no-listener" is a registration fault and is set here. Any other non-empty string must
  // be accepted by set_session_fault.
  if (std::string(c.fault) == "regist-no-listener") {
    regist_faults_.no_listener = true;
  } else if (*c.fault) {
    ASSERT_TRUE(sim::set_session_fault(faults_, c.fault));
  }
  start_console(c.ps5, c.address);
  use_issued_keys();
  // Tweaks come after use_issued_keys, which would otherwise overwrite them.
  if (c.tweak == Tweak::kUnknownKey) params_.regist_key[0] ^= 1;
  if (c.tweak == Tweak::kWrongAuth) params_.regist_key[12] = 0x55;  // after the zero: only RP-Auth carries it
  if (c.tweak == Tweak::kDowngrade) {
    params_.video_profile = {1920, 1080, 60, 15000, QUORIN_CODEC_H265};
    params_.allow_downgrade = true;
  }
  start_session();
  // A fault the session gets past ends only when it is stopped, streaming.
  if (c.quit == QUORIN_QUIT_REASON_STOPPED) {
    Recorder::Seen connected;
    EXPECT_TRUE(client_.wait_event(SESSION_EVENT_CONNECTED, 0, &connected));
    session_stop(&session_);
  }
  const Recorder::Seen quit = finish();
  // On a mismatch, the readable name of the reason actually received is printed.
  EXPECT_EQ(quit.reason, c.quit) << quit_reason_string(quit.reason);
  // The console's refusal is kept for the end of the session.
  EXPECT_EQ(diagnostics_read().rp_application_reason, c.application_reason);
  EXPECT_TRUE(client_.has(c.client_line)) << c.client_line;
  if (*c.console_line) {
    EXPECT_TRUE(console_lines_.wait_line(c.console_line)) << c.console_line;
  }
  if (c.tweak == Tweak::kDowngrade) {
    // Read from the session's own params, not params_, to see the profile after the downgrade.
    const QuorinVideoProfile& p = session_.params.video_profile;
    EXPECT_EQ(p.width, 1280);
    EXPECT_EQ(p.height, 720);
    EXPECT_EQ(p.max_fps, 60);
    EXPECT_EQ(p.bitrate, 10000);
    EXPECT_EQ(p.codec, QUORIN_CODEC_H264);
  }
}

// Each case has its own address and uses its name as the test's suffix. For example,
// Version50MeansNine gets the reply 5.0, the client retries with 9.0, and the console accepts it
// for target 900.
INSTANTIATE_TEST_SUITE_P(
    Faults, SessionFault,
    ::testing::Values(
        FaultCase{"VersionRetriesRunOut", "127.0.4.11", false, "session-versions=9.0,8.0,8.0", Tweak::kNone,
                  QUORIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH,
                  "Attempting to re-request session even harder with Server's RP-Version!!!",
                  "session request /sce/rp/session version 8.0", 0x80108b11},
        FaultCase{"Version50MeansNine", "127.0.4.12", false, "session-versions=5.0", Tweak::kNone,
                  QUORIN_QUIT_REASON_STOPPED,
                  "Reported Server RP-Version is 5.0. This is probably nonsense, let's try with 9.0",
                  "session accepted for target 900", 0x80108b11},
        FaultCase{"ShortNonce", "127.0.4.13", true, "session-short-nonce", Tweak::kNone,
                  QUORIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN, "Nonce invalid", ""},
        FaultCase{"InUse", "127.0.4.14", true, "session-reason=80108b10", Tweak::kNone,
                  QUORIN_QUIT_REASON_SESSION_REQUEST_RP_IN_USE,
                  "Reported Application Reason: 0x80108b10 (Remote is already in use)", "", 0x80108b10},
        FaultCase{"Crashed", "127.0.4.15", true, "session-reason=80108b15", Tweak::kNone,
                  QUORIN_QUIT_REASON_SESSION_REQUEST_RP_CRASH, "Reported Application Reason: 0x80108b15", "",
                  0x80108b15},
        FaultCase{"UnknownRegistKey", "127.0.4.16", true, "", Tweak::kUnknownKey,
                  QUORIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN, "Reported Application Reason: 0x80108b09",
                  "session refused: unknown registration key", 0x80108b09},
        FaultCase{"Refused", "127.0.4.17", true, "regist-no-listener", Tweak::kNone,
                  QUORIN_QUIT_REASON_SESSION_REQUEST_CONNECTION_REFUSED, "Session request connect failed eventually.",
                  ""},
        FaultCase{"WrongAuth", "127.0.4.18", true, "", Tweak::kWrongAuth, QUORIN_QUIT_REASON_CTRL_CONNECT_FAILED,
                  "Ctrl http response was not successful. HTTP code was 403", "ctrl refused: wrong RP-Auth"},
        FaultCase{"CtrlOverflow", "127.0.4.19", true, "ctrl-overflow", Tweak::kNone, QUORIN_QUIT_REASON_CTRL_UNKNOWN,
                  "Ctrl buffer overflow!", ""},
        FaultCase{"ShortSessionId", "127.0.4.20", true, "session-short-id", Tweak::kNone, QUORIN_QUIT_REASON_STOPPED,
                  "Ctrl set fallback session Id", ""},
        FaultCase{"Downgrade", "127.0.4.21", true, "ctrl-server-type=0", Tweak::kDowngrade, QUORIN_QUIT_REASON_STOPPED,
                  "1080p was selected but server would not support it. Downgrading.", ""},
        FaultCase{"UnansweredCtrlRequestIsResent", "127.0.4.22", true, "ctrl-ignore-first", Tweak::kNone,
                  QUORIN_QUIT_REASON_STOPPED, "Initial ctrl startup request timed out, resending ...",
                  "ctrl request left unanswered"},
        FaultCase{"NoSessionId", "127.0.4.23", true, "session-no-id", Tweak::kNone, QUORIN_QUIT_REASON_STOPPED,
                  "Ctrl did not receive session id", "ctrl recv type=0x910 (features-end)"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(SessionRun, StopDuringThePinWait) {
  session_config_.login_pin = "2468";
  // use_issued_keys stands in for linking, so no registration happens in this test.
  start_console(true, "127.0.4.41");
  use_issued_keys();
  start_session();
  Recorder::Seen e;
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_LOGIN_PIN_REQUEST, 0, &e));
  // Stopped while Ctrl waits for the PIN, which must end as STOPPED and not as a Ctrl failure.
  session_stop(&session_);
  const Recorder::Seen quit = finish();
  EXPECT_EQ(quit.reason, QUORIN_QUIT_REASON_STOPPED);
  const auto events = client_.events();
  // Exactly one PIN request: stopping must not trigger another.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const Recorder::Seen& s) { return s.type == SESSION_EVENT_LOGIN_PIN_REQUEST; }),
            1);
  EXPECT_TRUE(client_.has("Ctrl stopped"));
}

// A stop while Ctrl still waits for the console's answer ends the session
// as stopped, not as a Ctrl that failed to connect.
TEST_F(SessionRun, StopWhileCtrlAwaitsItsAnswerEndsAsStopped) {
  // The console leaves the first Ctrl request unanswered.
  ASSERT_TRUE(sim::set_session_fault(faults_, "ctrl-ignore-first"));
  start_console(true, "127.0.4.44");
  use_issued_keys();
  start_session();
  // The stop is sent only after the console has logged that it left the request unanswered, so it
  // arrives while Ctrl is still waiting.
  ASSERT_TRUE(console_lines_.wait_line("ctrl request left unanswered"));
  session_stop(&session_);
  EXPECT_EQ(finish().reason, QUORIN_QUIT_REASON_STOPPED);
}

// The engine's log bridge turns this line into the session's login-refusal
// flag (the end code "login-refused"); the session itself goes on.
TEST_F(SessionRun, ARefusedSignInIsLoggedAndTheSessionGoesOn) {
  session_config_.login_pin = "2468";
  // The console answers the PIN with login state 2.
  ASSERT_TRUE(sim::set_session_fault(faults_, "ctrl-login-state=2"));
  start_console(true, "127.0.4.42");
  use_issued_keys();
  start_session();
  Recorder::Seen e;
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_LOGIN_PIN_REQUEST, 0, &e));
  enter_pin("2468");
  // The client logs the state it received.
  EXPECT_TRUE(client_.wait_line("Ctrl received Login message with state: 0x2"));
  // The console logs its refusal after sending it, so the client can read it first.
  EXPECT_TRUE(console_lines_.wait_line("login refused with state 2"));
  // The session still connects despite the refused state.
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_CONNECTED, 0, &e));
  session_stop(&session_);
  EXPECT_EQ(finish().reason, QUORIN_QUIT_REASON_STOPPED);
}

TEST_F(SessionRun, ConsoleNoticesAndCommandsOverCtrl) {
  session_config_.login_pin = "2468";
  // The console sends RP-Prohibit with its Ctrl answer.
  ASSERT_TRUE(sim::set_session_fault(faults_, "ctrl-prohibit"));
  start_console(true, "127.0.4.43");
  use_issued_keys();
  // Records each display_state_cb call from the session thread, so the test thread can wait on it.
  struct Display {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> calls;
  } display;
  start_session_with([&](QuorinSession* s) {
    // Each call appends its cannot flag in order.
    s->display_state_cb = [](void* user, bool cannot) {
      auto* d = static_cast<Display*>(user);
      std::lock_guard lock(d->mu);
      d->calls.push_back(cannot);
      d->cv.notify_all();
    };
    s->display_state_cb_user = &display;
  });
  Recorder::Seen e;
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_LOGIN_PIN_REQUEST, 0, &e));
  // RP-Prohibit, then a restriction, its clearing (no call) and the display coming back.
  for (const char* line : {"display 1", "restrict 0100", "restrict 01ff", "display 0"})
    ASSERT_TRUE(session_console_->control(line));
  {
    std::unique_lock lock(display.mu);
    // The four commands must give exactly three calls, in order true, true, false.
    EXPECT_TRUE(display.cv.wait_for(lock, kDeadline, [&] { return display.calls.size() >= 3; }));
    EXPECT_EQ(display.calls, (std::vector<bool>{true, true, false}));
  }
  // Each command must reach the console as its own Ctrl message, checked below by type and
  // payload.
  session_go_home(&session_);
  session_connect_microphone(&session_);
  session_toggle_microphone(&session_, true);
  session_goto_bed(&session_);
  EXPECT_TRUE(console_lines_.wait_line("ctrl recv type=0x14 (home) size=16 payload=00ff0000"));
  EXPECT_TRUE(console_lines_.wait_line("ctrl recv type=0x30 (mic-connect) size=2 payload=0000"));
  EXPECT_TRUE(console_lines_.wait_line("ctrl recv type=0x36 (mic-toggle) size=4 payload=00010059"));
  EXPECT_TRUE(console_lines_.wait_line("ctrl recv type=0x50 (rest) size=0"));
  // Logged by the session responder's rest callback set in start_console, once it has handled the
  // rest message.
  EXPECT_TRUE(console_lines_.wait_line("rest mode entered"));
  // The console dropped Ctrl; the session still waits for the PIN until stopped.
  session_stop(&session_);
  EXPECT_EQ(finish().reason, QUORIN_QUIT_REASON_STOPPED);
}

namespace {

// A PSN connection that registers (or not) and answers the session request with a canned reply.
class FakePsn : public SessionPsnConnection {
 public:
  // register_ok picks success or failure. reply is the canned answer to the session request.
  // request keeps the last request text for checks.
  bool register_ok = true;
  std::string reply;
  std::string request;
  std::string host_text() const override { return "psn-host"; }
  std::uint16_t port() const override { return 2053; }
  // On failure, the fake sets quit_reason itself before returning the error. The "registration
  // fails" case expects exactly that reason.
  QuorinError register_console(QuorinSession* s, std::unique_lock<std::mutex>&) override {
    if (!register_ok) {
      s->quit_reason = QUORIN_QUIT_REASON_PSN_REGIST_FAILED;
      return QUORIN_ERR_UNKNOWN;
    }
    // Marks PSN registration as done on the session, as a successful registration would.
    s->psn_regist_done = true;
    return QUORIN_ERR_SUCCESS;
  }
  QuorinError exchange_session_request(QuorinSession*, const std::string& r, std::string* out) override {
    request = r;
    *out = reply;
    return QUORIN_ERR_SUCCESS;
  }
  // Hole punching and the switch to stream always return errors, and no case expects a PSN session
  // to reach the stream.
  QuorinError punch_data_hole(QuorinSession*, int*) override { return QUORIN_ERR_UNKNOWN; }
  QuorinError send_switch_to_stream(QuorinSession*) override { return QUORIN_ERR_UNKNOWN; }
};

}  // namespace

// No console is started here, so every PSN step goes through FakePsn. use_issued_keys only
// supplies keys.
TEST_F(SessionRun, PsnStepsGoThroughTheConnection) {
  use_issued_keys();
  struct Case {
    const char* name;
    bool register_ok;
    bool register_only;
    QuorinQuitReason quit;
    const char* line;
  } cases[] = {
      {"registration fails", false, false, QUORIN_QUIT_REASON_PSN_REGIST_FAILED, "Session has quit"},
      {"register only", true, true, QUORIN_QUIT_REASON_STOPPED, "Console auto registered successfully"},
      {"session request over PSN", true, false, QUORIN_QUIT_REASON_CTRL_CONNECT_FAILED, "CTRL - Failed to init rudp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePsn psn;
    psn.register_ok = c.register_ok;
    // A 200 reply with an RP-Nonce header, the answer the session request takes over PSN.
    psn.reply = "HTTP/1.1 200 OK\r\nRP-Nonce: AAECAwQFBgcICQoLDA0ODw==\r\n\r\n";
    // A copy of params_ for each case, so one case's settings never carry into the next.
    SessionParams p = params_;
    p.ps5 = true;
    p.psn = &psn;
    p.register_only = c.register_only;
    p.keys = &keys_;
    // A separate Recorder and log for each case keep lines and events from mixing between
    // iterations.
    Recorder rec;
    QuorinLog log;
    quorin_log_init(
        &log, QUORIN_LOG_ALL,
        [](QuorinLogLevel, const char* msg, void* user) { static_cast<Recorder*>(user)->line(msg); }, &rec);
    QuorinSession session;
    ASSERT_EQ(session_init(&session, &p, &log), QUORIN_ERR_SUCCESS);
    session.event_cb = [](const SessionEvent* e, void* user) { static_cast<Recorder*>(user)->event(*e); };
    session.event_cb_user = &rec;
    ASSERT_EQ(session_start(&session), QUORIN_ERR_SUCCESS);
    Recorder::Seen quit{};
    EXPECT_TRUE(rec.wait_event(SESSION_EVENT_QUIT, 0, &quit));
    // No stop is sent, because every case quits on its own, including register-only, which ends as
    // STOPPED.
    session_join(&session);
    EXPECT_EQ(quit.reason, c.quit);
    EXPECT_TRUE(rec.has(c.line));
    if (c.quit == QUORIN_QUIT_REASON_CTRL_CONNECT_FAILED) {
      // rfind at position 0 checks for a prefix: the request line and a Host header built from
      // host_text() and port().
      EXPECT_EQ(psn.request.rfind("GET /sie/ps5/rp/sess/init HTTP/1.1\r\nHost: psn-host:2053\r\n", 0), 0u);
    }
    // Each iteration's local session is finalised before the next one starts.
    session_fini(&session);
  }
}
