// The PSN console list, written and read in one place for the engine, the
// launcher, ostrel-ctl and the tests: PsnDeviceList (30) and
// PsnDeviceListReply (130).
#pragma once

#include <algorithm>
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

// PsnDeviceList (30). The request goes with the account's access token.
struct PsnDeviceList {
  std::uint32_t request = 0;
  std::string token;

  PsnDeviceList() = default;
  PsnDeviceList(const PsnDeviceList&) = default;
  PsnDeviceList& operator=(const PsnDeviceList&) = default;
  ~PsnDeviceList() { platform::secure_wipe(token); }
};

inline MessageBuilder build_psn_device_list(std::uint32_t request, std::string_view token) {
  MessageBuilder m(msg_type(Msg::PsnDeviceList), 64 + token.size());
  m.u32(request).string(token);
  return m;
}

// A token cut short reads as empty; the request is always answered.
inline PsnDeviceList read_psn_device_list(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  PsnDeviceList out;
  out.request = r.u32();
  out.token = r.string();  // empty when cut short
  return out;
}

inline constexpr std::size_t kPsnMaxDevices = 64;
inline constexpr std::size_t kPsnMaxDeviceName = 32;

struct PsnDevice {
  std::string name;  // at most 32 bytes
  std::array<std::uint8_t, 32> id{};
  bool ps5 = false;
  bool remote_play = false;
};

// PsnDeviceListReply (130): PS5 consoles first, then PS4 consoles.
struct PsnDeviceListReply {
  std::uint32_t request = 0;
  std::string error;  // empty when at least one console was found
  std::vector<PsnDevice> devices;
};

inline MessageBuilder build_psn_device_list_reply(const PsnDeviceListReply& reply) {
  MessageBuilder m(msg_type(Msg::PsnDeviceListReply), 64 + reply.error.size() + reply.devices.size() * 80,
                   MessageBuilder::Wipe::kNo);
  const std::size_t count = std::min(reply.devices.size(), kPsnMaxDevices);
  m.u32(reply.request).string(reply.error).u32(static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; i++) {
    const PsnDevice& d = reply.devices[i];
    m.string(std::string_view(d.name).substr(0, kPsnMaxDeviceName)).bytes(d.id).boolean(d.ps5).boolean(d.remote_play);
  }
  return m;
}

// Nothing when a console is cut short or there are more than 64.
inline std::optional<PsnDeviceListReply> read_psn_device_list_reply(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  std::optional<PsnDeviceListReply> out(std::in_place);
  out->request = r.u32();
  out->error = r.string();
  const std::uint32_t count = r.u32();
  if (!r.ok() || count > kPsnMaxDevices) return std::nullopt;
  for (std::uint32_t i = 0; i < count; i++) {
    PsnDevice d;
    d.name = r.string();
    r.bytes(d.id);
    d.ps5 = r.boolean();
    d.remote_play = r.boolean();
    if (!r.ok()) return std::nullopt;
    out->devices.push_back(std::move(d));
  }
  return out;
}

}  // namespace ostrel
