// Encoding and decoding of the Takion protobuf messages (data type 0), and
// the data-chunk layout of a message too large for one datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quorin/error.h"
#include "takion.pb.h"

namespace quorin {

enum TakionMessageType : std::uint32_t {
  TAKION_MESSAGE_BIG = 0,
  TAKION_MESSAGE_BANG = 1,
  TAKION_MESSAGE_HEARTBEAT = 3,
  TAKION_MESSAGE_CORRUPT_FRAME = 5,
  TAKION_MESSAGE_DISCONNECT = 8,
  TAKION_MESSAGE_SENKUSHA = 12,
  TAKION_MESSAGE_STREAM_INFO = 13,
  TAKION_MESSAGE_STREAM_INFO_ACK = 14,
  TAKION_MESSAGE_CONNECTION_QUALITY = 16,
  TAKION_MESSAGE_CONTROLLER_CONNECTION = 21,
  TAKION_MESSAGE_IDR_REQUEST = 25,
  TAKION_MESSAGE_PROTOCOL_REQUEST = 31,
  TAKION_MESSAGE_PROTOCOL_REQUEST_ACK = 32,
};

// The generated struct is large (fixed-size fields); keep it on the heap.
std::unique_ptr<TakionMessage> takion_message_new(std::uint32_t type);

bool takion_message_encode(const TakionMessage& msg, std::vector<std::uint8_t>* out);
// False on malformed input; `out` is overwritten.
bool takion_message_decode(const std::uint8_t* buf, std::size_t size, TakionMessage* out);

// One data chunk of a fragmented message.
struct TakionFragment {
  std::size_t offset = 0;
  std::size_t size = 0;
  bool first = false;  // carries the data-type byte
  bool last = false;   // flags 1
};

// Splits a message of `size` bytes so that no datagram exceeds mtu - 50.
std::vector<TakionFragment> takion_message_fragments(std::size_t size, std::uint32_t mtu);

}  // namespace quorin
