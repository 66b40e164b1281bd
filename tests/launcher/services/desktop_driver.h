// Test helper: the launcher's window on a virtual display of 1600 x 900
// (wider than 1500, so the home screen has room for the account panel),
// driven from outside with xdotool as a user would.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "line_child.h"
#include "virtual_display.h"

namespace testing_support {

inline const std::string& Display() {
  static test_env::VirtualDisplay display("1600x900x24");
  return display.display();
}

inline void Pause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline bool Xdotool(const std::string& args) {
  int status = -1;
  command_output("xdotool " + args + " >/dev/null 2>&1", &status);
  return status == 0;
}

}  // namespace testing_support

// The same helpers under the name the PSN screen's test uses.
namespace desktop_driver {
using testing_support::Display;
using testing_support::Pause;
using testing_support::Xdotool;
}  // namespace desktop_driver
