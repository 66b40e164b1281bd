// Blocking reads and writes on pipes and other byte streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/unique_fd.h"

namespace platform {

// Reads what is available, blocking until at least one byte arrives.
// Returns the count, 0 at end of input, or -1 on failure.
long read_some(int fd, std::span<std::uint8_t> buf);

// Writes every byte, continuing after partial writes. False when a write fails
// or makes no progress (the reader has gone).
bool write_all(int fd, std::span<const std::uint8_t> data);

// A pipe whose read end another thread can abandon: a blocked read_some()
// on it returns 0 once cancel() is called.
class CancelToken {
 public:
  CancelToken();
  bool valid() const { return read_.valid() && write_.valid(); }
  void cancel();
  int wait_fd() const { return read_.get(); }

 private:
  UniqueFd read_;
  UniqueFd write_;
};

// As read_some(), but also returns 0 as soon as the token is cancelled.
long read_some(int fd, std::span<std::uint8_t> buf, const CancelToken& cancel);

// Both ends of a new pipe, close-on-exec. Empty descriptors on failure (errno set).
struct PipePair {
  UniqueFd read;
  UniqueFd write;
};
PipePair make_pipe();

// Best effort: raises a pipe's kernel buffer toward want bytes (as far as the
// system allows). Returns the size in force afterwards, or 0 when unknown.
std::size_t raise_pipe_buffer(int fd, std::size_t want);

// A write to a pipe whose reader has gone must fail, not end the process.
void ignore_broken_pipe_signal();

}  // namespace platform
