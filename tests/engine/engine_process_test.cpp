// The engine driven as a real process through its pipes.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "frame_pipe.h"
#include "line_child.h"
#include "ostrel/engine_messages.h"
#include "ostrel/messages.h"

using ostrel::MessageBuilder;
using ostrel::Msg;
using ostrel::msg_type;
using testing_support::command_output;
using testing_support::FramePipe;
using testing_support::raw_frame;

namespace {

// With its input closed the engine ends, and so does its output: reading the
// logs until then waits on that, not on a quiet spell that a loaded machine
// can stretch.
constexpr int kUntilOutputEndsMs = 30000;

constexpr const char* kOlderLine =
    "The client speaks protocol %u, older than this engine's 5: it works as before, and what came after its "
    "version stays off. Update the client to use it";

std::string older(unsigned v) {
  char buf[512];
  std::snprintf(buf, sizeof(buf), kOlderLine, v);
  return buf;
}

}  // namespace

TEST(EngineProcess, VersionAndUsage) {
  int status = 0;
  EXPECT_EQ(command_output(std::string("'") + CORVANE_TEST_ENGINE + "' --version", &status),
            std::string(ostrel::kEngineVersionText) + " (protocol " + std::to_string(ostrel::kProtocolVersion) + ")\n");
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Started without a usable standard input: usage on standard error, exit 2.
  const std::string usage = command_output(std::string("'") + CORVANE_TEST_ENGINE + "' <&- 2>&1", &status);
  EXPECT_EQ(usage,
            "ostrel-engine is started by a client program and talks to it over stdin/stdout (see PROTOCOL.md).\n");
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST(EngineProcess, HelloReplyAndVersionLines) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> payload;  // empty: no version at all
    std::string line;                    // expected warning, empty for none
  };
  const std::vector<Case> cases = {
      {"current", {5}, ""},
      {"older", {4}, older(4)},
      {"missing", {}, older(0)},
      {"newer",
       {6},
       "The client speaks protocol 6, newer than this engine's 5: messages and options this engine does not know "
       "are ignored. Update the engine to use them"},
  };
  for (const auto& c : cases) {
    FramePipe engine(CORVANE_TEST_ENGINE);
    MessageBuilder hello(msg_type(Msg::Hello));
    for (auto v : c.payload) hello.u32(v);
    ASSERT_TRUE(engine.send(hello));
    auto reply = engine.read_type(msg_type(Msg::HelloReply));
    ASSERT_TRUE(reply) << c.name;
    const std::vector<std::uint8_t> expected = {5,   0,   0,   0,   19,  0,   0,   0,   'o', 's', 't', 'r', 'e', 'l',
                                                '-', 'e', 'n', 'g', 'i', 'n', 'e', ' ', '1', '.', '3', '.', '2'};
    EXPECT_EQ(reply->payload, expected) << c.name;
    engine.close_input();
    const auto logs = engine.drain_logs(kUntilOutputEndsMs);
    if (c.line.empty())
      EXPECT_TRUE(logs.empty()) << c.name;
    else
      EXPECT_EQ(logs, std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(engine.wait_exit(), 0) << c.name;
  }
}

TEST(EngineProcess, HeaderSplitAcrossReadsIsDispatchedOnce) {
  FramePipe engine(CORVANE_TEST_ENGINE);
  MessageBuilder req = ostrel::build_make_device_id(42);
  const auto frame = req.finish();
  const std::vector<std::uint8_t> bytes(frame.begin(), frame.end());
  ASSERT_TRUE(engine.write({bytes.data(), 3}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(engine.write({bytes.data() + 3, bytes.size() - 3}));
  auto reply = engine.read_type(msg_type(Msg::DeviceIdReply));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ostrel::read_device_id_reply(reply->payload)->request, 42u);
  EXPECT_FALSE(engine.read_type(msg_type(Msg::DeviceIdReply), 200));
}

TEST(EngineProcess, ManyFramesInOneReadAreAnsweredInOrder) {
  FramePipe engine(CORVANE_TEST_ENGINE);
  std::vector<std::uint8_t> all;
  for (std::uint32_t i = 1; i <= 100; i++) {
    MessageBuilder req = ostrel::build_make_device_id(i);
    const auto f = req.finish();
    all.insert(all.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(engine.write(all));
  std::set<std::string> ids;
  for (std::uint32_t i = 1; i <= 100; i++) {
    auto reply = engine.read_type(msg_type(Msg::DeviceIdReply));
    ASSERT_TRUE(reply);
    const auto answer = ostrel::read_device_id_reply(reply->payload);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->request, i);
    const std::string& id = answer->device_id;
    ASSERT_EQ(id.size(), 48u);
    EXPECT_EQ(id.substr(0, 16), "0000000700410080");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

TEST(EngineProcess, FrameLengthLimits) {
  // Length 2: a type without payload is a valid request (device id with request number 0).
  {
    FramePipe engine(CORVANE_TEST_ENGINE);
    ASSERT_TRUE(engine.write(raw_frame(2, msg_type(Msg::MakeDeviceId), 0)));
    auto reply = engine.read_type(msg_type(Msg::DeviceIdReply));
    ASSERT_TRUE(reply);
    EXPECT_EQ(ostrel::read_device_id_reply(reply->payload)->request, 0u);
  }
  // Broken lengths end the engine with exit code 3, without an answer.
  for (std::uint32_t length : {0u, 1u, 16u * 1024 * 1024 + 1}) {
    FramePipe engine(CORVANE_TEST_ENGINE);
    ASSERT_TRUE(engine.write(raw_frame(length, msg_type(Msg::MakeDeviceId), 0)));
    EXPECT_EQ(engine.wait_exit(), 3) << length;
  }
  // The largest frame (16 MiB) is accepted: a probe whose trailing bytes are ignored.
  {
    FramePipe engine(CORVANE_TEST_ENGINE);
    const std::uint32_t length = 16u * 1024 * 1024;
    auto frame = raw_frame(length, msg_type(Msg::PipeProbe), length - 2);
    const std::uint64_t token = 0xFEEDFACE;
    const std::uint32_t size = 10;
    std::memcpy(frame.data() + 6, &token, 8);
    std::memcpy(frame.data() + 14, &size, 4);
    std::thread writer([&] { engine.write(frame); });
    auto reply = engine.read_type(msg_type(Msg::PipeProbeReply), 30000);
    writer.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload.size(), 16u + 10u);
    EXPECT_EQ(ostrel::read_pipe_probe_reply(reply->payload)->token, token);
  }
}

TEST(EngineProcess, UnknownTypesAreReportedOnceAndRememberedUpTo32) {
  FramePipe engine(CORVANE_TEST_ENGINE);
  std::vector<std::uint8_t> all;
  auto add = [&](std::uint16_t type) {
    auto f = raw_frame(2 + 3, type, 3);
    all.insert(all.end(), f.begin(), f.end());
  };
  add(77);
  add(77);
  add(101);                                               // an engine-to-client type is no request
  for (std::uint16_t t = 200; t < 200 + 31; t++) add(t);  // 33 distinct unknown types in all
  ASSERT_TRUE(engine.write(all));
  engine.close_input();
  const auto logs = engine.drain_logs(kUntilOutputEndsMs);
  ASSERT_EQ(logs.size(), 32u);
  const std::string protocol =
      " is not known to this engine (protocol " + std::to_string(ostrel::kProtocolVersion) + "): ignored";
  EXPECT_EQ(logs[0], "Message 77" + protocol);
  EXPECT_EQ(logs[1], "Message 101" + protocol);
  EXPECT_EQ(logs[31], "Message 229" + protocol);
  EXPECT_EQ(engine.wait_exit(), 0);
}

TEST(EngineProcess, ProbeWithAShortTokenAnswersZeroTokenAndSize) {
  // 4 to 7 bytes: the token cannot be read, so it and the size after it are 0;
  // the size is never taken from the token's bytes.
  for (std::uint32_t n = 4; n <= 7; n++) {
    FramePipe engine(CORVANE_TEST_ENGINE);
    auto frame = raw_frame(2 + n, msg_type(Msg::PipeProbe), n);
    std::fill(frame.begin() + 6, frame.end(), std::uint8_t{0x01});
    ASSERT_TRUE(engine.write(frame));
    auto reply = engine.read_type(msg_type(Msg::PipeProbeReply));
    ASSERT_TRUE(reply) << n;
    EXPECT_EQ(reply->payload.size(), 16u) << n;
    EXPECT_EQ(ostrel::read_pipe_probe_reply(reply->payload)->token, 0u) << n;
  }
}

TEST(EngineProcess, ProbeReplyIsCappedAndZeroFilled) {
  FramePipe engine(CORVANE_TEST_ENGINE);
  MessageBuilder probe = ostrel::build_pipe_probe({99, 5'000'000});
  ASSERT_TRUE(engine.send(probe));
  auto reply = engine.read_type(msg_type(Msg::PipeProbeReply));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->payload.size(), 16u + 4'194'304u);
  const auto answer = ostrel::read_pipe_probe_reply(reply->payload);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->token, 99u);
  EXPECT_GT(answer->built_at, 0u);
  EXPECT_TRUE(std::all_of(reply->payload.begin() + 16, reply->payload.end(), [](std::uint8_t b) { return b == 0; }));

  // Missing fields count as zero: token 0, no bytes.
  ASSERT_TRUE(engine.write(raw_frame(2, msg_type(Msg::PipeProbe), 0)));
  reply = engine.read_type(msg_type(Msg::PipeProbeReply));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload.size(), 16u);
}

TEST(EngineProcess, SessionStopWithoutSessionIsAcknowledged) {
  FramePipe engine(CORVANE_TEST_ENGINE);
  for (bool with_flag : {false, true}) {
    MessageBuilder stop(msg_type(Msg::SessionStop));
    if (with_flag) stop.u8(1);
    ASSERT_TRUE(engine.send(stop));
    auto reply = engine.read_type(msg_type(Msg::SessionStopped));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->payload.empty());
  }
}

TEST(EngineProcess, EndOfInputEndsWithZeroEvenMidFrame) {
  FramePipe engine(CORVANE_TEST_ENGINE);
  auto partial = raw_frame(100, msg_type(Msg::MakeDeviceId), 10);  // announces 98 payload bytes, sends 10
  ASSERT_TRUE(engine.write(partial));
  engine.close_input();
  EXPECT_EQ(engine.wait_exit(), 0);
}

TEST(EngineProcess, GoneClientEndsTheEngineWithZero) {
  // The client keeps the engine's input open but no longer reads its output: the engine's next
  // write fails and it ends with 0 (not by a broken-pipe signal) without waiting for its input to end.
  FramePipe engine(CORVANE_TEST_ENGINE);
  engine.close_output();
  MessageBuilder probe = ostrel::build_pipe_probe({1, 16});
  ASSERT_TRUE(engine.send(probe));
  EXPECT_EQ(engine.wait_exit(10000), 0);
}
