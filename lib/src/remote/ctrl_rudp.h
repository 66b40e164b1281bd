// What Ctrl makes of one RUDP message received over a PSN connection: the
// acknowledgement it carries for our messages, the acknowledgement we owe
// for it, and the Ctrl bytes it holds. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "remote/rudp_message.h"

namespace quorin {

// The largest Ctrl frame an RUDP Ctrl Message carries: the console reads
// its length as one byte.
inline constexpr std::size_t kCtrlRudpFrameMax = 255;

struct CtrlRudpTake {
  std::optional<std::uint16_t> acked;    // our send buffer's entries up to here are done
  std::optional<std::uint16_t> ack_own;  // the counter to acknowledge with an Ack
  std::span<const std::uint8_t> bytes;   // whole Ctrl frames for the receive buffer; may be empty
  bool finish = false;                   // the console closed the connection
  bool unknown = false;                  // a subtype Ctrl does not know (still acknowledged)
};

// `bytes` points into msg.data. The Ctrl bytes start at an offset that
// depends on the subtype and count only when the frame size found there
// covers exactly the rest of the message.
CtrlRudpTake ctrl_rudp_take(const RudpMessage& msg);

}  // namespace quorin
