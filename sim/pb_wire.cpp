/*
 * A minimal protobuf wire codec. pb_parse flattens one message into fields whose bytes are views
 * into the input, so the input must outlive them and nested messages are parsed again from those
 * bytes. PbWriter appends tagged fields to one string and nests through message().
 */
#include "pb_wire.h"

namespace sim {

namespace {
// Base-128 with the low group first, where a set high bit means more follows: 0xAC 0x02 gives 44 +
// 2×128 = 300. Fails when the data ends first or after ten bytes.
bool read_varint(std::string_view data, std::size_t* pos, std::uint64_t* out) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*pos >= data.size()) return false;
    const auto b = static_cast<std::uint8_t>(data[(*pos)++]);
    v |= std::uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      *out = v;
      return true;
    }
  }
  return false;
}
}  // namespace

std::optional<std::vector<PbField>> pb_parse(std::string_view data) {
  std::vector<PbField> fields;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::uint64_t key = 0;
    if (!read_varint(data, &pos, &key)) return std::nullopt;
    PbField f;
    // The key packs the field number and the wire type: 0x12 gives field 2 with wire type 2.
    f.number = static_cast<std::uint32_t>(key >> 3);
    f.wire = static_cast<std::uint8_t>(key & 7);
    switch (f.wire) {
      case 0:
        if (!read_varint(data, &pos, &f.value)) return std::nullopt;
        break;
      case 1:
      case 5: {
        const std::size_t n = f.wire == 1 ? 8 : 4;
        if (data.size() - pos < n) return std::nullopt;
        for (std::size_t i = 0; i < n; ++i)
          f.value |= std::uint64_t(static_cast<std::uint8_t>(data[pos + i])) << (8 * i);
        pos += n;
        break;
      }
      case 2: {
        std::uint64_t len = 0;
        // The length is checked against the bytes that remain, so a view never runs past the
        // input.
        if (!read_varint(data, &pos, &len) || len > data.size() - pos) return std::nullopt;
        f.bytes = data.substr(pos, len);
        pos += len;
        break;
      }
      default: return std::nullopt;
    }
    fields.push_back(f);
  }
  return fields;
}

const PbField* pb_find(const std::vector<PbField>& fields, std::uint32_t number) {
  for (const PbField& f : fields)
    if (f.number == number) return &f;
  return nullptr;
}

void PbWriter::raw_varint(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

PbWriter& PbWriter::varint(std::uint32_t number, std::uint64_t value) {
  raw_varint(std::uint64_t(number) << 3);
  raw_varint(value);
  return *this;
}

PbWriter& PbWriter::bytes(std::uint32_t number, std::string_view data) {
  raw_varint((std::uint64_t(number) << 3) | 2);
  raw_varint(data.size());
  out_.append(data);
  return *this;
}

}  // namespace sim
