// The AV header parsers of the three Takion versions: the payload they find
// must lie inside the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "takion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorin;
  std::vector<std::uint8_t> buf(data, data + size);
  for (auto parse : {takion_parse_av_v7, takion_parse_av_v9, takion_parse_av_v12}) {
    QuorinTakionAVPacket p;
    if (!parse(&p, buf.data(), buf.size(), 0x123456789ull)) continue;
    if (p.data < buf.data() || p.data + p.data_size != buf.data() + buf.size()) std::abort();
  }
  return 0;
}
