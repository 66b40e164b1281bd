/*
 * Maps a class name, taken from OSE_QOS_TYPE, to a DSCP traffic class and marks a socket with it.
 * The DSCP goes into the IP TOS byte and a matching local queue priority is set. MarkOutcome tells
 * whether both options took, with text naming the class or the failing step.
 */
#include "platform/packet_priority.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/error_text.h"
#include "platform/paths.h"

namespace platform {

namespace {

constexpr TrafficClass kAudioVideo{"audio/video", 40};
constexpr TrafficClass kVoice{"voice", 56};
constexpr std::size_t kMaxValue = 15;
// The local queue priority that matches each class (the kernel's mapping of
// the TOS precedence: 5 for video, 6 for voice).
constexpr int kPriorityAudioVideo = 5;
constexpr int kPriorityVoice = 6;

}  // namespace

TrafficClass traffic_class_from_value(const char* value) {
  // Only "voice", in any letter case, picks voice; null, over-long or any other value falls back
  // to audio/video.
  if (value && std::strlen(value) <= kMaxValue && strcasecmp(value, "voice") == 0) return kVoice;
  return kAudioVideo;
}

TrafficClass traffic_class_from_env() {
  const auto v = env("OSE_QOS_TYPE");
  return traffic_class_from_value(v ? v->c_str() : nullptr);
}

MarkOutcome mark_socket(int fd, const TrafficClass& cls) {
  MarkOutcome out;
  // The DSCP fills the upper six bits of the TOS byte: voice 56 gives 224, audio/video 40 gives
  // 160.
  const int tos = cls.dscp << 2;
  if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) != 0) {
    out.text = "setsockopt IP_TOS failed (" + error_text(errno) + ")";
    return out;
  }
  const int priority = cls.dscp == kVoice.dscp ? kPriorityVoice : kPriorityAudioVideo;
  if (setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof(priority)) != 0) {
    out.text = "setsockopt SO_PRIORITY failed (" + error_text(errno) + ")";
    return out;
  }
  out.marked = true;
  out.text = std::string("class ") + cls.name + ", DSCP " + std::to_string(cls.dscp);
  return out;
}

}  // namespace platform
