/*
 * Runs a child program with pipes and reads its output as lines. Bytes gather in pending_, each
 * complete line moves to lines_, and scanned_ marks how far wait_line has searched. find_tool and
 * command_output are free helpers that locate system tools and run shell commands.
 */
#include "line_child.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/pipe_io.h"

namespace testing_support {

LineChild::LineChild(const std::string& program, const std::vector<std::string>& args) {
  platform::ignore_broken_pipe_signal();
  child_ = platform::ChildProcess::spawn(program, args, "", 0, nullptr);
}

bool LineChild::send_line(const std::string& line) {
  const std::string text = line + "\n";
  return child_ &&
         platform::write_all(child_->input().get(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::optional<std::string> LineChild::wait_line(const std::string& text, int timeout_ms) {
  if (!child_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (; scanned_ < lines_.size(); scanned_++) {
      // The match is returned and scanned_ moves past it, so the next wait_line starts after it.
      // Lines passed over without a match are never searched again.
      if (lines_[scanned_].find(text) != std::string::npos) return lines_[scanned_++];
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{child_->output().get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buf[4096];
    const long n = platform::read_some(child_->output().get(), {reinterpret_cast<std::uint8_t*>(buf), sizeof(buf)});
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
    // A trailing piece without a newline stays in pending_ until its newline arrives, and is not
    // matched before then.
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
  }
}

std::optional<int> LineChild::wait_exit(int timeout_ms) {
  int code = -1;
  if (!child_ || !child_->wait_for(timeout_ms, &code)) return std::nullopt;
  return code;
}

std::string find_tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string path = dir + name;
    // The first executable found in this fixed order wins, and an empty string means none was
    // found.
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

std::string command_output(const std::string& command, int* status) {
  std::string out;
  int result = -1;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof(buf), p)) out += buf;
    // status receives pclose's raw wait status, not a plain exit code, or -1 when popen fails.
    result = ::pclose(p);
  }
  if (status) *status = result;
  return out;
}

}  // namespace testing_support
