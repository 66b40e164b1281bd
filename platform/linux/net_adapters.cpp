/*
 * Lists network adapters with their IPv4 addresses, reads the kernel's IPv4 neighbour table, and
 * reports changes to addresses or links. getifaddrs yields adapters, merged by name, and each
 * adapter is described and typed from its /sys/class/net folder. The neighbour table is dumped
 * over an rtnetlink socket, while NetChangeSubscription keeps such a socket joined to the change
 * groups.
 */
#include "platform/net_adapters.h"

#include <ifaddrs.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/net_socket.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

std::string read_first_line(const fs::path& p) {
  std::ifstream f(p);
  std::string line;
  std::getline(f, line);
  return line;
}

// Returns the part after "KEY=" on the first line that starts with it, so key DEVTYPE and the line
// "DEVTYPE=wlan" give "wlan". The '=' is part of the match, so DEVTYPEX=... does not count.
std::string uevent_value(const fs::path& dir, const std::string& key) {
  std::ifstream f(dir / "uevent");
  std::string line;
  while (std::getline(f, line)) {
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// What the kernel knows of the link's kind, worded so that the VPN keywords
// can match: the driver of a physical device, else the device type of a
// virtual one ("wireguard", "wlan", "bridge"), else "tun" for tun/tap.
std::string describe(const fs::path& dir) {
  std::error_code ec;
  // A physical device links device/driver to its driver's folder, and the last part of that path
  // is the driver's name.
  const fs::path driver = fs::read_symlink(dir / "device" / "driver", ec);
  if (!ec && !driver.filename().empty()) return driver.filename().string();
  if (std::string devtype = uevent_value(dir, "DEVTYPE"); !devtype.empty()) return devtype;
  if (fs::exists(dir / "tun_flags", ec)) return "tun";
  return {};
}

// Maps the ARPHRD number in the type file to the adapter type constants; a missing or non-numeric
// file gives kIfTypeOther.
std::uint32_t map_type(const fs::path& dir) {
  const std::string text = read_first_line(dir / "type");
  unsigned long arphrd = 0;
  try {
    arphrd = std::stoul(text);
  } catch (const std::exception&) {
    return kIfTypeOther;
  }
  std::error_code ec;
  switch (arphrd) {
    case ARPHRD_ETHER:
      // Wi-Fi uses Ethernet framing, so only a wireless or phy80211 entry tells the two apart.
      return fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec) ? kIfTypeWifi : kIfTypeEthernet;
    case ARPHRD_LOOPBACK: return kIfTypeLoopback;
    case ARPHRD_PPP: return kIfTypePpp;
    case ARPHRD_NONE: return kIfTypePropVirtual;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_IPGRE:
    case ARPHRD_SIT: return kIfTypeTunnel;
    default: return kIfTypeOther;
  }
}

struct IfaddrsDeleter {
  void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};

// Bits are tested in a fixed order and the first set bit wins, so NUD_REACHABLE together with
// NUD_NOARP gives kReachable.
NeighbourState map_state(std::uint16_t nud) {
  if (nud & NUD_PERMANENT) return NeighbourState::kPermanent;
  if (nud & NUD_REACHABLE) return NeighbourState::kReachable;
  if (nud & NUD_STALE) return NeighbourState::kStale;
  if (nud & NUD_DELAY) return NeighbourState::kDelay;
  if (nud & NUD_PROBE) return NeighbourState::kProbe;
  if (nud & NUD_INCOMPLETE) return NeighbourState::kIncomplete;
  if (nud & NUD_FAILED) return NeighbourState::kFailed;
  if (nud & NUD_NOARP) return NeighbourState::kNoArp;
  return NeighbourState::kOther;
}

void parse_neighbour(const nlmsghdr* h, std::vector<NeighbourRow>* rows) {
  // Skips every message except a new-neighbour message long enough to hold its ndmsg header.
  if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return;
  const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
  if (nd->ndm_family != AF_INET) return;
  NeighbourRow row;
  bool have_dst = false;
  // The attributes follow the aligned ndmsg, and len counts the bytes left for them; RTA_OK stops
  // at a truncated attribute.
  int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
  for (const rtattr* a =
           reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(nd) + NLMSG_ALIGN(sizeof(ndmsg)));
       RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    const auto* data = static_cast<const std::uint8_t*>(RTA_DATA(a));
    const std::size_t n = RTA_PAYLOAD(a);
    // Only a four-byte destination is taken as an IPv4 address, kept in network byte order. The
    // link-layer address keeps whatever length the kernel gives, including none.
    if (a->rta_type == NDA_DST && n == 4) {
      std::memcpy(&row.address_be, data, 4);
      have_dst = true;
    } else if (a->rta_type == NDA_LLADDR) {
      row.mac.assign(data, data + n);
    }
  }
  if (!have_dst) return;
  row.state = map_state(nd->ndm_state);
  rows->push_back(std::move(row));
}

}  // namespace

std::vector<Adapter> list_adapters() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return {};
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

  std::vector<Adapter> adapters;
  std::map<std::string, std::size_t> index;
  for (ifaddrs* ifa = raw; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    // getifaddrs gives one record per address, so an adapter with three addresses appears three
    // times. try_emplace keeps the first position for each name, and later records only add
    // addresses.
    auto [it, added] = index.try_emplace(ifa->ifa_name, adapters.size());
    if (added) {
      Adapter a;
      a.name = ifa->ifa_name;
      const fs::path dir = fs::path("/sys/class/net") / a.name;
      a.description = describe(dir);
      a.if_type = map_type(dir);
      // Counts as up only when the adapter is both administratively up and running.
      a.up = (ifa->ifa_flags & IFF_UP) && (ifa->ifa_flags & IFF_RUNNING);
      adapters.push_back(std::move(a));
    }
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !ifa->ifa_netmask) continue;
    AdapterAddressV4 v4;
    v4.address_be = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr;
    const std::uint32_t mask = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr;
    v4.prefix_length = static_cast<std::uint32_t>(std::popcount(mask));
    adapters[it->second].ipv4.push_back(v4);
  }
  return adapters;
}

std::vector<NeighbourRow> read_neighbour_rows() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return {};
  struct {
    nlmsghdr h;
    ndmsg nd;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  req.h.nlmsg_type = RTM_GETNEIGH;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.nd.ndm_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) return {};

  std::vector<NeighbourRow> rows;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    // Each reply must arrive within 2 s; a timeout or a poll error gives an empty table rather
    // than a partial one.
    if (::poll(&p, 1, 2000) <= 0) return {};
    const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    auto left = static_cast<unsigned int>(n);
    // One recv can hold several messages, and the dump may span several recvs. It ends at
    // NLMSG_DONE, while NLMSG_ERROR discards everything gathered so far.
    for (const auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return rows;
      if (h->nlmsg_type == NLMSG_ERROR) return {};
      parse_neighbour(h, &rows);
    }
  }
}

NetChangeSubscription NetChangeSubscription::open() {
  NetChangeSubscription s;
  // Non-blocking, so that wait can drain the queue without getting stuck once it is empty.
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return s;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Joins the IPv4-address and link groups, so adding or removing an address, or a link changing
  // state, makes the socket readable.
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return s;
  s.fd_ = std::move(fd);
  return s;
}

NetChangeSubscription::Wait NetChangeSubscription::wait(int timeout_ms, const CancelToken& cancel) {
  switch (wait_readable(fd_.get(), &cancel, timeout_ms)) {
    case WaitResult::kCanceled: return Wait::kCanceled;
    case WaitResult::kTimeout: return Wait::kTimeout;
    case WaitResult::kError: return Wait::kError;
    case WaitResult::kReady: break;
  }
  // Like an auto-reset event: everything queued so far counts as one change.
  // An overrun (ENOBUFS) still means that something changed.
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), MSG_DONTWAIT);
    // Keeps reading until the queue is empty or a real error occurs; EINTR and ENOBUFS only go
    // round again.
    if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
    break;
  }
  return Wait::kChanged;
}

}  // namespace platform
