/*
 * Builds generic netlink requests for nl80211 and reads the kernel's replies from raw byte
 * buffers. WalkMessages splits a buffer into netlink messages and AttributeReader walks the
 * attributes inside one; both check every length against the bytes left before reading.
 * Reply::Parse keeps its own copy of the bytes, records where each family message's attributes
 * start, and notes the error or end message that closes a reply. The extraction functions then
 * walk Reply::messages() with AttributeReader, and BuildRequest and ParseRequest write and read
 * the same request layout.
 */
#include "nl80211_message.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cstring>

namespace platform::nl80211 {

namespace {

constexpr std::size_t kAlign = 4;
constexpr std::size_t kMessageHeader = sizeof(nlmsghdr);
constexpr std::size_t kGenlHeader = sizeof(genlmsghdr);
constexpr std::size_t kAttributeHeader = sizeof(nlattr);

constexpr std::size_t Aligned(std::size_t n) {
  // Rounds up to a multiple of 4: Aligned(5) is (5 + 3) & ~3 = 8, and Aligned(8) stays 8.
  return (n + kAlign - 1) & ~(kAlign - 1);
}

template <typename T>
T Load(std::span<const std::uint8_t> bytes, std::size_t at) {
  T v;
  // memcpy avoids unaligned reads from the byte buffer; callers must already have checked that at
  // + sizeof(T) fits.
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

template <typename T>
void Store(std::vector<std::uint8_t>& out, std::size_t at, const T& v) {
  std::memcpy(out.data() + at, &v, sizeof v);
}

template <typename T>
std::optional<T> Fixed(const Attribute& a) {
  // Only the first sizeof(T) bytes are read, so a longer payload is accepted as it is.
  if (a.payload.size() < sizeof(T)) return std::nullopt;
  return Load<T>(a.payload, 0);
}

// Calls f on each message of a buffer of received bytes; false when a header
// is short or a message runs past the end. f returns false to stop early.
template <typename F>
bool WalkMessages(std::span<const std::uint8_t> bytes, F f) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < kMessageHeader) return false;
    const auto header = Load<nlmsghdr>(bytes, at);
    // Lengths below the header size are refused as well, so a zero length can never stall the loop
    // at the same offset.
    if (header.nlmsg_len < kMessageHeader || header.nlmsg_len > bytes.size() - at) return false;
    // When f stops the walk early it still counts as success; only malformed bytes return false.
    if (!f(header, bytes.subspan(at + kMessageHeader, header.nlmsg_len - kMessageHeader))) return true;
    // Padding past the last message may push at beyond the end, which simply ends the loop.
    at += Aligned(header.nlmsg_len);
  }
  return true;
}

// The nested attributes of the first attribute of the given type at top level.
std::optional<std::span<const std::uint8_t>> Nested(std::span<const std::uint8_t> attributes, std::uint16_t type) {
  AttributeReader r(attributes);
  Attribute a;
  while (r.Next(a)) {
    // Looks only at the top level and returns the first match.
    if (a.type == type) return a.payload;
  }
  return std::nullopt;
}

std::optional<Station> ReadStation(std::span<const std::uint8_t> attributes) {
  AttributeReader top(attributes);
  Attribute a;
  std::optional<Station> station;
  while (top.Next(a)) {
    // Only the first NL80211_ATTR_STA_INFO is read (see the break below); a message without one
    // leaves station empty.
    if (a.type != NL80211_ATTR_STA_INFO) continue;
    station.emplace();
    std::optional<int> signal_avg;
    AttributeReader info(a.payload);
    Attribute i;
    while (info.Next(i)) {
      if (i.type == NL80211_STA_INFO_SIGNAL || i.type == NL80211_STA_INFO_SIGNAL_AVG) {
        const auto v = AttributeU8(i);
        // A signal attribute too short to hold a byte fails the whole station.
        if (!v) return std::nullopt;
        // The driver's dBm as a signed byte.
        (i.type == NL80211_STA_INFO_SIGNAL ? station->signal_dbm : signal_avg) = static_cast<std::int8_t>(*v);
      } else if (i.type == NL80211_STA_INFO_RX_BITRATE) {
        std::optional<std::uint32_t> rate16, rate32;
        AttributeReader rate(i.payload);
        Attribute r;
        while (rate.Next(r)) {
          // A rate attribute too short for its width reads as absent, so the other width is used
          // instead.
          if (r.type == NL80211_RATE_INFO_BITRATE32) rate32 = AttributeU32(r);
          if (r.type == NL80211_RATE_INFO_BITRATE) rate16 = AttributeU16(r);
        }
        if (!rate.ok()) return std::nullopt;
        // Both count 100 kbit/s; the 16-bit one saturates above 6.5 Gbit/s.
        if (const auto units = rate32 ? rate32 : rate16) station->rx_kbps = std::uint64_t{*units} * 100;
      }
    }
    if (!info.ok()) return std::nullopt;
    // The averaged signal stands in only when the driver sent no instant signal.
    if (!station->signal_dbm) station->signal_dbm = signal_avg;
    break;
  }
  if (!top.ok()) return std::nullopt;
  return station;
}

}  // namespace

bool AttributeReader::Next(Attribute& out) {
  // Once a bad attribute is met ok_ stays false, so every later call returns false at once.
  if (!ok_ || rest_.empty()) return false;
  if (rest_.size() < kAttributeHeader) {
    ok_ = false;
    return false;
  }
  const auto header = Load<nlattr>(rest_, 0);
  if (header.nla_len < kAttributeHeader || header.nla_len > rest_.size()) {
    ok_ = false;
    return false;
  }
  // NLA_TYPE_MASK clears the nested and byte-order flags.
  out.type = header.nla_type & NLA_TYPE_MASK;
  // For example, nla_len 6 gives a 2-byte payload and steps 8 bytes; if only 6 bytes remain, the
  // min empties rest_ instead of going past it.
  out.payload = rest_.subspan(kAttributeHeader, header.nla_len - kAttributeHeader);
  // The last attribute may come without its padding.
  rest_ = rest_.subspan(std::min(Aligned(header.nla_len), rest_.size()));
  return true;
}

std::optional<std::uint8_t> AttributeU8(const Attribute& a) {
  return Fixed<std::uint8_t>(a);
}
std::optional<std::uint16_t> AttributeU16(const Attribute& a) {
  return Fixed<std::uint16_t>(a);
}
std::optional<std::uint32_t> AttributeU32(const Attribute& a) {
  return Fixed<std::uint32_t>(a);
}

std::string AttributeString(const Attribute& a) {
  std::string s(a.payload.begin(), a.payload.end());
  // Cuts at the first NUL; a payload with none is kept whole.
  if (const auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

std::optional<Reply> Reply::Parse(std::vector<std::uint8_t> bytes) {
  Reply reply;
  // Moving the bytes in before the walk keeps the spans in messages_ pointing into storage the
  // Reply owns.
  reply.bytes_ = std::move(bytes);
  bool bad = false;
  const bool walked = WalkMessages(reply.bytes_, [&](const nlmsghdr& h, std::span<const std::uint8_t> body) {
    switch (h.nlmsg_type) {
      case NLMSG_NOOP: return true;
      case NLMSG_ERROR:
      case NLMSG_DONE:
        // An error carries the code first (0 for an acknowledgement); the end
        // of a dump may carry the dump's own result the same way.
        if (body.size() >= sizeof(int)) {
          reply.error_ = Load<int>(body, 0);
        } else if (h.nlmsg_type == NLMSG_ERROR) {
          bad = true;
        }
        // The first end message stops the walk, so any bytes after it are ignored.
        reply.complete_ = true;
        return false;
      case NLMSG_OVERRUN: bad = true; return false;
      default:
        if (h.nlmsg_type < NLMSG_MIN_TYPE || body.size() < kGenlHeader) {
          bad = true;
          return false;
        }
        // The 4-byte generic netlink header is skipped, leaving only the attributes.
        reply.messages_.push_back(body.subspan(kGenlHeader));
        return true;
    }
  });
  if (!walked || bad) return std::nullopt;
  // A buffer that ends without an end message still parses; complete() is then false.
  return reply;
}

bool EndsReply(std::span<const std::uint8_t> chunk) {
  bool ends = false;
  const bool walked = WalkMessages(chunk, [&](const nlmsghdr& h, std::span<const std::uint8_t>) {
    // Recomputed for each message, so ends is true only when the message that stopped the walk was
    // an end message.
    ends = h.nlmsg_type == NLMSG_ERROR || h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_OVERRUN;
    return !ends;
  });
  return ends || !walked;
}

std::vector<std::uint8_t> BuildRequest(std::uint16_t family, std::uint8_t cmd, bool dump, std::uint32_t seq,
                                       std::span<const U32Attribute> attributes) {
  constexpr std::size_t kU32Attribute = kAttributeHeader + sizeof(std::uint32_t);
  // Sized exactly: 16 + 4 bytes of headers and 8 per attribute, so two attributes give 36 bytes; 8
  // is already a multiple of 4, so no padding is needed.
  std::vector<std::uint8_t> out(kMessageHeader + kGenlHeader + attributes.size() * kU32Attribute);
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(out.size());
  header.nlmsg_type = family;
  // NLM_F_ACK makes even a non-dump request end with an NLMSG_ERROR whose code is 0, so EndsReply
  // can always find the end of the reply.
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (dump ? NLM_F_DUMP : 0);
  header.nlmsg_seq = seq;
  Store(out, 0, header);
  genlmsghdr genl{};
  genl.cmd = cmd;
  genl.version = 1;
  Store(out, kMessageHeader, genl);
  std::size_t at = kMessageHeader + kGenlHeader;
  for (const U32Attribute& a : attributes) {
    Store(out, at, nlattr{static_cast<std::uint16_t>(kU32Attribute), a.type});
    Store(out, at + kAttributeHeader, a.value);
    at += kU32Attribute;
  }
  return out;
}

std::optional<Request> ParseRequest(std::span<const std::uint8_t> bytes) {
  // Only the first message is read, and every attribute must hold at least 4 bytes or the whole
  // request is refused.
  if (bytes.size() < kMessageHeader + kGenlHeader) return std::nullopt;
  const auto header = Load<nlmsghdr>(bytes, 0);
  if (header.nlmsg_len < kMessageHeader + kGenlHeader || header.nlmsg_len > bytes.size()) return std::nullopt;
  Request request;
  request.flags = header.nlmsg_flags;
  request.cmd = Load<genlmsghdr>(bytes, kMessageHeader).cmd;
  AttributeReader r(bytes.subspan(kMessageHeader + kGenlHeader, header.nlmsg_len - kMessageHeader - kGenlHeader));
  Attribute a;
  while (r.Next(a)) {
    const auto v = AttributeU32(a);
    if (!v) return std::nullopt;
    request.attributes.push_back({a.type, *v});
  }
  if (!r.ok()) return std::nullopt;
  return request;
}

std::optional<std::vector<Interface>> ParseInterfaces(const Reply& reply) {
  std::vector<Interface> interfaces;
  for (const auto message : reply.messages()) {
    Interface iface;
    bool has_index = false;
    AttributeReader r(message);
    Attribute a;
    while (r.Next(a)) {
      if (a.type == NL80211_ATTR_IFINDEX) {
        const auto v = AttributeU32(a);
        // A present but malformed index, type or frequency fails the whole dump rather than
        // dropping one interface.
        if (!v) return std::nullopt;
        iface.ifindex = *v;
        has_index = true;
      } else if (a.type == NL80211_ATTR_IFNAME) {
        iface.name = AttributeString(a);
      } else if (a.type == NL80211_ATTR_IFTYPE) {
        const auto v = AttributeU32(a);
        if (!v) return std::nullopt;
        iface.iftype = *v;
      } else if (a.type == NL80211_ATTR_WIPHY_FREQ) {
        iface.frequency_mhz = AttributeU32(a);
        if (!iface.frequency_mhz) return std::nullopt;
      }
    }
    // A wireless device without a netdev (a P2P device) has no index and no
    // station to ask about; a message that does not walk is refused whole.
    if (!r.ok()) return std::nullopt;
    if (has_index) interfaces.push_back(std::move(iface));
  }
  return interfaces;
}

std::optional<Station> FirstStation(const Reply& reply) {
  for (const auto message : reply.messages()) {
    // A message whose station is missing or malformed is skipped, and the search goes on to the
    // next message.
    if (auto station = ReadStation(message)) return station;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> AssociatedFrequency(const Reply& reply) {
  for (const auto message : reply.messages()) {
    const auto bss = Nested(message, NL80211_ATTR_BSS);
    if (!bss) continue;
    std::optional<std::uint32_t> frequency, status;
    AttributeReader r(*bss);
    Attribute a;
    while (r.Next(a)) {
      if (a.type == NL80211_BSS_FREQUENCY) frequency = AttributeU32(a);
      if (a.type == NL80211_BSS_STATUS) status = AttributeU32(a);
    }
    // Both values must be present, and the BSS attributes must walk cleanly; otherwise the search
    // goes on to the next message.
    if (r.ok() && status == NL80211_BSS_STATUS_ASSOCIATED && frequency) return frequency;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> PowerSaveState(const Reply& reply) {
  for (const auto message : reply.messages()) {
    AttributeReader r(message);
    Attribute a;
    while (r.Next(a)) {
      // Returns at the first power-save attribute found, even when it is too short and so yields
      // nothing.
      if (a.type == NL80211_ATTR_PS_STATE) return AttributeU32(a);
    }
  }
  return std::nullopt;
}

}  // namespace platform::nl80211
