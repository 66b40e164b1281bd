// Reading and writing the nl80211 messages the Wi-Fi state needs, without
// sockets: generic netlink requests out, the kernel's replies in.
//
// Netlink carries its headers and attribute values in the host's byte order.
// Every reader is bounds-checked: a short, truncated or oddly sized message or
// attribute is refused, never read past.
//
// Threads: plain values and functions; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::nl80211 {

// One netlink attribute: its type without the nested/byte-order flag bits, and
// its payload (padding excluded).
struct Attribute {
  std::uint16_t type = 0;
  std::span<const std::uint8_t> payload;
};

// Walks a run of attributes. Next() stops at the end or at the first attribute
// that does not fit; ok() then tells which of the two it was.
class AttributeReader {
 public:
  explicit AttributeReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  bool Next(Attribute& out);
  bool ok() const { return ok_; }

 private:
  std::span<const std::uint8_t> rest_;
  bool ok_ = true;
};

// Fixed-size values: nothing when the payload is shorter than the value.
std::optional<std::uint8_t> AttributeU8(const Attribute& a);
std::optional<std::uint16_t> AttributeU16(const Attribute& a);
std::optional<std::uint32_t> AttributeU32(const Attribute& a);
// A NUL-terminated string attribute (the terminator is optional).
std::string AttributeString(const Attribute& a);

// Everything received for one request, split into its messages.
class Reply {
 public:
  // Nothing when a message header is short, or a message runs past the bytes.
  static std::optional<Reply> Parse(std::vector<std::uint8_t> bytes);

  // The attribute area of each family message, in order.
  const std::vector<std::span<const std::uint8_t>>& messages() const { return messages_; }
  // 0, or the negative errno the kernel answered with.
  int error() const { return error_; }
  // Whether the bytes hold the message that ends a reply (the end of a dump,
  // or an acknowledgement or error).
  bool complete() const { return complete_; }

  Reply(Reply&&) = default;
  Reply& operator=(Reply&&) = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

 private:
  Reply() = default;
  // The spans point into bytes_, whose buffer a move keeps.
  std::vector<std::uint8_t> bytes_;
  std::vector<std::span<const std::uint8_t>> messages_;
  int error_ = 0;
  bool complete_ = false;
};

// Whether a chunk of received bytes holds the message that ends a reply; also
// true for bytes that cannot be walked, since more reading would not help.
bool EndsReply(std::span<const std::uint8_t> chunk);

// A request of the nl80211 family (its id, resolved at run time) asking for an
// acknowledgement, with 32-bit attributes.
struct U32Attribute {
  std::uint16_t type;
  std::uint32_t value;
};
std::vector<std::uint8_t> BuildRequest(std::uint16_t family, std::uint8_t cmd, bool dump, std::uint32_t seq,
                                       std::span<const U32Attribute> attributes);

// The command and 32-bit attributes of a request that BuildRequest made, for
// test transports that answer by what was asked.
struct Request {
  std::uint8_t cmd = 0;
  std::uint16_t flags = 0;
  std::vector<U32Attribute> attributes;
};
std::optional<Request> ParseRequest(std::span<const std::uint8_t> bytes);

// What the Wi-Fi state reads from the replies.
struct Interface {
  std::uint32_t ifindex = 0;
  std::string name;
  std::uint32_t iftype = 0;
  std::optional<std::uint32_t> frequency_mhz;  // absent when the interface is on no channel
};

struct Station {
  std::optional<int> signal_dbm;
  std::uint64_t rx_kbps = 0;  // 0 when the driver reports no receive rate
};

// The interfaces of an interface dump; nothing when a message is malformed or
// lacks its index.
std::optional<std::vector<Interface>> ParseInterfaces(const Reply& reply);
// The first station of a station dump (for a station interface, the access
// point it is associated with); nothing when there is none or it is malformed.
std::optional<Station> FirstStation(const Reply& reply);
// The frequency of the BSS a scan dump marks as associated.
std::optional<std::uint32_t> AssociatedFrequency(const Reply& reply);
// The power-save state of a power-save query.
std::optional<std::uint32_t> PowerSaveState(const Reply& reply);

}  // namespace platform::nl80211
