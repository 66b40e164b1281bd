// RUDP messages: the 8-byte header, the message types, the builders of each
// message's data and the reader that splits a datagram into its messages.
// Pure functions over bytes; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorin {

enum RudpPacketType : std::uint16_t {
  RUDP_INIT_REQUEST = 0x8030,
  RUDP_INIT_RESPONSE = 0xD000,
  RUDP_COOKIE_REQUEST = 0x9030,
  RUDP_COOKIE_RESPONSE = 0xA030,
  RUDP_SESSION_MESSAGE = 0x2030,
  RUDP_CTRL_MESSAGE = 0x0230,
  RUDP_ACK = 0x2430,
  RUDP_FINISH = 0xC000,
  RUDP_TAKION_SWITCH_ACK = 0x242E,
  RUDP_UNKNOWN = 0x022F,
};

inline constexpr std::size_t kRudpHeaderSize = 8;
inline constexpr std::uint32_t kRudpConstant = 0x244F244F;
// The top bits of the size field are flags: set when sending, ignored on receipt.
inline constexpr std::uint16_t kRudpSizeFlags = 0xC000;
inline constexpr std::uint16_t kRudpLengthMask = 0x0FFF;

struct RudpMessage {
  std::uint8_t subtype = 0;
  std::uint16_t type = 0;
  std::uint16_t length = 0;  // the size field's low 12 bits
  std::vector<std::uint8_t> data;
  // The first two data bytes plus one: the number the console expects to be
  // acknowledged. 0 when the data is shorter than 2 bytes.
  std::uint16_t remote_counter = 0;
};

// The type's name as the logs print it; nullptr for types without one.
const char* rudp_type_name(std::uint16_t type);

// Appends one message (header and data) to a datagram under construction.
void rudp_append_message(std::vector<std::uint8_t>& datagram, std::uint16_t type, std::span<const std::uint8_t> data);

// The data of the Init Request, and of the Cookie Request before its cookie.
std::vector<std::uint8_t> rudp_init_data(std::uint16_t counter, std::uint32_t init_value);
// The Ack's data: our counter, the counter acknowledged, then its trailer.
std::vector<std::uint8_t> rudp_ack_data(std::uint16_t counter, std::uint16_t ack_counter);
// A Session Message's datagram: the 4-byte Session Message and the Ctrl
// Message that carries the payload, both under the one counter.
std::vector<std::uint8_t> rudp_session_datagram(std::uint16_t counter, std::uint16_t ack_counter,
                                                std::span<const std::uint8_t> payload);
// The data of the Ctrl Message that switches to the stream connection.
std::vector<std::uint8_t> rudp_switch_data(std::uint16_t counter, std::span<const std::uint8_t, 16> nonce);

// Splits one received datagram into its messages. A length field that claims
// more than the datagram holds gets only the bytes present; a length under 9
// has no data. Never reads past the datagram.
std::vector<RudpMessage> rudp_parse_datagram(std::span<const std::uint8_t> datagram);

// The acknowledged number a Ctrl-side message carries, if its subtype is one
// that acknowledges.
std::optional<std::uint16_t> rudp_carried_ack(const RudpMessage& msg);

}  // namespace quorin
