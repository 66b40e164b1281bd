// The engine's claim on its standard input and output.
#pragma once

#include "platform/unique_fd.h"

namespace platform {

struct FrameStdio {
  int input = -1;   // standard input, not owned
  UniqueFd output;  // a private duplicate of standard output
};

// Duplicates standard output for the frame writer and points the C runtime's
// standard output at the null device, so that stray text cannot enter the
// frame stream. Fails (invalid output) when standard input is not open or the
// duplicate cannot be made.
FrameStdio claim_frame_stdio();

}  // namespace platform
