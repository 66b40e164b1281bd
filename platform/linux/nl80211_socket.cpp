// The kernel side of the nl80211 exchange: libnl opens the generic netlink
// socket and resolves the family id; the requests and replies themselves go
// through the socket as bytes, read by our own bounds-checked parser.
#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/socket.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "nl80211_message.h"
#include "nl80211_transport.h"

namespace platform::nl80211 {

namespace {

struct SocketFree {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};

// Large enough for one message of any dump the kernel sends.
constexpr std::size_t kReceiveBuffer = 64 * 1024;
// The calls run on the launcher's main thread: a kernel that does not answer
// must not hold up a frame for long.
constexpr long kReceiveTimeoutUs = 500'000;

// Whether a chunk answers the request: the kernel answers each request in
// datagrams of its own, each message carrying the request's sequence number.
bool SameSequence(std::span<const std::uint8_t> chunk, std::span<const std::uint8_t> request) {
  constexpr std::size_t kSeq = offsetof(nlmsghdr, nlmsg_seq);
  if (chunk.size() < sizeof(nlmsghdr) || request.size() < sizeof(nlmsghdr)) return false;
  return std::memcmp(chunk.data() + kSeq, request.data() + kSeq, sizeof(std::uint32_t)) == 0;
}

class SocketTransport final : public Transport {
 public:
  SocketTransport(std::unique_ptr<nl_sock, SocketFree> sock, std::uint16_t family)
      : sock_(std::move(sock)), family_(family) {}

  std::uint16_t family() const override { return family_; }

  std::optional<std::vector<std::uint8_t>> Exchange(std::span<const std::uint8_t> request) override {
    const int fd = nl_socket_get_fd(sock_.get());
    if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return std::nullopt;
    std::vector<std::uint8_t> received;
    std::vector<std::uint8_t> chunk(kReceiveBuffer);
    for (;;) {
      const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      const std::span<const std::uint8_t> got(chunk.data(), static_cast<std::size_t>(n));
      // The rest of a reply whose request timed out may still arrive: it is
      // not ours.
      if (!SameSequence(got, request)) continue;
      received.insert(received.end(), got.begin(), got.end());
      if (EndsReply(got)) return received;
    }
  }

 private:
  std::unique_ptr<nl_sock, SocketFree> sock_;
  std::uint16_t family_;
};

}  // namespace

std::unique_ptr<Transport> OpenTransport() {
  std::unique_ptr<nl_sock, SocketFree> sock(nl_socket_alloc());
  if (!sock || genl_connect(sock.get()) < 0) return nullptr;
  const int family = genl_ctrl_resolve(sock.get(), NL80211_GENL_NAME);
  if (family < 0) return nullptr;
  const timeval timeout{0, kReceiveTimeoutUs};
  if (setsockopt(nl_socket_get_fd(sock.get()), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return nullptr;
  return std::make_unique<SocketTransport>(std::move(sock), static_cast<std::uint16_t>(family));
}

}  // namespace platform::nl80211
