// The console agent: its timing on a stepped clock, the list it builds from
// the home screen's cards, the report as sent and the replies' log lines.
#include "console_agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "console_list.h"
#include "scripted_transport.h"

using namespace corvane;
using services_test::LogLines;
using services_test::ScriptedTransport;

namespace {

// Tests ConsoleAgent, which reports local consoles to the website's agent heartbeat URL.
// AgentReportBody turns AgentConsole entries into the JSON body, and AgentConsolesFromCards picks
// those entries from the home cards. AgentTick decides on each frame whether a report is due and
// asks its callback for the list only then. Reports run in the background: Join waits for the
// running one, a report started while another runs is dropped, and destruction waits too. The base
// URL given to Configure ends in two slashes, yet requests go to this single-slash path.
const std::string kHeartbeat = "https://site.test/api/public/agent/v1/heartbeat";

// Keys come in alphabetical order with no spaces and escaped quotes; an empty list still sends
// complete true with an empty array.
TEST(ConsoleAgentTest, ReportBodyIsCompactWithSortedKeys) {
  EXPECT_EQ(AgentReportBody({{"AABBCCDDEEFF", "Living room", true}, {"001122334455", "Den \"2\"", false}}),
            R"({"complete":true,"consoles":[{"identifier":"AABBCCDDEEFF","name":"Living room","online":true},)"
            R"({"identifier":"001122334455","name":"Den \"2\"","online":false}]})");
  EXPECT_EQ(AgentReportBody({}), R"({"complete":true,"consoles":[]})");
}

// At now 500000, a card seen 119999 ms ago is online, while one seen 120000 ms ago is not, and
// neither is one never seen (0). Cards added by address, the cloud card and PSN cards are left
// out, so three of the six remain, in card order.
TEST(ConsoleAgentTest, ListComesFromTheLocalCardsInOrder) {
  const std::int64_t now = 500000;
  auto card = [](std::string id, std::string name, std::int64_t seen) {
    ConsoleEntry c;
    c.key = c.console_id = std::move(id);
    c.name = std::move(name);
    c.last_seen_ms = seen;
    return c;
  };
  std::vector<ConsoleEntry> cards = {
      card("AAAAAAAAAAA1", "Just in", now - 119999),
      card("AAAAAAAAAAA2", "Gone quiet", now - 120000),
      card("AAAAAAAAAAA3", "Never seen", 0),
      card("AAAAAAAAAAA4", "By address", now),
      card("", "CORVANE PS5", now),
      card("AAAAAAAAAAA5", "Over PSN", now),
  };
  cards[3].remote = true;  // added by address
  cards[4].key = "home";   // the cloud card has no console id
  cards[4].cloud = true;
  cards[5].key = "psn:AAAAAAAAAAA5";
  cards[5].remote = cards[5].internet = true;
  const auto list = AgentConsolesFromCards(cards, now);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].identifier, "AAAAAAAAAAA1");
  EXPECT_EQ(list[0].name, "Just in");
  EXPECT_TRUE(list[0].online);
  EXPECT_FALSE(list[1].online);
  EXPECT_FALSE(list[2].online);
}

class AgentTest : public testing::Test {
 protected:
  std::unique_ptr<ConsoleAgent> Agent(const std::string& token = "agent-token") {
    auto agent = std::make_unique<ConsoleAgent>(net_.transport(), log_.sink());
    agent->Configure("https://site.test//", token);
    return agent;
  }
  // One frame at t ms; true when it started a report.
  bool Tick(ConsoleAgent& agent, std::int64_t t, bool idle = true) {
    bool asked = false;
    agent.AgentTick(t, idle, [&] {
      asked = true;
      return std::vector<AgentConsole>{{"AABBCCDDEEFF", "Living room", true}};
    });
    // Join makes the report finish before the caller counts requests.
    agent.Join();
    return asked;
  }

  ScriptedTransport net_;
  LogLines log_;
};

TEST_F(AgentTest, ReportsFortySecondsAfterIdleThenEveryMinute) {
  net_.Answer("POST", kHeartbeat, 200, "{}");
  auto agent = Agent();
  const std::int64_t t0 = 7000;
  struct Step {
    std::int64_t at;
    bool idle;
    bool reports;
  };
  // The first report is due 40 s after the first idle tick, then every 60 s: t0+40000, t0+100000.
  // The next, due at t0+160000, falls during play, so it goes out at the first idle tick,
  // t0+200000, and the next 60 s count from there, giving t0+260000.
  const Step steps[] = {
      {t0, true, false},
      {t0 + 39999, true, false},
      {t0 + 40000, true, true},
      {t0 + 40001, true, false},
      {t0 + 99999, true, false},
      {t0 + 100000, true, true},
      // Play from 120 s to 200 s: nothing, even when a report is due.
      {t0 + 160000, false, false},
      {t0 + 199999, false, false},
      // Idle again: due since 160 s, so at once; then 60 s on from it.
      {t0 + 200000, true, true},
      {t0 + 259999, true, false},
      {t0 + 260000, true, true},
  };
  std::size_t reports = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(Tick(*agent, s.at, s.idle), s.reports) << s.at - t0;
    if (s.reports) reports++;
    EXPECT_EQ(net_.requests().size(), reports) << s.at - t0;
  }
  const HttpRequest r = net_.requests().front();
  EXPECT_EQ(r.method + " " + r.url, "POST " + kHeartbeat);
  EXPECT_EQ(r.headers,
            (std::vector<std::string>{"Authorization: Bearer agent-token", "Content-Type: application/json"}));
  EXPECT_EQ(r.body,
            R"({"complete":true,"consoles":[{"identifier":"AABBCCDDEEFF","name":"Living room","online":true}]})");
  EXPECT_TRUE(log_.lines().empty());
}

// A non-idle first tick starts nothing; the 40 s begin at the first idle tick, 50000, so the
// report comes at 90000.
TEST_F(AgentTest, IdleOnlyAfterPlayStartsTheFortySecondsThen) {
  auto agent = Agent();
  EXPECT_FALSE(Tick(*agent, 1000, false));
  EXPECT_FALSE(Tick(*agent, 50000, true));
  EXPECT_FALSE(Tick(*agent, 89999, true));
  EXPECT_TRUE(Tick(*agent, 90000, true));
}

// Without a token, or never configured, neither ten minutes of ticks nor a direct ReportConsoles
// sends any request.
TEST_F(AgentTest, OffWithoutTokenOrAddress) {
  auto no_token = Agent("");
  EXPECT_FALSE(no_token->on());
  for (std::int64_t t = 0; t <= 600000; t += 10000) EXPECT_FALSE(Tick(*no_token, t));
  no_token->ReportConsoles({});
  ConsoleAgent unconfigured(net_.transport(), log_.sink());
  for (std::int64_t t = 0; t <= 600000; t += 10000) EXPECT_FALSE(Tick(unconfigured, t));
  unconfigured.ReportConsoles({});
  unconfigured.Join();
  EXPECT_TRUE(net_.requests().empty());
}

TEST_F(AgentTest, RepliesAndFailuresAreLogged) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> lines;
  };
  const std::string unknown = " is not in the website's console list. Add it in Admin > Consoles with this ID.";
  // On 200, one line is logged per string id in unknown, and the number 7 is skipped; bodies that
  // are not JSON objects log nothing. Failures log the error text when it is a non-empty string, a
  // fixed text for 0 and for 404, and the status otherwise.
  const Case cases[] = {
      {200,
       R"({"unknown":["AABBCCDDEEFF","001122334455",7]})",
       {"Agent: PS5 AABBCCDDEEFF" + unknown, "Agent: PS5 001122334455" + unknown}},
      {200, R"({"unknown":[]})", {}},
      {200, "not json", {}},
      {200, R"(["AABBCCDDEEFF"])", {}},
      {500, "", {"Website agent: report failed (500)"}},
      {0, "", {"Website agent: No internet connection to the CORVANE server."}},
      {401, R"({"error":"Unknown agent token."})", {"Website agent: Unknown agent token."}},
      {404, "Not Found", {"Website agent: The CORVANE website does not offer play sessions yet. Update the website."}},
      {404,
       R"({"error":""})",
       {"Website agent: The CORVANE website does not offer play sessions yet. Update the website."}},
      {503, R"({"error":42})", {"Website agent: report failed (503)"}},
  };
  for (const auto& c : cases) {
    ScriptedTransport net;
    // Each case resets net_ and log_ to new ones, so answers and lines from earlier cases do not
    // carry over.
    net_ = net;
    LogLines log;
    log_ = log;
    net_.Answer("POST", kHeartbeat, c.status, c.body);
    auto agent = Agent();
    agent->ReportConsoles({});
    agent->Join();
    EXPECT_EQ(log_.lines(), c.lines) << c.status << " " << c.body;
  }
}

// Hold keeps the first request open, so the second ReportConsoles finds one running and sends
// nothing. Destroying the agent on another thread blocks until Release lets the first request
// finish, and only one request is ever made.
TEST_F(AgentTest, AReportWhileOneRunsIsSkippedAndShutdownWaitsForIt) {
  net_.Answer("POST", kHeartbeat, 200, "{}");
  net_.Hold();
  auto agent = Agent();
  agent->ReportConsoles({});
  ASSERT_TRUE(net_.WaitForRequests(1));
  agent->ReportConsoles({{"AABBCCDDEEFF", "Skipped", true}});
  std::atomic<bool> destroyed{false};
  std::thread shutdown([&] {
    agent.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(destroyed) << "destruction must wait for the running report";
  net_.Release();
  shutdown.join();
  EXPECT_EQ(net_.requests().size(), 1u);
}

// Once Join returns, the last report has ended, so a second report is sent rather than skipped.
TEST_F(AgentTest, NextReportAfterTheLastEnded) {
  net_.Answer("POST", kHeartbeat, 200, "{}");
  auto agent = Agent();
  agent->ReportConsoles({});
  agent->Join();
  agent->ReportConsoles({});
  agent->Join();
  EXPECT_EQ(net_.requests().size(), 2u);
}

}  // namespace
