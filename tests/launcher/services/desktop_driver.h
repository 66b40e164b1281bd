// Driving the real launcher on a virtual display from outside, as a user
// would: the display, pauses for the window to catch up, and xdotool.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "line_child.h"
#include "virtual_display.h"

namespace desktop_driver {

// 1600 × 900, wider than 1500 so that the home screen has room for the
// account panel; the launcher's window fills it.
inline const std::string& Display() {
  static test_env::VirtualDisplay display("1600x900x24");
  return display.display();
}

inline void Pause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline bool Xdotool(const std::string& args) {
  int status = -1;
  testing_support::command_output("xdotool " + args + " >/dev/null 2>&1", &status);
  return status == 0;
}

}  // namespace desktop_driver
