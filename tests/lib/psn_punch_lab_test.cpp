// Internet play's holes punched end to end in the network lab: the local PSN
// (service-sim) on the lab's internet, the PC behind one router, the
// simulated console behind the other playing its own part through the PSN's
// console link. The library creates and starts the session, punches the
// control and data paths, and RUDP carries a registration keyed by the PSN
// session's values and then a session request with the keys it gave across
// the punched control socket.
//
// Prints, per router pair and path, the time its offer took (a PC without a
// UPnP gateway waits out the 7 s discovery on the first) and the time the
// punch took after it, the probe rounds it used and the probing sockets it
// opened (random mode).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <signal.h>

#include "log_sink.h"
#include "psn_lab.h"
#include "quorin/hex.h"
#include "quorin/holepunch.h"
#include "quorin/key_material.h"
#include "quorin/regist.h"
#include "remote/holepunch_session.h"
#include "remote/rudp.h"
#include "remote/rudp_socket.h"

namespace {

using namespace quorin;
using namespace psn_lab;
using testing_support::LogSink;

struct Pair {
  const char* pc_router;
  const char* console_router;
};

struct PathFigures {
  QuorinError err = QUORIN_ERR_UNKNOWN;
  double offer_seconds = 0;  // the offer alone: UPnP's answer or STUN's
  double seconds = 0;        // the punch once the offer is built
  int rounds = 0;
  std::size_t probing_sockets = 0;
};

class PsnPunchLab : public PsnLab, public ::testing::WithParamInterface<Pair> {};

PathFigures Punch(HolepunchSession* s, QuorinHolepunchPortType type) {
  PathFigures f;
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  const auto offer_start = std::chrono::steady_clock::now();
  f.err = holepunch_session_create_offer(s);
  f.offer_seconds = since(offer_start);
  if (f.err != QUORIN_ERR_SUCCESS) return f;
  const auto start = std::chrono::steady_clock::now();
  f.err = quorin_holepunch_session_punch_holes(s, type);
  f.seconds = since(start);
  f.rounds = s->last_resends + 1;
  f.probing_sockets = s->last_probing_sockets;
  return f;
}

TEST_P(PsnPunchLab, ControlAndDataHolesAndRudpAcrossThem) {
  const Pair pair = GetParam();
  Up(pair.pc_router, pair.console_router);
  StartPsnAndConsole();
  if (HasFatalFailure()) return;

  LogSink sink;
  QuorinError regist_err = QUORIN_ERR_UNKNOWN, session_err = QUORIN_ERR_UNKNOWN;
  PathFigures control, data;
  QuorinHolepunchNat nat;
  RegistResult keys;
  std::string console_addr, local_addr, session_reply;
  std::uint16_t console_port = 0;
  bool started = false, data_socket = false;
  ASSERT_TRUE(RunIn("pc", [&] {
    std::unique_ptr<HolepunchSession, SessionDeleter> s(StartedSession(&sink.log, true));
    if (!s) return;
    started = true;

    control = Punch(s.get(), QUORIN_HOLEPUNCH_PORT_TYPE_CTRL);
    if (control.err != QUORIN_ERR_SUCCESS) return;
    std::uint8_t family = 0;
    quorin_holepunch_session_console_address(s.get(), &console_addr, &family, &console_port);
    QuorinHolepunchKeys psn_keys;
    if (quorin_holepunch_session_keys(s.get(), &psn_keys) == QUORIN_ERR_SUCCESS) local_addr = psn_keys.local_addr;
    nat = quorin_holepunch_session_nat(s.get());
    data = Punch(s.get(), QUORIN_HOLEPUNCH_PORT_TYPE_DATA);
    data_socket = quorin_holepunch_session_get_sock(s.get(), QUORIN_HOLEPUNCH_PORT_TYPE_DATA) >= 0;

    // RUDP across the control path: a registration keyed by the PSN
    // session's values (data1, data2 and the console's key), then a session
    // request showing the registration key it gave, each closed with Finish.
    const int fd = quorin_holepunch_session_get_sock(s.get(), QUORIN_HOLEPUNCH_PORT_TYPE_CTRL);
    if (fd < 0) return;
    RudpSocketTransport transport(platform::UdpSocket::adopt(::dup(fd), platform::AddrFamily::kIPv4), &sink.log);
    Rudp rudp(transport, &sink.log);
    RegistParams params;
    params.target = QUORIN_TARGET_PS5_1;
    params.psn_account_id = std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8};
    params.keys = &keys_;
    RegistPsnKeys regist_keys;
    std::copy(psn_keys.data1.begin(), psn_keys.data1.end(), regist_keys.keys.key);
    std::copy(psn_keys.data2.begin(), psn_keys.data2.end(), regist_keys.keys.iv_seed);
    std::copy(psn_keys.console_key.begin(), psn_keys.console_key.end(), regist_keys.keys.value);
    regist_keys.host = psn_keys.local_addr;
    params.psn_keys = regist_keys;
    std::uint8_t ambassador[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    std::vector<std::uint8_t> request, reply;
    std::size_t header_size = 0;
    RpCipher cipher;
    regist_err = regist_request_build(&sink.log, params, ambassador, &request, &header_size, &cipher);
    if (regist_err == QUORIN_ERR_SUCCESS) regist_err = rudp_request(rudp, request, reply, RudpAfterReply::close);
    RegistReplyHeader reply_header;
    if (regist_err == QUORIN_ERR_SUCCESS)
      regist_err = regist_reply_parse(&sink.log, {reinterpret_cast<const char*>(reply.data()), reply.size()}, &cipher,
                                      params.target, &reply_header, &keys);
    if (regist_err != QUORIN_ERR_SUCCESS) return;

    std::string key_hex;
    for (std::size_t i = 0; i < sizeof(keys.regist_key) && keys.regist_key[i] != 0; ++i) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", keys.regist_key[i]);
      key_hex += b;
    }
    const std::string session_request = "GET /sie/ps5/rp/sess/init HTTP/1.1\r\nHost: " + console_addr + ":" +
                                        std::to_string(console_port) +
                                        "\r\nUser-Agent: remoteplay Windows\r\nConnection: close\r\nContent-Length: "
                                        "0\r\nRP-Registkey: " +
                                        key_hex + "\r\nRp-Version: 1.0\r\n\r\n";
    session_err =
        rudp_request(rudp, {reinterpret_cast<const std::uint8_t*>(session_request.data()), session_request.size()},
                     reply, RudpAfterReply::close);
    session_reply.assign(reply.begin(), reply.end());
  }));
  auto dump = [&] {
    for (const std::string& line : sink.lines) std::printf("log: %s\n", line.c_str());
    for (const std::string& line : console_->lines()) std::printf("console: %s\n", line.c_str());
    for (const std::string& line : psn_->lines()) std::printf("psn: %s\n", line.c_str());
  };
  ASSERT_TRUE(started);
  if (control.err != QUORIN_ERR_SUCCESS || data.err != QUORIN_ERR_SUCCESS || regist_err != QUORIN_ERR_SUCCESS ||
      session_err != QUORIN_ERR_SUCCESS)
    dump();
  ASSERT_EQ(control.err, QUORIN_ERR_SUCCESS);
  EXPECT_EQ(sink.count("quorin_holepunch_session_punch_holes: Control connection established."), 1);
  EXPECT_NE(console_port, 0);
  EXPECT_EQ(local_addr, "192.168.10.2");
  EXPECT_EQ(nat.random, std::string(pair.pc_router) == "random");
  EXPECT_EQ(data.err, QUORIN_ERR_SUCCESS);
  EXPECT_TRUE(data_socket);
  EXPECT_EQ(regist_err, QUORIN_ERR_SUCCESS);
  EXPECT_STREQ(keys.console_nickname, "PS5-Sim");
  EXPECT_EQ(session_err, QUORIN_ERR_SUCCESS);
  EXPECT_EQ(session_reply.rfind("HTTP/1.1 200 OK\r\nRP-Nonce: ", 0), 0u) << session_reply;
  EXPECT_TRUE(console_->wait_line("console-sim: psn data path up", 2000));
  EXPECT_TRUE(psn_->wait_line("STUN list of 3", 1000)) << "the downloaded STUN list was not asked for";
  if (std::string(pair.pc_router) == "upnp") {
    EXPECT_EQ(sink.count("Deleted UPNP local port ctrl mapping"), 1);
    EXPECT_EQ(sink.count("Deleted UPNP local port data mapping"), 1);
  }
  std::printf(
      "figure: punch %s <-> %s: control offer %.2f s + punch %.2f s, %d probe rounds, %zu probing sockets; data offer "
      "%.2f s + punch %.2f s, %d probe rounds, %zu probing sockets; console at %s:%u\n",
      pair.pc_router, pair.console_router, control.offer_seconds, control.seconds, control.rounds,
      control.probing_sockets, data.offer_seconds, data.seconds, data.rounds, data.probing_sockets,
      console_addr.c_str(), static_cast<unsigned>(console_port));
}

// A punch that waits on a console that has stopped answering ends at once
// on cancel from another thread, its sockets closed.
TEST_F(PsnLab, CancelEndsAPunchWaitingOnTheConsole) {
  Up("preserving", "preserving");
  StartPsnAndConsole();
  if (HasFatalFailure()) return;
  LogSink sink;
  bool started = false;
  QuorinError err = QUORIN_ERR_UNKNOWN;
  ASSERT_TRUE(RunIn("pc", [&] {
    std::unique_ptr<HolepunchSession, SessionDeleter> s(StartedSession(&sink.log, false));
    if (!s) return;
    started = true;
    // The console has sent its OFFER; then it freezes, its link still open,
    // so our OFFER is relayed and never acknowledged.
    if (!console_->wait_line("console-sim: psn control candidates", 5000)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string pids =
        testing_support::command_output(testing_support::find_tool("ip") + " netns pids " + Namespace("con"));
    ASSERT_FALSE(pids.empty());
    ASSERT_EQ(::kill(std::atoi(pids.c_str()), SIGSTOP), 0);
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      quorin_holepunch_session_cancel(s.get());
    });
    err = quorin_holepunch_session_punch_holes(s.get(), QUORIN_HOLEPUNCH_PORT_TYPE_CTRL);
    canceller.join();
  }));
  ASSERT_TRUE(started);
  EXPECT_EQ(err, QUORIN_ERR_CANCELED);
  EXPECT_EQ(sink.count("Control connection established."), 0);
}

INSTANTIATE_TEST_SUITE_P(RouterPairs, PsnPunchLab,
                         ::testing::Values(Pair{"preserving", "preserving"}, Pair{"upnp", "random"},
                                           Pair{"random", "preserving"}),
                         [](const ::testing::TestParamInfo<Pair>& info) {
                           return std::string(info.param.pc_router) + "_" + info.param.console_router;
                         });

}  // namespace
