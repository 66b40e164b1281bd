// Cloud play's website mode end to end: the launcher's play session and
// signalling (CloudPlay with its own HTTPS and WebSockets) against
// service-sim (launcher API and realtime relay) and agent-sim joined on the
// inbox the ticket names. The offer goes to a double that answers at once;
// the play session's clock runs 200 times faster, so heartbeats and their
// 170 s of grace take a second.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_play.h"
#include "http.h"
#include "ostrel/session_messages.h"
#include "service_sim_fixture.h"
#include "website_agent_fixture.h"

using namespace corvane;
using testing_support::kAgentInbox;
using testing_support::kAgentTicket;
using testing_support::ServiceSim;
using testing_support::WebsiteAgent;

namespace {

// Runs CloudPlay with real HTTPS and WebSocket seams against the service and agent simulators
// started by each Rig. A Rig signs in through the service's password login. It then builds a
// CloudPlay whose token callback returns that token and whose clock is FastClock, and its
// destructor ends the session and waits. Tests start a session, poll Ticket until it reaches a
// state, start the link, collect session states from the bridge and match the sims' log lines. The
// fault table drives the sims through --fault flags and agent scripts to each refusal or end text.
// kUser's email and password are the ones SignIn posts.
constexpr const char* kUser = "u-41,kim@example.test,pw-41,Kim";
// Fixed SDP the offer double returns; the main test checks that the agent received exactly its
// byte count.
constexpr const char* kDoubleAnswer = "v=0\r\no=corvane-test 1 1 IN IP4 127.0.0.1\r\ns=-\r\n";

// Clock running kFactor times faster than steady_clock: NowMs scales real microseconds by
// 200/1000, so one real second reads as 200000 ms. WaitUntil maps a deadline back the other way,
// 200000 ms to 1000000 us, so a 170 s grace passes in 0.85 s real time. Woken predicates still end
// a wait early through the condition variable.
class FastClock final : public GatewayClock {
 public:
  static constexpr std::int64_t kFactor = 200;
  std::int64_t NowMs() override { return RealUs() * kFactor / 1000; }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::int64_t deadline_ms,
                 const std::function<bool()>& woken) override {
    const auto real = std::chrono::steady_clock::time_point(std::chrono::microseconds(deadline_ms * 1000 / kFactor));
    cv.wait_until(lock, real, woken);
  }

 private:
  static std::int64_t RealUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

// A fresh access token from the service, as the account client would hold.
std::string SignIn(const ServiceSim& sim) {
  const HttpResponse r = HttpSend({"POST",
                                   sim.url("/auth/v1/token?grant_type=password"),
                                   {"apikey: " + sim.apikey(), "Content-Type: application/json"},
                                   R"({"email":"kim@example.test","password":"pw-41"})"});
  // Parsing with exceptions off turns a bad body into a discarded value, which is_object rejects
  // instead of throwing.
  const auto body = nlohmann::json::parse(r.body, nullptr, false);
  // Any non-200 status, non-object body or missing token gives an empty string, which makes
  // Rig::ready false.
  return r.status == 200 && body.is_object() ? body.value("access_token", "") : "";
}

// One play's launcher side against the two programs.
struct Rig {
  // Returns early when the service sim did not start, leaving agent and cloud null, so ready() is
  // false and the destructor skips the end. Without answer_offers the offer seam stays unset; the
  // offer_refused case expects that to end with home_bad_offer. The offer callback stores the SDP
  // under the mutex because Offer() reads it from the test.
  Rig(const std::vector<std::string>& faults, const std::string& script, bool answer_offers) : sim(Args(faults)) {
    if (!sim.ready()) return;
    agent = std::make_unique<WebsiteAgent>(sim, script);
    token = SignIn(sim);
    HomeLinkSeams link;
    link.sockets = WebSocketSignalSockets();
    if (answer_offers) {
      link.offer = [this](const std::string& sdp) {
        std::lock_guard lock(mutex);
        offer = sdp;
        return OfferResult{true, kDoubleAnswer, {}};
      };
    }
    link.log = [](std::string_view) {};
    cloud = std::make_unique<CloudPlay>(
        CloudPlayConfig{sim.url(""), sim.url(""), sim.apikey(), {}, {}, [this] { return token; }},
        GatewaySeams{HttpSend, std::make_shared<FastClock>(), [](std::string_view) {}}, std::move(link));
  }
  // Ends the website session and waits for it while both sims still run, since member destruction
  // only follows this body.
  ~Rig() {
    if (cloud) cloud->EndSessionAndWait();
  }
  // Flags for the service sim: the shared play-session flags, the test user, a slow-ms of 1500,
  // and one --fault pair per entry.
  static std::vector<std::string> Args(const std::vector<std::string>& faults) {
    std::vector<std::string> args = testing_support::PlaySessionArgs();
    args.insert(args.end(), {"--user", kUser, "--slow-ms", "1500"});
    for (const auto& f : faults) args.insert(args.end(), {"--fault", f});
    return args;
  }
  bool ready() const { return sim.ready() && agent && agent->ready() && !token.empty(); }

  // Polls Ticket every 5 ms until done holds or timeout_ms passes, and returns the last ticket
  // either way, so callers must assert its state.
  PlayTicket TicketWhen(const std::function<bool(const PlayTicket&)>& done, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    PlayTicket t = cloud->Ticket();
    while (!done(t) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      t = cloud->Ticket();
    }
    return t;
  }
  // The session states the bridge delivers until one ends the play, or one
  // with the text, or the time is up.
  std::vector<ostrel::SessionState> StatesUntil(const std::string& text, int timeout_ms = 15000) {
    std::vector<ostrel::SessionState> states;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto m = cloud->Take(std::chrono::milliseconds(50));
      // Only messages of type 140 are read; other types and payloads that fail to parse are
      // skipped. With an empty text argument, collection stops at the first state with empty text
      // or at the first Ended one.
      if (!m || m->type != 140) continue;
      if (auto s = ostrel::read_session_state(m->payload)) states.push_back(*s);
      if (!states.empty() && (states.back().text == text || states.back().state == ostrel::SessionStateKind::Ended))
        break;
    }
    return states;
  }
  std::string Offer() {
    std::lock_guard lock(mutex);
    return offer;
  }
  // Lines where the service or the agent found a message that breaks the rules.
  std::vector<std::string> Complaints() {
    std::vector<std::string> bad;
    for (const auto& l : sim.lines().lines())
      if (l.find(" bad ") != std::string::npos || l.find("-> 400") != std::string::npos) bad.push_back(l);
    for (const auto& l : agent->lines())
      if (l.find("agent-sim: bad") != std::string::npos) bad.push_back(l);
    return bad;
  }

  ServiceSim sim;
  std::unique_ptr<WebsiteAgent> agent;
  std::string token;
  std::mutex mutex;
  std::string offer;
  std::unique_ptr<CloudPlay> cloud;
};

bool Active(const PlayTicket& t) {
  return t.state == TicketState::kActive;
}

TEST(CloudPlaySims, WebsiteModePlaysThroughTheServiceAndTheAgent) {
  // The agent's first signal claims to come from a stranger: it is ignored.
  Rig rig({}, "foreign", true);
  ASSERT_TRUE(rig.ready());
  rig.cloud->StartSession("any");
  const PlayTicket t = rig.TicketWhen(Active);
  ASSERT_EQ(t.state, TicketState::kActive);
  EXPECT_EQ(t.ticket, kAgentTicket);
  EXPECT_EQ(t.inbox, kAgentInbox);
  EXPECT_FALSE(t.console.empty());

  // The link starts only once the ticket is active, and the agent reads its arguments as hevc
  // 1080p60 at 15000 kbps. Only Connecting comes before Starting, because the foreign signal
  // produced no state.
  rig.cloud->StartLink(1080, 60, 15000, true);
  const auto states = rig.StatesUntil(kHomeStarting);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].text, kHomeConnecting);
  EXPECT_EQ(states[1].text, kHomeStarting);
  EXPECT_TRUE(rig.agent->WaitFor("agent-sim: got play hevc 1080p60 15000 kbps"));
  EXPECT_TRUE(
      rig.agent->WaitFor("agent-sim: got answer of " + std::to_string(std::string(kDoubleAnswer).size()) + " bytes"));
  // The offer the seam received is the one the launcher produced for the agent, with a video
  // section.
  EXPECT_NE(rig.Offer().find("m=video"), std::string::npos);
  // The play session is kept meanwhile.
  EXPECT_TRUE(rig.sim.lines().wait_line("launcher/v1/heartbeat -> 200", 5000));

  rig.cloud->StopLink();
  EXPECT_TRUE(rig.agent->WaitFor("agent-sim: got stop"));
  rig.cloud->EndSession();
  EXPECT_TRUE(rig.sim.lines().wait_line("launcher/v1/end -> 200", 5000));
  const PlayTicket ended = rig.TicketWhen([](const PlayTicket& p) { return p.state == TicketState::kEnded; });
  EXPECT_EQ(ended.state, TicketState::kEnded);
  // ended_by_service stays false because the launcher, not the website, ended the session.
  EXPECT_FALSE(ended.ended_by_service);
  EXPECT_TRUE(rig.StatesUntil("", 300).empty()) << "nothing ends the play but the launcher";
  EXPECT_EQ(rig.Complaints(), std::vector<std::string>{});
}

// Where a fault case is decided: at a refused start, at a ticket the website ended, or at an Ended
// link state.
enum class Outcome { kRefused, kEndedByWebsite, kLinkEnded };

struct FaultCase {
  const char* name;
  std::vector<std::string> faults;
  std::string script;
  bool answer_offers;
  Outcome outcome;
  std::string text;  // the refusal, the website's end reason, or the ended state's text
  std::string code;  // the ended state's code
  // Expected failed flag of the final state; only player_stopped sets it false.
  bool abnormal = true;
};

// Refusals carry the website's text, a fixed update text on 404, or a status in parentheses (200
// when the start returned no session, 503 on failure). Website ends give the reason, with
// disconnected when heartbeats fail. Link ends come from a missing ticket, a refused channel,
// agent scripts, or a Rig with no offer seam.
const std::vector<FaultCase>& FaultCases() {
  static const std::vector<FaultCase> cases = {
      {"start_without_session",
       {"play-start=no-session"},
       "accepted",
       true,
       Outcome::kRefused,
       "The CORVANE server could not start the session (200)",
       ""},
      {"start_refused_with_text",
       {"play-start=error"},
       "accepted",
       true,
       Outcome::kRefused,
       "Cloud play is not part of your plan.",
       ""},
      {"start_not_offered",
       {"play-start=404"},
       "accepted",
       true,
       Outcome::kRefused,
       "The CORVANE website does not offer play sessions yet. Update the website.",
       ""},
      {"start_failed",
       {"play-start=503"},
       "accepted",
       true,
       Outcome::kRefused,
       "The CORVANE server could not start the session (503)",
       ""},
      {"website_ends", {"play-heartbeat=ended"}, "accepted", true, Outcome::kEndedByWebsite, "admin", ""},
      {"website_ends_without_reason",
       {"play-heartbeat=expired"},
       "accepted",
       true,
       Outcome::kEndedByWebsite,
       "expired",
       ""},
      {"heartbeats_fail", {"play-heartbeat=500"}, "accepted", true, Outcome::kEndedByWebsite, "disconnected", ""},
      {"no_ticket", {"play-start=no-ticket"}, "accepted", true, Outcome::kLinkEnded, kHomeNoTicket, "home_no_ticket"},
      {"reply_channel_refused",
       {"realtime-refuse"},
       "accepted",
       true,
       Outcome::kLinkEnded,
       kHomeUnreachable,
       "home_unreachable"},
      {"no_console_free",
       {},
       "error:no_console_free",
       true,
       Outcome::kLinkEnded,
       "All PS5s are busy right now. Try again in a few minutes.",
       "no_console_free"},
      {"console_unavailable",
       {},
       "ended:console_unavailable",
       true,
       Outcome::kLinkEnded,
       "The PS5 did not answer. Try again in a moment.",
       "console_unavailable"},
      {"player_stopped",
       {},
       "ended:player stopped",
       true,
       Outcome::kLinkEnded,
       "The session ended.",
       "player stopped",
       false},
      {"offer_refused",
       {},
       "accepted",
       false,
       Outcome::kLinkEnded,
       "Bad answer from CORVANE: this build cannot play the stream yet",
       "home_bad_offer"},
  };
  return cases;
}

class CloudPlaySimFaults : public testing::TestWithParam<std::size_t> {};

// Refused and website-ended cases return before any link, since Ticket already shows the outcome.
// The other cases start a 720p30 link, take states until Ended, and still end the website session
// afterwards.
TEST_P(CloudPlaySimFaults, EndInTheirText) {
  const FaultCase& c = FaultCases()[GetParam()];
  Rig rig(c.faults, c.script, c.answer_offers);
  ASSERT_TRUE(rig.ready());
  rig.cloud->StartSession("any");
  if (c.outcome == Outcome::kRefused) {
    const PlayTicket t = rig.TicketWhen([](const PlayTicket& p) { return p.state == TicketState::kRefused; });
    EXPECT_EQ(t.state, TicketState::kRefused);
    EXPECT_EQ(t.message, c.text);
    return;
  }
  if (c.outcome == Outcome::kEndedByWebsite) {
    const PlayTicket t = rig.TicketWhen([](const PlayTicket& p) { return p.state == TicketState::kEnded; });
    EXPECT_EQ(t.state, TicketState::kEnded);
    EXPECT_TRUE(t.ended_by_service);
    EXPECT_EQ(t.end_reason, c.text);
    return;
  }
  ASSERT_EQ(rig.TicketWhen(Active).state, TicketState::kActive);
  rig.cloud->StartLink(720, 30, 5000, false);
  const auto states = rig.StatesUntil("");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().state, ostrel::SessionStateKind::Ended);
  EXPECT_EQ(states.back().text, c.text);
  EXPECT_EQ(states.back().code, c.code);
  EXPECT_EQ(states.back().failed, c.abnormal);
  rig.cloud->StopLink();
  rig.cloud->EndSession();
  EXPECT_TRUE(rig.sim.lines().wait_line("launcher/v1/end -> 200", 5000));
}

INSTANTIATE_TEST_SUITE_P(Cases, CloudPlaySimFaults, testing::Range<std::size_t>(0, FaultCases().size()),
                         [](const testing::TestParamInfo<std::size_t>& i) { return FaultCases()[i.param].name; });

// The phx-close flag closes the reply topic after the answer: the link ends as unreachable, yet
// EndSession still reaches the website.
TEST(CloudPlaySims, AReplyTopicClosedMidPlayEndsTheLinkAndTheWebsiteSessionStillEnds) {
  Rig rig({"phx-close"}, "accepted", true);
  ASSERT_TRUE(rig.ready());
  rig.cloud->StartSession("any");
  ASSERT_EQ(rig.TicketWhen(Active).state, TicketState::kActive);
  rig.cloud->StartLink(720, 30, 5000, false);
  const auto states = rig.StatesUntil("");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().text, kHomeUnreachable);
  EXPECT_EQ(states.back().code, "home_unreachable");
  EXPECT_TRUE(rig.agent->WaitFor("agent-sim: got answer"));
  EXPECT_TRUE(rig.agent->WaitFor("agent-sim: channel closed realtime:cv-s-"));
  rig.cloud->StopLink();
  rig.cloud->EndSession();
  EXPECT_TRUE(rig.sim.lines().wait_line("launcher/v1/end -> 200", 5000));
}

// With play-slow the service holds the start back. EndSession is called while the start is still
// pending, and the website must then see both the start finish and the end call.
TEST(CloudPlaySims, AStartLeftBeforeItsSlowAnswerIsStillEndedAtTheWebsite) {
  Rig rig({"play-slow"}, "accepted", true);
  ASSERT_TRUE(rig.ready());
  rig.cloud->StartSession("any");
  EXPECT_TRUE(rig.sim.lines().wait_line("launcher/v1/start held back", 5000));
  rig.cloud->EndSession();  // the user went home while the website thought
  EXPECT_TRUE(rig.sim.lines().wait_line("launcher/v1/start -> 200", 5000));
  EXPECT_TRUE(rig.sim.lines().wait_line("launcher/v1/end -> 200", 5000));
}

}  // namespace
