/*
 * Talks to a child program over its standard input and output in frames. Each frame is a 4-byte
 * length counting every byte after it, then a 2-byte type, then the payload. Output bytes collect
 * in buf_ through fill and are cut into frames by read_frame. read_type and drain_logs read
 * through read_frame and keep LogLine texts in logs_.
 */
#include "frame_pipe.h"

#include <poll.h>

#include <chrono>
#include <cstring>

#include "ostrel/engine_messages.h"
#include "ostrel/messages.h"
#include "platform/pipe_io.h"

namespace testing_support {

FramePipe::FramePipe(const std::string& program, const std::vector<std::string>& args) {
  // Ignoring SIGPIPE makes a write to a child that has exited fail, instead of ending the test
  // process.
  platform::ignore_broken_pipe_signal();
  child_ = platform::ChildProcess::spawn(program, args, "", 0, nullptr);
}

bool FramePipe::write(std::span<const std::uint8_t> bytes) {
  return child_ && platform::write_all(child_->input().get(), bytes);
}

void FramePipe::close_input() {
  if (child_) child_->input().reset();
}

void FramePipe::close_output() {
  if (child_) child_->output().reset();
}

bool FramePipe::fill(int timeout_ms) {
  // Returns false once close_output has reset the output, and also on timeout, a poll error, end
  // of output or a read error.
  if (!child_->output()) return false;
  pollfd p{child_->output().get(), POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  std::uint8_t chunk[65536];
  const long n = platform::read_some(child_->output().get(), chunk);
  if (n <= 0) return false;
  buf_.insert(buf_.end(), chunk, chunk + n);
  return true;
}

std::optional<Frame> FramePipe::read_frame(int timeout_ms) {
  if (!child_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Six bytes are needed before the header can be read, and a frame is taken only once length
    // plus the 4 length bytes are buffered. Example: length 10 needs 14 bytes, with the type at
    // bytes 4..5 and the payload at 6..13.
    if (buf_.size() >= 6) {
      const std::uint32_t length = ostrel::load_u32(buf_.data());
      if (buf_.size() >= std::size_t{length} + 4) {
        Frame f;
        f.type = ostrel::load_u16(buf_.data() + 4);
        f.payload.assign(buf_.begin() + 6, buf_.begin() + 4 + length);
        buf_.erase(buf_.begin(), buf_.begin() + 4 + length);
        return f;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Each wait gets only what is left of the deadline, so a frame arriving slowly in pieces
    // cannot stretch it.
    if (left <= 0 || !fill(static_cast<int>(left))) return std::nullopt;
  }
}

std::optional<Frame> FramePipe::read_type(std::uint16_t type, int timeout_ms) {
  // One deadline for the whole wait: a stream of other frames must not extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    auto f = read_frame(static_cast<int>(left));
    if (!f || f->type == type) return f;
    // LogLines skipped while waiting are kept for logs(); other skipped frames are dropped.
    if (f->type == ostrel::msg_type(ostrel::Msg::LogLine)) {
      if (auto line = ostrel::read_log_line(f->payload)) logs_.push_back(std::move(line->text));
    }
  }
}

std::vector<std::string> FramePipe::drain_logs(int quiet_ms) {
  // Until the program stays quiet for quiet_ms (or its output ends).
  while (auto f = read_frame(quiet_ms)) {
    if (f->type != ostrel::msg_type(ostrel::Msg::LogLine)) continue;
    if (auto line = ostrel::read_log_line(f->payload)) logs_.push_back(std::move(line->text));
  }
  return logs_;
}

std::optional<int> FramePipe::wait_exit(int timeout_ms) {
  int code = -1;
  if (!child_ || !child_->wait_for(timeout_ms, &code)) return std::nullopt;
  return code;
}

// Length and type are copied in host byte order with an all-zero payload. A length that disagrees
// with payload_bytes is sent as given.
std::vector<std::uint8_t> raw_frame(std::uint32_t length, std::uint16_t type, std::size_t payload_bytes) {
  std::vector<std::uint8_t> out(6 + payload_bytes, 0);
  std::memcpy(out.data(), &length, 4);
  std::memcpy(out.data() + 4, &type, 2);
  return out;
}

}  // namespace testing_support
