// ostrel-engine --selftest: the engine's own network rules checked against
// fixed data, one line per check, for a person or a support script.
#pragma once

namespace ostrel {

// Prints the check lines and the summary on standard output; the exit code
// is the number of failed checks (1 when the library cannot start).
int RunSelfTest();

}  // namespace ostrel
