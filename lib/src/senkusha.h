// Senkusha: the network test before the stream. A separate Takion connection
// to the console's port 9297 measures the round-trip time and the largest
// datagram that gets through in each direction.
#pragma once

#include <cstdint>
#include <memory>

#include "quorin/error.h"

namespace quorin {

struct QuorinSession;
struct QuorinSenkusha;

QuorinError senkusha_init(QuorinSenkusha** senkusha, QuorinSession* session);
void senkusha_fini(QuorinSenkusha* senkusha);

// 0 on success with the three results filled, else the error of the failing
// step. `psn_data_socket` is -1 on the local network.
QuorinError senkusha_run(QuorinSenkusha* senkusha, std::uint32_t* out_inbound_mtu, std::uint32_t* out_outbound_mtu,
                         std::uint64_t* out_rtt_us, int psn_data_socket);

}  // namespace quorin
