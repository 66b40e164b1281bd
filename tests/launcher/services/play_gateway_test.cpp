// The website's play session: the start's answers and refusals, the
// heartbeats on a stepped clock, the website's end and the launcher's own.
#include "play_gateway.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "play_session_test.h"
#include "scripted_transport.h"

using namespace corvane;
using services_test::kBeat;
using services_test::kEnd;
using services_test::kSite;
using services_test::kStart;
using services_test::LogLines;
using services_test::ScriptedTransport;
using services_test::StepClock;

namespace {

const std::string kGranted = R"({"sessionId":"s-1","ticket":"tk","inbox":"inbox-7","console":"AABBCCDDEEFF"})";
const std::string kActive = R"({"status":"active"})";

struct Gateway {
  ScriptedTransport net;
  LogLines log;
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  PlayGateway gateway{kSite + "/", {net.transport(), clock, log.sink()}};
  // The gateway's own stop may wait between "end" attempts.
  ~Gateway() { clock->Auto(); }

  std::uint64_t Start() {
    return gateway.Start([] { return std::string("tok"); }, "any");
  }
  // Waits until the ticket leaves "starting".
  PlayTicket Settled() {
    for (int i = 0; i < 10000; ++i) {
      PlayTicket t = gateway.Ticket();
      if (t.state != TicketState::kStarting) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return gateway.Ticket();
  }
  // Waits until the ticket reaches state.
  PlayTicket Reached(TicketState state) {
    for (int i = 0; i < 10000; ++i) {
      PlayTicket t = gateway.Ticket();
      if (t.state == state) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return gateway.Ticket();
  }
  std::size_t Count(const std::string& url) const {
    std::size_t n = 0;
    for (const auto& r : net.requests()) n += r.url == url;
    return n;
  }
};

TEST(PlayGatewayTest, GrantedStartFillsTheTicketAndSendsTheRequestAsSpecified) {
  Gateway g;
  g.net.Answer("POST", kStart, 200, kGranted);
  // The caller watches for changes from the starting ticket's version, which
  // Start hands back: the answer may be published before the caller looks.
  const std::uint64_t started = g.Start();
  const PlayTicket t = g.Reached(TicketState::kActive);
  EXPECT_EQ(started, 1u);
  EXPECT_EQ(t.session_id, "s-1");
  EXPECT_EQ(t.ticket, "tk");
  EXPECT_EQ(t.inbox, "inbox-7");
  EXPECT_EQ(t.console, "AABBCCDDEEFF");
  // Starting, then active: two changes from a fresh gateway.
  EXPECT_EQ(t.version, 2u);
  const auto sent = g.net.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, kStart);
  EXPECT_EQ(sent[0].headers, (std::vector<std::string>{"Authorization: Bearer tok", "Content-Type: application/json"}));
  EXPECT_EQ(sent[0].body, R"({"console":"any"})");
  EXPECT_EQ(g.log.lines().front(), "Play session s-1 started");
}

TEST(PlayGatewayTest, EveryRefusalHasItsText) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "", "No internet connection to the CORVANE server."},
      {200, "{}", "The CORVANE server could not start the session (200)"},
      {200, R"({"sessionId":""})", "The CORVANE server could not start the session (200)"},
      {200, R"({"error":"Busy"})", "Busy"},
      {403, R"({"error":"Your plan has no cloud play."})", "Your plan has no cloud play."},
      {404, "", "The CORVANE website does not offer play sessions yet. Update the website."},
      {404, R"({"error":"Gone"})", "Gone"},
      {500, "<html>not json</html>", "The CORVANE server could not start the session (500)"},
      {502, R"(["error"])", "The CORVANE server could not start the session (502)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Gateway g;
    g.net.Answer("POST", kStart, c.status, c.body);
    g.Start();
    const PlayTicket t = g.Settled();
    EXPECT_EQ(t.state, TicketState::kRefused);
    EXPECT_EQ(t.message, c.text);
    EXPECT_EQ(g.log.lines().back(), "Play session refused: " + c.text);
    g.gateway.Stop();
    // A refused session is never ended: it never began.
    EXPECT_EQ(g.Count(kEnd), 0u);
  }
}

TEST(PlayGatewayTest, HeartbeatsComeEverySixtySecondsAndTwentyAfterAFailure) {
  Gateway g;
  g.net.Answer("POST", kStart, 200, kGranted);
  g.net.Answer("POST", kBeat, 503);
  g.net.Answer("POST", kBeat, 200, kActive);
  g.Start();
  EXPECT_EQ(g.clock->AwaitWait(1), 60000);
  g.clock->Set(60000);
  EXPECT_EQ(g.clock->AwaitWait(2), 80000);  // after the failure
  g.clock->Set(80000);
  EXPECT_EQ(g.clock->AwaitWait(3), 140000);  // a good one: back to 60 s
  EXPECT_EQ(g.Count(kBeat), 2u);
  const auto beats = g.net.requests();
  EXPECT_EQ(beats[1].body, R"({"sessionId":"s-1"})");
  EXPECT_EQ(g.log.lines()[1], "Heartbeat failed (503)");
  EXPECT_EQ(g.gateway.Ticket().state, TicketState::kActive);
}

// The last good heartbeat is at 60 s; failures follow every 20 s from 120 s.
// At 220 s it is 160 s old and the session holds; at 240 s it is 180 s old.
TEST(PlayGatewayTest, FailedHeartbeatsAreToleratedForOneHundredSeventySeconds) {
  struct Case {
    const char* name;
    bool good_at_240;
    TicketState state;
  };
  for (const Case& c : {Case{"recovers", true, TicketState::kActive}, Case{"lost", false, TicketState::kEnded}}) {
    SCOPED_TRACE(c.name);
    Gateway g;
    g.net.Answer("POST", kStart, 200, kGranted);
    g.net.Answer("POST", kBeat, 200, kActive);
    for (int i = 0; i < 6; ++i) g.net.Answer("POST", kBeat, 0);
    g.net.Answer("POST", kBeat, c.good_at_240 ? 200 : 0, c.good_at_240 ? kActive : "");
    g.Start();
    std::size_t wait = 1;
    for (std::int64_t t : {60000, 120000, 140000, 160000, 180000, 200000, 220000}) {
      ASSERT_EQ(g.clock->AwaitWait(wait++), t);
      g.clock->Set(t);
    }
    ASSERT_EQ(g.clock->AwaitWait(wait), 240000);
    EXPECT_EQ(g.gateway.Ticket().state, TicketState::kActive);
    g.clock->Set(240000);
    const PlayTicket t = g.Reached(c.state);
    EXPECT_EQ(t.state, c.state);
    if (c.good_at_240) {
      EXPECT_EQ(g.clock->AwaitWait(wait + 1), 300000);
    } else {
      EXPECT_TRUE(t.ended_by_service);
      EXPECT_EQ(t.end_reason, "disconnected");
      g.gateway.Stop();
      EXPECT_EQ(g.Count(kEnd), 0u);  // a lost session is not ended
    }
  }
}

TEST(PlayGatewayTest, TheWebsiteEndsTheSessionWithItsReason) {
  struct Case {
    std::string answer;
    std::string reason;
    std::string log;
  };
  const std::vector<Case> cases = {
      {R"({"status":"ended","endReason":"time_limit"})", "time_limit", "Play session ended by the website: time_limit"},
      {R"({"status":"revoked"})", "revoked", "Play session ended by the website: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Gateway g;
    g.net.Answer("POST", kStart, 200, kGranted);
    g.net.Answer("POST", kBeat, 200, c.answer);
    g.Start();
    g.clock->AwaitWait(1);
    g.clock->Set(60000);
    const PlayTicket t = g.Reached(TicketState::kEnded);
    EXPECT_TRUE(t.ended_by_service);
    EXPECT_EQ(t.end_reason, c.reason);
    EXPECT_EQ(g.log.lines().back(), c.log);
    g.gateway.Stop();
    EXPECT_EQ(g.Count(kEnd), 0u);
  }
}

// "end" is tried again only while nothing answers, 2 s apart, three times
// at most; any status ends it.
TEST(PlayGatewayTest, EndIsRetriedOnlyWhenNothingAnswers) {
  struct Case {
    std::vector<int> answers;
    std::size_t attempts;
    std::string log;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 200}, 3, "Play session ended (0)"},
      {{0, 200}, 2, "Play session ended (200)"},
      {{500, 200}, 1, "Play session ended (500)"},
      {{404}, 1, "Play session ended (404)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log + " after " + std::to_string(c.attempts));
    Gateway g;
    g.net.Answer("POST", kStart, 200, kGranted);
    for (int a : c.answers) g.net.Answer("POST", kEnd, a);
    g.Start();
    g.clock->AwaitWait(1);
    g.clock->Auto();
    g.gateway.Stop();
    EXPECT_EQ(g.Count(kEnd), c.attempts);
    const auto deadlines = g.clock->deadlines();
    ASSERT_EQ(deadlines.size(), c.attempts);  // the keep-alive wait, then one per retry
    for (std::size_t i = 1; i < deadlines.size(); ++i) EXPECT_EQ(deadlines[i], 2000 * static_cast<std::int64_t>(i));
    const PlayTicket t = g.gateway.Ticket();
    EXPECT_EQ(t.state, TicketState::kEnded);
    EXPECT_FALSE(t.ended_by_service);
    EXPECT_EQ(g.log.lines().back(), c.log);
    EXPECT_EQ(g.net.requests().back().body, R"({"sessionId":"s-1"})");
  }
}

TEST(PlayGatewayTest, ANewStartEndsTheRunningSessionFirst) {
  Gateway g;
  g.net.Answer("POST", kStart, 200, kGranted);
  g.net.Answer("POST", kEnd, 200);
  g.Start();
  g.clock->AwaitWait(1);
  g.Start();
  const PlayTicket t = g.Reached(TicketState::kActive);
  EXPECT_EQ(g.Count(kEnd), 1u);
  EXPECT_EQ(g.Count(kStart), 2u);
  // Each start resets the ticket: nothing of the first session's end is left.
  EXPECT_FALSE(t.ended_by_service);
  EXPECT_GT(t.version, 4u);
}

}  // namespace
