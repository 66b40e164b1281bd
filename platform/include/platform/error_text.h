// The system's own sentence for an error number, for texts the user reads.
#pragma once

#include <string>

namespace platform {

// "error N (text)": the number as the system reported it and its description.
std::string error_text(int error);

}  // namespace platform
