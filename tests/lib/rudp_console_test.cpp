// The client's RUDP against the simulated console's own implementation: the
// whole request sequence, the Ctrl channel's acknowledgements and resends,
// once through an in-memory pipe and once over loopback UDP.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "log_sink.h"
#include "platform/net_socket.h"
#include "remote/rudp.h"
#include "remote/rudp_socket.h"
#include "rudp_console.h"

namespace {

using namespace quorin;
using testing_support::LogSink;
using Bytes = std::vector<std::uint8_t>;

Bytes echo_reply(std::span<const std::uint8_t> request) {
  Bytes reply{'O', 'K', ':'};
  reply.insert(reply.end(), request.begin(), request.end());
  return reply;
}

sim::RudpConsoleConfig console_config() {
  sim::RudpConsoleConfig config;
  config.first_counter = 0x7FF0;
  config.handler = echo_reply;
  return config;
}

// Every datagram goes straight into the console; its answers queue up for
// the next receive, and an empty queue times out at once.
struct PipeTransport : RudpTransport {
  explicit PipeTransport(sim::RudpConsoleConfig config) : console(std::move(config)) {}
  sim::RudpConsole console;
  std::deque<Bytes> inbox;
  std::mutex mutex;  // the send buffer's thread sends too
  QuorinError send(std::span<const std::uint8_t> d) override {
    std::lock_guard lock(mutex);
    for (Bytes& r : console.on_datagram(d)) inbox.push_back(std::move(r));
    return QUORIN_ERR_SUCCESS;
  }
  QuorinError receive(std::size_t max_size, int, Bytes& out) override {
    std::lock_guard lock(mutex);
    if (inbox.empty()) return QUORIN_ERR_TIMEOUT;
    out = std::move(inbox.front());
    inbox.pop_front();
    if (out.size() > max_size) out.resize(max_size);
    return QUORIN_ERR_SUCCESS;
  }
};

// The library's socket transport, connected to the console's loopback port.
std::unique_ptr<RudpSocketTransport> connect_to(const platform::SockAddr& console, const QuorinLog* log) {
  platform::UdpSocket socket = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
  if (!socket.valid() || socket.connect(console) != 0) return nullptr;
  return std::make_unique<RudpSocketTransport>(std::move(socket), log);
}

// The console on a loopback port and our transport connected to it.
struct Loopback {
  Loopback(bool finish_on_ack, const QuorinLog* log)
      : console([&] {
          sim::RudpConsoleConfig config = console_config();
          config.finish_on_ack = finish_on_ack;
          return config;
        }()),
        udp(console.ok() ? connect_to(console.address(), log) : nullptr) {}
  bool ok() const { return udp && udp->ok(); }
  sim::RudpConsoleSocket console;
  std::unique_ptr<RudpSocketTransport> udp;
};

const Bytes kRequest{'P', 'O', 'S', 'T', ' ', '/', 'x'};

TEST(RudpAgainstConsole, RequestThenCloseOverAPipe) {
  LogSink sink;
  PipeTransport pipe(console_config());
  Rudp rudp(pipe, &sink.log);
  Bytes reply;
  ASSERT_EQ(rudp_request(rudp, kRequest, reply, RudpAfterReply::close), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(reply, echo_reply(kRequest));
  EXPECT_TRUE(pipe.console.problems.empty()) << pipe.console.problems.front();
  ASSERT_EQ(pipe.console.requests.size(), 1u);
  EXPECT_EQ(pipe.console.requests[0], kRequest);
  // The reply came under the console's third counter: the Ack names the next.
  ASSERT_EQ(pipe.console.acked.size(), 1u);
  EXPECT_EQ(pipe.console.acked[0], 0x7FF3);
  EXPECT_EQ(pipe.console.finishes, 1);
}

TEST(RudpAgainstConsole, InitResponseWithAnotherMessageYieldsBothInOrder) {
  LogSink sink;
  sim::RudpConsoleConfig config = console_config();
  config.extra_message_after_init = true;
  PipeTransport pipe(config);
  Rudp rudp(pipe, &sink.log);
  ASSERT_EQ(rudp.send_init(), QUORIN_ERR_SUCCESS);
  std::vector<RudpMessage> got;
  ASSERT_EQ(rudp.receive(1500, got), QUORIN_ERR_SUCCESS);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, RUDP_INIT_RESPONSE);
  EXPECT_EQ(got[1].type, RUDP_ACK);
}

TEST(RudpAgainstConsole, ShortInitResponsesEndInInvalidResponse) {
  LogSink sink;
  sim::RudpConsoleConfig config = console_config();
  config.init_data_size = 7;
  PipeTransport pipe(config);
  Rudp rudp(pipe, &sink.log);
  Bytes reply;
  EXPECT_EQ(rudp_request(rudp, kRequest, reply, RudpAfterReply::close), QUORIN_ERR_INVALID_RESPONSE);
  EXPECT_EQ(sink.count("Received message with too small of data size"), 3);
  EXPECT_TRUE(pipe.console.requests.empty());
}

TEST(RudpAgainstConsole, AnEmptyReplyIsADisconnect) {
  LogSink sink;
  sim::RudpConsoleConfig config = console_config();
  config.handler = [](std::span<const std::uint8_t>) { return Bytes{}; };
  PipeTransport pipe(config);
  Rudp rudp(pipe, &sink.log);
  Bytes reply;
  EXPECT_EQ(rudp_request(rudp, kRequest, reply, RudpAfterReply::close), QUORIN_ERR_DISCONNECTED);
}

// The Ctrl channel keeps the connection; the console's acknowledgement of
// each Ctrl Message empties the send buffer.
TEST(RudpAgainstConsole, CtrlMessagesAreAcknowledgedOverLoopbackUdp) {
  LogSink sink;
  Loopback loop(/*finish_on_ack=*/false, &sink.log);
  ASSERT_TRUE(loop.ok());
  sim::RudpConsoleSocket& console = loop.console;
  RudpSocketTransport* udp = loop.udp.get();
  std::unique_ptr<Rudp> rudp = Rudp::create(*udp, &sink.log);
  ASSERT_TRUE(rudp);
  Bytes reply;
  std::uint16_t ack = 0;
  ASSERT_EQ(rudp_request(*rudp, kRequest, reply, RudpAfterReply::keep, &ack), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(reply, echo_reply(kRequest));
  EXPECT_EQ(ack, 0x7FF3);

  ASSERT_EQ(rudp->send_ctrl_message(Bytes{0xC7, 1, 2}), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(rudp->send_buffer().size(), 1u);
  std::vector<RudpMessage> got;
  ASSERT_EQ(rudp->receive(1500, got), QUORIN_ERR_SUCCESS);
  ASSERT_EQ(got.size(), 1u);
  const std::optional<std::uint16_t> carried = rudp_carried_ack(got[0]);
  ASSERT_TRUE(carried);
  rudp->ack_received(*carried);
  EXPECT_EQ(rudp->send_buffer().size(), 0u);
  console.inspect([&](sim::RudpConsole& c) {
    EXPECT_TRUE(c.problems.empty()) << c.problems.front();
    ASSERT_EQ(c.acked.size(), 1u);
    EXPECT_EQ(c.acked[0], 0x7FF3);
    ASSERT_FALSE(c.ctrl_frames.empty());  // a slow machine may see a resend too
    EXPECT_EQ(c.ctrl_frames[0], (Bytes{0xC7, 1, 2}));
    EXPECT_EQ(c.finishes, 0);
  });
}

TEST(RudpAgainstConsole, RequestThenCloseOverLoopbackUdp) {
  LogSink sink;
  Loopback loop(/*finish_on_ack=*/true, &sink.log);
  ASSERT_TRUE(loop.ok());
  sim::RudpConsoleSocket& console = loop.console;
  RudpSocketTransport* udp = loop.udp.get();
  Rudp rudp(*udp, &sink.log);
  Bytes reply;
  ASSERT_EQ(rudp_request(rudp, kRequest, reply, RudpAfterReply::close), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(reply, echo_reply(kRequest));
  console.inspect([](sim::RudpConsole& c) { EXPECT_EQ(c.finishes, 1); });
}

// The stop event ends a receive that waits, and every one after it.
TEST(RudpSocket, StopCancelsTheWait) {
  LogSink sink;
  Loopback loop(/*finish_on_ack=*/false, &sink.log);
  ASSERT_TRUE(loop.ok());
  RudpSocketTransport* udp = loop.udp.get();
  Rudp rudp(*udp, &sink.log);
  std::vector<RudpMessage> got;
  EXPECT_EQ(rudp.receive(1500, got), QUORIN_ERR_TIMEOUT);  // nothing comes within 1000 ms
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    udp->stop();
  });
  // A slow machine may let one more wait run out before the stop comes.
  QuorinError err = QUORIN_ERR_TIMEOUT;
  for (int i = 0; i < 10 && err == QUORIN_ERR_TIMEOUT; ++i) err = rudp.receive(1500, got);
  EXPECT_EQ(err, QUORIN_ERR_CANCELED);
  stopper.join();
  EXPECT_EQ(rudp.receive(1500, got), QUORIN_ERR_CANCELED);
}

// The send buffer's own thread resends a Ctrl Message the console ignores.
TEST(RudpAgainstConsole, TheSendBufferThreadResendsUnacknowledgedCtrlMessages) {
  LogSink sink;
  sim::RudpConsoleConfig config = console_config();
  config.ack_ctrl_messages = false;
  PipeTransport pipe(config);
  std::unique_ptr<Rudp> rudp = Rudp::create(pipe, &sink.log);
  ASSERT_TRUE(rudp);
  ASSERT_EQ(rudp->send_ctrl_message(Bytes{1}), QUORIN_ERR_SUCCESS);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto resent = [&] {
    std::lock_guard lock(pipe.mutex);
    return pipe.console.ctrl_counters.size() >= 2;
  };
  while (!resent() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  rudp.reset();  // joins the thread before the pipe is read
  ASSERT_GE(pipe.console.ctrl_counters.size(), 2u);
  EXPECT_EQ(pipe.console.ctrl_counters[0], pipe.console.ctrl_counters[1]) << "resent unchanged";
}

}  // namespace
