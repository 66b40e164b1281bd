// The cloud card for a signed-in user: the website's play session, the
// signalling on a scripted far end, the connecting screen's texts, the stop
// through the bridge and every way the website or the agent ends play.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud_play.h"
#include "engine_driver.h"
#include "fake_signal_socket.h"
#include "kit.h"
#include "platform/clock.h"
#include "play_session_test.h"
#include "play_test_support.h"
#include "screens.h"
#include "scripted_transport.h"
#include "test_env.h"
#include "ui_run_frames.h"
#include "ui_test_support.h"

using namespace corvane;
using nlohmann::json;
using services_test::FakeSockets;
using services_test::kBeat;
using services_test::kEnd;
using services_test::kSite;
using services_test::kStart;
using services_test::ScriptedTransport;
using services_test::StepClock;

namespace {

// Drives the home screen's cloud card against scripted doubles. ScriptedTransport answers the
// website's start, heartbeat and end calls, FakeSockets stands in for the reply and inbox
// channels, and a StepClock paces the session's waits. The fixture wires one CloudPlay into
// Screens and plays the cloud card. It joins both channels by hand, then feeds far-end signals
// through FromHome while Until pumps frames and drains the bridge. Tests check the request bodies,
// the connecting texts, the stop and end messages, the frame transit the decoder gets, and the
// toast each way of ending leaves. kGranted is the start reply; tests look for its ticket, inbox
// and session id further down.
const std::string kGranted = R"({"sessionId":"s-9","ticket":"tk-9","inbox":"inbox-9","console":"AABBCCDDEEFF"})";

// Account double whose state reads as signed in on every call, so the cloud card's play path runs
// as for a player with an account.
class SignedIn final : public AccountService {
 public:
  AccountState State() const override {
    AccountState s;
    s.signed_in = true;
    s.user_id = "uid-1";
    s.email = "player@example.test";
    return s;
  }
};

// Media double that accepts every video start and queues every unit, keeping the transit of the
// last unit submitted; -1 means none has arrived yet.
class Decoder final : public StreamMedia {
 public:
  bool StartVideo(std::int32_t) override { return true; }
  UnitResult SubmitVideo(std::span<const std::uint8_t>, double transit_ms) override {
    last_transit_ms = transit_ms;
    return UnitResult::kQueued;
  }
  double last_transit_ms = -1;
};

// Join reply with status ok for the given topic; PlayToSignalling sends one on each channel right
// after opening it.
json JoinReply(const std::string& topic) {
  return {{"topic", topic}, {"event", "phx_reply"}, {"ref", "1"}, {"payload", {{"status", "ok"}}}};
}

class CloudPlayFlow : public testing::Test {
 public:
  // Skips when no offscreen renderer could be made. The end URL answers 200 from the start, so
  // every test's session end succeeds. The offer seam answers any offer at once with a fixed SDP.
  // Setup waits until the fake engine is ready and at least one card exists, because tests play
  // cards().front().
  void SetUp() override {
    if (!screen_.get()) GTEST_SKIP() << "no software renderer";
    ASSERT_TRUE(kit_.Start());
    net_.Answer("POST", kEnd, 200);
    cloud_ = std::make_unique<CloudPlay>(
        CloudPlayConfig{kSite, "https://backend.test", "pk", {}, {}, [] { return std::string("access"); }},
        GatewaySeams{net_.transport(), clock_, [](std::string_view) {}},
        HomeLinkSeams{sockets_.factory(),
                      [](const std::string&) {
                        return OfferResult{true, "v=0 answer", {}};
                      },
                      {},
                      [](std::string_view) {},
                      std::chrono::hours(1),
                      {},
                      {}});
    ScreensEnv env;
    env.settings = &settings_;
    env.links = &links_;
    env.engine = &engine_;
    env.cloud = cloud_.get();
    ScreensServices services;
    services.account = std::make_unique<SignedIn>();
    auto decoder = std::make_unique<Decoder>();
    decoder_ = decoder.get();
    services.media = std::move(decoder);
    screens_ = std::make_unique<Screens>(kit_, std::move(env), std::move(services));
    screens_->SetScreen(kHome);
    ASSERT_TRUE(engine_.Start(CORVANE_TEST_FAKE_ENGINE));
    ASSERT_TRUE(Until([&] { return engine_.ready() && !screens_->cards().empty(); }));
  }
  void TearDown() override {
    clock_->Auto();
    screens_.reset();
    engine_.Shutdown(1000);
  }

  // Frames with the cloud bridge's messages taken as the main loop takes them.
  template <typename Pred>
  bool Until(Pred pred) {
    // On each frame, drains every bridge message already queued (the zero timeout never blocks)
    // and passes them to the screens only while cloud play is active, as the main loop does, then
    // checks pred.
    return ui_test::RunFramesUntil(
        engine_, *screens_,
        [&] {
          while (auto m = cloud_->Take(std::chrono::milliseconds(0)))
            if (screens_->cloud_active()) screens_->OnEngineMessage(*m);
          return pred();
        },
        10000);
  }

  // Play on the cloud card up to the joined channels.
  void PlayToSignalling() {
    // The first card must be the cloud one. Socket 0 is the reply channel: its topic is read from
    // its own first sent message, the join, and echoed back in the reply. Socket 1 is the inbox,
    // whose topic follows kGranted's inbox.
    const ConsoleEntry card = screens_->cards().front();
    ASSERT_TRUE(card.cloud);
    screens_->Play(card);
    EXPECT_EQ(screens_->play_state(), kPreparing);
    ASSERT_TRUE(Until([&] { return sockets_.count() >= 1; }));
    EXPECT_TRUE(screens_->cloud_active());
    reply_ = sockets_.at(0);
    reply_->Open();
    reply_topic_ = reply_->Sent().at(0)["topic"];
    reply_->Receive(JoinReply(reply_topic_));
    inbox_ = sockets_.at(1);
    inbox_->Open();
    inbox_->Receive(JoinReply("realtime:inbox-9"));
  }
  // Wraps a signal as a broadcast on the reply topic, with from set to home; the sims test shows
  // that a signal from another sender is ignored.
  void FromHome(json payload) {
    payload["from"] = "home";
    reply_->Receive({{"topic", reply_topic_},
                     {"event", "broadcast"},
                     {"payload", {{"type", "broadcast"}, {"event", "signal"}, {"payload", payload}}}});
  }
  // True once the play state is idle on the home screen, within the frame limit Until uses.
  bool Home() {
    return Until([&] { return screens_->play_state() == kIdle && screens_->screen() == kHome; });
  }

  test_env::TempDir dir_;
  test_env::ScopedEnv mode_{"FAKE_ENGINE_MODE", "hello"};
  test_env::ScopedEnv record_{"FAKE_ENGINE_RECORD", dir_ / "record"};
  ui_test::OffscreenRenderer screen_{480, 270};
  ui::Kit kit_{screen_.get(), nullptr};
  LauncherSettings settings_;
  LinkStore links_;
  EngineDriver engine_{false, nullptr};
  ScriptedTransport net_;
  FakeSockets sockets_;
  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  std::unique_ptr<CloudPlay> cloud_;
  std::unique_ptr<Screens> screens_;
  Decoder* decoder_ = nullptr;
  std::shared_ptr<FakeSockets::Socket> reply_, inbox_;
  std::string reply_topic_;
};

TEST_F(CloudPlayFlow, PlayAsksTheWebsiteThenSignalsAndTheStopReachesBoth) {
  net_.Answer("POST", kStart, 200, kGranted);
  PlayToSignalling();
  // Message 0 on the inbox is the join, so message 1 carries the play request with kGranted's
  // ticket.
  const json play = inbox_->Sent().at(1)["payload"]["payload"];
  EXPECT_EQ(play["ticket"], "tk-9");
  // The start request names no console, only any.
  EXPECT_EQ(net_.requests().at(0).body, R"({"console":"any"})");
  ASSERT_TRUE(Until([&] { return screens_->status() == "Connecting to CORVANE"; }));
  // waking true switches the status from the connecting text to the wake text.
  FromHome({{"type", "accepted"}, {"waking", true}});
  ASSERT_TRUE(Until([&] { return screens_->status() == "Waking the PS5 from rest mode"; }));
  // The offer is answered by the seam's fixed SDP, and the answer goes back out on the reply
  // channel.
  FromHome({{"type", "offer"}, {"sdp", "v=0 offer"}});
  ASSERT_EQ(reply_->Sent().back()["payload"]["payload"]["type"], "answer");
  EXPECT_EQ(screens_->play_state(), kConnecting);

  // Ending the session first sends stop on the reply channel, then returns to home without waiting
  // for the website.
  screens_->EndSession("");
  EXPECT_EQ(reply_->Sent().back()["payload"]["payload"]["type"], "stop");
  ASSERT_TRUE(Home());
  EXPECT_FALSE(screens_->cloud_active());
  // The website's session ends behind the home screen, without holding it.
  for (int i = 0; i < 5000 && net_.urls().back() != "POST " + kEnd; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The end call runs in the background, so the loop above polls for it for up to about 5 s; its
  // body carries kGranted's session id.
  EXPECT_EQ(net_.urls().back(), "POST " + kEnd);
  EXPECT_EQ(net_.requests().back().body, R"({"sessionId":"s-9"})");
  // The engine was never asked for a session (40).
  engine_.Shutdown(1000);
  // The fake engine records the messages it received; the file is read after Shutdown so nothing
  // more is written to it.
  const std::string sent = test_env::ReadText(dir_ / "record");
  EXPECT_EQ(sent.find("40\n"), std::string::npos) << sent;
}

// The bridge stamps a frame with the steady clock in microseconds, the engine
// in nanoseconds: the transit the decoder is told is the frame's real age.
TEST_F(CloudPlayFlow, ACloudFramesTransitIsItsAgeInMilliseconds) {
  net_.Answer("POST", kStart, 200, kGranted);
  PlayToSignalling();
  FromHome({{"type", "offer"}, {"sdp", "v=0 offer"}});
  ASSERT_TRUE(screens_->cloud_active());
  // The frame is stamped 30000 us (30 ms) before now on the same monotonic clock, so the transit
  // must be at least 30 ms. If the stamp were read in the wrong unit, the age would be near zero
  // or far past the 5 s bound.
  const std::uint64_t now_us = platform::monotonic_ns() / 1000;
  screens_->OnEngineMessage(ui_test::Message(
      ostrel::Msg::VideoFrame, [&](auto& b) { b.u64(now_us - 30000).i32(0).u8(0).u8(0).u8(0).u8(1).u8(0x65); }));
  EXPECT_GE(decoder_->last_transit_ms, 30.0);
  EXPECT_LT(decoder_->last_transit_ms, 5000.0);
}

// One way a cloud play ends: the start reply's status and body, an optional action run after the
// reply channel joins, and the toast expected on home.
struct EndCase {
  const char* name;
  int start_status;
  std::string start_body;
  std::function<void(CloudPlayFlow&)> act;
  std::string toast;
};

const std::vector<EndCase>& EndCases() {
  static const std::vector<EndCase> cases = {
      {"refused", 403, R"({"error":"Your plan has no cloud play."})", {}, "Your plan has no cloud play."},
      {"busy", 200, kGranted,
       [](CloudPlayFlow& f) {
         f.FromHome({{"type", "error"}, {"reason", "no_console_free"}});
       },
       "All PS5s are busy right now. Try again in a few minutes."},
      {"website_ended", 200, kGranted,
       [](CloudPlayFlow& f) {
         // The heartbeat reply says the website ended the session; moving the clock to the first
         // wait's deadline makes one heartbeat go out and receive it.
         f.net_.Answer("POST", kBeat, 200, R"({"status":"ended","endReason":"admin"})");
         f.clock_->Set(f.clock_->AwaitWait(1));
       },
       "CORVANE ended this session."},
      {"heartbeats_lost", 200, kGranted,
       [](CloudPlayFlow& f) {
         // Failing from 60 s on, every 20 s; at 180 s the last good one (the
         // start) is more than 170 s old.
         f.net_.Answer("POST", kBeat, 0);
         // Each step sets the stepped clock to the deadline of the w-th wait the session
         // registers, so seven waits pass one after another.
         for (std::size_t w = 1; w <= 7; ++w) f.clock_->Set(f.clock_->AwaitWait(w));
       },
       "Lost the connection to the CORVANE server, so the session ended."},
  };
  return cases;
}

class CloudPlayEnds : public CloudPlayFlow, public testing::WithParamInterface<std::size_t> {};

// With an action, the reply channel is joined by hand first, as in PlayToSignalling but without
// the inbox; refused has none because a 403 start opens no channel.
TEST_P(CloudPlayEnds, BecomeTheEndToast) {
  const EndCase& c = EndCases()[GetParam()];
  net_.Answer("POST", kStart, c.start_status, c.start_body);
  screens_->Play(screens_->cards().front());
  if (c.act) {
    ASSERT_TRUE(Until([&] { return sockets_.count() >= 1; }));
    reply_ = sockets_.at(0);
    reply_->Open();
    reply_topic_ = reply_->Sent().at(0)["topic"];
    reply_->Receive(JoinReply(reply_topic_));
    c.act(*this);
  }
  ASSERT_TRUE(Home());
  EXPECT_EQ(kit_.toast_text(), c.toast);
}

// The range end 4 matches the four entries of EndCases, so adding a case means changing both.
INSTANTIATE_TEST_SUITE_P(Cases, CloudPlayEnds, testing::Range<std::size_t>(0, 4),
                         [](const testing::TestParamInfo<std::size_t>& i) { return EndCases()[i.param].name; });

}  // namespace
