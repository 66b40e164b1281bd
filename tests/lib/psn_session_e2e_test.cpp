// The PSN web side end to end against service-sim's local PSN over TLS on
// loopback: the console list, a session created with its push channel, the
// scripted console joining and its OFFER arriving (a PS5 by command, a PS4
// woken through the profile service), the session deleted at the end, the
// faults the console and PSN can show, and the push server's chain repaired
// (or refused) through its "CA Issuers" addresses.
//
// Prints two figures: the client-side time from session creation to the
// console's OFFER (the scripted console's own delay taken out), and the
// session-message round trip through PSN (our message posted, the console's
// RESULT delivered over the push channel), p50 and p99.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "local_psn.h"
#include "log_sink.h"
#include "quorin/hex.h"
#include "quorin/holepunch.h"
#include "remote/candidate.h"
#include "remote/holepunch_session.h"

namespace {

using namespace quorin;
using testing_support::LogSink;

constexpr int kConsoleDelayMs = testing_support::kPsnConsoleDelayMs;

class LocalPsn : public testing_support::LocalPsn {
 public:
  explicit LocalPsn(const std::vector<std::string>& extra = {}) : testing_support::LocalPsn(extra) {
    hosts_.api = hosts_.push_lookup = hosts_.profile = host();
  }
  const QuorinPsnHosts& hosts() const { return hosts_; }

 private:
  QuorinPsnHosts hosts_;
};

std::array<std::uint8_t, 32> ps5_id() {
  std::array<std::uint8_t, 32> id{};
  EXPECT_TRUE(hex_decode_exact(testing_support::kPsnPs5Duid, id));
  return id;
}

struct SessionDeleter {
  void operator()(HolepunchSession* s) const { quorin_holepunch_session_fini(s); }
};
using SessionPtr = std::unique_ptr<HolepunchSession, SessionDeleter>;

std::string our_offer(HolepunchSession* s) {
  Candidate local;
  local.type = CandidateType::LOCAL;
  local.addr = "127.0.0.1";
  local.port = 40000;
  Candidate fixed = local;
  fixed.type = CandidateType::STATIC;
  return connection_request_json(make_offer_request(s->sid, s->peer_sid, s->local_hashed_id, {fixed, local}),
                                 s->account_id);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

TEST(PsnWeb, ConsoleListAndItsRefusal) {
  LocalPsn psn;
  ASSERT_TRUE(psn.ready());
  LogSink sink;
  std::vector<QuorinDeviceInfo> devices;
  ASSERT_EQ(quorin_holepunch_list_devices(psn.hosts(), psn.token(), QUORIN_HOLEPUNCH_CONSOLE_PS5, &devices, &sink.log),
            QUORIN_ERR_SUCCESS);
  ASSERT_EQ(devices.size(), 1u);  // the PS4 is not among the PS5 clients
  EXPECT_EQ(devices[0].name, "Living Room");
  EXPECT_TRUE(devices[0].remote_play_enabled);
  EXPECT_EQ(devices[0].device_id, ps5_id());

  EXPECT_NE(quorin_holepunch_list_devices(psn.hosts(), psn.token(), QUORIN_HOLEPUNCH_CONSOLE_PS4, &devices, &sink.log),
            QUORIN_ERR_SUCCESS);
  EXPECT_EQ(sink.count("Only PS5 is supported by the list devices function!"), 1);

  ASSERT_TRUE(psn.sim().SetFault("psn-list=401"));
  EXPECT_EQ(quorin_holepunch_list_devices(psn.hosts(), psn.token(), QUORIN_HOLEPUNCH_CONSOLE_PS5, &devices, &sink.log),
            QUORIN_ERR_HTTP_NONOK);
  EXPECT_TRUE(devices.empty());
  EXPECT_EQ(sink.count("quorin_holepunch_list_devices: request failed with HTTP code 401"), 1);

  QuorinPsnHosts unset;
  EXPECT_EQ(quorin_holepunch_list_devices(unset, psn.token(), QUORIN_HOLEPUNCH_CONSOLE_PS5, &devices, &sink.log),
            QUORIN_ERR_UNINITIALIZED);
  EXPECT_EQ(sink.count("the PSN web API host name is not configured"), 1);
}

TEST(PsnWeb, SessionUntilTheConsolesOfferThenDeleted) {
  LocalPsn psn;
  ASSERT_TRUE(psn.ready());
  LogSink sink;
  SessionPtr s(quorin_holepunch_session_init(&psn.hosts(), psn.token(), &sink.log));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->push_context_id.size(), 36u);

  const auto created_at = std::chrono::steady_clock::now();
  ASSERT_EQ(quorin_holepunch_session_create(s.get()), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(sink.count("websocket_thread_func: Connected to push notification WebSocket wss://"), 1);
  EXPECT_EQ(s->session_id.size(), 36u);
  EXPECT_EQ(s->online_id, "sim-user");
  ASSERT_EQ(quorin_holepunch_session_start(s.get(), ps5_id().data(), QUORIN_HOLEPUNCH_CONSOLE_PS5), QUORIN_ERR_SUCCESS);
  EXPECT_GE(sink.count("Holepunch session state: "), 4);

  // The key the console handed over is the one it printed.
  const auto key_line = psn.sim().lines().wait_line("psn console key ");
  ASSERT_TRUE(key_line);
  QuorinHolepunchKeys keys;
  ASSERT_EQ(quorin_holepunch_session_keys(s.get(), &keys), QUORIN_ERR_SUCCESS);
  EXPECT_NE(key_line->find("psn console key " + hex_encode(keys.console_key)), std::string::npos) << *key_line;

  SessionMessage offer;
  ASSERT_EQ(holepunch_session_wait_for_message(s.get(), HOLEPUNCH_OFFER, &offer), QUORIN_ERR_SUCCESS);
  const double to_offer_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - created_at).count();
  ASSERT_TRUE(offer.conn_request);
  ASSERT_FALSE(offer.conn_request->candidates.empty());
  EXPECT_EQ(offer.conn_request->candidates[0].addr, "127.0.0.1");

  // As punching does: acknowledge the console's offer, then send ours and
  // wait for its acknowledgement, many times over for the round trip.
  holepunch_session_set_state(s.get(), HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED);
  ASSERT_EQ(holepunch_session_send_message(s.get(), HOLEPUNCH_RESULT, offer.request_id, 0, "{}"), QUORIN_ERR_SUCCESS);
  std::vector<double> round_trips;
  for (int i = 0; i < 40; ++i) {
    const int id = holepunch_session_take_request_id(s.get());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(holepunch_session_send_message(s.get(), HOLEPUNCH_OFFER, id, 0, our_offer(s.get())), QUORIN_ERR_SUCCESS);
    ASSERT_EQ(holepunch_session_wait_for_ack(s.get(), id), QUORIN_ERR_SUCCESS);
    round_trips.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
  }
  std::printf("figure: session creation to the console's OFFER: %.1f ms (the console's own %d ms taken out)\n",
              to_offer_ms - kConsoleDelayMs, kConsoleDelayMs);
  std::printf("figure: session message posted to its RESULT over push: p50 %.2f ms, p99 %.2f ms (%zu)\n",
              percentile(round_trips, 0.5), percentile(round_trips, 0.99), round_trips.size());

  s.reset();
  EXPECT_EQ(sink.count("quorin_holepunch_session_fini: Holepunch session deleted."), 1);
  EXPECT_TRUE(psn.sim().lines().wait_line("DELETE /api/sessionManager/v1/remotePlaySessions/"));
}

// A PS4 is woken through the profile service instead of the PS5 command: its
// base address comes from the profile lookup, the wake-up names our online id,
// and the console that joins is whichever PS4 answers, so its id is taken
// from the membership rather than checked against one we gave.
TEST(PsnWeb, Ps4WokenThroughTheProfileServiceJoinsAndOffers) {
  LocalPsn psn;
  ASSERT_TRUE(psn.ready());
  LogSink sink;
  SessionPtr s(quorin_holepunch_session_init(&psn.hosts(), psn.token(), &sink.log));
  ASSERT_TRUE(s);
  ASSERT_EQ(quorin_holepunch_session_create(s.get()), QUORIN_ERR_SUCCESS);
  const std::array<std::uint8_t, 32> unknown{};
  ASSERT_EQ(quorin_holepunch_session_start(s.get(), unknown.data(), QUORIN_HOLEPUNCH_CONSOLE_PS4), QUORIN_ERR_SUCCESS);
  EXPECT_TRUE(psn.sim().lines().wait_line("GET /asm/v1/apps/me/baseUrls/userProfile -> 200"));
  // The wake-up carried this session's own values.
  EXPECT_TRUE(psn.sim().lines().wait_line("psn data1 " + hex_encode(s->data1) + " data2 " + hex_encode(s->data2)));
  const auto woken = psn.sim().lines().wait_line("/profile/v1/users/sim-user/remoteConsole/wakeUp?platform=PS4 -> ");
  ASSERT_TRUE(woken);
  EXPECT_NE(woken->find("-> 200 2 bytes (PS4 wake-up for Den)"), std::string::npos) << *woken;

  std::array<std::uint8_t, 32> ps4{};
  ASSERT_TRUE(hex_decode_exact(testing_support::kPsnPs4Duid, ps4));
  EXPECT_EQ(s->console_id, ps4);
  SessionMessage offer;
  ASSERT_EQ(holepunch_session_wait_for_message(s.get(), HOLEPUNCH_OFFER, &offer), QUORIN_ERR_SUCCESS);
  EXPECT_TRUE(offer.conn_request);
}

TEST(PsnWeb, Ps4WakeUpRefusals) {
  LocalPsn psn;
  ASSERT_TRUE(psn.ready());
  struct Case {
    const char* fault;  // nullptr: the profile host is not set
    QuorinError want;
    std::vector<const char*> lines;
  };
  const std::vector<Case> cases = {
      {"psn-wakeup-404",
       QUORIN_ERR_HTTP_NONOK,
       {"http_ps4_session_wakeup: Waking up ps4 console failed with HTTP code 404.",
        "http_ps4_session_wakeup: Please make sure PS4 is registered to your account and on or in rest mode."}},
      {nullptr,
       QUORIN_ERR_UNINITIALIZED,
       {"http_ps4_session_wakeup: the PSN profile lookup host name is not configured"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault ? c.fault : "no profile host");
    ASSERT_TRUE(psn.sim().Control("clear", "faults cleared"));
    if (c.fault) {
      ASSERT_TRUE(psn.sim().SetFault(c.fault));
    }
    QuorinPsnHosts hosts = psn.hosts();
    if (!c.fault) hosts.profile.clear();
    LogSink sink;
    SessionPtr s(quorin_holepunch_session_init(&hosts, psn.token(), &sink.log));
    ASSERT_EQ(quorin_holepunch_session_create(s.get()), QUORIN_ERR_SUCCESS);
    const std::array<std::uint8_t, 32> unknown{};
    EXPECT_EQ(quorin_holepunch_session_start(s.get(), unknown.data(), QUORIN_HOLEPUNCH_CONSOLE_PS4), c.want);
    for (const char* line : c.lines) EXPECT_EQ(sink.count(line), 1) << line;
  }
}

TEST(PsnWeb, FaultsOfPsnAndTheConsole) {
  LocalPsn psn;
  ASSERT_TRUE(psn.ready());
  enum class Step { create, start, offer };
  struct Case {
    const char* fault;
    Step fails_at;
    QuorinError want;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"psn-session-id-35", Step::create, QUORIN_ERR_INVALID_DATA,
       "http_create_session: Unexpected JSON schema, sessionId is not a UUIDv4, was '"},
      {"psn-customdata1=21", Step::start, QUORIN_ERR_UNKNOWN,
       "quorin_holepunch_session_start: customData1 is not text of 32 characters"},
      {"psn-join-other", Step::start, QUORIN_ERR_UNKNOWN,
       "quorin_holepunch_session_start: holepunch session does not contain console"},
      {"psn-terminate", Step::offer, QUORIN_ERR_CANCELED,
       "Holepunch session received Terminate message, terminating 1"},
      // These three go through.
      {"psn-customdata1=18", Step::offer, QUORIN_ERR_SUCCESS,
       "decode_customdata1: customData1 contains 2 extra byte(s); ignoring extras"},
      {"psn-offer-empty-peer-addr", Step::offer, QUORIN_ERR_SUCCESS, nullptr},
      {"psn-offer-repeat", Step::offer, QUORIN_ERR_SUCCESS, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(psn.sim().Control("clear", "faults cleared"));
    ASSERT_TRUE(psn.sim().SetFault(c.fault));
    LogSink sink;
    SessionPtr s(quorin_holepunch_session_init(&psn.hosts(), psn.token(), &sink.log));
    QuorinError err = quorin_holepunch_session_create(s.get());
    if (c.fails_at != Step::create) {
      ASSERT_EQ(err, QUORIN_ERR_SUCCESS);
      err = quorin_holepunch_session_start(s.get(), ps5_id().data(), QUORIN_HOLEPUNCH_CONSOLE_PS5);
    }
    SessionMessage offer;
    if (c.fails_at == Step::offer) {
      ASSERT_EQ(err, QUORIN_ERR_SUCCESS);
      err = holepunch_session_wait_for_message(s.get(), HOLEPUNCH_OFFER, &offer);
    }
    EXPECT_EQ(err, c.want);
    if (c.line) {
      EXPECT_EQ(sink.count(c.line), 1);
    }
    if (err == QUORIN_ERR_SUCCESS) {
      EXPECT_TRUE(offer.conn_request);
    }

    if (std::string(c.fault) == "psn-offer-repeat") {
      // While we punch, the push channel acknowledges the OFFER the console
      // repeats on its own; we acknowledge the first one ourselves.
      holepunch_session_set_state(s.get(), HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED);
      ASSERT_EQ(holepunch_session_send_message(s.get(), HOLEPUNCH_RESULT, offer.request_id, 0, "{}"),
                QUORIN_ERR_SUCCESS);
      const std::string ack = "psn console got RESULT reqId=" + std::to_string(offer.request_id);
      ASSERT_TRUE(psn.sim().lines().wait_line(ack));
      const int id = holepunch_session_take_request_id(s.get());
      ASSERT_EQ(holepunch_session_send_message(s.get(), HOLEPUNCH_OFFER, id, 0, our_offer(s.get())),
                QUORIN_ERR_SUCCESS);
      ASSERT_EQ(holepunch_session_wait_for_ack(s.get(), id), QUORIN_ERR_SUCCESS);
      EXPECT_TRUE(psn.sim().lines().wait_line(ack));
    }
  }
}

TEST(PsnWeb, APushChannelEndsOnceItsPingGoesUnanswered) {
  LocalPsn psn;
  ASSERT_TRUE(psn.ready());
  LogSink sink;
  SessionPtr s(quorin_holepunch_session_init(&psn.hosts(), psn.token(), &sink.log));
  ASSERT_EQ(quorin_holepunch_session_create(s.get()), QUORIN_ERR_SUCCESS);
  const char* kNoPong = "websocket_thread_func: Did not receive PONG in time.";
  // A ping every 5 s, each answered: the channel stays.
  ASSERT_TRUE(psn.sim().lines().wait_line("psn push ping answered", 8000));
  ASSERT_TRUE(psn.sim().lines().wait_line("psn push ping answered", 8000));
  EXPECT_EQ(sink.count(kNoPong), 0);
  // Then the server stops answering: the next check after the unanswered ping ends it.
  ASSERT_TRUE(psn.sim().SetFault("psn-no-pong"));
  ASSERT_TRUE(psn.sim().lines().wait_line("psn push ping left unanswered (psn-no-pong)", 8000));
  const auto unanswered = std::chrono::steady_clock::now();
  while (sink.count(kNoPong) == 0 && std::chrono::steady_clock::now() - unanswered < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(sink.count(kNoPong), 1);
  // Not at once: the channel waits for the next keep-alive check.
  EXPECT_GT(std::chrono::duration<double>(std::chrono::steady_clock::now() - unanswered).count(), 3.0);
}

TEST(PsnWeb, PushServerChainRepairedOrRefused) {
  struct Case {
    const char* chain;
    QuorinError want;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"aia:1", QUORIN_ERR_SUCCESS, "aia: path complete after 1 hop(s), "},
      {"aia:3", QUORIN_ERR_SUCCESS, "aia: path complete after 3 hop(s), "},
      {"aia:5", QUORIN_ERR_NETWORK, "aia: could not complete the chain after 4 fetch(es)"},
      {"aia-ftp", QUORIN_ERR_NETWORK, "aia: refusing non-http issuer URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chain);
    LocalPsn psn({"--psn-push-chain", c.chain});
    ASSERT_TRUE(psn.ready());
    LogSink sink;
    SessionPtr s(quorin_holepunch_session_init(&psn.hosts(), psn.token(), &sink.log));
    EXPECT_EQ(quorin_holepunch_session_create(s.get()), c.want);
    EXPECT_EQ(sink.count(c.line), 1);
    if (c.want != QUORIN_ERR_SUCCESS) {
      EXPECT_EQ(sink.count("chain recovery failed for wss://"), 1);
      EXPECT_EQ(sink.count("quorin_holepunch_session_create: Push notification websocket failed to open"), 1);
    }
  }
}

}  // namespace
