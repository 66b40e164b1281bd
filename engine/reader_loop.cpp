/*
 * Reads the descriptor in 64 KiB chunks and appends each chunk to a pending buffer. cut_frames
 * then hands every complete frame to the handler, and the bytes it consumed are dropped from the
 * front.
 */
#include "reader_loop.h"

#include <cstring>
#include <memory>
#include <vector>

#include "platform/pipe_io.h"

namespace ostrel {

ReaderEnd run_reader_loop(int fd, const FrameHandler& handler) {
  constexpr std::size_t kReadSize = 65536;
  auto read_buf = std::make_unique_for_overwrite<std::uint8_t[]>(kReadSize);
  std::vector<std::uint8_t> pending;
  pending.reserve(2 * kReadSize);

  for (;;) {
    const long n = platform::read_some(fd, {read_buf.get(), kReadSize});
    // Zero (end of input) and a negative result (read error) both end the loop the same way.
    if (n <= 0) return ReaderEnd::kEndOfInput;
    pending.insert(pending.end(), read_buf.get(), read_buf.get() + n);

    const FrameCut cut = cut_frames(pending, kFrameHeaderSize, [&](std::uint16_t type, auto payload) {
      PayloadReader reader(payload);
      handler(type, reader);
    });
    if (cut.broken) return ReaderEnd::kBrokenFrame;
    const std::size_t pos = cut.consumed;
    // A frame split across reads (even inside its header) waits at the front.
    if (pos > 0) pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
  }
}

}  // namespace ostrel
