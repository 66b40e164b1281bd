/*
 * Sends whole frames to the client; each builder is finished before taking the lock, so the lock
 * covers only the write.
 */
#include "frame_writer.h"

#include <cstdlib>

#include "platform/pipe_io.h"

namespace ostrel {

void FrameWriter::send(MessageBuilder& msg) {
  const auto frame = msg.finish();
  std::lock_guard lock(mu_);
  if (!platform::write_all(out_.get(), frame)) std::_Exit(0);
}

void FrameWriter::send_empty(Msg type) {
  MessageBuilder msg(msg_type(type), kFrameHeaderSize);
  send(msg);
}

}  // namespace ostrel
