// Linking end to end: the engine process links console-sim processes on loopback.
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "console_fixture.h"
#include "frame_pipe.h"
#include "line_child.h"
#include "ostrel/link_messages.h"
#include "ostrel/messages.h"
#include "test_keys.h"

using ostrel::MessageBuilder;
using ostrel::Msg;
using ostrel::msg_type;
using testing_support::FramePipe;
using testing_support::LineChild;

namespace {

using LinkReply = ostrel::LinkResult;

// The reply read with the programs' own reader, and of exactly its layout's
// length: nothing may trail it.
std::optional<LinkReply> parse(const testing_support::Frame& f) {
  // The programs' own reader decodes first; the length check then refuses any payload with bytes
  // after the fields that reader used.
  auto l = ostrel::read_link_result(f.payload);
  if (!l) return std::nullopt;
  // Success: flag, empty message's 4-byte length, nickname with its length, 6-byte MAC, target,
  // two 16-byte keys, key type, pin. Failure: flag, message, code, app reason, HTTP status. A
  // failure with message "x" and code "refused" must be 1+4+1+4+7+4+4 = 25 bytes.
  const std::size_t length = l->ok ? 1 + 4 + 4 + l->nickname.size() + 6 + 4 + 16 + 16 + 4 + 4
                                   : 1 + 4 + l->message.size() + 4 + l->code.size() + 4 + 4;
  if (f.payload.size() != length) return std::nullopt;
  return l;
}

// Fixture whose simulators all use one host id, which the success test expects back as the MAC in
// the link result.
class LinkE2E : public testing_support::ConsoleFixture {
 protected:
  std::unique_ptr<LineChild> console(const std::string& address, bool ps5, std::vector<std::string> extra = {}) {
    // Inserted at the front so the caller's extra arguments, such as a --fault pair, follow the
    // host id.
    extra.insert(extra.begin(), {"--host-id", "A0B1C2D3E4F5"});
    return ConsoleFixture::console(address, ps5, std::move(extra));
  }

  // Sends a LinkLocal without reading any reply, so a test can act while the link runs, as the
  // cancel test does; console_pin 1234 is the value the success test expects back as pin.
  static void send_link(FramePipe& engine, const std::string& address, std::uint32_t target, std::uint32_t pin) {
    ostrel::LinkLocal request;
    request.address = address;
    request.target = target;
    request.psn_account_id = {1, 2, 3, 4, 5, 6, 7, 8};
    request.pin = pin;
    request.console_pin = 1234;
    MessageBuilder m = ostrel::build_link_local(request);
    ASSERT_TRUE(engine.send(m));
  }

  // The next LinkResult, parsed; nothing when none comes or it is malformed.
  static std::optional<LinkReply> next_result(FramePipe& engine, int timeout_ms = 15000) {
    // Nothing is returned both when no LinkResult arrives in time and when one arrives that parse
    // refuses, so callers see the two alike.
    auto f = engine.read_type(msg_type(Msg::LinkResult), timeout_ms);
    if (!f) return std::nullopt;
    return parse(*f);
  }

  // The default pin is the one every case expected to reach the console uses; the wrong-PIN case
  // passes its own.
  std::optional<LinkReply> link(FramePipe& engine, const std::string& address, std::uint32_t target,
                                std::uint32_t pin = 24681357) {
    send_link(engine, address, target, pin);
    return next_result(engine);
  }

  // Reads the simulator's <address>.state file in dir_ as name=value lines; rfind at position 0
  // tests for the prefix, and a missing file or name gives an empty string.
  std::string state_value(const std::string& address, const std::string& name) {
    std::ifstream in(dir_ + "/" + address + ".state");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
    return {};
  }
};

std::string hex(std::span<const std::uint8_t> b) {
  std::ostringstream s;
  // High nibble first, so the bytes a0 01 become "a001".
  for (auto x : b) s << "0123456789abcdef"[x >> 4] << "0123456789abcdef"[x & 15];
  return s.str();
}

}  // namespace

// Each case gets its own simulator and engine; targets of 1000000 and above must be announced as
// the first console kind in the search log line, so 1000100 and the two lower targets cover both
// branches.
TEST_F(LinkE2E, LinksPs5AndPs4AndHandsOverTheConsoleKeys) {
  struct Case {
    const char* address;
    bool ps5;
    std::uint32_t target;
  };
  for (const Case& c :
       {Case{"127.0.1.1", true, 1000100}, Case{"127.0.1.2", false, 1000}, Case{"127.0.1.3", false, 900}}) {
    SCOPED_TRACE(c.target);
    auto sim = console(c.address, c.ps5);
    FramePipe engine(CORVANE_TEST_ENGINE);
    const auto r = link(engine, c.address, c.target);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->ok) << r->message;
    EXPECT_EQ(r->nickname, c.ps5 ? "PS5-Sim" : "PS4-Sim");
    EXPECT_EQ(hex(r->mac), "a0b1c2d3e4f5");
    EXPECT_EQ(r->target, c.target);
    // The registration key arrives as the console's key text, zero-padded; the RP key as bytes.
    const std::string regist_key = state_value(c.address, "regist_key");
    ASSERT_EQ(regist_key.size(), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->regist_key.data())), regist_key);
    // The RP key is compared as lowercase hex, the form the simulator writes to its state file.
    EXPECT_EQ(hex(r->rp_key), state_value(c.address, "rp_key"));
    EXPECT_EQ(r->key_type, 2u);
    EXPECT_EQ(r->pin, 1234u);
    EXPECT_TRUE(engine.drain_logs(100).size() > 0);
    // Only the first log line is pinned: the search announcement on port 9295 naming the console
    // kind by target.
    EXPECT_EQ(engine.logs().front(),
              std::string("Link: search to ") + c.address + ":9295 (" + (c.target >= 1000000 ? "PS5" : "PS4") + ")");
  }
}

// Each case pairs a simulator fault, or a wrong pin, with the code and text the engine must
// return; only the refusal carries an HTTP status and application reason, and every other failure
// must report both as zero.
TEST_F(LinkE2E, EveryFailureEndsInItsCodeAndText) {
  struct Case {
    const char* name;
    const char* address;
    std::vector<std::string> faults;
    std::uint32_t pin;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"wrong PIN", "127.0.2.1", {}, 11112222, "refused", "the console refused the link"},
      {"no search answer",
       "127.0.2.2",
       {"--fault", "regist-no-search-answer"},
       24681357,
       "no-answer",
       "the console did not answer the search (keep the code on its screen; both devices must be on the same "
       "network)"},
      {"no listener",
       "127.0.2.3",
       {"--fault", "regist-no-listener"},
       24681357,
       "connect-failed",
       "the console answered but took no connection for the request"},
      {"unreadable reply",
       "127.0.2.4",
       {"--fault", "regist-unreadable-reply"},
       24681357,
       "bad-response",
       "the console's answer could not be read"},
      {"incomplete reply",
       "127.0.2.5",
       {"--fault", "regist-incomplete-reply"},
       24681357,
       "bad-response",
       "the console's answer could not be read"},
      {"reply without MAC",
       "127.0.2.6",
       {"--fault", "regist-no-mac"},
       24681357,
       "bad-response",
       "the console's answer could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = console(c.address, true, c.faults);
    FramePipe engine(CORVANE_TEST_ENGINE);
    const auto r = link(engine, c.address, 1000100, c.pin);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->message, c.message);
    // Only the refusal also has a log line that joins code, HTTP status and application reason.
    if (std::string(c.code) == "refused") {
      EXPECT_EQ(r->http_status, 403u);
      EXPECT_EQ(r->app_reason, 0x80108b09u);
      const auto logs = engine.drain_logs(100);
      EXPECT_NE(std::find(logs.begin(), logs.end(),
                          "Link failed: the console refused the link (code refused, HTTP 403, RP-Application-Reason "
                          "0x80108b09 (Regist failed, probably invalid PIN))"),
                logs.end());
    } else {
      EXPECT_EQ(r->http_status, 0u);
      EXPECT_EQ(r->app_reason, 0u);
    }
  }
}

// One engine serves every request in turn; broadcast and addresses not on this machine fail as
// search-failed before any search, and a truncated LinkLocal is answered with bad-request rather
// than ignored.
TEST_F(LinkE2E, RequestsRefusedBeforeAnySearch) {
  FramePipe engine(CORVANE_TEST_ENGINE);
  struct Case {
    std::string address;
    const char* code;
    const char* message;
  };
  for (const Case& c : {Case{"255.255.255.255", "search-failed", "sandbox: no broadcast"},
                        Case{"192.168.1.20", "search-failed", "sandbox: only addresses on this PC"}}) {
    const auto r = link(engine, c.address, 1000100);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->message, c.message);
  }
  // A request that ends early.
  MessageBuilder shortened(msg_type(Msg::LinkLocal));
  // Ends after address and target, leaving out account id, pin and console pin, so the reader
  // finds too few bytes.
  shortened.string("127.0.0.1").u32(1000100);
  ASSERT_TRUE(engine.send(shortened));
  const auto r = next_result(engine);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "bad-request");
  EXPECT_EQ(r->message, "bad request");
}

// Links through PSN refused before anything starts: an empty token, a
// request that ends early, and any link inside the network sandbox.
TEST_F(LinkE2E, LinksThroughPsnRefusedBeforeAnythingStarts) {
  // One engine takes three LinkPsn messages in turn, each of which must be refused with a
  // LinkResult without starting a link.
  FramePipe engine(CORVANE_TEST_ENGINE);
  ostrel::LinkPsn request;
  request.console_id.fill(0xab);
  request.ps5 = true;
  request.psn_account_id = {1, 2, 3, 4, 5, 6, 7, 8};
  // Built before psn_token is set, so this request carries an empty token.
  MessageBuilder empty_token = ostrel::build_link_psn(request);
  MessageBuilder shortened(msg_type(Msg::LinkPsn));
  // Cut after the token and console id, so the remaining fields are missing.
  shortened.string("token").bytes(request.console_id);
  request.psn_token = "a-token";
  // Complete and with a token, so only the sandbox can refuse it.
  MessageBuilder in_sandbox = ostrel::build_link_psn(request);
  struct Case {
    MessageBuilder* message;
    const char* code;
    const char* text;
  };
  for (const Case& c :
       {Case{&empty_token, "bad-request", "bad request"}, Case{&shortened, "bad-request", "bad request"},
        Case{&in_sandbox, "psn-connection", "sandbox: no PlayStation Network"}}) {
    ASSERT_TRUE(engine.send(*c.message));
    const auto r = next_result(engine);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->message, c.text);
  }
  // Nothing was started: no progress, and a cancel sends nothing.
  MessageBuilder cancel(msg_type(Msg::LinkCancel));
  ASSERT_TRUE(engine.send(cancel));
  EXPECT_FALSE(engine.read_type(msg_type(Msg::LinkProgress), 300));
  EXPECT_FALSE(engine.read_type(msg_type(Msg::LinkResult), 300));
}

TEST_F(LinkE2E, WithoutKeyMaterialTheLinkSaysWhereItLooked) {
  // Set in the test process so the engine child inherits it; the named file does not exist, so the
  // link must fail and the message must carry that path.
  setenv("OSE_KEY_FILE", (dir_ + "/missing-keys.txt").c_str(), 1);
  FramePipe engine(CORVANE_TEST_ENGINE);
  const auto r = link(engine, "127.0.2.9", 1000100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "bad-request");
  // rfind at 0 is a prefix test: the message must begin with the registration start text.
  EXPECT_EQ(r->message.rfind("could not start registration: ", 0), 0u) << r->message;
  EXPECT_NE(r->message.find(dir_ + "/missing-keys.txt"), std::string::npos) << r->message;
}

TEST_F(LinkE2E, CancelEndsTheRunningLink) {
  // The no-search-answer fault keeps the link waiting on its search, which is what gives the
  // cancel something to end.
  auto sim = console("127.0.3.1", true, {"--fault", "regist-no-search-answer"});
  FramePipe engine(CORVANE_TEST_ENGINE);
  send_link(engine, "127.0.3.1", 1000100, 24681357);
  // Waiting for the simulator's line makes sure the cancel arrives while the search is running,
  // not before the link has begun.
  ASSERT_TRUE(sim->wait_line("regist search ignored"));
  MessageBuilder cancel(msg_type(Msg::LinkCancel));
  ASSERT_TRUE(engine.send(cancel));
  const auto r = next_result(engine);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "cancelled");
  EXPECT_EQ(r->message, "registration cancelled");
  // Exactly one result per link.
  EXPECT_FALSE(engine.read_type(msg_type(Msg::LinkResult), 500));
}
