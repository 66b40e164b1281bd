// Asking the user for a secret on the terminal without showing it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

// The process's controlling terminal, opened for reading and writing;
// invalid when it has none.
UniqueFd open_terminal();

// Writes prompt to fd and reads one line from it (without its line end).
// When fd is a terminal its echo is off for the read and restored on every
// way out, an interrupt included. Nothing at the end of input, on an error,
// or once cancelled() says so (asked about ten times a second, so that a
// Ctrl-C caught as a flag ends the wait).
std::optional<std::string> read_hidden_line(int fd, std::string_view prompt, const std::function<bool()>& cancelled);

}  // namespace platform
