/*
 * Runs the console simulator as a child process: control lines go to its standard input, and its
 * standard output is read back as event lines. The constructor spawns it and counts it as started
 * only when a line containing "listening on" arrives. read_line splits the output into lines
 * through pending_, which keeps any partial line between calls. wait_event stores every line it
 * reads in events_ and matches those first, so an event read by an earlier wait still counts. The
 * destructor sends "quit" and kills the child if it has not ended within three seconds.
 */
#include "sim_process.h"

#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>

#include "platform/pipe_io.h"

namespace testing_support {

SimProcess::SimProcess(const std::vector<std::string>& args) {
  platform::ignore_broken_pipe_signal();
  child_ = platform::ChildProcess::spawn(CORVANE_TEST_SIM, args, "", 0, nullptr);
  // Uses wait_event's default of 5000 ms.
  if (child_) started_ = wait_event("listening on");
}

SimProcess::~SimProcess() {
  if (!child_) return;
  control("quit");
  int code = 0;
  if (!child_->wait_for(3000, &code)) child_->kill();
}

void SimProcess::control(const std::string& line) {
  if (!child_) return;
  const std::string text = line + "\n";
  platform::write_all(child_->input().get(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A line already buffered is returned without polling. Each poll gets the full timeout_ms, so
// overall time is bounded by the caller's deadline, not here.
bool SimProcess::read_line(int timeout_ms, std::string* line) {
  for (;;) {
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    pollfd p{child_->output().get(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const long n = platform::read_some(child_->output().get(), {reinterpret_cast<std::uint8_t*>(buf), sizeof(buf)});
    // End of output or a read error is reported the same way as a timeout.
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool SimProcess::wait_event(const std::string& text, int timeout_ms) {
  if (!child_) return false;
  // For example, the "listening on" line read by the constructor makes a later
  // wait_event("listening") return true at once.
  for (const auto& e : events_)
    if (e.find(text) != std::string::npos) return true;
  // The deadline is fixed once, and each read is given only the milliseconds still left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    std::string line;
    if (left <= 0 || !read_line(static_cast<int>(left), &line)) return false;
    events_.push_back(line);
    if (line.find(text) != std::string::npos) return true;
  }
}

std::string make_test_keys() {
  // mkdtemp replaces the XXXXXX in place with a unique, newly created folder name.
  char dir[] = "/tmp/corvane-keys-XXXXXX";
  if (!::mkdtemp(dir)) return {};
  const std::string path = std::string(dir) + "/quorin-keys.txt";
  const std::string cmd = std::string("'") + CORVANE_TEST_VECTORS + "' make-keys '" + path + "' >/dev/null";
  return std::system(cmd.c_str()) == 0 ? path : std::string();
}

}  // namespace testing_support
