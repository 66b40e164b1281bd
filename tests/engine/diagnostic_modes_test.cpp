// The engine's two diagnostic modes, run as a person would run them.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "line_child.h"

using testing_support::command_output;

namespace {

std::string Engine() {
  // Quoted so the shell takes the engine path as one word.
  return std::string("'") + CORVANE_TEST_ENGINE + "'";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The discard port of 127.0.0.1 with IP_RECVTOS on: what arrives, and the
// TOS byte each datagram carried.
class DiscardReceiver {
 public:
  DiscardReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on));
    // 300 ms with nothing received ends Drain.
    timeval wait{0, 300000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 9 usually needs privilege, so the error is kept for the tests to decide rather than
    // failing here.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) bind_error_ = errno;
  }
  ~DiscardReceiver() { ::close(fd_); }
  int bind_error() const { return bind_error_; }

  struct Datagram {
    std::string bytes;
    int tos = -1;
  };
  // Until nothing has come for the receive timeout.
  std::vector<Datagram> Drain() {
    std::vector<Datagram> got;
    for (;;) {
      char buf[128];
      char control[CMSG_SPACE(sizeof(int))];
      iovec io{buf, sizeof(buf)};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof(control);
      const ssize_t n = ::recvmsg(fd_, &m, 0);
      // The receive timeout or any error ends the drain.
      if (n < 0) return got;
      Datagram d{std::string(buf, static_cast<std::size_t>(n))};
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) d.tos = *CMSG_DATA(c);
      }
      got.push_back(d);
    }
  }

 private:
  int fd_ = -1;
  int bind_error_ = 0;
};

}  // namespace

TEST(EngineSelfTest, EveryCheckHoldsOnThisPc) {
  int status = 0;
  const std::vector<std::string> lines = Lines(command_output(Engine() + " --selftest", &status));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "0 of 23 checks failed");
  EXPECT_EQ(WEXITSTATUS(status), 0);

  int checks = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Log lines are neither checks nor info.
    if (line.rfind("log  ", 0) == 0) continue;
    if (line.rfind("info ", 0) == 0) {
      // The subnet line follows the sixteenth check and sends nothing.
      EXPECT_EQ(checks, 16) << line;
      EXPECT_EQ(line.rfind("info this PC's subnets (read only, nothing sent): ", 0), 0u) << line;
      continue;
    }
    // Every other line before the summary must be a passing check.
    EXPECT_EQ(line.rfind("ok ", 0), 0u) << line;
    ++checks;
  }
  EXPECT_EQ(checks, 23);
  // Lines whose text ends in "(" or ":" carry what was observed.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ok C1: both were counted as spurious wakeups (2)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ok C3: wake goes to the neighbour-table address, the saved one and the subnet broadcast: "
                      "192.168.1.23 192.168.1.20 192.168.1.255"),
            lines.end());
}

TEST(EngineQosTest, NotAnAddressSendsNothing) {
  DiscardReceiver receiver;
  int status = 0;
  EXPECT_EQ(command_output(Engine() + " --qostest my-console", &status),
            "qostest: \"my-console\" is not an IPv4 address\n");
  EXPECT_EQ(WEXITSTATUS(status), 2);
  // Nothing should reach port 9, but that is checked only where the receiver could bind.
  if (receiver.bind_error() == 0) {
    EXPECT_TRUE(receiver.Drain().empty());
  }
}

TEST(EngineQosTest, MarkedPacketsCarryTheClassDscp) {
  struct Case {
    const char* qos_type;
    const char* outcome;
    int dscp;
  };
  // An empty class runs without the environment variable, so it gives the default class.
  const Case cases[] = {
      {"", "qostest: socket marked: class audio/video, DSCP 40", 40},
      {"VOICE", "qostest: socket marked: class voice, DSCP 56", 56},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qos_type);
    DiscardReceiver receiver;
    if (receiver.bind_error() != 0) {
      GTEST_SKIP() << "port 9 of 127.0.0.1 cannot be bound here (" << std::strerror(receiver.bind_error())
                   << "); the receiver needs root or CAP_NET_BIND_SERVICE";
    }
    std::vector<DiscardReceiver::Datagram> got;
    // Started before the engine so no datagram is missed; it stops once 200 have arrived or after
    // 40 drains.
    std::thread reader([&] {
      // The engine sends for two seconds; the first drain may end early on
      // a slow start, so keep going until its output is in.
      for (int round = 0; round < 40 && got.size() < 200; ++round) {
        auto more = receiver.Drain();
        got.insert(got.end(), more.begin(), more.end());
      }
    });
    int status = 0;
    const std::string env = *c.qos_type ? std::string("OSE_QOS_TYPE=") + c.qos_type + " " : "";
    const std::vector<std::string> lines = Lines(command_output(env + Engine() + " --qostest 127.0.0.1", &status));
    reader.join();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.outcome);
    EXPECT_EQ(lines[1], "qostest: 200 of 200 packets sent to 127.0.0.1 port 9");
    EXPECT_EQ(WEXITSTATUS(status), 0);

    ASSERT_EQ(got.size(), 200u);
    // 21 characters of text padded with 11 zero bytes to 32.
    const std::string payload = std::string("ostrel-engine qostest") + std::string(11, '\0');
    for (const auto& d : got) {
      EXPECT_EQ(d.bytes, payload);
      // DSCP is the top six bits of the TOS byte: DSCP 40 arrives as TOS 160.
      EXPECT_EQ(d.tos >> 2, c.dscp);
    }
  }
}
