// Punching's refusals before any network is touched, and the path accessors
// of a session whose paths are not up.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log_sink.h"
#include "quorin/holepunch.h"
#include "remote/holepunch_session.h"

namespace {

using namespace quorin;
using testing_support::LogSink;

struct SessionDeleter {
  // Lets unique_ptr call quorin_holepunch_session_fini on every exit from a test, including failed
  // assertions.
  void operator()(HolepunchSession* s) const { quorin_holepunch_session_fini(s); }
};
using SessionPtr = std::unique_ptr<HolepunchSession, SessionDeleter>;

TEST(HolepunchPunch, PathsNeedTheirTurn) {
  struct Case {
    std::uint32_t state;
    QuorinHolepunchPortType type;
    const char* line;
  };
  // Each path waits on the step before it. In state 0 the control port is refused until
  // customData1 arrives. At HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED the data port is refused until
  // the control port is open. Both return QUORIN_ERR_UNINITIALIZED and log one line.
  const Case cases[] = {
      {0, QUORIN_HOLEPUNCH_PORT_TYPE_CTRL, "quorin_holepunch_session_punch_holes: customData1 not received yet."},
      {HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED, QUORIN_HOLEPUNCH_PORT_TYPE_DATA,
       "quorin_holepunch_session_punch_holes: Control port not open yet."},
  };
  const QuorinPsnHosts hosts;
  for (const Case& c : cases) {
    // A fresh sink is used for each case, so each count sees only that case's lines.
    LogSink sink;
    SessionPtr s(quorin_holepunch_session_init(&hosts, "token", &sink.log));
    ASSERT_TRUE(s);
    holepunch_session_set_state(s.get(), c.state);
    EXPECT_EQ(quorin_holepunch_session_punch_holes(s.get(), c.type), QUORIN_ERR_UNINITIALIZED) << c.line;
    EXPECT_EQ(sink.count(c.line), 1) << c.line;
  }
}

TEST(HolepunchPunch, AccessorsBeforeThePathsAreUp) {
  LogSink sink;
  const QuorinPsnHosts hosts;
  SessionPtr s(quorin_holepunch_session_init(&hosts, "token", &sink.log));
  ASSERT_TRUE(s);
  // Both valid port types give -1 without logging; only type 2 is logged as invalid.
  EXPECT_EQ(quorin_holepunch_session_get_sock(s.get(), QUORIN_HOLEPUNCH_PORT_TYPE_CTRL), -1);
  EXPECT_EQ(quorin_holepunch_session_get_sock(s.get(), QUORIN_HOLEPUNCH_PORT_TYPE_DATA), -1);
  EXPECT_EQ(sink.count("chose an invalid holepunch port type!"), 0);
  EXPECT_EQ(quorin_holepunch_session_get_sock(s.get(), 2), -1);
  EXPECT_EQ(sink.count("chose an invalid holepunch port type!"), 1);

  std::string addr;
  std::uint8_t family = 0;
  std::uint16_t port = 0;
  // Before the paths are up there is no console address, and port_step is -1.
  EXPECT_EQ(quorin_holepunch_session_console_address(s.get(), &addr, &family, &port), QUORIN_ERR_UNINITIALIZED);
  EXPECT_EQ(quorin_holepunch_session_nat(s.get()).port_step, -1);
}

}  // namespace
