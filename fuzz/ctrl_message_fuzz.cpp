// Arbitrary bytes from the console through the Ctrl receive buffer, in reads
// of varying size, and every whole frame through the message checks.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ctrl_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the read size, as a socket would cut the stream.
  const std::size_t chunk = data[0] % 64 + 1;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  quorin::CtrlReceiveBuffer buf;
  quorin::CtrlDisplayState display;
  quorin::CtrlLoginState login;
  while (!rest.empty()) {
    const std::span<const std::uint8_t> piece = rest.first(std::min(chunk, rest.size()));
    rest = rest.subspan(piece.size());
    buf.append(piece);
    for (;;) {
      quorin::CtrlFrame frame;
      const auto next = buf.peek(&frame);
      if (next == quorin::CtrlReceiveBuffer::Next::kOverflow) return 0;
      if (next == quorin::CtrlReceiveBuffer::Next::kNeedMore) break;
      std::string text;
      switch (frame.type) {
        case quorin::CTRL_MSG_DISPLAY_STATE: display.on_display_state(frame.payload); break;
        case quorin::CTRL_MSG_CONTENT_RESTRICTION: display.on_content_restriction(frame.payload); break;
        case quorin::CTRL_MSG_LOGIN_PIN_REQUEST: login.on_pin_request(); break;
        case quorin::CTRL_MSG_LOGIN: login.on_login_result(frame.payload); break;
        case quorin::CTRL_MSG_SESSION_ID: quorin::ctrl_session_id_check(frame.payload, &text); break;
        default: quorin::ctrl_keyboard_text(frame.type, frame.payload, &text); break;
      }
      buf.pop();
    }
  }
  return 0;
}
