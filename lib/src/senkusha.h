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

// For the fuzz target: Senkusha's handling of the console's datagrams without
// a socket. An offline Takion (takion_open_offline) raises Senkusha's events;
// the wait says what the run would be waiting for: `state` 3 bang, 4 data ack,
// 5 protocol request ack, 6 pong, 7 MTU response, 8 client MTU command.
struct QuorinTakion;
struct SenkushaOfflineWait {
  int state = 0;
  std::uint32_t data_ack_seq_num = 0;
  std::uint16_t pong_frame_index = 0;
  std::uint32_t pong_unit_index = 0;
  std::uint32_t pong_tag = 0;
  std::uint32_t mtu_id = 0;
};
QuorinError senkusha_open_offline(QuorinSenkusha* senkusha, std::uint32_t tag_remote);
QuorinTakion* senkusha_offline_takion(QuorinSenkusha* senkusha);
void senkusha_expect_offline(QuorinSenkusha* senkusha, const SenkushaOfflineWait& wait);

}  // namespace quorin
