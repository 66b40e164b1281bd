// Arbitrary bytes through the frame cutter and a reader of the largest request layout.
#include <cstddef>
#include <cstdint>

#include "ostrel/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  for (std::size_t min : {std::size_t{4}, ostrel::kFrameHeaderSize}) {
    ostrel::cut_frames(bytes, min, [](std::uint16_t, std::span<const std::uint8_t> payload) {
      ostrel::PayloadReader r(payload);
      r.string_view();
      r.u8();
      std::uint8_t key[16];
      r.bytes(key);
      r.u64();
      r.u32();
      r.f32();
      r.string();
      r.rest();
    });
  }
  return 0;
}
