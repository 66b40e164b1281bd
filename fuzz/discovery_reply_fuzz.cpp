// Discovery replies come from anything on the local network.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "quorin/discovery.h"
#include "quorin/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The receive thread hands the parser at most 511 bytes.
  if (size > quorin::DISCOVERY_PACKET_SIZE - 1) size = quorin::DISCOVERY_PACKET_SIZE - 1;
  char buf[quorin::DISCOVERY_PACKET_SIZE];
  std::memcpy(buf, data, size);
  buf[size] = '\0';
  quorin::DiscoveryHost host;
  if (quorin::discovery_reply_parse(buf, size, "192.0.2.1", &host) == quorin::QUORIN_ERR_SUCCESS) {
    (void)quorin::discovery_host_target(host);
    (void)quorin::discovery_host_is_ps5(host);
  }
  // The header parser on its own, without the 511-byte cut and terminator.
  std::string copy(reinterpret_cast<const char*>(data), size);
  quorin::HttpResponse response;
  quorin::http_response_parse(&response, copy.data(), copy.size());
  return 0;
}
