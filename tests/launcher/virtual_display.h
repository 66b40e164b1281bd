// An Xvfb server for a test suite, on a display number it picks itself.
#pragma once

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "child_output.h"
#include "platform/paths.h"

namespace test_env {

class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& screen = "1280x800x24") {
    const std::string xvfb = platform::find_program("Xvfb");
    if (xvfb.empty()) return;
    server_ = std::make_unique<ChildOutput>(
        xvfb, std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen});
    if (server_->wait_for_line("", 10000) && !server_->lines().empty()) display_ = ":" + server_->lines().front();
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay() {
    if (server_) {
      server_->signal(SIGTERM);
      server_->finish(5000);
    }
  }
  // Empty when Xvfb could not be started.
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<ChildOutput> server_;
  std::string display_;
};

}  // namespace test_env
