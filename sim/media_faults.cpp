/*
 * Parses the media-* options into the shared MediaSettings and applies the configured packet
 * faults on the sender thread. set_media_option writes the atomics, or for per-frame unit drops
 * the mutex-guarded drops map, and MediaFaults reads those settings again on every call, so
 * changes take effect on the next packet. apply decides for each packet whether it is dropped by
 * name, lost at random or in a burst, or duplicated. Packets that survive go to release, which
 * passes them through the reorder window and then either appends them to the output or queues them
 * by send time. The sender drains that queue with due and sleeps until next_due.
 */
#include "media_faults.h"

#include <algorithm>
#include <charconv>

namespace sim {

namespace {

// Succeeds only when the whole text is one decimal int, because end must reach the end of the
// view. "12x" and an empty view both fail, and from_chars does accept a leading minus.
bool parse_int(std::string_view text, int* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "5" or "2.5" percent as permille.
bool parse_percent(std::string_view text, int* permille) {
  // The text is split at the first dot. With no dot, substr(0, npos) keeps the whole text as the
  // whole part.
  const std::size_t dot = text.find('.');
  int whole = 0, tenth = 0;
  if (!parse_int(text.substr(0, dot), &whole)) return false;
  // A fraction must be exactly one digit. So "2.5" gives 2*10+5 = 25 permille, while "2.50" and
  // "2." both fail.
  if (dot != std::string_view::npos && (text.size() != dot + 2 || !parse_int(text.substr(dot + 1), &tenth)))
    return false;
  *permille = whole * 10 + tenth;
  // The result must lie in 0..1000 permille, that is 0 to 100 percent; "100.1" gives 1001 and
  // fails.
  return *permille >= 0 && *permille <= 1000;
}

// "FRAME:U1,U2,..."
bool parse_drop(std::string_view text, MediaSettings& s) {
  const std::size_t colon = text.find(':');
  int frame = 0;
  // The frame number before the colon is required, so text without a colon fails.
  if (colon == std::string_view::npos || !parse_int(text.substr(0, colon), &frame)) return false;
  std::set<std::uint32_t> units;
  std::string_view rest = text.substr(colon + 1);
  // Units are read one comma at a time. A trailing comma as in "7:1," ends the loop cleanly, while
  // "7:1,,2" fails on the empty entry. "7:" adds an empty unit set for frame 7.
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    int unit = 0;
    if (!parse_int(rest.substr(0, comma), &unit) || unit < 0) return false;
    units.insert(static_cast<std::uint32_t>(unit));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  // Units are collected locally first, so a bad entry leaves drops untouched. The lock keeps apply
  // from reading drops while it is being changed.
  std::lock_guard lock(s.drops_mutex);
  // The key is narrowed to 16 bits like a packet's frame index. Repeating the option for one frame
  // merges the units.
  s.drops[static_cast<std::uint16_t>(frame)].insert(units.begin(), units.end());
  return true;
}

}  // namespace

bool set_media_option(MediaSettings& s, std::string_view assignment) {
  // rfind at position 0 acts as a prefix test for "media-".
  if (assignment.rfind("media-", 0) != 0) return false;
  const std::size_t eq = assignment.find('=');
  // The name lies between the six-character prefix and "=". With no "=", the value defaults to
  // "1", so "media-off" and "media-loss-within-fec" work as bare flags.
  const std::string_view name = assignment.substr(6, eq == std::string_view::npos ? std::string_view::npos : eq - 6);
  const std::string_view value = eq == std::string_view::npos ? std::string_view("1") : assignment.substr(eq + 1);
  int v = 0;
  if (name == "drop") return parse_drop(value, s);
  if (name == "loss" || name == "burst" || name == "dup") {
    if (!parse_percent(value, &v)) return false;
    (name == "loss" ? s.loss_permille : name == "burst" ? s.burst_permille : s.dup_permille).store(v);
    return true;
  }
  // Every remaining option takes a non-negative integer, and the boolean ones treat any nonzero
  // value as true.
  if (!parse_int(value, &v) || v < 0) return false;
  // A range check that fails falls through to return false, so "media-unit-size=40" is rejected
  // rather than clamped.
  if (name == "off")
    s.off.store(v != 0);
  else if (name == "audio")
    s.audio.store(v != 0);
  else if (name == "loss-within-fec")
    s.loss_within_fec.store(v != 0);
  else if (name == "fec")
    s.fec_percent.store(v);
  else if (name == "unit-size" && v >= 64 && v <= 1400)
    s.unit_size.store(v);
  else if (name == "burst-length" && v > 0)
    s.burst_length.store(v);
  else if (name == "reorder")
    s.reorder_depth.store(v);
  else if (name == "delay-ms")
    s.delay_ms.store(v);
  else if (name == "jitter")
    s.jitter_ms.store(v);
  else if (name == "replay" && v <= 600)
    s.replay_frames.store(v);
  else if (name == "seed")
    s.seed.store(static_cast<std::uint32_t>(v));
  else
    return false;
  return true;
}

const char* media_options_usage() {
  return "    media-fec=PERCENT        parity units per 100 source units of a video frame (default 20)\n"
         "    media-unit-size=N        bytes per video unit (default 1200)\n"
         "    media-loss=PERCENT       drop this share of AV packets at random (e.g. 5 or 2.5)\n"
         "    media-loss-within-fec    never drop more units of a frame than its parity repairs\n"
         "    media-burst=PERCENT      chance per packet that a burst of media-burst-length losses starts\n"
         "    media-drop=F:U1,U2       drop units U1,U2 of video frame F (repeatable)\n"
         "    media-reorder=DEPTH      shuffle packets within a window of DEPTH\n"
         "    media-dup=PERCENT        send this share of packets twice\n"
         "    media-delay-ms=MS        hold every packet back MS milliseconds\n"
         "    media-jitter=MS          hold each video frame back a further random 0..MS ms, in order\n"
         "    media-seed=N             seed of the random faults (default 1)\n"
         "    media-audio=0            no audio; media-off: the stand-in video without encoder\n"
         "    media-replay=N           encode N frames once and send them in a loop (key frame on request)\n";
}

// burst_left_ lives across calls, so a burst started late in one frame runs on into the next frame
// or audio packet.
void MediaFaults::apply(std::vector<AvPacket> packets, bool video, unsigned fec_units, Clock::time_point now,
                        std::vector<AvPacket>* out) {
  std::set<std::uint32_t> drop_units;
  AvPacketInfo info;
  // The frame index comes from the first packet because one call carries a single video frame. The
  // unit set is copied so the lock is not held through the loop.
  if (video && !packets.empty() && av_packet_info(packets[0], &info)) {
    std::lock_guard lock(settings_.drops_mutex);
    auto it = settings_.drops.find(info.frame_index);
    if (it != settings_.drops.end()) drop_units = it->second;
  }
  // With the cap on, random and burst losses stop once this frame has lost fec_units packets.
  // Units dropped by name are not counted toward it.
  const bool cap = video && settings_.loss_within_fec.load();
  // One time for the whole frame, never before the previous frame's: the
  // client sees late frames, not reordered ones.
  Clock::time_point at = now + std::chrono::milliseconds(settings_.delay_ms.load());
  if (video) {
    const int jitter = settings_.jitter_ms.load();
    // A jitter of J adds 0..J ms. For example, delay 20 and jitter 10 put the frame between now+20
    // and now+30.
    if (jitter > 0) at += std::chrono::milliseconds(rng_() % (static_cast<unsigned>(jitter) + 1));
    // Suppose frame 1 drew now+30 and frame 2 then drew an earlier time. Frame 2 is raised to
    // frame 1's time, so video never overtakes itself.
    at = std::max(at, last_video_at_);
    last_video_at_ = at;
  }
  unsigned dropped = 0;
  for (auto& p : packets) {
    if (!drop_units.empty() && av_packet_info(p, &info) && drop_units.count(info.unit_index)) continue;
    bool lose = false;
    if (burst_left_ > 0) {
      burst_left_--;
      lose = true;
    } else if (chance(settings_.burst_permille.load())) {
      // The packet that starts a burst is its first loss, hence length minus one losses are left.
      burst_left_ = settings_.burst_length.load() - 1;
      lose = true;
    } else {
      lose = chance(settings_.loss_permille.load());
    }
    // A loss over the cap is sent anyway, but the burst counter has already been consumed.
    if (lose && !(cap && dropped >= fec_units)) {
      dropped++;
      continue;
    }
    // The copy is released before the original is moved. Both share one send time, though the
    // reorder window may separate them.
    if (chance(settings_.dup_permille.load())) release(p, now, at, out);
    release(std::move(p), now, at, out);
  }
}

// With a depth D, the packet joins held_; once more than D are held, one picked at random leaves
// in its place. The window therefore keeps D packets back.
void MediaFaults::release(AvPacket packet, Clock::time_point now, Clock::time_point at, std::vector<AvPacket>* out) {
  const int depth = settings_.reorder_depth.load();
  if (depth > 0) {
    held_.push_back(std::move(packet));
    if (static_cast<int>(held_.size()) <= depth) return;
    const std::size_t pick = rng_() % held_.size();
    packet = std::move(held_[pick]);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(pick));
  } else if (!held_.empty()) {
    for (auto& h : held_) out->push_back(std::move(h));
    held_.clear();
  }
  if (at > now) {
    // Audio is not jittered, so it may be due before the video ahead of it.
    const auto later = std::upper_bound(delayed_.begin(), delayed_.end(), at,
                                        [](Clock::time_point t, const auto& entry) { return t < entry.first; });
    delayed_.emplace(later, at, std::move(packet));
  } else {
    out->push_back(std::move(packet));
  }
}

void MediaFaults::due(Clock::time_point now, std::vector<AvPacket>* out) {
  // Because delayed_ is sorted, stopping at the first future entry leaves nothing due behind it.
  while (!delayed_.empty() && delayed_.front().first <= now) {
    out->push_back(std::move(delayed_.front().second));
    delayed_.pop_front();
  }
}

// Gives the earliest pending time so the sender can sleep until then.
bool MediaFaults::next_due(Clock::time_point* when) const {
  if (delayed_.empty()) return false;
  *when = delayed_.front().first;
  return true;
}

}  // namespace sim
