// Test helper: the simulated console's AV packets read back into the
// client's packet record, as the Takion layer would hand them on (version 12
// layout, payload already plain).
#pragma once

#include <vector>

#include "media_packetizer.h"
#include "takion.h"

namespace media_test {

quorin::QuorinTakionAVPacket av_packet_from_sim(sim::AvPacket& packet);

}  // namespace media_test
