// Puts cloud play's RTP video packets back in sequence order in front of the
// depayloader, asks the agent for lost ones with RTCP negative
// acknowledgements, and gives a gap up after a wait derived from the
// round-trip time, so the depayloader never sees a hole it would paper over.
//
// Threads: one instance per video track, called from that track's streaming
// thread only. The counters are shared with the link and read elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace corvane {

// Shared with the link's statistics: reset at each start of cloud play.
struct NackCounters {
  std::atomic<std::uint64_t> lost{0};       // packets given up
  std::atomic<std::uint64_t> recovered{0};  // missing packets that came later
  std::atomic<std::uint64_t> received{0};   // RTP video packets accepted
  std::atomic<std::uint32_t> nack_wait_ms{120};
  std::atomic<std::uint32_t> lost_frames{0};  // gaps given up since the last frame
};

// One packet or control message of an incoming batch.
struct RtpMessage {
  std::vector<std::uint8_t> bytes;
  bool control = false;  // known to be RTCP by its transport
};

class NackReorder {
 public:
  // Sends one RTCP packet back to the agent through the RTP session.
  using SendRtcp = std::function<void(std::vector<std::uint8_t> rtcp)>;

  NackReorder(NackCounters& counters, SendRtcp send);

  // One incoming batch at `now_ns` on the steady clock: returns the messages
  // to pass on (the non-RTP ones first in arrival order, then the released
  // packets in sequence order) and may send one negative acknowledgement.
  std::vector<RtpMessage> Incoming(std::vector<RtpMessage> batch, std::uint64_t now_ns);

 private:
  struct Missing {
    std::uint64_t first_noticed_ns = 0;
    std::uint64_t last_nack_ns = 0;
    int nacks = 0;
  };

  void Accept(std::vector<std::uint8_t> packet);
  void Release(std::uint64_t now_ns, std::vector<RtpMessage>& out);
  void SendNacks(std::uint64_t now_ns);

  NackCounters& counters_;
  SendRtcp send_;
  bool started_ = false;
  std::uint64_t highest_ = 0;
  std::uint64_t next_expected_ = 0;
  std::uint32_t media_ssrc_ = 0;
  std::map<std::uint64_t, std::vector<std::uint8_t>> pending_;
  std::map<std::uint64_t, Missing> missing_;
};

}  // namespace corvane
