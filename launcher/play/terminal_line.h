// One line typed on the terminal the launcher was started from, read on a
// thread of its own so that the main loop keeps running while it waits.
//
// Threads: Take and the destructor on the owner's thread; the reader thread
// "Terminal Line" only fills the result.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/pipe_io.h"

namespace corvane {

class TerminalLine {
 public:
  explicit TerminalLine(int fd = 0);
  TerminalLine(const TerminalLine&) = delete;
  TerminalLine& operator=(const TerminalLine&) = delete;
  ~TerminalLine();  // abandons a read still waiting

  // The line without its end, once typed; the caller wipes it after use.
  std::optional<std::string> Take();
  // The input ended (or cannot be read) before a line was complete.
  bool ended();

 private:
  void ReaderMain(int fd);

  platform::CancelToken cancel_;
  std::mutex mu_;
  std::string partial_;
  std::optional<std::string> line_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace corvane
