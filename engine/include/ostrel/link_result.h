// The engine's answer to a link (LinkResult, 120), read in one place for
// every program that links: the launcher, ostrel-ctl and the tools that
// drive the engine directly. The two layouts share the first byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ostrel/messages.h"
#include "ostrel/wire.h"
#include "platform/secure_wipe.h"

namespace ostrel {

struct LinkResult {
  bool ok = false;

  // Failure or cancel.
  std::string message;
  std::string code;
  std::uint32_t app_reason = 0;   // RP-Application-Reason, 0 when none
  std::uint32_t http_status = 0;  // 0 when none

  // Success.
  std::string nickname;
  std::array<std::uint8_t, 6> mac{};
  std::uint32_t target = 0;
  std::array<std::uint8_t, 16> regist_key{};
  std::array<std::uint8_t, 16> rp_key{};
  std::uint32_t key_type = 0;
  std::uint32_t pin = 0;

  LinkResult() = default;
  LinkResult(const LinkResult&) = default;
  LinkResult& operator=(const LinkResult&) = default;
  ~LinkResult() {
    platform::secure_wipe(regist_key);
    platform::secure_wipe(rp_key);
    platform::secure_wipe(&pin, sizeof(pin));
  }
};

// The failure layout when !ok, the success layout otherwise.
inline MessageBuilder build_link_result(const LinkResult& l) {
  MessageBuilder m(msg_type(Msg::LinkResult), 128 + l.message.size() + l.code.size() + l.nickname.size());
  m.boolean(l.ok);
  if (!l.ok) {
    m.string(l.message).string(l.code).u32(l.app_reason).u32(l.http_status);
  } else {
    m.string("");  // reserved, always empty
    m.string(l.nickname).bytes(l.mac).u32(l.target).bytes(l.regist_key).bytes(l.rp_key).u32(l.key_type).u32(l.pin);
  }
  return m;
}

// Empty when the payload ends before its layout does.
inline std::optional<LinkResult> read_link_result(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  std::optional<LinkResult> out(std::in_place);
  LinkResult& l = *out;
  l.ok = r.u8() != 0;
  if (!l.ok) {
    l.message = r.string();
    l.code = r.string();
    l.app_reason = r.u32();
    l.http_status = r.u32();
  } else {
    r.string();  // reserved, always empty
    l.nickname = r.string();
    r.bytes(l.mac);
    l.target = r.u32();
    r.bytes(l.regist_key);
    r.bytes(l.rp_key);
    l.key_type = r.u32();
    l.pin = r.u32();
  }
  if (!r.ok()) out.reset();
  return out;
}

}  // namespace ostrel
