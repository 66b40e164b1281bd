/*
 * Wraps nanopb encoding and decoding of TakionMessage. It also works out how a message too long
 * for one datagram splits into data chunks.
 */
#include "takion_message.h"

#include <pb_decode.h>
#include <pb_encode.h>

namespace quorin {

std::unique_ptr<TakionMessage> takion_message_new(std::uint32_t type) {
  auto msg = std::make_unique<TakionMessage>();
  *msg = TakionMessage_init_zero;
  msg->type = type;
  return msg;
}

// Measures the encoded size first and encodes into exactly that much, then trims to the bytes
// written. On failure *out keeps its resized, partial contents.
bool takion_message_encode(const TakionMessage& msg, std::vector<std::uint8_t>* out) {
  std::size_t size = 0;
  if (!pb_get_encoded_size(&size, TakionMessage_fields, &msg)) return false;
  out->resize(size);
  pb_ostream_t stream = pb_ostream_from_buffer(out->data(), out->size());
  if (!pb_encode(&stream, TakionMessage_fields, &msg)) return false;
  out->resize(stream.bytes_written);
  return true;
}

bool takion_message_decode(const std::uint8_t* buf, std::size_t size, TakionMessage* out) {
  *out = TakionMessage_init_zero;
  pb_istream_t stream = pb_istream_from_buffer(buf, size);
  return pb_decode(&stream, TakionMessage_fields, out);
}

// With mtu 1454 the limit is 1404, so up to 1378 bytes fit in one chunk. A 3000-byte message
// becomes 1378 bytes at offset 0 (the first, with the type byte), 1379 at 1378, and a last 243 at
// 2757.
std::vector<TakionFragment> takion_message_fragments(std::size_t size, std::uint32_t mtu) {
  // 26: the 25 bytes of packet, chunk and data headers plus the data-type byte.
  if (mtu < 576) mtu = 576;  // the smallest MTU the network test can report
  const std::size_t limit = mtu - 50;
  std::vector<TakionFragment> out;
  if (size + 26 <= limit) {
    out.push_back({0, size, true, true});
    return out;
  }
  const std::size_t first = mtu - 76, later = mtu - 75;
  out.push_back({0, first < size ? first : size, true, false});
  std::size_t offset = out.back().size;
  while (offset < size && (size - offset) + 26 > limit) {
    out.push_back({offset, later, false, false});
    offset += later;
  }
  out.push_back({offset, size - offset, false, true});
  return out;
}

}  // namespace quorin
