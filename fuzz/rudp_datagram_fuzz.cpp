// Arbitrary datagrams from the console through the RUDP reader and the
// probe-packet check: every message stays inside the datagram and none
// claims more data than its length allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "remote/probe_packet.h"
#include "remote/rudp_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  std::size_t consumed = 0;
  for (const quorin::RudpMessage& m : quorin::rudp_parse_datagram(datagram)) {
    if (m.length > quorin::kRudpHeaderSize && m.data.size() > m.length - quorin::kRudpHeaderSize) std::abort();
    if (m.length <= quorin::kRudpHeaderSize && !m.data.empty()) std::abort();
    consumed += quorin::kRudpHeaderSize + m.data.size();
    (void)quorin::rudp_carried_ack(m);
  }
  if (consumed > size) std::abort();
  if (const auto probe = quorin::probe_parse(datagram)) {
    if (size != quorin::kProbeSize) std::abort();
  }
  return 0;
}
