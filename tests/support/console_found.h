// Test helper: ConsolesFound (110) read back from the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frame_pipe.h"

namespace testing_support {

struct ConsoleFound {
  std::uint8_t state = 0;
  std::string name, address, host_id, system_version, running_app;
  bool ps5 = false;
  std::uint32_t target = 0;
};

// Parses one 110 payload; nothing when it is malformed.
std::optional<std::vector<ConsoleFound>> parse_consoles(const std::vector<std::uint8_t>& payload);

// Reads 110 messages until one satisfies pred; nothing on timeout.
std::optional<std::vector<ConsoleFound>> read_consoles(
    FramePipe& engine, const std::function<bool(const std::vector<ConsoleFound>&)>& pred, int timeout_ms = 5000);

}  // namespace testing_support
