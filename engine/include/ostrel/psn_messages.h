// The PSN console list: PsnDeviceList (30) and PsnDeviceListReply (130),
// written and read in one place for the engine, the launcher, ostrel-ctl and
// the tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/messages.h"
#include "ostrel/wire.h"

namespace ostrel {

inline constexpr std::size_t kPsnConsoleNameMax = 32;
inline constexpr std::size_t kPsnConsoleIdSize = 32;

// PsnDeviceList (30): a missing request number is 0, a malformed token empty.
struct PsnDeviceListRequest {
  std::uint32_t request = 0;
  std::string access_token;
};

inline MessageBuilder build_psn_device_list(const PsnDeviceListRequest& r) {
  MessageBuilder m(msg_type(Msg::PsnDeviceList), 16 + r.access_token.size());
  m.u32(r.request).string(r.access_token);
  return m;
}
inline PsnDeviceListRequest read_psn_device_list(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  PsnDeviceListRequest out;
  out.request = r.u32();
  out.access_token = r.string();
  if (!r.ok()) out.access_token.clear();
  return out;
}

struct PsnConsole {
  std::string name;  // at most 32 bytes
  std::array<std::uint8_t, kPsnConsoleIdSize> console_id{};
  bool is_ps5 = false;
  bool remote_play_enabled = false;
};

// PsnDeviceListReply (130): PS5 consoles first, then PS4 consoles.
struct PsnDeviceListReply {
  std::uint32_t request = 0;
  std::string error;  // empty when at least one console was found
  std::vector<PsnConsole> consoles;
};

inline MessageBuilder build_psn_device_list_reply(const PsnDeviceListReply& d) {
  MessageBuilder m(msg_type(Msg::PsnDeviceListReply), 64 + d.error.size() + d.consoles.size() * 80,
                   MessageBuilder::Wipe::kNo);
  m.u32(d.request).string(d.error).u32(static_cast<std::uint32_t>(d.consoles.size()));
  for (const PsnConsole& c : d.consoles) {
    m.string(std::string_view(c.name).substr(0, kPsnConsoleNameMax));
    m.bytes(c.console_id).boolean(c.is_ps5).boolean(c.remote_play_enabled);
  }
  return m;
}
inline std::optional<PsnDeviceListReply> read_psn_device_list_reply(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  PsnDeviceListReply d;
  d.request = r.u32();
  d.error = r.string();
  const std::uint32_t count = r.u32();
  // Each console takes at least 38 bytes: a count beyond what remains is a bad reply.
  if (!r.ok() || count > r.remaining() / 38) return std::nullopt;
  for (std::uint32_t i = 0; i < count; ++i) {
    PsnConsole c;
    c.name = r.string();
    r.bytes(c.console_id);
    c.is_ps5 = r.boolean();
    c.remote_play_enabled = r.boolean();
    d.consoles.push_back(std::move(c));
  }
  if (!r.ok()) return std::nullopt;
  return d;
}

}  // namespace ostrel
