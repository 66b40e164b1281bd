#include "frame_times.h"

#include <cerrno>
#include <cstring>

namespace sim {

std::unique_ptr<FrameTimes> FrameTimes::open(const std::string& path, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<FrameTimes>(new FrameTimes(f));
}

void FrameTimes::encoded(std::uint16_t frame_index, const std::uint8_t* data, std::size_t size) {
  const std::uint64_t hash = frame_hash(data, size);
  std::lock_guard lock(mutex_);
  pending_[frame_index] = hash;
  // A frame whose completing unit never went out (a fault dropped it) must
  // not linger until its index comes round again.
  while (pending_.size() > 256) pending_.erase(pending_.begin());
}

void FrameTimes::sent(std::uint16_t frame_index, std::uint64_t monotonic_ns) {
  std::lock_guard lock(mutex_);
  const auto it = pending_.find(frame_index);
  if (it == pending_.end()) return;
  std::fprintf(file_.get(), "%016llx %llu %u\n", static_cast<unsigned long long>(it->second),
               static_cast<unsigned long long>(monotonic_ns), static_cast<unsigned>(frame_index));
  std::fflush(file_.get());
  pending_.erase(it);
}

}  // namespace sim
