// The engine's main loop: cuts standard input into frames and dispatches them.
#pragma once

#include <cstdint>
#include <functional>

#include "ostrel/wire.h"

namespace ostrel {

enum class ReaderEnd { kEndOfInput, kBrokenFrame };

using FrameHandler = std::function<void(std::uint16_t type, PayloadReader& payload)>;

// Reads fd until it ends or fails (kEndOfInput) or a frame with a length
// outside 2..16 MiB arrives (kBrokenFrame). Frames are handed to the handler
// in arrival order, straight out of the pending buffer; the reader the
// handler gets is valid only during the call.
ReaderEnd run_reader_loop(int fd, const FrameHandler& handler);

}  // namespace ostrel
