// Frames and payload encoding shared by the engine and its client.
//
// A frame is a u32 length (the bytes after it: the type and the payload), a
// u16 type and the payload. Integers are little-endian in their natural
// width, booleans one byte (non-zero is true), strings a u32 byte count and
// that many bytes without terminator; fixed-size binary fields are raw.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/secure_wipe.h"

namespace ostrel {

static_assert(std::endian::native == std::endian::little, "the wire format is written natively");

inline constexpr std::size_t kFrameHeaderSize = 6;
inline constexpr std::uint32_t kMinFrameLength = 2;
inline constexpr std::uint32_t kMaxFrameLength = 16u * 1024 * 1024;

inline bool frame_length_valid(std::uint32_t length) {
  return length >= kMinFrameLength && length <= kMaxFrameLength;
}

inline std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline std::uint16_t load_u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Cuts complete frames from the front of a byte stream. handler(type,
// payload) is called for each frame in order; the result tells how many bytes
// were consumed and whether a broken length stopped the cut. Frames are
// examined once at least min_bytes are present (the engine waits for a whole
// header; the launcher looks at the length as soon as it has four bytes).
struct FrameCut {
  std::size_t consumed = 0;
  bool broken = false;
  std::uint32_t broken_length = 0;
};

template <typename Handler>
FrameCut cut_frames(std::span<const std::uint8_t> bytes, std::size_t min_bytes, Handler&& handler) {
  FrameCut cut;
  while (bytes.size() - cut.consumed >= min_bytes && bytes.size() - cut.consumed >= 4) {
    const std::uint8_t* p = bytes.data() + cut.consumed;
    const std::uint32_t length = load_u32(p);
    if (!frame_length_valid(length)) {
      cut.broken = true;
      cut.broken_length = length;
      break;
    }
    if (bytes.size() - cut.consumed - 4 < length) break;
    handler(load_u16(p + 4), std::span<const std::uint8_t>(p + kFrameHeaderSize, length - 2u));
    cut.consumed += std::size_t{length} + 4;
  }
  return cut;
}

// A cursor over one received payload with a sticky ok flag: a read past the
// end clears it and yields zero (or an empty string), so a handler reads all
// its fields and then looks at ok() once. A field that cannot be read still
// takes its place: the next one would start after it, past the end, so it
// yields zero too and never reads the failed field's bytes.
class PayloadReader {
 public:
  explicit PayloadReader(std::span<const std::uint8_t> payload)
      : pos_(payload.data()), end_(payload.data() + payload.size()) {}

  bool ok() const { return ok_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

  std::uint8_t u8() { return scalar<std::uint8_t>(); }
  std::uint16_t u16() { return scalar<std::uint16_t>(); }
  std::uint32_t u32() { return scalar<std::uint32_t>(); }
  std::uint64_t u64() { return scalar<std::uint64_t>(); }
  std::int16_t i16() { return scalar<std::int16_t>(); }
  std::int32_t i32() { return scalar<std::int32_t>(); }
  float f32() { return scalar<float>(); }
  bool boolean() { return u8() != 0; }

  // Fixed-size raw field; zero-filled when it does not fit.
  void bytes(std::span<std::uint8_t> out) {
    if (remaining() < out.size()) {
      fail();
      std::memset(out.data(), 0, out.size());
      return;
    }
    std::memcpy(out.data(), pos_, out.size());
    pos_ += out.size();
  }

  // A view into the payload; valid while the payload is.
  std::string_view string_view() {
    if (remaining() < 4) {
      fail();
      return {};
    }
    const std::uint32_t n = load_u32(pos_);
    pos_ += 4;
    if (!ok_ || n > remaining()) {
      fail();
      return {};
    }
    std::string_view s(reinterpret_cast<const char*>(pos_), n);
    pos_ += n;
    return s;
  }
  std::string string() { return std::string(string_view()); }

  // Everything not yet read.
  std::span<const std::uint8_t> rest() {
    std::span<const std::uint8_t> r(pos_, remaining());
    pos_ = end_;
    return r;
  }

 private:
  template <typename T>
  T scalar() {
    if (remaining() < sizeof(T)) {
      fail();
      return T{};
    }
    T v;
    std::memcpy(&v, pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }

  void fail() {
    ok_ = false;
    pos_ = end_;
  }

  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  bool ok_ = true;
};

// Builds one frame in a contiguous buffer: six header bytes, then the fields.
//
// Messages carry keys, PINs and tokens, so storage that is given up (when the
// buffer grows, and when the builder goes) is zeroed first unless the caller
// says the content is not secret (video and sound, where wiping would only
// cost time).
class MessageBuilder {
 public:
  enum class Wipe { kYes, kNo };

  explicit MessageBuilder(std::uint16_t type, std::size_t reserve = 512, Wipe wipe = Wipe::kYes)
      : wipe_(wipe == Wipe::kYes) {
    grow_to(reserve < kFrameHeaderSize ? kFrameHeaderSize : reserve);
    size_ = kFrameHeaderSize;
    std::memset(buf_.get(), 0, 4);
    std::memcpy(buf_.get() + 4, &type, 2);
  }
  MessageBuilder(const MessageBuilder&) = delete;
  MessageBuilder& operator=(const MessageBuilder&) = delete;
  MessageBuilder(MessageBuilder&&) = default;
  // The storage given up is wiped like any other.
  MessageBuilder& operator=(MessageBuilder&& other) noexcept {
    if (this != &other) {
      release();
      buf_ = std::move(other.buf_);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      wipe_ = other.wipe_;
    }
    return *this;
  }
  ~MessageBuilder() { release(); }

  MessageBuilder& u8(std::uint8_t v) { return scalar(v); }
  MessageBuilder& u16(std::uint16_t v) { return scalar(v); }
  MessageBuilder& u32(std::uint32_t v) { return scalar(v); }
  MessageBuilder& u64(std::uint64_t v) { return scalar(v); }
  MessageBuilder& i16(std::int16_t v) { return scalar(v); }
  MessageBuilder& i32(std::int32_t v) { return scalar(v); }
  MessageBuilder& f32(float v) { return scalar(v); }
  MessageBuilder& boolean(bool v) { return u8(v ? 1 : 0); }
  MessageBuilder& bytes(std::span<const std::uint8_t> b) {
    if (!b.empty()) std::memcpy(append(b.size()), b.data(), b.size());
    return *this;
  }
  MessageBuilder& string(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    if (!s.empty()) std::memcpy(append(s.size()), s.data(), s.size());
    return *this;
  }
  // Zero bytes cost nothing to write: storage past the written part is always zero.
  MessageBuilder& zeros(std::size_t n) {
    append(n);
    return *this;
  }
  // Room for n bytes the caller fills in place.
  std::uint8_t* append(std::size_t n) {
    if (size_ + n > capacity_) grow_to(2 * (size_ + n));
    std::uint8_t* p = buf_.get() + size_;
    size_ += n;
    return p;
  }

  std::uint16_t type() const { return load_u16(buf_.get() + 4); }
  std::size_t payload_size() const { return size_ - kFrameHeaderSize; }

  // Writes the length field; the whole frame is then ready to be written.
  std::span<const std::uint8_t> finish() {
    const auto length = static_cast<std::uint32_t>(size_ - 4);
    std::memcpy(buf_.get(), &length, 4);
    return {buf_.get(), size_};
  }

 private:
  template <typename T>
  MessageBuilder& scalar(T v) {
    std::memcpy(append(sizeof(T)), &v, sizeof(T));
    return *this;
  }

  // Storage comes zero-filled from calloc, which for large sizes maps fresh
  // zero pages instead of clearing memory: a large zero-filled payload is then
  // nearly free to build.
  void grow_to(std::size_t capacity) {
    Storage next(static_cast<std::uint8_t*>(std::calloc(capacity, 1)));
    if (!next) throw std::bad_alloc();
    if (buf_) std::memcpy(next.get(), buf_.get(), size_);
    release();
    buf_ = std::move(next);
    capacity_ = capacity;
  }

  void release() {
    if (buf_ && wipe_) platform::secure_wipe(buf_.get(), capacity_);
    buf_.reset();
  }

  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  using Storage = std::unique_ptr<std::uint8_t, Free>;

  Storage buf_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool wipe_ = true;
};

}  // namespace ostrel
