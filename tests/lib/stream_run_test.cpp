// Whole sessions against the simulated console on loopback, through the
// network test and the stream connection: the measured path, the fallback
// without a network test, console messages reaching events, the disconnect
// both ways, and the stream faults ending as they must.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net_socket.h"
#include "quorin/key_material.h"
#include "regist_responder.h"
#include "session_internal.h"
#include "session_responder.h"
#include "stream_ports.h"

#include "stream_session_fixture.h"

namespace {

using namespace quorin;
using stream_fixture::StreamRun;

// The console is started with both network-test MTU results fixed. The client's log must then
// report exactly 1200 inbound and 1100 outbound, and the launch spec the console records must
// carry the inbound value.
TEST_F(StreamRun, ConnectsAfterMeasuringThePathAndCarriesConsoleMessages) {
  start_console("127.0.0.61", {"senkusha-mtu-in=1200", "senkusha-mtu-out=1100"});
  start_session();
  // This is an ASSERT because every later check needs a connected stream; without it each of the
  // following waits would run to the fixture's 30 s deadline before failing.
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_CONNECTED));
  EXPECT_NE(client_.find("Senkusha determined inbound MTU 1200"), "");
  EXPECT_NE(client_.find("Senkusha determined outbound MTU 1100"), "");
  EXPECT_NE(client_.find("Senkusha determined average RTT"), "");
  // The launch spec carries the measured inbound MTU; its other members were checked by the console.
  EXPECT_NE(console_.find("stream big ok width=1280 height=720 mtu=1200"), "");
  // These use wait_line rather than find because the lines come from client messages sent after
  // the connect, so they may not be recorded yet when the connected event arrives.
  EXPECT_TRUE(console_.wait_line("stream controller connected=1 type=6"));
  EXPECT_TRUE(console_.wait_line("stream microphone 01100000bb80000001e000000001"));
  EXPECT_TRUE(console_.wait_line("stream heartbeat"));

  // control makes the simulated console send this message on the stream, and the test then waits
  // for the client to turn it into a session event.
  ASSERT_TRUE(ports_->control("stream rumble 00c864"));
  SessionEvent e;
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_RUMBLE, &e));
  EXPECT_EQ(e.rumble.left, 0xc8);
  ASSERT_TRUE(
      ports_->control("stream pad17 0310203000"
                      "00000000000000"
                      "0203000000"));
  // wait_event scans every recorded event, so these two waits pass whatever order the client
  // raises the player-index and haptic-intensity events in.
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_PLAYER_INDEX, &e));
  EXPECT_EQ(e.player_index, 3);
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_HAPTIC_INTENSITY, &e));
  EXPECT_EQ(e.intensity, 2);
  ASSERT_TRUE(
      ports_->control("stream trigger 00010200000a0b0c0d0e0f10111213141516171819"
                      "1a1b1c1d1e1f20"));
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_TRIGGER_EFFECTS, &e));
  EXPECT_EQ(e.trigger_effects.type_right, 2);

  // A disconnect started by the console and carrying a reason must end with the remote-shutdown
  // quit reason, and the client's log must hold the reason text in quotes.
  ASSERT_TRUE(ports_->control("stream disconnect Server shutting down"));
  e = quit();
  EXPECT_EQ(e.quit.reason, QUORIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN);
  EXPECT_NE(client_.find("Remote disconnected from StreamConnection with reason \"Server shutting down\""), "");
  // The client says it is gone too, as after a stop.
  EXPECT_TRUE(console_.wait_line("stream disconnect \"Client Disconnecting\""));
}

TEST_F(StreamRun, ConsoleMessagesArriveOnceAndInOrderThroughLossReorderAndDuplication) {
  start_console("127.0.0.69", {"takion-seed=11"});
  start_session();
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_CONNECTED));
  // From here a quarter of the console's datagrams are lost, a quarter held back
  // behind the next one and a quarter sent twice; its data chunks are resent
  // until acknowledged.
  for (const char* f : {"takion-loss=25", "takion-reorder=25", "takion-dup=25"}) ASSERT_TRUE(ports_->set_fault(f));
  constexpr int kMessages = 20;
  for (int i = 1; i <= kMessages; i++) {
    char line[32];
    // The two hex digits after 00 become rumble.left, as 00c864 gave 0xc8 above. For example, i=20
    // sends "stream rumble 001464" and should arrive as left 0x14 = 20.
    std::snprintf(line, sizeof(line), "stream rumble 00%02x64", i);
    ASSERT_TRUE(ports_->control(line));
  }
  const auto rumbles = client_.wait_events(SESSION_EVENT_RUMBLE, kMessages);
  ASSERT_EQ(rumbles.size(), static_cast<std::size_t>(kMessages));
  // Left values 1 to 20 in position order show that each message arrived once and in the order
  // sent. A duplicate or a swap would break the sequence.
  for (int i = 0; i < kMessages; i++) EXPECT_EQ(rumbles[static_cast<std::size_t>(i)].rumble.left, i + 1);
  // Resent and repeated copies are not delivered twice.
  for (const char* f : {"takion-loss=0", "takion-reorder=0", "takion-dup=0"}) ASSERT_TRUE(ports_->set_fault(f));
  // One more message after the faults are switched off. Exactly 21 rumbles with 0xff last means no
  // late resent copy of the first twenty was delivered.
  ASSERT_TRUE(ports_->control("stream rumble 00ff64"));
  const auto after = client_.wait_events(SESSION_EVENT_RUMBLE, kMessages + 1);
  ASSERT_EQ(after.size(), static_cast<std::size_t>(kMessages + 1));
  EXPECT_EQ(after.back().rumble.left, 0xff);
}

// The client's log must show 3 received pongs and 7 receive timeouts, so ten pings were waited on,
// and an average RTT is still reported from the three that came back.
TEST_F(StreamRun, ThreePongsOfTenStillGiveTheRoundTrip) {
  start_console("127.0.0.69", {"senkusha-pongs=3"});
  start_session();
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_CONNECTED));
  const auto lines = client_.lines();
  // find(...) == 0 counts only lines that begin with the text, not lines that merely contain it.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Senkusha received Pong, RTT") == 0; }),
            3);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l == "Senkusha pong receive timeout"; }),
            7);
  EXPECT_NE(client_.find("Senkusha determined average RTT"), "");
  EXPECT_NE(client_.find("Senkusha completed successfully"), "");
}

TEST_F(StreamRun, WithoutTheNetworkTestConnectsWithFallbackValues) {
  start_console("127.0.0.62", {"senkusha-off"});
  start_session();
  ASSERT_TRUE(client_.wait_event(SESSION_EVENT_CONNECTED));
  // With senkusha-off the launch spec the console records must carry the fallback mtu=1454 and
  // rtt=1 instead of measured values.
  EXPECT_NE(console_.find("stream big ok width=1280 height=720 mtu=1454 rtt=1"), "");
  // A stop from the client ends with QUORIN_QUIT_REASON_STOPPED, and the console must still
  // receive the client's "Client Disconnecting" message.
  session_stop(&session_);
  EXPECT_EQ(quit().quit.reason, QUORIN_QUIT_REASON_STOPPED);
  EXPECT_TRUE(console_.wait_line("stream disconnect \"Client Disconnecting\""));
}

// Each case holds one console fault, its own loopback address, whether the session still reaches
// the connected event despite the fault, and a line the client must log.
struct FaultCase {
  // PrintTo lets gtest name a failing case by its fault string instead of printing the struct's
  // raw bytes.
  friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.fault; }
  const char* address;
  const char* fault;
  bool connects;
  const char* client_line;
};

class StreamFault : public StreamRun, public ::testing::WithParamInterface<FaultCase> {};

// Faults the client gets past still reach the connected event and end on a stop. Faults that end
// the start quit with QUORIN_QUIT_REASON_STREAM_CONNECTION_UNKNOWN.
TEST_P(StreamFault, EndsAsItMust) {
  const FaultCase& c = GetParam();
  start_console(c.address, {c.fault});
  start_session();
  if (c.connects) {
    ASSERT_TRUE(client_.wait_event(SESSION_EVENT_CONNECTED));
    session_stop(&session_);
    EXPECT_EQ(quit().quit.reason, QUORIN_QUIT_REASON_STOPPED);
  } else {
    // No connected event is awaited here; quit() alone waits, up to the fixture's deadline, for
    // the session to end.
    EXPECT_EQ(quit().quit.reason, QUORIN_QUIT_REASON_STREAM_CONNECTION_UNKNOWN);
  }
  // In both branches the client's log must hold the case's line.
  EXPECT_NE(client_.find(c.client_line), "");
}

INSTANTIATE_TEST_SUITE_P(
    Console, StreamFault,
    ::testing::Values(
        FaultCase{"127.0.0.63", "stream-version-refused", false, "StreamConnection bang remote didn't accept version"},
        FaultCase{"127.0.0.64", "stream-audio-header-13", false,
                  "StreamConnection received invalid audio header in streaminfo"},
        FaultCase{"127.0.0.65", "stream-info-early", true, "StreamConnection received streaminfo early, saving ..."},
        FaultCase{"127.0.0.66", "takion-bad-mac=30", true, "Takion packet MAC mismatch"},
        FaultCase{"127.0.0.67", "takion-second-init-ack", true, "Received second init ack"},
        // The stream waits 5000 ms for Takion, as long as one init does: a lost init ack ends it.
        FaultCase{"127.0.0.68", "takion-no-init-ack=1", false, "retrying init [attempt 2]"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
      // gtest test names allow only letters, digits and underscores, so every other character
      // becomes '_'. For example, "takion-bad-mac=30" becomes "takion_bad_mac_30".
      std::string name = info.param.fault;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

}  // namespace
