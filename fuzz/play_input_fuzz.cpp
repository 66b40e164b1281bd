// The controller-state file of `ostrel-ctl play --input`.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "play_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<ctl::TimedControllerState> states;
  std::string error;
  // The states and the error are dropped; only a crash while parsing the whole input as one string
  // counts.
  ctl::parse_play_input(std::string(reinterpret_cast<const char*>(data), size), &states, &error);
  return 0;
}
