// Internet play end to end in the network lab: the engine behind the PC's
// router, outside the sandbox, the local PSN (service-sim) and the STUN
// servers on the lab's internet, and console-sim behind the console's router
// playing its part through the PSN's console link. The STUN servers must see
// an internet address, which a namespace with only loopback cannot give.
//
// Covers the steps' progress and log lines, the failures with their texts and
// codes, the stop in the middle of a step, and a link through PSN whose
// console never joins. Prints how long each step took, how long a play takes
// from its request to the first picture, and how soon a stop is answered,
// as "figure:" lines. Needs root; skipped elsewhere.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame_pipe.h"
#include "lab.h"
#include "line_child.h"
#include "local_psn.h"
#include "ostrel/engine_messages.h"
#include "ostrel/link_messages.h"
#include "ostrel/media_messages.h"
#include "ostrel/messages.h"
#include "ostrel/session_messages.h"
#include "test_keys.h"

using ostrel::MessageBuilder;
using ostrel::Msg;
using ostrel::msg_type;
using ostrel::SessionStateKind;
using testing_support::FramePipe;
using testing_support::LineChild;

namespace {

constexpr const char* kPsnAddress = "198.51.100.1";
constexpr const char* kConsoleLink = "9400";
// The console start's wait for the console is 30 s; this one joins later.
constexpr const char* kNeverJoinsDelayMs = "40000";
constexpr int kPastTheStartWaitMs = 45000;

const std::vector<std::string> kProgress = {
    "Checking your router (UPnP)...",       "Creating the PSN session...",     "Sending connection offer...",
    "Waiting for the console to answer...", "Punching through the routers...", "Starting the stream...",
};

std::array<std::uint8_t, 32> ConsoleId(const std::string& duid) {
  std::array<std::uint8_t, 32> id{};
  for (std::size_t i = 0; i < id.size(); ++i)
    id[i] = static_cast<std::uint8_t>(std::stoi(duid.substr(2 * i, 2), nullptr, 16));
  return id;
}

// A connection step that fails: the PSN fault that makes it fail (switched
// on for this attempt alone), the request, and what the engine must report.
struct FailingStep {
  const char* fault;  // a PSN fault, or nullptr
  std::array<std::uint8_t, 32> console_id;
  bool good_token;
  std::size_t steps;  // announced before the failure
  const char* label;
  const char* error;
  const char* code;
  const char* library_line;  // the library's line that names the cause, or nullptr
};

class InternetPlay : public testing_support::Lab {
 protected:
  void SetUp() override {
    keys_ = testing_support::make_test_keys();
    ASSERT_FALSE(keys_.empty());
    ::setenv("OSE_KEY_FILE", keys_.c_str(), 1);
    Up(PcRouter(), "preserving");
  }
  virtual std::string PcRouter() const { return "preserving"; }

  void TearDown() override {
    engine_.reset();
    console_.reset();
    psn_.reset();
    for (const std::string& dir : {cert_dir_, keys_.substr(0, keys_.find_last_of('/'))}) {
      std::error_code ignored;
      if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
    Lab::TearDown();
  }

  // The local PSN on the lab's internet with one PS5 on the account; with
  // console_link, console-sim plays that PS5 from behind its router,
  // otherwise the PSN's scripted console answers (its candidate reaches
  // nothing). Then an engine in the PC's namespace, outside the sandbox,
  // told where the PSN and the STUN servers are.
  void Start(std::vector<std::string> psn_extra, bool console_link, std::vector<std::string> console_extra = {}) {
    engine_.reset();
    console_.reset();
    psn_.reset();
    std::random_device random;
    if (cert_dir_.empty())
      cert_dir_ = (std::filesystem::temp_directory_path() / ("internet-play-" + std::to_string(random()))).string();
    const std::string ip = testing_support::find_tool("ip");
    std::vector<std::string> args = {
        "netns",           "exec",
        Namespace("inet"), CORVANE_TEST_SERVICE_SIM,
        "--apikey",        "lab-key-" + std::to_string(random()),
        "--cert-dir",      cert_dir_,
        "--bind",          kPsnAddress,
        "--psn-host",      kPsnAddress,
        "--psn-client",    std::string(testing_support::kPsnClientId) + ":" + testing_support::kPsnClientSecret,
        "--psn-console",   testing_support::kPsnPs5Duid + ",Living Room",
        "--psn-stun-list", "198.51.100.2:3478",
        "--psn-stun-list", "198.51.100.3:3478"};
    if (console_link) args.insert(args.end(), {"--psn-console-link", kConsoleLink});
    args.insert(args.end(), psn_extra.begin(), psn_extra.end());
    psn_ = std::make_unique<LineChild>(ip, args);
    const auto api = psn_->wait_line("service-sim: psn listening on https://", 15000);
    ASSERT_TRUE(api) << "service-sim did not start in the lab";
    ASSERT_TRUE(psn_->wait_line("service-sim: listening on", 15000));
    api_ = api->substr(api->find("https://") + 8);
    ::setenv("CORVANE_CA_FILE", (cert_dir_ + "/ca.pem").c_str(), 1);
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);

    if (console_link) {
      std::vector<std::string> console_args = {"netns",          "exec",
                                               Namespace("con"), CORVANE_TEST_CONSOLE_SIM,
                                               "--psn-link",     std::string(kPsnAddress) + ":" + kConsoleLink,
                                               "--psn-stun",     std::string(kPsnAddress) + ":3478",
                                               "--keys",         keys_};
      console_args.insert(console_args.end(), console_extra.begin(), console_extra.end());
      console_ = std::make_unique<LineChild>(ip, console_args);
      ASSERT_TRUE(console_->wait_line("console-sim: psn linked to", 15000)) << "console-sim did not reach the PSN";
    }

    ASSERT_TRUE(RunIn("pc", [&] {
      token_ = testing_support::psn_test_access_token(api_, cert_dir_ + "/ca.pem", testing_support::kPsnClientId,
                                                      testing_support::kPsnClientSecret);
    }));
    ASSERT_FALSE(token_.empty()) << "no PSN access token from the lab's PSN";

    ::unsetenv("OSE_NET_SANDBOX");
    for (const char* name : {"OSE_PSN_API_HOST", "OSE_PSN_PUSH_HOST", "OSE_PSN_PROFILE_HOST"})
      ::setenv(name, api_.c_str(), 1);
    ::setenv("OSE_STUN_IPV4_LIST_URL", ("https://" + api_ + "/stun/ipv4").c_str(), 1);
    ::setenv("OSE_STUN_SERVERS", "198.51.100.1:3478, 198.51.100.4:3478", 1);
    // The engine's UPnP search runs libminiupnpc, which parses a gateway's
    // headers with strtol on a buffer it never terminates; AddressSanitizer's
    // string checks read on and report it. An engine built with the sanitizer
    // leaves reports from inside that library to it (everything of ours is
    // still checked); other engines ignore the variable.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = asan ? asan : "";
    if (asan_options.find("suppressions=") == std::string::npos)
      ::setenv("ASAN_OPTIONS", (asan_options + ":suppressions=" CORVANE_MINIUPNPC_ASAN_SUPPRESSIONS).c_str(), 1);
    engine_ = std::make_unique<FramePipe>(
        ip, std::vector<std::string>{"netns", "exec", Namespace("pc"), CORVANE_TEST_ENGINE});
    ASSERT_TRUE(engine_->started());
  }

  void Play(const std::array<std::uint8_t, 32>& console_id, const std::string& token,
            const ostrel::LinkResult* keys = nullptr) {
    ostrel::SessionStart request;
    if (keys) {
      request.regist_key = keys->regist_key;
      request.rp_key = keys->rp_key;
    }
    request.ps5 = true;
    request.psn_account_id = {1, 2, 3, 4, 5, 6, 7, 8};
    request.height = 720;
    request.fps = 60;
    request.internet = true;
    request.psn_token = token;
    request.console_id = console_id;
    MessageBuilder m = ostrel::build_session_start(request);
    ASSERT_TRUE(engine_->send(m));
  }
  void Play() { Play(ConsoleId(testing_support::kPsnPs5Duid), token_); }

  // SessionStates until one satisfies done (kept as the last) or the time is up.
  std::vector<ostrel::SessionState> StatesUntil(const std::function<bool(const ostrel::SessionState&)>& done,
                                                int timeout_ms) {
    std::vector<ostrel::SessionState> states;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      auto f = engine_->read_type(msg_type(Msg::SessionState), std::max(left, 1));
      if (!f) break;
      auto s = ostrel::read_session_state(f->payload);
      if (!s) break;
      states.push_back(*s);
      if (done(*s)) break;
    }
    return states;
  }
  std::vector<ostrel::SessionState> StatesUntilProgress(const std::string& text, int timeout_ms = 30000) {
    return StatesUntil(
        [&](const ostrel::SessionState& s) { return s.state == SessionStateKind::Progress && s.text == text; },
        timeout_ms);
  }
  std::vector<ostrel::SessionState> StatesUntilEnded(int timeout_ms) {
    return StatesUntil([](const ostrel::SessionState& s) { return s.state == SessionStateKind::Ended; }, timeout_ms);
  }

  static std::vector<std::string> Texts(const std::vector<ostrel::SessionState>& states) {
    std::vector<std::string> texts;
    for (const auto& s : states)
      if (s.state == SessionStateKind::Progress) texts.push_back(s.text);
    return texts;
  }

  // Progress texts up to and including the given step.
  static std::vector<std::string> ProgressThrough(std::size_t steps) {
    std::vector<std::string> texts = {""};
    texts.insert(texts.end(), kProgress.begin(), kProgress.begin() + steps);
    return texts;
  }

  // A stop while `shown` is the progress: the SessionStates that come before
  // its acknowledgement (their log lines go to stop_logs_), and the time
  // until it came, printed.
  // limit_s: how long the stop may take; a step's waits end at once, but the
  // hole-punch session's end joins a UPnP search still running.
  std::vector<ostrel::SessionState> Stop(const std::string& shown, double limit_s = 5.0) {
    std::vector<ostrel::SessionState> states;
    MessageBuilder stop = ostrel::build_session_stop(false);
    const auto sent = std::chrono::steady_clock::now();
    if (!engine_->send(stop)) {
      ADD_FAILURE() << "the stop could not be sent";
      return states;
    }
    const auto deadline = sent + std::chrono::seconds(10);
    bool acknowledged = false;
    while (!acknowledged && std::chrono::steady_clock::now() < deadline) {
      auto f = engine_->read_frame(200);
      if (!f) continue;
      if (f->type == msg_type(Msg::SessionStopped)) {
        acknowledged = true;
      } else if (f->type == msg_type(Msg::LogLine)) {
        if (auto line = ostrel::read_log_line(f->payload)) stop_logs_.push_back(line->text);
      } else if (f->type == msg_type(Msg::SessionState)) {
        if (auto state = ostrel::read_session_state(f->payload)) states.push_back(*state);
      }
    }
    if (!acknowledged) {
      ADD_FAILURE() << "no 152 after the stop";
      return states;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    std::printf("figure: internet play stopped during \"%s\": 152 after %.3f s\n", shown.c_str(), seconds);
    EXPECT_LT(seconds, limit_s) << "the stop waited out a step: " << ::testing::PrintToString(stop_logs_);
    return states;
  }

  // A stop during one of the connection steps: its acknowledgement alone,
  // then nothing more from the attempt.
  void StopAndExpectSilence(const std::string& shown, double limit_s = 5.0) {
    stop_logs_.clear();
    const auto states = Stop(shown, limit_s);
    EXPECT_TRUE(states.empty()) << "the stop of a connection step brought a SessionState before its 152: "
                                << (states.empty() ? "" : states.front().text + " " + states.front().code);
    EXPECT_FALSE(engine_->read_type(msg_type(Msg::SessionState), 3000)) << "a report after the stop";
    std::vector<std::string> logs = stop_logs_;
    logs.insert(logs.end(), engine_->logs().begin(), engine_->logs().end());
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Canceling establishing connection over PSN"), logs.end());
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& l) {
                              return l.rfind("Internet play: ", 0) == 0 && l.find(" failed: ") != std::string::npos;
                            }),
              0)
        << ::testing::PrintToString(logs);
  }

  // A link through PSN to the account's PS5: the progress texts it sent and
  // its one result.
  bool SendLink() {
    ostrel::LinkPsn link;
    link.psn_token = token_;
    link.console_id = ConsoleId(testing_support::kPsnPs5Duid);
    link.ps5 = true;
    link.psn_account_id = {1, 2, 3, 4, 5, 6, 7, 8};
    MessageBuilder m = ostrel::build_link_psn(link);
    return engine_->send(m);
  }
  std::optional<ostrel::LinkResult> Link(std::vector<std::string>* progress, int timeout_ms) {
    if (!SendLink()) return std::nullopt;
    std::optional<ostrel::LinkResult> result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!result && std::chrono::steady_clock::now() < deadline) {
      auto f = engine_->read_frame(1000);
      if (!f) continue;
      if (f->type == msg_type(Msg::LogLine)) {
        if (auto line = ostrel::read_log_line(f->payload)) link_logs_.push_back(line->text);
        continue;
      }
      if (f->type == msg_type(Msg::LinkProgress))
        progress->push_back(ostrel::read_text_message(f->payload).value_or("?"));
      if (f->type == msg_type(Msg::LinkResult)) result = ostrel::read_link_result(f->payload);
      EXPECT_NE(f->type, msg_type(Msg::SessionState)) << "a link reports no SessionState";
    }
    return result;
  }

  // One failing attempt, checked against what the engine must report.
  void ExpectFailure(const FailingStep& c);

  // Prints how long each connection step took, from the engine's lines.
  static void PrintStepFigures(const std::string& what, const std::vector<std::string>& lines) {
    const std::regex ok("Internet play: (.+) ok \\(([0-9]+\\.[0-9]) s\\)");
    std::string steps;
    for (const std::string& l : lines) {
      std::smatch m;
      if (std::regex_match(l, m, ok)) steps += (steps.empty() ? "" : ", ") + m[1].str() + " " + m[2].str() + " s";
    }
    std::printf("figure: internet play steps (%s): %s\n", what.c_str(), steps.c_str());
  }

  // A fault of the PSN's switched on ("fault NAME[=VALUE]") or off ("clear NAME").
  void PsnControl(const std::string& line) {
    ASSERT_TRUE(psn_->send_line(line));
    const std::string name = line.substr(line.find(' ') + 1);
    ASSERT_TRUE(psn_->wait_line("fault " + name + (line.rfind("fault ", 0) == 0 ? " set" : " cleared"), 5000))
        << "the PSN did not take " << line;
  }

  std::string Log(const std::string& prefix) const {
    for (const std::string& l : engine_->logs())
      if (l.rfind(prefix, 0) == 0) return l;
    return {};
  }

  std::unique_ptr<LineChild> psn_, console_;
  std::unique_ptr<FramePipe> engine_;
  std::string keys_, cert_dir_, api_, token_;
  std::vector<std::string> link_logs_;  // the engine's lines while a link ran
  std::vector<std::string> stop_logs_;  // the engine's lines while a stop ran
};

// The PC's router, and how the router line describes it.
struct Router {
  const char* kind;
  const char* line;
};

class InternetPlayRouters : public InternetPlay, public ::testing::WithParamInterface<Router> {
 protected:
  std::string PcRouter() const override { return GetParam().kind; }
};

TEST_P(InternetPlayRouters, StepsAnnouncedInOrderThenTheRouterLine) {
  Start({}, true);
  if (HasFatalFailure()) return;
  Play();
  const auto states = StatesUntilProgress("Starting the stream...");
  EXPECT_EQ(Texts(states), ProgressThrough(6)) << ::testing::PrintToString(engine_->logs());
  for (const auto& s : states) {
    EXPECT_FALSE(s.failed);
    EXPECT_EQ(s.code, "");
  }
  engine_->drain_logs();
  const std::regex ok(
      "Internet play: (UPnP discovery|PSN session|offer|console start|control hole punch) ok "
      "\\([0-9]+\\.[0-9] s\\)");
  std::vector<std::string> timed;
  for (const std::string& l : engine_->logs())
    if (std::regex_match(l, ok)) timed.push_back(l.substr(15, l.find(" ok (") - 15));
  EXPECT_EQ(timed, (std::vector<std::string>{"UPnP discovery", "PSN session", "offer", "console start",
                                             "control hole punch"}));
  PrintStepFigures(std::string("PC router ") + GetParam().kind, engine_->logs());
  EXPECT_EQ(Log("Internet play: this side's router"), GetParam().line);
  EXPECT_TRUE(console_->wait_line("console-sim: psn control path up", 2000));
  // The library session runs on its own from here; the stop ends it.
  MessageBuilder stop = ostrel::build_session_stop(false);
  ASSERT_TRUE(engine_->send(stop));
  EXPECT_TRUE(engine_->read_type(msg_type(Msg::SessionStopped), 10000));
}

INSTANTIATE_TEST_SUITE_P(
    PcRouters, InternetPlayRouters,
    ::testing::Values(Router{"preserving",
                             "Internet play: this side's router keeps ports as they are (STUN port step 0)"},
                      // The router mapped the port: no STUN analysis ran.
                      Router{"upnp", "Internet play: this side's router was not tested (STUN port step -1)"}),
    [](const ::testing::TestParamInfo<Router>& info) { return std::string(info.param.kind); });

void InternetPlay::ExpectFailure(const FailingStep& c) {
  SCOPED_TRACE(c.code);
  if (c.fault) PsnControl(std::string("fault ") + c.fault);
  if (HasFatalFailure()) return;
  Play(c.console_id, c.good_token ? token_ : "not-a-token");
  const auto states = StatesUntilEnded(60000);
  if (c.fault) PsnControl(std::string("clear ") + std::string(c.fault).substr(0, std::string(c.fault).find('=')));
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(Texts(states), ProgressThrough(c.steps));
  const ostrel::SessionState& end = states.back();
  EXPECT_EQ(end.state, SessionStateKind::Ended);
  EXPECT_TRUE(end.failed);
  EXPECT_EQ(end.text, std::string("internet connection failed (") + c.label + ": " + c.error + ")");
  EXPECT_EQ(end.code, c.code);
  engine_->drain_logs();
  EXPECT_NE(Log(std::string("Internet play: ") + c.label + " failed: " + c.error), "")
      << ::testing::PrintToString(engine_->logs());
  if (c.library_line) {
    const auto& logs = engine_->logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(), std::string("[quorin] ") + c.library_line), logs.end())
        << ::testing::PrintToString(logs);
  }
  // The attempt is over: nothing more comes until the next request.
  EXPECT_FALSE(engine_->read_type(msg_type(Msg::SessionState), 500));
}

TEST_F(InternetPlay, AFailingStepEndsTheAttemptWithItsTextAndCode) {
  // The scripted console joins, but its candidate answers nothing; an
  // unrelated session's deletion arrives with its key.
  Start({"--fault", "psn-delete-other"}, false);
  if (HasFatalFailure()) return;
  std::array<std::uint8_t, 32> not_on_the_account{};
  not_on_the_account.fill(0x5a);
  const auto ps5 = ConsoleId(testing_support::kPsnPs5Duid);
  const FailingStep cases[] = {
      // A token PSN does not know fails its first request, the push-server lookup...
      {nullptr, ps5, false, 2, "PSN session", "Unknown", "internet:psn-session:http",
       "get_push_server: request failed with HTTP code 401"},
      // ...and PSN may refuse the session itself after that lookup went through.
      {"psn-create-401", ps5, true, 2, "PSN session", "Unknown", "internet:psn-session:http",
       "http_create_session: request failed with HTTP code 401"},
      {nullptr, not_on_the_account, true, 4, "console start", "Unknown", "internet:console-start:http", nullptr},
      {nullptr, ps5, true, 5, "control hole punch", "No route to host", "internet:punch:unreachable", nullptr},
  };
  for (const FailingStep& c : cases) ExpectFailure(c);
}

// PSN deletes the client's own session: the push socket ends with the
// deletion, so what the step waits for never comes and its wait runs out.
TEST_F(InternetPlay, OurSessionDeletedOnPsnEndsTheWaitingStepWhenItsWaitRunsOut) {
  Start({}, false);
  if (HasFatalFailure()) return;
  const auto ps5 = ConsoleId(testing_support::kPsnPs5Duid);
  const FailingStep cases[] = {
      // While the console is awaited: it never joins (host down).
      {"psn-delete-own=start", ps5, true, 4, "console start", "Host is down", "internet:console-start:unreachable",
       "quorin_holepunch_session_start: Timed out waiting for holepunch session start notifications."},
      // While the holes are punched: our OFFER is never acknowledged.
      {"psn-delete-own=punch", ps5, true, 5, "control hole punch", "Timeout", "internet:punch:timeout",
       "quorin_holepunch_session_punch_holes: Timed out waiting for ACK of our connection offer."},
  };
  for (const FailingStep& c : cases) {
    engine_->drain_logs();
    const std::size_t before = engine_->logs().size();
    ExpectFailure(c);
    const auto& logs = engine_->logs();
    EXPECT_NE(std::find(logs.begin() + static_cast<std::ptrdiff_t>(before), logs.end(),
                        "[quorin] websocket_thread_func: Holepunch session was deleted on PSN server, exiting...."),
              logs.end())
        << c.fault << ::testing::PrintToString(logs);
  }
}

TEST_F(InternetPlay, AStopDuringAStepIsAnsweredOnlyByItsAcknowledgement) {
  // While the offer waits for the UPnP search (this router has no gateway):
  // the offer ends at once, and the stop is answered when the search, which
  // cannot be interrupted, has run out (about 7 s from its start).
  Start({}, false);
  if (HasFatalFailure()) return;
  Play();
  EXPECT_EQ(Texts(StatesUntilProgress("Sending connection offer...")), ProgressThrough(3));
  StopAndExpectSilence("Sending connection offer...", 10.0);
  // ...while the console is awaited (it joins only after the start's wait)...
  Start({"--psn-console-delay-ms", kNeverJoinsDelayMs}, false);
  if (HasFatalFailure()) return;
  Play();
  EXPECT_EQ(Texts(StatesUntilProgress("Waiting for the console to answer...")), ProgressThrough(4));
  StopAndExpectSilence("Waiting for the console to answer...");
  // A link through PSN cancelled there ends without any result.
  ASSERT_TRUE(SendLink());
  for (auto f = engine_->read_type(msg_type(Msg::LinkProgress), 30000); f;
       f = engine_->read_type(msg_type(Msg::LinkProgress), 30000)) {
    if (ostrel::read_text_message(f->payload) == "Waiting for the console to answer...") break;
  }
  // The cancel wakes the attempt's waits: the probe behind it is answered at
  // once, not after the console start's wait.
  MessageBuilder cancel(msg_type(Msg::LinkCancel));
  MessageBuilder probe = ostrel::build_pipe_probe({7, 0});
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine_->send(cancel) && engine_->send(probe));
  bool answered = false, canceled = false;
  const auto quiet_until = sent + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < quiet_until) {
    auto f = engine_->read_frame(200);
    if (!f) continue;
    if (f->type == msg_type(Msg::LogLine)) {
      const auto line = ostrel::read_log_line(f->payload);
      canceled = canceled || (line && line->text == "Canceling establishing connection over PSN");
    } else if (f->type == msg_type(Msg::PipeProbeReply) && !answered) {
      answered = true;
      EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
    } else {
      ADD_FAILURE() << "after the link's cancel: " << ostrel::msg_name(f->type);
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(canceled);
  // ...and while the holes are punched towards a candidate that never answers.
  Start({}, false);
  if (HasFatalFailure()) return;
  Play();
  EXPECT_EQ(Texts(StatesUntilProgress("Punching through the routers...")), ProgressThrough(5));
  StopAndExpectSilence("Punching through the routers...");
}

TEST_F(InternetPlay, AStopWhileTheStreamStartsEndsTheSessionAsStoppedBeforeItsAcknowledgement) {
  // The console leaves the session's first Ctrl request unanswered, so the
  // started session waits there (up to 10 s) while "Starting the stream..."
  // is shown.
  Start({}, true, {"--fault", "ctrl-ignore-first"});
  if (HasFatalFailure()) return;
  Play();
  EXPECT_EQ(Texts(StatesUntilProgress("Starting the stream...", 60000)), ProgressThrough(6));
  ASSERT_TRUE(console_->wait_line("ctrl request left unanswered", 30000)) << "the session never reached Ctrl";
  stop_logs_.clear();
  const auto states = Stop("Starting the stream...");
  // The connection steps are over: the session itself was started, and the
  // stop ends it as stopped - no failure, no code - before the 152.
  ASSERT_EQ(states.size(), 1u) << ::testing::PrintToString(stop_logs_);
  const std::string why =
      "a stop while Ctrl awaits its start reply must end the session as stopped (quit reason 1), not as a Ctrl "
      "failure: the canceled wait is the stop's doing; engine lines: " +
      ::testing::PrintToString(stop_logs_);
  EXPECT_EQ(states[0].state, SessionStateKind::Ended);
  EXPECT_FALSE(states[0].failed) << why;
  EXPECT_EQ(states[0].text, "Stopped") << why;
  EXPECT_EQ(states[0].code, "") << why;
  EXPECT_FALSE(engine_->read_type(msg_type(Msg::SessionState), 3000)) << "a report after the stop";
}

TEST_F(InternetPlay, AConsoleThatNeverJoinsEndsPlayAndLinkAsUnreachable) {
  Start({"--psn-console-delay-ms", kNeverJoinsDelayMs}, false);
  if (HasFatalFailure()) return;
  Play();
  const auto states = StatesUntilEnded(kPastTheStartWaitMs);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(Texts(states), ProgressThrough(4));
  EXPECT_EQ(states.back().text, "internet connection failed (console start: Host is down)");
  EXPECT_EQ(states.back().code, "internet:console-start:unreachable");

  // The same through a link: its progress in 121, its end in one 120.
  std::vector<std::string> progress;
  const auto result = Link(&progress, kPastTheStartWaitMs);
  EXPECT_EQ(progress, std::vector<std::string>(kProgress.begin(), kProgress.begin() + 4));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->code, "internet:console-start:unreachable");
  EXPECT_EQ(result->message,
            "the console could not be reached through PlayStation Network (console start: Host is down). It has to be "
            "on (or in rest mode with its internet connection kept), signed in to this account, with Remote Play "
            "enabled");
  EXPECT_FALSE(engine_->read_type(msg_type(Msg::LinkResult), 1000)) << "a second result";
}

}  // namespace

namespace {

TEST_F(InternetPlay, ALinkThroughPsnHandsOverTheKeysAndThePlayStreams) {
  Start({}, true);
  if (HasFatalFailure()) return;
  std::vector<std::string> progress;
  const auto linked = Link(&progress, 60000);
  std::vector<std::string> expected(kProgress.begin(), kProgress.begin() + 5);
  expected.push_back("Asking the console for its keys...");
  EXPECT_EQ(progress, expected);
  ASSERT_TRUE(linked) << ::testing::PrintToString(link_logs_);
  ASSERT_TRUE(linked->ok) << linked->message << " " << linked->code << ::testing::PrintToString(link_logs_);
  EXPECT_NE(linked->regist_key, decltype(linked->regist_key){});
  EXPECT_NE(linked->rp_key, decltype(linked->rp_key){});
  EXPECT_FALSE(engine_->read_type(msg_type(Msg::LinkResult), 1000)) << "a second result";

  // Played with the keys the link brought, timed from the request to the
  // first picture.
  const auto requested = std::chrono::steady_clock::now();
  Play(ConsoleId(testing_support::kPsnPs5Duid), token_, &*linked);
  std::vector<ostrel::SessionState> states;
  std::vector<std::string> lines;
  std::optional<double> first_picture;
  const auto deadline = requested + std::chrono::seconds(70);
  while (!first_picture && std::chrono::steady_clock::now() < deadline) {
    auto f = engine_->read_frame(1000);
    if (!f) continue;
    if (f->type == msg_type(Msg::VideoFrame)) {
      first_picture = std::chrono::duration<double>(std::chrono::steady_clock::now() - requested).count();
    } else if (f->type == msg_type(Msg::LogLine)) {
      if (auto line = ostrel::read_log_line(f->payload)) lines.push_back(line->text);
    } else if (f->type == msg_type(Msg::SessionState)) {
      if (auto state = ostrel::read_session_state(f->payload)) states.push_back(*state);
      if (!states.empty() && states.back().state == SessionStateKind::Ended) break;
    }
  }
  EXPECT_EQ(Texts(states), ProgressThrough(6));
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().state, SessionStateKind::Streaming)
      << states.back().text << " " << states.back().code << ::testing::PrintToString(lines);
  ASSERT_TRUE(first_picture) << "no picture";
  PrintStepFigures("play after a link, PC router preserving", lines);
  std::printf("figure: internet play from the start request (40) to the first picture (141): %.2f s\n", *first_picture);
  MessageBuilder stop = ostrel::build_session_stop(false);
  ASSERT_TRUE(engine_->send(stop));
  EXPECT_TRUE(engine_->read_type(msg_type(Msg::SessionStopped), 10000));
}

}  // namespace
