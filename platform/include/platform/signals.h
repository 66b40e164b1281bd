// The requests to end the program that arrive as signals (interrupt, terminate).
#pragma once

namespace platform {

// From now on SIGINT and SIGTERM only set the flag below, so the owner can
// shut down in its own order.
void catch_termination_signals();

// True once SIGINT or SIGTERM has arrived. Safe from any thread.
bool termination_requested();

}  // namespace platform
