// The launcher's log lines. Once the log sink is installed (log_sink.h) both
// streams end up in corvane.log and on the console; safe from any thread.
#pragma once

#include <string_view>

namespace corvane {

// One line on standard output.
void LogLine(std::string_view line);
// One line on standard error.
void LogErrorLine(std::string_view line);

}  // namespace corvane
