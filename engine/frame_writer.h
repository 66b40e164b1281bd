// The engine's only path to standard output: whole frames under one lock.
#pragma once

#include <mutex>

#include "ostrel/messages.h"
#include "ostrel/wire.h"
#include "platform/unique_fd.h"

namespace ostrel {

// Thread-safe: any thread may send; frames never interleave.
class FrameWriter {
 public:
  explicit FrameWriter(platform::UniqueFd out) : out_(std::move(out)) {}

  // Finishes the builder and writes the frame completely. If the client has
  // gone (a failed write, or one that makes no progress) the process ends at
  // once with exit code 0: there is nobody left to report to.
  void send(MessageBuilder& msg);
  void send_empty(Msg type);

 private:
  std::mutex mu_;
  platform::UniqueFd out_;
};

}  // namespace ostrel
