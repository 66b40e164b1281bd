// Test helper: ConsolesFound (110) read back from the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "frame_pipe.h"
#include "ostrel/search_messages.h"

namespace testing_support {

using ConsoleFound = ostrel::FoundConsole;
using ostrel::ConsoleState;

// Reads 110 messages until one satisfies pred; nothing on timeout.
std::optional<std::vector<ConsoleFound>> read_consoles(
    FramePipe& engine, const std::function<bool(const std::vector<ConsoleFound>&)>& pred, int timeout_ms = 5000);

}  // namespace testing_support
