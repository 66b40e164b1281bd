// Send times of the video frames, for measuring what a client adds: per
// frame, a hash of its bytes and the monotonic time just before the unit that
// completes it (its last source unit) is sealed and sent. One line a
// frame, "HASH NANOSECONDS INDEX", the hash in 16 hexadecimal digits (64-bit
// FNV-1a of the frame's bytes, so that a client can match what it received)
// and the frame index (the picture's number modulo 65536, so that a client
// that reads the number back from the shown picture can match it too).
//
// encoded() is called by the media thread, sent() by the Takion thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace sim {

// Also what a measuring client computes over the frames it receives.
inline std::uint64_t frame_hash(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size; i++) {
    h ^= data[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

class FrameTimes {
 public:
  // Null with *error set when the file cannot be written.
  static std::unique_ptr<FrameTimes> open(const std::string& path, std::string* error);

  void encoded(std::uint16_t frame_index, const std::uint8_t* data, std::size_t size);
  void sent(std::uint16_t frame_index, std::uint64_t monotonic_ns);

 private:
  struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  explicit FrameTimes(std::FILE* file) : file_(file) {}

  std::mutex mutex_;
  std::unique_ptr<std::FILE, FileClose> file_;
  std::map<std::uint16_t, std::uint64_t> pending_;  // frame index -> hash, until sent
};

}  // namespace sim
