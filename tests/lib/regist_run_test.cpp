// Registration runs against the simulated console's registration responder, on loopback.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net_socket.h"
#include "quorin/key_material.h"
#include "quorin/regist.h"
#include "regist_responder.h"

using namespace quorin;

namespace {

// The simulated console is configured with this PIN and run uses it by default, so passing any
// other PIN makes the console refuse the link.
constexpr std::uint32_t kPin = 87654321;

// type starts as FINISHED_FAILED, so a run whose event callback never fires reads as a failure.
struct Outcome {
  RegistEventType type = REGIST_EVENT_TYPE_FINISHED_FAILED;
  RegistResult result;
  RegistDiagnostics diag;
  std::vector<std::string> lines;
  // Matches whole log lines exactly, not substrings.
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

class RegistRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(key_material_generate_random(&keys_), QUORIN_ERR_SUCCESS);
    // The keys the responder hands out: the run must report this registration key text and these
    // 16 RP-Key bytes, 0xa0 to 0xaf, unchanged.
    issued_.regist_key = "1a2b3c4d";
    for (int i = 0; i < 16; i++) issued_.rp_key[i] = static_cast<std::uint8_t>(0xa0 + i);
  }

  // Starts a console of the given kind; returns its port.
  std::uint16_t start_console(bool ps5) {
    sim::RegistConfig config;
    config.ps5 = ps5;
    config.nickname = ps5 ? "PS5-Sim" : "PS4-Sim";
    config.mac = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    config.pin = kPin;
    // The first lambda returns issued_ when it is called, so changes made before a run are seen;
    // assigning console_ destroys any console started earlier in the same test.
    console_ = std::make_unique<sim::RegistResponder>(
        keys_, config, faults_, [this] { return issued_; }, [](const std::string&) {});
    std::string error;
    // Port 0 on loopback lets the system choose a free port, which port() then reports.
    EXPECT_TRUE(console_->start(platform::SockAddr::ipv4(*platform::parse_ipv4("127.0.0.1"), 0), &error)) << error;
    return console_->port();
  }

  // One run to its event; stop_on, when set, stops the run as soon as that line is logged.
  Outcome run(std::int32_t target, std::uint16_t port, std::uint32_t pin = kPin, const char* stop_on = nullptr,
              bool broadcast = false) {
    RegistParams p;
    p.broadcast = broadcast;
    p.target = target;
    p.host = "127.0.0.1";
    p.psn_account_id = std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8};
    p.pin = pin;
    p.console_login_pin = 4321;
    p.keys = &keys_;
    p.port = port;
    p.psn_transport = transport_;
    // Only with a transport is the psn_keys host text set; it is what appears as HOST in the
    // request sent over that transport.
    if (transport_) p.psn_keys = RegistPsnKeys{{}, "psn.example"};

    // Shared between the log callback and the event callback, which may run on another thread, so
    // mu guards lines, out and done.
    struct Ctx {
      Outcome out;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      const char* stop_on;
      QuorinRegist* regist;
    } ctx;
    ctx.stop_on = stop_on;
    QuorinRegist regist;
    ctx.regist = &regist;
    QuorinLog log;
    quorin_log_init(
        &log, QUORIN_LOG_ALL,
        [](QuorinLogLevel, const char* msg, void* user) {
          auto* c = static_cast<Ctx*>(user);
          {
            std::lock_guard lock(c->mu);
            c->out.lines.emplace_back(msg);
          }
          // regist_stop is called after the lock is released, from inside the log callback, so the
          // run stops right at the logged step.
          if (c->stop_on && std::strstr(msg, c->stop_on)) regist_stop(c->regist);
        },
        &ctx);
    // Takes the result only when the event carries one and snapshots regist_diagnostics at event
    // time, so the diagnostics belong to this run.
    auto cb = [](const RegistEvent* e, void* user) {
      auto* c = static_cast<Ctx*>(user);
      std::lock_guard lock(c->mu);
      c->out.type = e->type;
      if (e->result) c->out.result = *e->result;
      c->out.diag = regist_diagnostics();
      c->done = true;
      c->cv.notify_all();
    };
    EXPECT_EQ(regist_start(&regist, &log, &p, cb, &ctx), QUORIN_ERR_SUCCESS);
    // done is checked right after regist_fini, so the test requires the event to have been
    // delivered by the time regist_fini returns.
    regist_fini(&regist);
    std::lock_guard lock(ctx.mu);
    EXPECT_TRUE(ctx.done);
    return ctx.out;
  }

  QuorinKeyMaterial keys_;
  sim::IssuedKeys issued_;
  sim::RegistFaults faults_;
  std::unique_ptr<sim::RegistResponder> console_;
  // Null: the run talks to the simulated console over the socket path.
  RegistPsnTransport* transport_ = nullptr;  // set: the run goes over a PSN connection
};

// A PSN connection that answers with a canned reply, or fails at a given stage.
class CannedTransport : public RegistPsnTransport {
 public:
  CannedTransport(std::string reply, std::int32_t fail_stage = REGIST_STAGE_NONE)
      : reply_(std::move(reply)), fail_stage_(fail_stage) {}
  QuorinError exchange(std::span<const std::uint8_t> request, std::string* reply, std::int32_t* stage,
                       const platform::CancelToken&) override {
    // The request is recorded even when the exchange fails, so a test can inspect what would have
    // been sent.
    request_.assign(request.begin(), request.end());
    // A set fail stage is reported through stage with QUORIN_ERR_NETWORK, and reply is left
    // untouched.
    if (fail_stage_ != REGIST_STAGE_NONE) {
      *stage = fail_stage_;
      return QUORIN_ERR_NETWORK;
    }
    *reply = reply_;
    return QUORIN_ERR_SUCCESS;
  }
  std::string request_text() const { return {request_.begin(), request_.end()}; }

 private:
  std::string reply_;
  std::int32_t fail_stage_;
  std::vector<std::uint8_t> request_;
};

}  // namespace

TEST_F(RegistRun, LinksEveryConsoleKind) {
  for (std::int32_t target : {1000100, 1000000, 1000, 900, 800}) {
    SCOPED_TRACE(target);
    // Each target gets a new console, whose kind follows the target: 1000000 and up is answered as
    // PS5-Sim, lower targets as PS4-Sim.
    const Outcome o = run(target, start_console(target >= 1000000));
    ASSERT_EQ(o.type, REGIST_EVENT_TYPE_FINISHED_SUCCESS);
    EXPECT_EQ(o.result.target, target);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.result.regist_key)), "1a2b3c4d");
    EXPECT_EQ(std::memcmp(o.result.rp_key, issued_.rp_key.data(), 16), 0);
    const std::uint8_t mac[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    EXPECT_EQ(std::memcmp(o.result.console_mac, mac, 6), 0);
    EXPECT_STREQ(o.result.console_nickname, target >= 1000000 ? "PS5-Sim" : "PS4-Sim");
    EXPECT_EQ(o.result.rp_key_type, 2u);
    EXPECT_EQ(o.result.console_login_pin, 4321u);
    // A successful run leaves the diagnostic stage at REGIST_STAGE_NONE.
    EXPECT_EQ(o.diag.stage, REGIST_STAGE_NONE);
    EXPECT_TRUE(o.has("Regist successfully received response"));
  }
}

TEST_F(RegistRun, BroadcastSearchTakesTheAnsweringAddress) {
  // The search goes out with an explicit destination from a wildcard-bound socket.
  const Outcome o = run(1000100, start_console(true), kPin, nullptr, true);
  EXPECT_EQ(o.type, REGIST_EVENT_TYPE_FINISHED_SUCCESS);
  EXPECT_TRUE(o.has("Regist received search response from 127.0.0.1"));
}

TEST_F(RegistRun, WrongPinIsRefusedWithItsReason) {
  // 11111111 differs from the console's kPin, so the console answers 403 and the reason is
  // expected in the diagnostics.
  const Outcome o = run(1000100, start_console(true), 11111111);
  EXPECT_EQ(o.type, REGIST_EVENT_TYPE_FINISHED_FAILED);
  EXPECT_EQ(o.diag.stage, REGIST_STAGE_HTTP_STATUS);
  EXPECT_EQ(o.diag.http_code, 403u);
  EXPECT_EQ(o.diag.application_reason, 0x80108b09u);
  EXPECT_TRUE(o.has("Regist received HTTP code 403"));
  EXPECT_TRUE(o.has("Reported Application Reason: 0x80108b09 (Regist failed, probably invalid PIN)"));
}

TEST_F(RegistRun, SearchWithoutTheRightAnswerTimesOut) {
  // A PS4 answers "RES2": a PS5 link ignores it and keeps resending.
  const std::uint16_t port = start_console(false);
  // The console here answers with a four-byte "RES2", which target 1000100 must not accept; the
  // log line shows the answer was received but ignored, and the search is resent at least five
  // times.
  Outcome o = run(1000100, port);
  EXPECT_EQ(o.type, REGIST_EVENT_TYPE_FINISHED_FAILED);
  EXPECT_EQ(o.diag.stage, REGIST_STAGE_NO_SEARCH_ANSWER);
  EXPECT_GE(o.diag.search_packets_sent, 5u);
  EXPECT_TRUE(o.has("Regist received packet: 4 >= 4"));

  // The same console keeps running on the same port; with answers turned off, no packet line may
  // appear at all.
  faults_.no_search_answer = true;
  o = run(1000, port);
  EXPECT_EQ(o.diag.stage, REGIST_STAGE_NO_SEARCH_ANSWER);
  EXPECT_FALSE(o.has("Regist received packet: 4 >= 4"));
}

TEST_F(RegistRun, StopDuringThePauseCancels) {
  // Stopping as soon as the search answer is logged must end the run as canceled, with no failure
  // line.
  const Outcome o = run(1000100, start_console(true), kPin, "Regist received search response from");
  EXPECT_EQ(o.type, REGIST_EVENT_TYPE_FINISHED_CANCELED);
  EXPECT_TRUE(o.has("Regist canceled"));
  EXPECT_FALSE(o.has("Regist eventually failed"));
}

TEST_F(RegistRun, BrokenAnswers) {
  struct Case {
    const char* name;
    // A pointer to one atomic flag in RegistFaults, so each case can turn on its own fault.
    std::atomic<bool> sim::RegistFaults::*fault;
    std::int32_t stage;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"no listener", &sim::RegistFaults::no_listener, REGIST_STAGE_CONNECT,
       "Regist eventually failed to connect for request"},
      {"no Content-Length", &sim::RegistFaults::no_content_length, REGIST_STAGE_LATER,
       "Regist response does not contain or contains invalid Content-Length"},
      {"unreadable", &sim::RegistFaults::unreadable_reply, REGIST_STAGE_LATER,
       "Regist failed to parse response payload"},
      {"incomplete", &sim::RegistFaults::incomplete_reply, REGIST_STAGE_LATER,
       "Regist failed to receive response content"},
      {"no MAC", &sim::RegistFaults::reply_without_mac, REGIST_STAGE_LATER,
       "Regist response is missing MAC Adress (or it was invalid)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::RegistFaults& f = faults_;
    // The fault is set before the console starts and cleared after the run, so every case starts
    // with no other fault on.
    f.*(c.fault) = true;
    const Outcome o = run(1000100, start_console(true));
    f.*(c.fault) = false;
    EXPECT_EQ(o.type, REGIST_EVENT_TYPE_FINISHED_FAILED);
    EXPECT_EQ(o.diag.stage, c.stage);
    EXPECT_TRUE(o.has(c.line));
    EXPECT_TRUE(o.has("Regist eventually failed"));
  }
}

TEST_F(RegistRun, OverAPsnConnectionTheReplyIsReadTheSameWay) {
  // Header and payload travel together, with the PSN host in the header.
  CannedTransport refused("HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b02\r\n\r\n");
  transport_ = &refused;
  // Port 0 is passed because, with a transport set, the socket path is not used.
  Outcome o = run(1000100, 0);
  EXPECT_EQ(o.type, REGIST_EVENT_TYPE_FINISHED_FAILED);
  EXPECT_EQ(o.diag.stage, REGIST_STAGE_HTTP_STATUS);
  EXPECT_EQ(o.diag.application_reason, 0x80108b02u);
  EXPECT_TRUE(o.has("Reported Application Reason: 0x80108b02 (Invalid PSN ID)"));
  // rfind with position 0 is a prefix check: the request must begin with the ps5 path and the host
  // text from psn_keys.
  EXPECT_EQ(
      refused.request_text().rfind("POST /sie/ps5/rp/sess/rgst HTTP/1.1\r\n HTTP/1.1\r\nHOST: psn.example\r\n", 0), 0u);
  // Over the transport no search is made.
  EXPECT_FALSE(o.has("Regist starting search"));

  // The whole content must already be in the reply.
  CannedTransport short_reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a little");
  transport_ = &short_reply;
  o = run(1000100, 0);
  EXPECT_EQ(o.type, REGIST_EVENT_TYPE_FINISHED_FAILED);
  // The header is 17 + 21 + 2 = 40 bytes and "only a little" adds 13, so 53 bytes arrive where 40
  // + 100 = 140 are needed.
  EXPECT_TRUE(o.has("Received 53 which is less than content + header of size 140"));

  // A length that is negative or past any number is refused, never wrapped into a size.
  for (const char* length : {"-1", "99999999999999999999", "18446744073709551615", "12abc"}) {
    SCOPED_TRACE(length);
    CannedTransport odd(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length + "\r\n\r\n" +
                        std::string(64, 'x'));
    transport_ = &odd;
    o = run(1000100, 0);
    EXPECT_EQ(o.type, REGIST_EVENT_TYPE_FINISHED_FAILED);
    EXPECT_TRUE(o.has("Regist response does not contain or contains invalid Content-Length") ||
                o.has("Regist response content too big"));
  }

  // A connection that fails keeps the stage it reports.
  CannedTransport broken("", REGIST_STAGE_RUDP_COOKIE);
  transport_ = &broken;
  o = run(1000100, 0);
  EXPECT_EQ(o.type, REGIST_EVENT_TYPE_FINISHED_FAILED);
  EXPECT_EQ(o.diag.stage, REGIST_STAGE_RUDP_COOKIE);
}
