// Test helper: a program that speaks lines on its standard input and output
// (the simulated console, shell tools).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace testing_support {

class LineChild {
 public:
  LineChild(const std::string& program, const std::vector<std::string>& args);

  bool started() const { return child_.has_value(); }
  bool send_line(const std::string& line);
  // The first output line, from here on, that contains text; nothing on timeout.
  std::optional<std::string> wait_line(const std::string& text, int timeout_ms = 5000);
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }
  std::optional<int> wait_exit(int timeout_ms);

 private:
  std::optional<platform::ChildProcess> child_;
  std::string pending_;
  std::vector<std::string> lines_;
  std::size_t scanned_ = 0;
};

// The first existing path among the usual places of a system tool ("ip").
std::string find_tool(const std::string& name);

// What a shell command prints on its standard output; its wait status in
// *status when given (-1 when it could not be run).
std::string command_output(const std::string& command, int* status = nullptr);

}  // namespace testing_support
