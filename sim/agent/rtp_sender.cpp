/*
 * Queues outgoing video RTP packets and NACK requests under one mutex, and a worker thread started
 * in the constructor drains them. Each sent packet is stored in the history and then goes through
 * the main fault stage. NACKed sequences are looked up in the history, and the copies go through a
 * second fault stage whose settings carry only the delay. Both stages can hold packets back, so
 * the worker also wakes at their next due time. It then hands every released packet to push_ and
 * records the send time when a picture's last packet leaves.
 */
#include "rtp_sender.h"

#include <algorithm>

#include "frame_times.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace agent_sim {

// Member order matters: resend_settings_ is declared before resend_faults_, which is built from
// it, and thread_ comes last, so the worker starts only after every other member exists.
RtpSender::RtpSender(sim::MediaSettings& faults, sim::FrameTimes* frame_times, Push push, Say say)
    : frame_times_(frame_times),
      push_(std::move(push)),
      say_(std::move(say)),
      faults_(faults),
      resend_faults_(resend_settings_) {
  resend_settings_.delay_ms.store(faults.delay_ms.load());
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

RtpSender::~RtpSender() {
  thread_.request_stop();
  thread_.join();
}

void RtpSender::Send(Packet packet, std::optional<std::uint32_t> frame) {
  if (const auto ssrc = RtpSsrc(packet)) ssrc_.store(*ssrc);
  {
    std::lock_guard lock(mutex_);
    history_.Add(packet);
    queue_.push_back(Item{std::move(packet), frame});
  }
  wake_.notify_one();
}

void RtpSender::Nack(std::span<const std::uint8_t> fci) {
  const auto sequences = NackedSequences(fci);
  {
    std::lock_guard lock(mutex_);
    nacked_.insert(nacked_.end(), sequences.begin(), sequences.end());
  }
  wake_.notify_one();
}

void RtpSender::Out(std::vector<sim::AvPacket>& packets) {
  for (auto& p : packets) {
    const auto seq = RtpSequence(p);
    const auto end =
        std::find_if(frame_ends_.begin(), frame_ends_.end(), [&](const auto& e) { return seq && e.first == *seq; });
    if (end != frame_ends_.end()) {
      if (frame_times_) frame_times_->sent(static_cast<std::uint16_t>(end->second), platform::monotonic_ns());
      frame_ends_.erase(end);
    }
    push_(std::move(p));
  }
  packets.clear();
}

void RtpSender::Run(std::stop_token stop) {
  platform::set_thread_name("agent rtp send");
  std::vector<sim::AvPacket> out;
  while (!stop.stop_requested()) {
    std::deque<Item> items;
    std::vector<Packet> resends;
    std::string resent_line;
    {
      std::unique_lock lock(mutex_);
      // Delayed packets wait in the fault stages until their time.
      std::optional<sim::MediaFaults::Clock::time_point> due;
      sim::MediaFaults::Clock::time_point at{};
      if (faults_.next_due(&at)) due = at;
      if (resend_faults_.next_due(&at)) due = due ? std::min(*due, at) : at;
      const auto ready = [&] { return !queue_.empty() || !nacked_.empty(); };
      if (due)
        wake_.wait_until(lock, stop, *due, ready);
      else
        wake_.wait(lock, stop, ready);
      items.swap(queue_);
      for (const auto seq : nacked_) {
        const auto* packet = history_.Find(seq);
        // A trailing "?" marks a requested sequence the history no longer holds.
        resent_line += " " + std::to_string(seq) + (packet ? "" : "?");
        if (packet) resends.push_back(*packet);
      }
      nacked_.clear();
    }
    const auto now = sim::MediaFaults::Clock::now();
    for (auto& item : items) {
      sent_.fetch_add(1);
      if (item.frame) {
        if (const auto seq = RtpSequence(item.packet)) frame_ends_.emplace_back(*seq, *item.frame);
        // A frame whose last packet the faults dropped must not linger.
        if (frame_ends_.size() > 64) frame_ends_.erase(frame_ends_.begin());
      }
      faults_.apply({std::move(item.packet)}, true, 0, now, &out);
    }
    if (!resent_line.empty()) say_("resent" + resent_line);
    for (auto& packet : resends) {
      resent_.fetch_add(1);
      resend_faults_.apply({std::move(packet)}, false, 0, now, &out);
    }
    faults_.due(now, &out);
    resend_faults_.due(now, &out);
    Out(out);
  }
}

}  // namespace agent_sim
