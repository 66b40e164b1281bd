// The agent's outgoing video RTP between the payloader and the peer
// connection: every packet is kept for resending, then passes the fault
// injection of the simulated console's media options (random loss, bursts,
// reordering, duplication, delay, jitter) on its first send only. Negative
// acknowledgements resend the original packets, which then see only the
// added delay, like any packet on the same path.
//
// Send() and Nack() may be called from any thread; one named thread applies
// the faults and hands packets on in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "media_faults.h"
#include "rtp_history.h"

namespace sim {
class FrameTimes;
}

namespace agent_sim {

class RtpSender {
 public:
  using Packet = std::vector<std::uint8_t>;
  using Push = std::function<void(Packet)>;
  using Say = std::function<void(const std::string&)>;

  // `faults` and `frame_times` (may be null) outlive the sender.
  RtpSender(sim::MediaSettings& faults, sim::FrameTimes* frame_times, Push push, Say say);
  ~RtpSender();
  RtpSender(const RtpSender&) = delete;
  RtpSender& operator=(const RtpSender&) = delete;

  // One packet from the payloader; `frame` is the picture number when the
  // packet completes that picture.
  void Send(Packet packet, std::optional<std::uint32_t> frame);
  // The feedback control information of a generic negative acknowledgement.
  void Nack(std::span<const std::uint8_t> fci);

  // The video SSRC (0 before the first packet).
  std::uint32_t ssrc() const { return ssrc_.load(); }
  std::uint64_t sent() const { return sent_.load(); }
  std::uint64_t resent() const { return resent_.load(); }

 private:
  struct Item {
    Packet packet;
    std::optional<std::uint32_t> frame;
  };
  void Run(std::stop_token stop);
  void Out(std::vector<sim::AvPacket>& packets);

  sim::FrameTimes* frame_times_;
  Push push_;
  Say say_;
  sim::MediaFaults faults_;
  sim::MediaSettings resend_settings_;  // the same delay, nothing else
  sim::MediaFaults resend_faults_;
  std::atomic<std::uint32_t> ssrc_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> resent_{0};

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Item> queue_;
  std::vector<std::uint16_t> nacked_;
  RtpHistory history_;                                               // under mutex_
  std::vector<std::pair<std::uint16_t, std::uint32_t>> frame_ends_;  // sequence -> picture, sender thread only
  std::jthread thread_;
};

}  // namespace agent_sim
