// The console search and wake messages, written and read in one place for the
// engine, the launcher, ostrel-ctl and the tests: SearchStart (10), Wake (12),
// ConsolesFound (110) and WakeResult (111).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/messages.h"
#include "ostrel/wire.h"
#include "platform/secure_wipe.h"

namespace ostrel {

// SearchStart (10): the addresses to search directly besides the broadcast.
// Only the first 16 count, and only those of 1 to 63 bytes.
inline constexpr std::size_t kSearchMaxDirect = 16;
inline constexpr std::size_t kSearchMaxAddressLength = 63;

inline MessageBuilder build_search_start(const std::vector<std::string>& addresses) {
  MessageBuilder m(msg_type(Msg::SearchStart), 64 + addresses.size() * 24, MessageBuilder::Wipe::kNo);
  m.u32(static_cast<std::uint32_t>(addresses.size()));
  for (const std::string& a : addresses) m.string(a);
  return m;
}

// Keeps what was read before the first string that does not fit, and drops
// strings that are empty or too long.
inline std::vector<std::string> read_search_start(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  std::vector<std::string> list;
  const std::uint32_t count = r.u32();
  for (std::uint32_t i = 0; i < count && i < kSearchMaxDirect; i++) {
    const std::string_view s = r.string_view();
    if (!r.ok()) break;
    if (!s.empty() && s.size() <= kSearchMaxAddressLength) list.emplace_back(s);
  }
  return list;
}

// ConsolesFound (110). The search keeps at most this many consoles, so a
// longer list is not one the engine sent.
inline constexpr std::size_t kMaxFoundConsoles = 16;

enum class ConsoleState : std::uint8_t { Unknown = 0, Ready = 1, Standby = 2 };

struct FoundConsole {
  ConsoleState state = ConsoleState::Unknown;  // other values are read as they stand
  std::string name;                            // "host-name", empty when absent
  std::string address;                         // where the answer came from
  std::string host_id;
  std::string system_version;
  std::string running_app;
  bool ps5 = false;
  std::uint32_t target = 0;  // QuorinTarget
};

inline MessageBuilder build_consoles_found(std::span<const FoundConsole> consoles) {
  MessageBuilder m(msg_type(Msg::ConsolesFound), 64 + consoles.size() * 160, MessageBuilder::Wipe::kNo);
  m.u32(static_cast<std::uint32_t>(consoles.size()));
  for (const FoundConsole& c : consoles) {
    m.u8(static_cast<std::uint8_t>(c.state)).string(c.name).string(c.address).string(c.host_id);
    m.string(c.system_version).string(c.running_app).boolean(c.ps5).u32(c.target);
  }
  return m;
}

// Nothing when a console is cut short or the count is above what the search keeps.
inline std::optional<std::vector<FoundConsole>> read_consoles_found(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  const std::uint32_t count = r.u32();
  if (!r.ok() || count > kMaxFoundConsoles) return std::nullopt;
  std::vector<FoundConsole> out(count);
  for (FoundConsole& c : out) {
    c.state = static_cast<ConsoleState>(r.u8());
    c.name = r.string();
    c.address = r.string();
    c.host_id = r.string();
    c.system_version = r.string();
    c.running_app = r.string();
    c.ps5 = r.boolean();
    c.target = r.u32();
  }
  if (!r.ok()) return std::nullopt;
  return out;
}

// Wake (12). The registration key is wiped when the request goes.
struct WakeRequest {
  std::string address;                             // last known address, may be empty
  std::array<std::uint8_t, 16> regist_key{};       // hexadecimal characters, zero-padded
  bool ps5 = false;                                // the console kind: wake port 9302, else 987
  std::optional<std::array<std::uint8_t, 6>> mac;  // absent: the neighbour table is not consulted

  WakeRequest() = default;
  WakeRequest(const WakeRequest&) = default;
  WakeRequest& operator=(const WakeRequest&) = default;
  ~WakeRequest() { platform::secure_wipe(regist_key); }
};

inline MessageBuilder build_wake(const WakeRequest& w) {
  MessageBuilder m(msg_type(Msg::Wake), 64 + w.address.size());
  m.string(w.address).bytes(w.regist_key).boolean(w.ps5);
  if (w.mac) m.bytes(*w.mac);
  return m;
}

// Nothing when the address, the key or the kind is missing.
inline std::optional<WakeRequest> read_wake(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  std::optional<WakeRequest> out(std::in_place);
  out->address = r.string();
  r.bytes(out->regist_key);
  out->ps5 = r.boolean();
  if (!r.ok()) {
    out.reset();
    return out;
  }
  if (r.remaining() >= 6) r.bytes(out->mac.emplace());
  return out;
}

// WakeResult (111).
struct WakeResult {
  bool ok = false;        // at least one wake packet went out
  std::string code;       // empty on success, else "bad-key", "no-target" or "send-failed"
  std::string neighbour;  // the neighbour table's address for the MAC, empty when none
  std::uint32_t sent_direct = 0;
  std::uint32_t sent_broadcast = 0;
  std::string summary;
};

inline MessageBuilder build_wake_result(const WakeResult& w) {
  MessageBuilder m(msg_type(Msg::WakeResult), 128 + w.summary.size(), MessageBuilder::Wipe::kNo);
  m.boolean(w.ok).string(w.code).string(w.neighbour).u32(w.sent_direct).u32(w.sent_broadcast).string(w.summary);
  return m;
}

inline std::optional<WakeResult> read_wake_result(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  WakeResult w;
  w.ok = r.boolean();
  w.code = r.string();
  w.neighbour = r.string();
  w.sent_direct = r.u32();
  w.sent_broadcast = r.u32();
  w.summary = r.string();
  if (!r.ok()) return std::nullopt;
  return w;
}

}  // namespace ostrel
