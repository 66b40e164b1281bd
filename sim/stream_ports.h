// The console's stream ports: the stream on UDP 9296 and the network test on
// UDP 9297, with their faults and control lines, as one unit for main.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "senkusha_console.h"
#include "stream_console.h"

namespace sim {

class StreamPorts {
 public:
  explicit StreamPorts(TakionPeer::EventSink events) : events_(std::move(events)) {}
  ~StreamPorts() { stop(); }

  // The session cipher of the last accepted session (for the launch spec).
  void set_session_cipher(std::function<bool(quorin::RpCipher*)> source) { session_cipher_ = std::move(source); }
  bool start(std::uint32_t bind_addr_be, bool ps5, std::string* error, std::uint16_t stream_port = 9296,
             std::uint16_t senkusha_port = 9297);
  void stop();

  // "takion-*", "stream-*", "media-*" and "senkusha-*" assignments.
  bool set_fault(std::string_view assignment);
  // "stream ..." control lines.
  bool control(const std::string& line);
  static const char* usage();

  TakionFaults& takion_faults() { return takion_faults_; }
  // Records each video frame's send time there (before start).
  void set_frame_times(FrameTimes* times) { media_settings_.frame_times = times; }

 private:
  TakionPeer::EventSink events_;
  std::function<bool(quorin::RpCipher*)> session_cipher_;
  TakionFaults takion_faults_;
  StreamFaults stream_faults_;
  MediaSettings media_settings_;
  SenkushaConfig senkusha_config_;
  std::unique_ptr<StreamConsole> stream_;
  std::unique_ptr<SenkushaConsole> senkusha_;
};

}  // namespace sim
