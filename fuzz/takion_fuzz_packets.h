// The console's side of a Takion for the receive-path fuzz targets. Random
// bytes almost never carry the right tag, chunk length, sequence number or
// GMAC, so these targets build that structure themselves and let the fuzzer
// choose everything behind it: which packets come, in what order, with which
// numbers, flags and payloads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "quorin/gkcrypt.h"
#include "takion_internal.h"

namespace fuzz {

// Reads the fuzzer's input front to back; past the end everything is 0.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  std::uint8_t u8() {
    if (rest_.empty()) return 0;
    const std::uint8_t v = rest_[0];
    rest_ = rest_.subspan(1);
    return v;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>((u8() << 8) | u8()); }
  std::uint32_t u32() { return (std::uint32_t(u16()) << 16) | u16(); }
  // A piece of at most `max` bytes whose length the input chooses.
  std::span<const std::uint8_t> piece(std::size_t max) {
    const std::size_t want = std::min<std::size_t>({std::size_t(u16()) % (max + 1), max, rest_.size()});
    const std::span<const std::uint8_t> out = rest_.first(want);
    rest_ = rest_.subspan(want);
    return out;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

inline void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  put_be16(p, static_cast<std::uint16_t>(v >> 16));
  put_be16(p + 2, static_cast<std::uint16_t>(v));
}

// A control packet (type 0) to `tag` carrying one chunk.
inline std::vector<std::uint8_t> control_packet(std::uint32_t tag, std::uint8_t chunk_type, std::uint8_t flags,
                                                std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> p(17 + payload.size(), 0);
  put_be32(&p[1], tag);
  p[13] = chunk_type;
  p[14] = flags;
  put_be16(&p[15], static_cast<std::uint16_t>(payload.size() + 4));
  if (!payload.empty()) std::memcpy(&p[17], payload.data(), payload.size());
  return p;
}

// A data chunk: tsn, channel, two zero bytes, the data-type byte, the message.
inline std::vector<std::uint8_t> data_packet(std::uint32_t tag, std::uint32_t tsn, std::uint8_t flags,
                                             std::uint8_t data_type, std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> chunk(9 + message.size(), 0);
  put_be32(&chunk[0], tsn);
  put_be16(&chunk[4], 1);
  chunk[8] = data_type;
  if (!message.empty()) std::memcpy(&chunk[9], message.data(), message.size());
  return control_packet(tag, 0, flags, chunk);
}

// An AV packet: the 18 bytes every version shares, then `rest` (the
// version's further header bytes and the payload, as the fuzzer chose them).
inline std::vector<std::uint8_t> av_packet(bool video, bool extension, std::uint16_t packet_index,
                                           std::uint16_t frame_index, std::uint32_t unit_word, std::uint8_t codec,
                                           std::span<const std::uint8_t> rest) {
  std::vector<std::uint8_t> p(18 + rest.size(), 0);
  p[0] = static_cast<std::uint8_t>((video ? 2 : 3) | (extension ? 0x10 : 0));
  put_be16(&p[1], packet_index);
  put_be16(&p[3], frame_index);
  put_be32(&p[5], unit_word);
  p[9] = codec;
  if (!rest.empty()) std::memcpy(&p[18], rest.data(), rest.size());
  return p;
}

// Writes the key position and the console's GMAC tag into a packet, as the
// console sends once the stream is keyed (the tag field zero, and for control
// packets the key position too, while the tag is computed).
inline void tag_packet(quorin::QuorinGKCrypt* crypt, std::vector<std::uint8_t>& p, std::uint64_t key_pos) {
  std::size_t tag_off = 0, key_off = 0;
  if (p.empty() || !quorin::takion_packet_offsets(p[0] & 0xf, &tag_off, &key_off)) return;
  if (p.size() < tag_off + 4 || p.size() < key_off + 4) return;
  const bool hide = (p[0] & 0xf) == 0 || (p[0] & 0xf) == 5;
  std::memset(&p[tag_off], 0, 4);
  put_be32(&p[key_off], hide ? 0 : static_cast<std::uint32_t>(key_pos));
  std::uint8_t tag[4] = {};
  quorin::gkcrypt_gmac(crypt, key_pos, p.data(), p.size(), tag);
  std::memcpy(&p[tag_off], tag, 4);
  put_be32(&p[key_off], static_cast<std::uint32_t>(key_pos));
}

// Hands one datagram to an offline Takion's receive path.
inline void feed(quorin::QuorinTakion* takion, const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty() || bytes.size() > quorin::kTakionMaxDatagram) return;
  quorin::TakionDatagram d;
  d.buf = quorin::takion_datagram_buffer(takion);
  std::memcpy(d.buf.get(), bytes.data(), bytes.size());
  d.size = bytes.size();
  quorin::takion_feed(takion, std::move(d));
}

// The console's sending state: the next sequence number and key position.
struct Console {
  std::uint32_t tsn = 0;
  std::uint64_t key_pos = 0;
  quorin::QuorinGKCrypt* crypt = nullptr;  // tags packets once set

  // Tags (when keyed) and feeds; `good_tag` false keeps a wrong tag.
  void send(quorin::QuorinTakion* takion, std::vector<std::uint8_t> p, bool good_tag = true) {
    if (crypt && good_tag) tag_packet(crypt, p, key_pos);
    key_pos += p.size() + p.size() % 16;
    feed(takion, p);
  }
};

}  // namespace fuzz
