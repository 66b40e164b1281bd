// The statistics message reaches the launcher from the engine or the cloud
// bridge, in lengths that differ by sender: the advisor must take the first
// twenty bytes, leave a shorter message alone and never read past the end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "quality_advisor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::StreamAdvisor advisor([](std::string_view) {});
  const bool taken = advisor.OnStreamStats(std::span(data, size));
  if (taken != (size >= 20)) __builtin_trap();
  if (!taken) return 0;
  std::uint32_t rtt = 0;
  std::memcpy(&rtt, data + 16, sizeof(rtt));  // little-endian, as this machine
  const float loss = advisor.figures().loss_percent;
  if (advisor.figures().rtt_us != rtt || !(loss >= 0 && loss <= 100)) __builtin_trap();
  return 0;
}
