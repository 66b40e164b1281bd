// Test helper: a program started with pipes, spoken to in raw bytes and frames.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/wire.h"
#include "platform/process.h"

namespace testing_support {

struct Frame {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> payload;
};

class FramePipe {
 public:
  explicit FramePipe(const std::string& program, const std::vector<std::string>& args = {});

  bool started() const { return child_.has_value(); }
  // Raw bytes to the program's standard input.
  bool write(std::span<const std::uint8_t> bytes);
  bool send(ostrel::MessageBuilder& msg) { return write(msg.finish()); }
  void close_input();
  void close_output();
  // The next frame from the program's output, or nothing on timeout or end of output.
  std::optional<Frame> read_frame(int timeout_ms = 5000);
  // The next frame of the given type, skipping others (LogLines are kept in logs()).
  std::optional<Frame> read_type(std::uint16_t type, int timeout_ms = 5000);
  // Exit code once the program ends within timeout_ms, else nothing.
  std::optional<int> wait_exit(int timeout_ms = 5000);

  // Log lines seen so far through read_type().
  const std::vector<std::string>& logs() const { return logs_; }
  // Collects log lines until none arrives for quiet_ms.
  std::vector<std::string> drain_logs(int quiet_ms = 300);

 private:
  bool fill(int timeout_ms);

  std::optional<platform::ChildProcess> child_;
  std::vector<std::uint8_t> buf_;
  std::vector<std::string> logs_;
};

// A finished frame of raw parts (for broken or odd frames).
std::vector<std::uint8_t> raw_frame(std::uint32_t length, std::uint16_t type, std::size_t payload_bytes);

}  // namespace testing_support
