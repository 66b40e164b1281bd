/*
 * Reads one line from a descriptor on a thread of its own. ReaderMain gathers bytes into partial_
 * until a newline moves them into line_, or a failed read sets ended_. The owner polls Take and
 * ended, both under mu_, and the destructor cancels the read, joins the thread and wipes what is
 * left.
 */
#include "terminal_line.h"

#include <array>
#include <cstdint>

#include "platform/thread.h"
#include "wipe.h"

namespace corvane {

TerminalLine::TerminalLine(int fd) {
  reader_ = std::thread([this, fd] { ReaderMain(fd); });
}

TerminalLine::~TerminalLine() {
  cancel_.cancel();
  if (reader_.joinable()) reader_.join();
  Wipe(partial_);
  if (line_) Wipe(*line_);
}

void TerminalLine::ReaderMain(int fd) {
  platform::set_thread_name("Terminal Line");
  std::array<std::uint8_t, 64> chunk{};
  for (;;) {
    const long n = platform::read_some(fd, chunk, cancel_);
    std::lock_guard lock(mu_);
    if (n <= 0) {
      ended_ = true;
      break;
    }
    bool done = false;
    for (long i = 0; i < n && !done; i++) {
      const char c = static_cast<char>(chunk[static_cast<std::size_t>(i)]);
      if (c == '\n') {
        // A CRLF ending loses its carriage return as well, so "abc\r\n" yields "abc".
        if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
        line_ = partial_;
        Wipe(partial_);
        done = true;
      } else {
        partial_.push_back(c);
      }
    }
    if (done) break;
  }
  chunk.fill(0);
}

std::optional<std::string> TerminalLine::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(line_, std::nullopt);
}

bool TerminalLine::ended() {
  std::lock_guard lock(mu_);
  return ended_ && !line_;
}

}  // namespace corvane
