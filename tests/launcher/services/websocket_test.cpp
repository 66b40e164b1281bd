// The secure WebSocket against service-sim's realtime endpoint: the join and
// its reply, messages in fragments, binary and oversized messages, the
// closed reasons, and closing from any thread.
#include "websocket.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service_sim_fixture.h"

using corvane::WebSocketConnection;
using nlohmann::json;
using testing_support::ServiceSim;

namespace {

// A join as the realtime service takes it (it refuses any other).
const json kJoin = {
    {"topic", "realtime:play-1"},
    {"event", "phx_join"},
    {"payload",
     {{"config", {{"broadcast", {{"self", false}, {"ack", false}}}, {"presence", {{"key", ""}}}, {"private", false}}}}},
    {"ref", "1"},
    {"join_ref", "1"}};

// What a connection reported, gathered across its thread.
class Recorder {
 public:
  // Builds the opened, text and closed hooks in that order. Each hook records under the lock first
  // and then calls the test's optional extra hook, so that hook already sees the recorder updated.
  // The closed hook takes no extra. The lambdas capture this, so the recorder has to outlive the
  // connection's use of its callbacks.
  WebSocketConnection::Callbacks Callbacks(std::function<void()> opened = {},
                                           std::function<void(const std::string&)> text = {}) {
    return {[this, opened] {
              Note([&] { ++opened_; });
              if (opened) opened();
            },
            [this, text](const std::string& message) {
              Note([&] { texts_.push_back(message); });
              if (text) text(message);
            },
            [this](const std::string& reason) { Note([&] { reasons_.push_back(reason); }); }};
  }

  // Waits for the closed reason (at most 20 s); "" when none came.
  std::string WaitClosed() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return !reasons_.empty(); });
    return reasons_.empty() ? "" : reasons_.front();
  }
  // True only once n texts have arrived. A closed reason also ends the wait, so a connection that
  // dies does not cost the full 20 s, and the result is then false unless n texts were already
  // there.
  bool WaitTexts(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return texts_.size() >= n || !reasons_.empty(); }) &&
           texts_.size() >= n;
  }
  // Both accessors return copies taken under the lock, so the connection's thread can keep
  // appending while the test inspects them.
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  std::vector<std::string> reasons() {
    std::lock_guard lock(mutex_);
    return reasons_;
  }
  int opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  template <typename F>
  void Note(F f) {
    // Notified under the lock: a connection closed from its own callback
    // finishes on a detached thread, and the test may end (and this
    // recorder go) as soon as the waiter has the lock back.
    std::lock_guard lock(mutex_);
    f();
    changed_.notify_all();
  }
  // Guards the three records below and is the lock that changed_ waits with; every write goes
  // through Note.
  std::mutex mutex_;
  std::condition_variable changed_;
  int opened_ = 0;
  std::vector<std::string> texts_;
  std::vector<std::string> reasons_;
};

class WebSocketAgainstService : public ::testing::Test {
 protected:
  // An ASSERT in SetUp stops the test before its body when the simulator is not running.
  void SetUp() override { ASSERT_TRUE(sim_.ready()) << "service-sim did not start"; }
  // The simulator's own API key goes into the query; the refused-upgrade case below swaps in a
  // wrong key.
  std::string Realtime() const {
    return sim_.url("/realtime/v1/websocket?apikey=" + sim_.apikey() + "&vsn=1.0.0", "wss");
  }

  ServiceSim sim_;
};

TEST_F(WebSocketAgainstService, TheOpenedHookJoinsAndTheReplyArrives) {
  Recorder rec;
  // The opened hook needs the connection it belongs to, so self is filled in after construction;
  // the hook only runs after Start, by which time self is set.
  WebSocketConnection* self = nullptr;
  WebSocketConnection ws(rec.Callbacks([&] { self->Send(kJoin); }));
  self = &ws;
  // The last check of this test depends on this call: a second reply would mean this early join
  // was queued rather than dropped.
  ws.Send(kJoin);  // before the connection is open: dropped
  ws.Start(Realtime(), "Test WebSocket");
  ASSERT_TRUE(rec.WaitTexts(1));
  const json reply = json::parse(rec.texts()[0]);
  EXPECT_EQ(reply["event"], "phx_reply");
  EXPECT_EQ(reply["topic"], "realtime:play-1");
  EXPECT_EQ(reply["payload"]["status"], "ok");
  EXPECT_EQ(reply["ref"], "1");
  // The simulator logs the 101 upgrade together with the user agent the connection sent.
  EXPECT_TRUE(sim_.lines().wait_line("-> 101 (user agent CORVANE/0.3)"));
  ws.Close();
  // Read without waiting: the test expects Close to have delivered exactly one "closed" reason by
  // the time it returns.
  EXPECT_EQ(rec.reasons(), std::vector<std::string>{"closed"});
  EXPECT_EQ(rec.texts().size(), 1u) << "the join sent before opening went out";
}

TEST_F(WebSocketAgainstService, FragmentsJoinBinaryIsDroppedAndOversizeEnds) {
  struct Case {
    const char* fault;
    std::size_t texts;  // whole text messages expected before the end
    bool ends_by_itself;
  };
  // Each case sets one simulator fault, uses a fresh recorder and connection, and clears the fault
  // at the end, so no case sees another's fault.
  const Case cases[] = {
      {"ws-fragmented", 1, false},
      {"ws-binary", 1, false},
      {"ws-oversize", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(sim_.SetFault(c.fault));
    Recorder rec;
    WebSocketConnection* self = nullptr;
    WebSocketConnection ws(rec.Callbacks([&] { self->Send(kJoin); }));
    self = &ws;
    ws.Start(Realtime(), "Test WebSocket");
    if (c.ends_by_itself) {
      // The oversize message ends the connection by itself, with reason "closed" and no text
      // reaching the hook.
      EXPECT_EQ(rec.WaitClosed(), "closed");
    } else {
      ASSERT_TRUE(rec.WaitTexts(c.texts));
      // The reply is whole: it parses, and nothing else came.
      EXPECT_EQ(json::parse(rec.texts()[0])["event"], "phx_reply");
      // A heartbeat with ref "2" shows the connection still works after the fragmented or binary
      // frames; its reply must be the second text.
      ws.Send({{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", json::object()}, {"ref", "2"}});
      ASSERT_TRUE(rec.WaitTexts(2));
      EXPECT_EQ(json::parse(rec.texts()[1])["ref"], "2");
    }
    ws.Close();
    // Exactly two texts: under ws-binary the binary message was not passed on as text.
    EXPECT_EQ(rec.texts().size(), c.ends_by_itself ? 0u : 2u);
    EXPECT_EQ(rec.reasons().size(), 1u);
    ASSERT_TRUE(sim_.Control("clear", "faults cleared"));
  }
}

TEST_F(WebSocketAgainstService, AddressesAndPeersThatDoNotServeEndWithTheirReason) {
  struct Case {
    const char* what;
    std::string url;
    const char* fault;
    bool trusted;
    const char* reason_start;
  };
  // A plain ws scheme, https and a missing host are refused as "bad address"; the other cases fail
  // at connect time with an error number.
  const Case cases[] = {
      {"plain ws", sim_.url("/realtime/v1/websocket", "ws"), nullptr, true, "bad address"},
      {"https", sim_.url("/realtime/v1/websocket", "https"), nullptr, true, "bad address"},
      {"no host", "wss:///realtime", nullptr, true, "bad address"},
      {"a port nobody listens on", "wss://127.0.0.1:1/realtime", nullptr, true, "could not connect (error "},
      {"an unknown authority", Realtime(), nullptr, false, "could not connect (error "},
      {"a certificate for another host", Realtime(), "wrong-host", true, "could not connect (error "},
      {"a refused upgrade", sim_.url("/realtime/v1/websocket?apikey=wrong&vsn=1.0.0", "wss"), nullptr, true,
       "could not connect (error "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Trust is set on every case, so the single untrusted case does not carry over to the ones
    // after it.
    sim_.TrustItsAuthority(c.trusted);
    if (c.fault) {
      ASSERT_TRUE(sim_.SetFault(c.fault));
    }
    Recorder rec;
    WebSocketConnection ws(rec.Callbacks());
    ws.Start(c.url, "Test WebSocket");
    const std::string reason = rec.WaitClosed();
    // Close after the reason has already come must not add a second reason, which the next check
    // counts.
    ws.Close();
    ASSERT_EQ(rec.reasons().size(), 1u);
    ASSERT_FALSE(reason.empty());
    // rfind with position 0 returns 0 only when reason starts with reason_start.
    EXPECT_EQ(reason.rfind(c.reason_start, 0), 0u) << reason;
    if (reason != "bad address") {
      // Connect failures end with the error number in parentheses, and the test rejects an error
      // number of 0.
      EXPECT_EQ(reason.back(), ')');
      EXPECT_NE(reason, "could not connect (error 0)");
    }
    // No case here gets as far as opening, so the opened hook never runs.
    EXPECT_EQ(rec.opened(), 0);
    if (c.fault) {
      ASSERT_TRUE(sim_.Control("clear", "faults cleared"));
    }
  }
}

TEST_F(WebSocketAgainstService, CloseFromTheTextCallbackDoesNotDeadlock) {
  Recorder rec;
  WebSocketConnection* self = nullptr;
  // The text hook closes the connection from inside the connection's own callback; the Recorder's
  // note covers how that close finishes, and the test only waits for the reason.
  WebSocketConnection ws(rec.Callbacks([&] { self->Send(kJoin); }, [&](const std::string&) { self->Close(); }));
  self = &ws;
  ws.Start(Realtime(), "Test WebSocket");
  EXPECT_EQ(rec.WaitClosed(), "closed");
  // Only the join reply arrived before the close.
  EXPECT_EQ(rec.texts().size(), 1u);
}

TEST_F(WebSocketAgainstService, AMessageSentRightBeforeCloseStillGoesOut) {
  Recorder rec;
  WebSocketConnection* self = nullptr;
  WebSocketConnection ws(rec.Callbacks([&] { self->Send(kJoin); }));
  self = &ws;
  ws.Start(Realtime(), "Test WebSocket");
  ASSERT_TRUE(rec.WaitTexts(1));
  // Send and Close back to back: the simulator's log must still show this broadcast, so a message
  // sent just before Close still goes out.
  ws.Send({{"topic", "realtime:goodbye"}, {"event", "broadcast"}, {"payload", {{"type", "stop"}}}, {"ref", "2"}});
  ws.Close();
  EXPECT_TRUE(sim_.lines().wait_line("realtime recv broadcast realtime:goodbye"));
  ws.Send(kJoin);  // after Close: nothing goes out
  EXPECT_EQ(rec.reasons(), std::vector<std::string>{"closed"});
}

TEST_F(WebSocketAgainstService, SendsFromTwoThreadsWhileClosing) {
  Recorder rec;
  WebSocketConnection* self = nullptr;
  // Atomic because the opened hook sets it on the connection's thread while the test thread polls
  // it.
  std::atomic<bool> open{false};
  WebSocketConnection ws(rec.Callbacks([&] {
    self->Send(kJoin);
    open = true;
  }));
  self = &ws;
  ws.Start(Realtime(), "Test WebSocket");
  while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Two threads each send 400 broadcasts while the main thread closes about 20 ms in; sends that
  // race with Close must still go out as whole messages.
  auto sender = [&](const char* topic) {
    for (int i = 0; i < 400; ++i) {
      ws.Send({{"topic", topic}, {"event", "broadcast"}, {"payload", {{"n", i}}}, {"ref", std::to_string(i)}});
    }
  };
  std::thread a(sender, "realtime:a");
  std::thread b(sender, "realtime:b");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ws.Close();
  a.join();
  b.join();
  EXPECT_EQ(rec.reasons(), std::vector<std::string>{"closed"});
  // Messages went out whole, one after another: the service read every one it got.
  EXPECT_FALSE(sim_.lines().wait_line("realtime unreadable message", 500));
}

}  // namespace
