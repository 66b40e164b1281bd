/*
 * Builds and removes the network lab by running the lab script with a per-process prefix, and runs
 * code or commands inside its namespaces. Up skips the test without root or when the script fails.
 * TearDown runs the down step only after a successful Up.
 */
#include "lab.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "line_child.h"

namespace testing_support {

namespace {

std::string LabScript() {
  return std::string("'") + CORVANE_LAB_SCRIPT + "'";
}

}  // namespace

void Lab::Up(const std::string& pc_router, const std::string& console_router) {
  if (::geteuid() != 0) GTEST_SKIP() << "the network lab needs root (network namespaces, nftables)";
  // The prefix carries the process id, so test processes running side by side get separate
  // namespaces.
  prefix_ = "cvt" + std::to_string(::getpid());
  int status = 0;
  const std::string out = command_output(
      "CORVANE_LAB_PREFIX=" + prefix_ + " " + LabScript() + " up " + pc_router + " " + console_router + " 2>&1",
      &status);
  if (status != 0) GTEST_SKIP() << "the network lab could not be built here: " << out;
  up_ = true;
}

void Lab::TearDown() {
  if (!up_) return;
  command_output("CORVANE_LAB_PREFIX=" + prefix_ + " " + LabScript() + " down 2>&1");
  up_ = false;
}

bool Lab::RunIn(const std::string& which, const std::function<void()>& fn) const {
  bool entered = false;
  // The work runs on a fresh thread that is then joined, so the caller's thread keeps its own
  // namespace and entered is read only after the thread finishes.
  std::thread t([&] {
    const std::string path = "/run/netns/" + Namespace(which);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Only this thread moves; the sockets it makes live in the namespace.
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

std::string Lab::CommandIn(const std::string& which, const std::string& command, int* status) const {
  return command_output("ip netns exec " + Namespace(which) + " " + command, status);
}

}  // namespace testing_support
