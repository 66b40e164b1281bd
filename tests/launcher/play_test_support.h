// Pieces the play-flow tests share: engine messages as the launcher's queue
// hands them over, and the linked console "Den" they play.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "link_store.h"
#include "ostrel/messages.h"
#include "ostrel/session_messages.h"
#include "ostrel/wire.h"
#include "platform/hex.h"
#include "screens.h"

namespace ui_test {

inline corvane::EngineMessage Message(ostrel::Msg type, const std::function<void(ostrel::MessageBuilder&)>& fill) {
  ostrel::MessageBuilder b(ostrel::msg_type(type));
  fill(b);
  const auto frame = b.finish();
  corvane::EngineMessage m;
  m.type = ostrel::msg_type(type);
  m.payload.assign(frame.begin() + ostrel::kFrameHeaderSize, frame.end());
  return m;
}

// A message from its builder.
inline corvane::EngineMessage Message(ostrel::MessageBuilder b) {
  const auto frame = b.finish();
  corvane::EngineMessage m;
  m.type = b.type();
  m.payload.assign(frame.begin() + ostrel::kFrameHeaderSize, frame.end());
  return m;
}

inline corvane::EngineMessage SessionState(ostrel::SessionStateKind kind, bool failed, const std::string& text,
                                           const std::string& code) {
  return Message(ostrel::build_session_state({kind, failed, text, code}));
}

// The payloads of the messages of one type that the stand-in engine has
// recorded in its FAKE_ENGINE_PAYLOADS file, in order.
inline std::vector<std::vector<std::uint8_t>> RecordedPayloads(const std::filesystem::path& file, ostrel::Msg type) {
  std::ifstream in(file);
  std::vector<std::vector<std::uint8_t>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    unsigned t = 0;
    std::string hex;
    fields >> t >> hex;
    if (t != ostrel::msg_type(type)) continue;
    std::vector<std::uint8_t> bytes(hex.size() / 2);
    if (platform::hex_decode_exact(hex, bytes)) out.push_back(std::move(bytes));
  }
  return out;
}

// Den, linked, with a saved account id: what play needs before it starts.
inline void LinkDen(corvane::LinkStore& links) {
  corvane::LinkedConsole lc;
  lc.mac = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF6};
  lc.name = "Den";
  links.AddOrReplace(lc);
  links.account_id_set = true;
}

// Den's card, ready on this network.
inline corvane::ConsoleEntry ReadyDen() {
  corvane::ConsoleEntry c;
  c.key = c.console_id = "A0B1C2D3E4F6";
  c.name = "Den";
  c.address = "127.0.0.62";
  c.state = corvane::kStateReady;
  return c;
}

}  // namespace ui_test
