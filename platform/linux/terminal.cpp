/*
 * Reads one line of hidden input from a terminal. The prompt is written first. When the descriptor
 * is a terminal, a scoped guard turns echo off for the read's lifetime. Reading polls in short
 * slices so the cancel callback is checked between characters.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/pipe_io.h"
#include "platform/secure_wipe.h"

namespace platform {

namespace {

// Characters past this many are read but dropped, so the line never grows beyond it.
constexpr std::size_t kMaxLine = 256;
// Longest single poll, and so the longest delay before a cancel is noticed.
constexpr int kCancelCheckMs = 100;

// Echo off while it lives; the terminal's own settings come back however the
// read ends.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    // If the settings cannot be read, nothing is changed and active_ stays false, so the
    // destructor restores nothing.
    if (::tcgetattr(fd, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

void write_text(int fd, std::string_view text) {
  write_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

UniqueFd open_terminal() {
  return UniqueFd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
}

std::optional<std::string> read_hidden_line(int fd, std::string_view prompt, const std::function<bool()>& cancelled) {
  write_text(fd, prompt);
  std::optional<EchoOff> echo_off;
  if (::isatty(fd)) echo_off.emplace(fd);
  std::string line;
  std::optional<std::string> result;
  for (;;) {
    if (cancelled && cancelled()) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kCancelCheckMs);
    if (ready < 0 && errno != EINTR) break;
    // A timeout or an interrupted poll goes back to the cancel check.
    if (ready <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input or a read error ends without a result.
    if (n <= 0) break;
    if (c == '\n') {
      result = std::move(line);
      break;
    }
    if (c != '\r' && line.size() < kMaxLine) line.push_back(c);
  }
  // The user's Enter was not shown either: end the prompt's line.
  if (echo_off && echo_off->active()) write_text(fd, "\n");
  // Without a result the partial input is wiped before it is freed; on success the caller owns the
  // text.
  if (!result) secure_wipe(line.data(), line.size());
  return result;
}

}  // namespace platform
