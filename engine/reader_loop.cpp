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
    if (n <= 0) return ReaderEnd::kEndOfInput;
    pending.insert(pending.end(), read_buf.get(), read_buf.get() + n);

    std::size_t pos = 0;
    while (pending.size() - pos >= kFrameHeaderSize) {
      const std::uint32_t length = load_u32(pending.data() + pos);
      if (!frame_length_valid(length)) return ReaderEnd::kBrokenFrame;
      if (pending.size() - pos < std::size_t{length} + 4) break;
      const std::uint16_t type = load_u16(pending.data() + pos + 4);
      PayloadReader payload({pending.data() + pos + kFrameHeaderSize, length - 2u});
      handler(type, payload);
      pos += std::size_t{length} + 4;
    }
    // A frame split across reads (even inside its header) waits at the front.
    if (pos > 0) pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
  }
}

}  // namespace ostrel
