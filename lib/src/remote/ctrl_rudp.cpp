/*
 * Reads what Ctrl needs from one RUDP message. ctrl_rudp_take picks the Ctrl frame's offset from
 * the subtype and reads the carried acknowledgement and the counter we owe an Ack for; frames_at
 * accepts the bytes at that offset only when their big-endian length field covers the rest
 * exactly.
 */
#include "remote/ctrl_rudp.h"

namespace quorin {

namespace {

constexpr std::size_t kFrameHeaderSize = 8;

// The frame at `offset` when it fills the rest of the message exactly.
std::span<const std::uint8_t> frames_at(const RudpMessage& msg, std::size_t offset) {
  if (msg.data.size() < offset) return {};
  const std::span<const std::uint8_t> rest = std::span(msg.data).subspan(offset);
  if (rest.size() < kFrameHeaderSize) return {};
  const std::uint32_t size = (std::uint32_t{rest[0]} << 24) | (std::uint32_t{rest[1]} << 16) |
                             (std::uint32_t{rest[2]} << 8) | std::uint32_t{rest[3]};
  // Example: 20 bytes left after the offset need a size field of 12; any other value gives an
  // empty span.
  if (size != rest.size() - kFrameHeaderSize) return {};
  return rest;
}

}  // namespace

CtrlRudpTake ctrl_rudp_take(const RudpMessage& msg) {
  CtrlRudpTake take;
  std::size_t offset = 2;
  switch (msg.subtype) {
    case 0x12: offset = 8; break;
    case 0x26: offset = 6; break;
    case 0x36:
    case 0x02: break;
    case 0x24: take.acked = rudp_carried_ack(msg); return take;
    case 0xC0: take.finish = true; return take;
    default:
      take.unknown = true;
      offset = 4;
      break;
  }
  take.acked = rudp_carried_ack(msg);
  take.ack_own = msg.remote_counter;
  take.bytes = frames_at(msg, offset);
  return take;
}

}  // namespace quorin
