/*
 * Opens a connected IPv4 UDP socket to the discard port of the given address and marks it the way
 * a session's stream socket is marked. It prints whether the marking took, then sends 200 fixed
 * packets 10 ms apart so the marking can be seen on the network. The exit code follows only the
 * marking outcome; send failures are counted and printed but never change it.
 */
#include "qos_test.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/net_socket.h"
#include "platform/packet_priority.h"

namespace ostrel {

namespace {

constexpr std::uint16_t kDiscardPort = 9;
constexpr int kPackets = 200;
constexpr auto kGap = std::chrono::milliseconds(10);
constexpr char kPayloadText[] = "ostrel-engine qostest";

enum ExitCode { kMarked = 0, kNotMarked = 1, kBadAddressOrSocket = 2 };

}  // namespace

int RunQosTest(const char* address) {
  const std::optional<std::uint32_t> ip = platform::parse_ipv4(address);
  if (!ip) {
    std::printf("qostest: \"%s\" is not an IPv4 address\n", address);
    return kBadAddressOrSocket;
  }
  int error = 0;
  platform::UdpSocket socket = platform::UdpSocket::open(platform::AddrFamily::kIPv4, &error);
  // Connect is tried only on a valid socket, so error holds either the open failure or the connect
  // failure, and the check below covers both.
  if (socket.valid()) error = socket.connect(platform::SockAddr::ipv4(*ip, kDiscardPort));
  if (!socket.valid() || error != 0) {
    std::printf("qostest: could not open a socket to %s (error %d)\n", address, error);
    return kBadAddressOrSocket;
  }

  // The same marking a session's stream socket gets.
  const platform::MarkOutcome outcome = platform::mark_socket(socket.fd(), platform::traffic_class_from_env());
  std::printf("qostest: %s: %s\n", outcome.marked ? "socket marked" : "NOT marked", outcome.text.c_str());
  std::fflush(stdout);

  // The packet is 32 zero-filled bytes; the 21-character text goes at the front, and the rest
  // stays zero because no terminator is copied.
  std::array<std::uint8_t, 32> packet{};
  std::memcpy(packet.data(), kPayloadText, std::strlen(kPayloadText));
  int sent = 0;
  // 200 packets with a 10 ms sleep after each take about two seconds.
  for (int i = 0; i < kPackets; ++i) {
    if (socket.send(packet) == 0) ++sent;
    std::this_thread::sleep_for(kGap);
  }
  std::printf("qostest: %d of %d packets sent to %s port %u\n", sent, kPackets, address,
              static_cast<unsigned>(kDiscardPort));
  return outcome.marked ? kMarked : kNotMarked;
}

}  // namespace ostrel
