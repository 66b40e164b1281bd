// The console's own protobuf reader and writer: just the wire format
// (varints, length-delimited fields, fixed 32/64), enough for the Takion
// messages it exchanges. Field numbers come from the message schema.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct PbField {
  std::uint32_t number = 0;
  std::uint8_t wire = 0;  // 0 varint, 1 fixed64, 2 bytes, 5 fixed32
  std::uint64_t value = 0;
  std::string_view bytes;
};

// The fields of one message in order; nothing on malformed input.
std::optional<std::vector<PbField>> pb_parse(std::string_view data);
// The first field with this number, if any.
const PbField* pb_find(const std::vector<PbField>& fields, std::uint32_t number);

class PbWriter {
 public:
  PbWriter& varint(std::uint32_t number, std::uint64_t value);
  PbWriter& bytes(std::uint32_t number, std::string_view data);
  PbWriter& message(std::uint32_t number, const PbWriter& inner) { return bytes(number, inner.data()); }
  const std::string& data() const { return out_; }

 private:
  void raw_varint(std::uint64_t v);
  std::string out_;
};

}  // namespace sim
