// Test helper: a console-sim process, its event lines and its control input.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace testing_support {

class SimProcess {
 public:
  // Starts console-sim with the arguments and waits for its "listening" line.
  explicit SimProcess(const std::vector<std::string>& args);
  ~SimProcess();

  bool started() const { return started_; }
  // Sends one control line ("fault regist-no-mac", "state standby", ...).
  void control(const std::string& line);
  // Waits for an event line containing text; true when it came within timeout_ms.
  bool wait_event(const std::string& text, int timeout_ms = 5000);
  const std::vector<std::string>& events() const { return events_; }

 private:
  bool read_line(int timeout_ms, std::string* line);

  std::optional<platform::ChildProcess> child_;
  std::string pending_;
  std::vector<std::string> events_;
  bool started_ = false;
};

// A fresh key-material file from quorin-vectors make-keys, in a new temporary folder.
std::string make_test_keys();

}  // namespace testing_support
