// A child process whose standard input and output are pipes to this process.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

// Variables set in a child's environment on top of this process's own: a
// name given here replaces the inherited value of that name.
using EnvironmentOverrides = std::vector<std::pair<std::string, std::string>>;

class ChildProcess {
 public:
  struct Failure {
    const char* step;  // "stdin-pipe", "stdout-pipe", "inheritance" or "spawn"
    int error;         // errno
  };

  // Starts program with argv[0] = program and the given arguments, in
  // working_dir, with this process's environment plus env. The child's
  // standard error is this process's. The parent's pipe ends are
  // close-on-exec; the output pipe's buffer is raised toward
  // output_pipe_bytes where the kernel allows.
  static std::optional<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                           const std::string& working_dir, std::size_t output_pipe_bytes,
                                           Failure* failure, const EnvironmentOverrides& env = {});

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kills and reaps a child that is still running

  int pid() const { return pid_; }
  UniqueFd& input() { return input_; }    // write end of the child's standard input
  UniqueFd& output() { return output_; }  // read end of the child's standard output

  // Waits up to timeout_ms for the child to end. True with its exit code (a
  // signal-ended child reports 128 + signal) once it has ended.
  bool wait_for(int timeout_ms, int* exit_code);
  // Ends the child at once.
  void kill();

 private:
  ChildProcess() = default;
  int pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
  UniqueFd input_;
  UniqueFd output_;
};

// The full path of a program found on the search path, or empty.
std::string find_program(const std::string& name);

// Runs a helper program with its input and output on pipes nobody uses and
// waits up to timeout_ms for it; a helper still running then is ended.
// Its exit code, or nothing when it could not start or had to be ended.
std::optional<int> run_program(const std::string& program, const std::vector<std::string>& args, int timeout_ms);

}  // namespace platform
