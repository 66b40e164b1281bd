// The simulated console's media packets: video frames cut into units with
// Cauchy Reed-Solomon parity and audio or haptics frames with redundant copies
// of the frames before them, each unit formatted as a Takion AV packet
// (video type 2, audio type 3). The packets come out before encryption: the
// GMAC and key position fields are zero for the Takion sender to fill, and
// the payload is still plain.
//
// Written from the packet layouts, not with the client library's formatting.
// Not thread-safe: one packetizer per stream, used by one sender thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace sim {

using AvPacket = std::vector<std::uint8_t>;

inline constexpr std::size_t kVideoHeaderSize = 21;
inline constexpr std::size_t kAudioHeaderSizeV9 = 18;
inline constexpr std::size_t kAvGmacOffset = 10;
inline constexpr std::size_t kAvKeyPosOffset = 14;

struct VideoPacketizerConfig {
  std::uint8_t protocol_version = 12;
  std::size_t unit_size = 1200;  // bytes per unit, the 2-byte prefix of source units included
  double fec_share = 0.2;        // parity units per source unit
  std::uint8_t codec = 0;        // the codec byte; the client does not interpret it for video
};

class VideoPacketizer {
 public:
  explicit VideoPacketizer(const VideoPacketizerConfig& config) : config_(config) {}

  // One frame's packets: its source units in order, then its parity units.
  std::vector<AvPacket> packetize(const std::uint8_t* frame, std::size_t size, std::uint16_t frame_index,
                                  std::uint8_t adaptive_stream_index = 0);

  void set_fec_share(double share) { config_.fec_share = share; }
  const VideoPacketizerConfig& config() const { return config_; }

 private:
  VideoPacketizerConfig config_;
  std::uint16_t packet_index_ = 0;
};

struct AudioPacketizerConfig {
  std::uint8_t protocol_version = 12;
  bool haptics = false;    // version 12 marks haptics packets
  unsigned fec_units = 1;  // copies of the frames before each packet's own
  std::uint8_t codec = 5;
};

class AudioPacketizer {
 public:
  explicit AudioPacketizer(const AudioPacketizerConfig& config) : config_(config) {}

  // One packet carrying `frame` (frames must share one size of at most 255
  // bytes) and copies of the frames before it, oldest first. Empty when the
  // size is unusable.
  AvPacket packetize(const std::uint8_t* frame, std::size_t size);

  std::uint16_t next_frame_index() const { return frame_index_; }

 private:
  AudioPacketizerConfig config_;
  std::uint16_t packet_index_ = 0;
  std::uint16_t frame_index_ = 0;
  std::deque<std::vector<std::uint8_t>> history_;
};

// The fields of a packet this console made, for fault injection and logs.
struct AvPacketInfo {
  bool video = false;
  std::uint16_t packet_index = 0;
  std::uint16_t frame_index = 0;
  std::uint32_t unit_index = 0;
  std::uint32_t units_total = 0;
};
bool av_packet_info(const AvPacket& packet, AvPacketInfo* info);

}  // namespace sim
