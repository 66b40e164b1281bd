// The arithmetic of the network test: the bisection of an MTU search and the
// wait for an MTU answer derived from the round-trip time. Pure.
#pragma once

#include <algorithm>
#include <cstdint>

namespace quorin {

inline constexpr std::uint32_t kSenkushaMtuMin = 576;
inline constexpr std::uint32_t kSenkushaMtuMax = 1454;
inline constexpr unsigned kSenkushaMtuTries = 3;

// Bisects between a size known to pass (good) and one known to fail (bad).
class SenkushaMtuSearch {
 public:
  explicit SenkushaMtuSearch(std::uint32_t first) : size_(first) {}
  bool done() const { return bad_ - good_ <= 1; }
  std::uint32_t size() const { return size_; }
  std::uint32_t good() const { return good_; }
  std::uint32_t bad() const { return bad_; }
  void result(bool passed) {
    (passed ? good_ : bad_) = size_;
    size_ = good_ + (bad_ - good_) / 2;
  }

 private:
  std::uint32_t good_ = kSenkushaMtuMin;
  std::uint32_t bad_ = kSenkushaMtuMax;
  std::uint32_t size_;
};

// RTT x 5 / 1000 in milliseconds, between 5 and 500.
inline std::uint64_t senkusha_mtu_timeout_ms(std::uint64_t rtt_us) {
  return std::clamp<std::uint64_t>(rtt_us * 5 / 1000, 5, 500);
}

}  // namespace quorin
