// Linking: LinkLocal (20) on the local network and LinkPsn (22) through
// PSN, each written and read in one place; the answer, LinkResult (120), is ostrel/link_result.h, and
// LinkProgress (121) is a text message (ostrel/media_messages.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ostrel/link_result.h"
#include "ostrel/messages.h"
#include "ostrel/wire.h"
#include "platform/secure_wipe.h"

namespace ostrel {

// LinkLocal (20). The PINs are wiped when the request goes.
struct LinkLocal {
  std::string address;       // the console's IPv4 address, or "255.255.255.255" to search by broadcast
  std::uint32_t target = 0;  // QuorinTarget, as ConsolesFound reported it
  std::array<std::uint8_t, 8> psn_account_id{};
  std::uint32_t pin = 0;          // the 8-digit code the console shows
  std::uint32_t console_pin = 0;  // 0 for none

  LinkLocal() = default;
  LinkLocal(const LinkLocal&) = default;
  LinkLocal& operator=(const LinkLocal&) = default;
  ~LinkLocal() {
    platform::secure_wipe(&pin, sizeof(pin));
    platform::secure_wipe(&console_pin, sizeof(console_pin));
  }
};

inline MessageBuilder build_link_local(const LinkLocal& l) {
  MessageBuilder m(msg_type(Msg::LinkLocal), 64 + l.address.size());
  m.string(l.address).u32(l.target).bytes(l.psn_account_id).u32(l.pin).u32(l.console_pin);
  return m;
}

// Nothing when any field is missing.
inline std::optional<LinkLocal> read_link_local(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  std::optional<LinkLocal> out(std::in_place);
  out->address = r.string();
  out->target = r.u32();
  r.bytes(out->psn_account_id);
  out->pin = r.u32();
  out->console_pin = r.u32();
  if (!r.ok()) out.reset();
  return out;
}

// LinkPsn (22). The token is wiped when the request goes.
struct LinkPsn {
  std::string psn_token;
  std::array<std::uint8_t, 32> console_id{};  // as PsnDeviceListReply lists it
  bool ps5 = true;
  std::array<std::uint8_t, 8> psn_account_id{};

  LinkPsn() = default;
  LinkPsn(const LinkPsn&) = default;
  LinkPsn& operator=(const LinkPsn&) = default;
  ~LinkPsn() { platform::secure_wipe(psn_token.data(), psn_token.size()); }
};

inline MessageBuilder build_link_psn(const LinkPsn& l) {
  MessageBuilder m(msg_type(Msg::LinkPsn), 64 + l.psn_token.size());
  m.string(l.psn_token).bytes(l.console_id).u8(l.ps5 ? 1 : 0).bytes(l.psn_account_id);
  return m;
}

// Nothing when any field is missing; an empty token is the caller's to refuse.
inline std::optional<LinkPsn> read_link_psn(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  std::optional<LinkPsn> out(std::in_place);
  out->psn_token = r.string();
  r.bytes(out->console_id);
  out->ps5 = r.u8() != 0;
  r.bytes(out->psn_account_id);
  if (!r.ok()) out.reset();
  return out;
}

}  // namespace ostrel
