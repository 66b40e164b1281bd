// The protobuf decoding of every message the console sends (bang, stream
// info, disconnect, connection quality, senkusha, protocol request ack, ...)
// and the re-encoding of whatever decodes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "takion_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorin;
  auto msg = takion_message_new(0);
  if (!takion_message_decode(data, size, msg.get())) return 0;
  std::vector<std::uint8_t> out;
  takion_message_encode(*msg, &out);
  return 0;
}
