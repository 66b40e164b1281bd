// The Takion control packet parser and the console's controller feedback
// packets (rumble, pad info, trigger effects) on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "stream_pad.h"
#include "takion_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorin;
  // Empty input is dropped because the pad handlers below take data + 1 and size - 1, which would
  // wrap around at size zero.
  if (size < 1) return 0;
  // The input's own bytes 1 to 4, read big-endian, are used as the expected tag, so the parser's
  // tag check can pass. Inputs shorter than five bytes use tag 0.
  const std::uint32_t tag = size >= 5 ? (std::uint32_t(data[1]) << 24) | (std::uint32_t(data[2]) << 16) |
                                            (std::uint32_t(data[3]) << 8) | data[4]
                                      : 0;
  TakionControlMessage msg;
  if (takion_parse_control(nullptr, data, size, tag, &msg) == QUORIN_ERR_SUCCESS) {
    volatile std::uint8_t sink = 0;
    // Every payload byte is read through a volatile, so a sanitizer catches a payload_size that
    // runs past the data.
    for (std::size_t i = 0; i < msg.payload_size; ++i) sink = sink ^ msg.payload[i];
  }
  StreamPadState state;
  const StreamEventEmit emit = [](const SessionEvent&) {};
  stream_handle_pad_info(nullptr, &state, data + 1, size - 1, emit);
  stream_handle_rumble(nullptr, data + 1, size - 1, emit);
  stream_handle_trigger_effects(nullptr, data + 1, size - 1, emit);
  return 0;
}
