/*
 * Encodes and decodes the RUDP wire format. Every message is an 8-byte header (a size field with
 * flag bits, a fixed 32-bit constant and a 16-bit type) followed by its data, and all multi-byte
 * fields are big-endian. The builders return only a message's data, which rudp_append_message then
 * frames. rudp_parse_datagram undoes that framing for a datagram holding one or more messages.
 */
#include "remote/rudp_message.h"

#include <algorithm>

#include "byte_order.h"

namespace quorin {

namespace {

// Writes the high byte first, so 0x1234 appends 0x12 then 0x34; put32 writes its high half first
// in the same way.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

}  // namespace

const char* rudp_type_name(std::uint16_t type) {
  switch (type) {
    case RUDP_INIT_REQUEST: return "Init Request";
    case RUDP_INIT_RESPONSE: return "Init Response";
    case RUDP_COOKIE_REQUEST: return "Cookie Request";
    case RUDP_COOKIE_RESPONSE: return "Cookie Response";
    case RUDP_SESSION_MESSAGE: return "Session Message";
    case RUDP_CTRL_MESSAGE: return "Ctrl Message";
    case RUDP_ACK: return "Ack";
    case RUDP_FINISH: return "Finish";
    case RUDP_TAKION_SWITCH_ACK: return "Takion Switch Ack";
    case RUDP_UNKNOWN: return "Unknown";
    default: return nullptr;
  }
}

// The length includes the header. Example: 14 data bytes give 22, written as 0xC016 once the flag
// bits are set.
void rudp_append_message(std::vector<std::uint8_t>& datagram, std::uint16_t type, std::span<const std::uint8_t> data) {
  const auto length = static_cast<std::uint16_t>(kRudpHeaderSize + data.size());
  put16(datagram, static_cast<std::uint16_t>(kRudpSizeFlags | length));
  put32(datagram, kRudpConstant);
  put16(datagram, type);
  datagram.insert(datagram.end(), data.begin(), data.end());
}

std::vector<std::uint8_t> rudp_init_data(std::uint16_t counter, std::uint32_t init_value) {
  std::vector<std::uint8_t> d;
  put16(d, counter);
  d.insert(d.end(), {0x0B, 0x01, 0x01, 0x00, 0x01, 0x00});
  put32(d, init_value);
  d.insert(d.end(), {0x05, 0x82});
  return d;
}

std::vector<std::uint8_t> rudp_ack_data(std::uint16_t counter, std::uint16_t ack_counter) {
  std::vector<std::uint8_t> d;
  put16(d, counter);
  put16(d, ack_counter);
  d.insert(d.end(), {0x00, 0x92});
  return d;
}

// Both messages begin with the same counter, and only the Ctrl half carries the payload.
std::vector<std::uint8_t> rudp_session_datagram(std::uint16_t counter, std::uint16_t ack_counter,
                                                std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> session;
  put16(session, counter);
  put16(session, ack_counter);
  std::vector<std::uint8_t> ctrl;
  put16(ctrl, counter);
  ctrl.insert(ctrl.end(), payload.begin(), payload.end());
  std::vector<std::uint8_t> datagram;
  rudp_append_message(datagram, RUDP_SESSION_MESSAGE, session);
  rudp_append_message(datagram, RUDP_CTRL_MESSAGE, ctrl);
  return datagram;
}

std::vector<std::uint8_t> rudp_switch_data(std::uint16_t counter, std::span<const std::uint8_t, 16> nonce) {
  std::vector<std::uint8_t> d;
  put16(d, counter);
  d.insert(d.end(), {0x00, 0x00, 0x00, 0x10, 0x00, 0x0D, 0x00, 0x00});
  d.insert(d.end(), nonce.begin(), nonce.end());
  return d;
}

std::vector<RudpMessage> rudp_parse_datagram(std::span<const std::uint8_t> datagram) {
  std::vector<RudpMessage> messages;
  std::size_t pos = 0;
  // Parsing stops once fewer than 8 bytes remain, so trailing bytes too short for a header are
  // dropped. Example: 20 bytes whose size field reads 0xC020 give length 32, and the 12 data bytes
  // that are present are kept.
  while (datagram.size() - pos >= kRudpHeaderSize) {
    const std::uint8_t* p = datagram.data() + pos;
    RudpMessage msg;
    msg.length = load_be16(p) & kRudpLengthMask;
    // The type is bytes 6–7 and the subtype is its first byte, so type 0xA030 gives subtype 0xA0.
    msg.type = load_be16(p + 6);
    msg.subtype = p[6];
    const std::size_t remaining = datagram.size() - pos;
    std::size_t data_size = 0;
    if (msg.length > kRudpHeaderSize)
      data_size = std::min<std::size_t>(remaining - kRudpHeaderSize, msg.length - kRudpHeaderSize);
    msg.data.assign(p + kRudpHeaderSize, p + kRudpHeaderSize + data_size);
    // The plus one wraps in 16 bits, so data starting 0xFF 0xFF gives remote_counter 0.
    if (data_size >= 2) msg.remote_counter = static_cast<std::uint16_t>(load_be16(msg.data.data()) + 1);
    // A length under the header's own size still moves past the header, so
    // a hostile size field cannot hold the reader in place.
    pos += kRudpHeaderSize + data_size;
    messages.push_back(std::move(msg));
  }
  return messages;
}

// Only these subtypes yield a number, read big-endian from data bytes 2–3, which follow the
// message's own counter; shorter data yields none.
std::optional<std::uint16_t> rudp_carried_ack(const RudpMessage& msg) {
  switch (msg.subtype) {
    case 0x12:
    case 0x24:
    case 0x26:
    case 0x36:
      if (msg.data.size() >= 4) return load_be16(msg.data.data() + 2);
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace quorin
