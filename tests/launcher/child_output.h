// Test helper: runs a program, collecting its standard output line by line.
#pragma once

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipe_io.h"
#include "platform/process.h"

namespace test_env {

// Holds one child process and its output split into lines. Output is read only inside
// wait_for_line and finish, through fill, so lines arrive only while one of them is waiting.
class ChildOutput {
 public:
  ChildOutput(const std::string& program, const std::vector<std::string>& args) {
    // With SIGPIPE ignored, writing to a child that has closed its input does not kill the test
    // process.
    platform::ignore_broken_pipe_signal();
    child_ = platform::ChildProcess::spawn(program, args, "", 0, nullptr);
  }

  bool started() const { return child_.has_value(); }
  // Types text on the program's standard input.
  bool write_input(const std::string& text) {
    return child_ && platform::write_all(child_->input().get(),
                                         {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  int pid() const { return child_ ? child_->pid() : -1; }
  void signal(int sig) {
    if (child_) ::kill(child_->pid(), sig);
  }

  // Waits until a line containing text has arrived (true), or timeout / end of output.
  bool wait_for_line(const std::string& text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // checked is kept across reads, so each line is searched only once.
    for (std::size_t checked = 0;;) {
      for (; checked < lines_.size(); checked++)
        if (lines_[checked].find(text) != std::string::npos) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Gives up at the deadline, or as soon as fill brings nothing: a poll timeout or the end of
      // output.
      if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) return false;
    }
  }

  // Reads everything up to the end of output (or the timeout), then the exit code.
  std::optional<int> finish(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Drains output until it ends or the time runs out.
      if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) break;
    }
    int code = -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Waits at least 100 ms even after the deadline, so a child that has just closed its output
    // can still be reaped; a child that has not exited gives nullopt.
    if (!child_ || !child_->wait_for(std::max<int>(static_cast<int>(left.count()), 100), &code)) return std::nullopt;
    return code;
  }

  const std::vector<std::string>& lines() const { return lines_; }
  std::string text() const {
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    // A last line without a newline is included too.
    return all + partial_;
  }

 private:
  bool fill(int timeout_ms) {
    if (!child_ || !child_->output()) return false;
    pollfd p{child_->output().get(), POLLIN, 0};
    // A poll timeout (0) or an error ends this read.
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    std::uint8_t chunk[4096];
    const long n = platform::read_some(child_->output().get(), chunk);
    // 0 means end of output. Resetting the handle makes every later fill return false at once.
    if (n <= 0) {
      child_->output().reset();
      return false;
    }
    partial_.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
    // Each complete line moves to lines_ without its newline, and the unfinished rest stays in
    // partial_.
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  std::optional<platform::ChildProcess> child_;
  std::vector<std::string> lines_;
  std::string partial_;
};

}  // namespace test_env
