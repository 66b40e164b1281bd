// A reorder queue: a ring of 2^n slots addressed by serial numbers (16- or
// 32-bit, compared in serial order so that wrap-around is harmless). Items are
// pushed in any order and pulled in sequence. Pure: no threads, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorin {

// Serial order of unsigned numbers of one width: a is before b when b is
// ahead of a by less than half the number space.
template <typename Seq>
constexpr bool serial_lt(Seq a, Seq b) {
  static_assert(std::is_unsigned_v<Seq>);
  constexpr Seq half = Seq(Seq(1) << (std::numeric_limits<Seq>::digits - 1));
  const Seq d = Seq(b - a);
  return d != 0 && d < half;
}
template <typename Seq>
constexpr bool serial_le(Seq a, Seq b) {
  return a == b || serial_lt(a, b);
}

enum class ReorderDrop { kNewest, kOldest };

template <typename Seq, typename T>
class ReorderQueue {
 public:
  // Called for every stored item the queue discards to make room.
  using DropCb = std::function<void(Seq seq, T& item)>;

  ReorderQueue(unsigned size_exp, Seq start, ReorderDrop drop, DropCb drop_cb = {})
      : slots_(std::size_t(1) << size_exp), begin_(start), drop_(drop), drop_cb_(std::move(drop_cb)) {}

  Seq begin() const { return begin_; }
  Seq end() const { return Seq(begin_ + count_); }
  std::size_t count() const { return count_; }
  std::size_t capacity() const { return slots_.size(); }

  // False when the item was dropped (the caller still owns it then).
  bool push(Seq seq, T&& item) {
    if (serial_lt(seq, begin_)) return false;
    const std::size_t offset = Seq(seq - begin_);
    if (offset < count_) {
      auto& slot = at(offset);
      if (slot) return false;
      slot.emplace(std::move(item));
      return true;
    }
    if (serial_lt(seq, end())) {
      // So far ahead that serial order puts it behind the window.
      if (count_ == 0 && drop_ == ReorderDrop::kOldest) return restart_with(seq, std::move(item));
      return false;
    }
    if (offset >= slots_.size()) {
      if (drop_ == ReorderDrop::kNewest) return false;
      while (count_ > 0 && std::size_t(Seq(seq - begin_)) >= slots_.size()) drop_front();
      if (count_ == 0) return restart_with(seq, std::move(item));
    }
    const std::size_t new_offset = Seq(seq - begin_);
    while (count_ <= new_offset) {
      at(count_).reset();
      ++count_;
    }
    at(new_offset).emplace(std::move(item));
    return true;
  }

  // The item at the start, when present; the start advances past it.
  std::optional<T> pull() {
    if (count_ == 0 || !at(0)) return std::nullopt;
    std::optional<T> out = std::move(at(0));
    at(0).reset();
    advance();
    return out;
  }

  // The item at a position from the start, or null.
  T* peek(std::size_t pos) {
    if (pos >= count_ || !at(pos)) return nullptr;
    return &*at(pos);
  }
  // Discards the item at a position (the window stays).
  void drop_at(std::size_t pos) {
    if (pos < count_) at(pos).reset();
  }
  // Skips the empty slots before the first present item; returns how many.
  std::size_t skip_missing() {
    std::size_t n = 0;
    while (count_ > 0 && !at(0)) {
      advance();
      ++n;
    }
    return n;
  }

 private:
  std::optional<T>& at(std::size_t offset) { return slots_[(std::size_t(begin_) + offset) & (slots_.size() - 1)]; }
  void advance() {
    begin_ = Seq(begin_ + 1);
    --count_;
  }
  void drop_front() {
    auto& slot = at(0);
    if (slot && drop_cb_) drop_cb_(begin_, *slot);
    slot.reset();
    advance();
  }
  bool restart_with(Seq seq, T&& item) {
    begin_ = seq;
    count_ = 1;
    at(0).emplace(std::move(item));
    return true;
  }

  std::vector<std::optional<T>> slots_;
  Seq begin_;
  std::size_t count_ = 0;
  ReorderDrop drop_;
  DropCb drop_cb_;
};

}  // namespace quorin
