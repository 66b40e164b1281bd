// Marking what a socket sends for priority on the network (DSCP in the IP
// header, and the socket's own priority for the local queues).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct TrafficClass {
  const char* name;  // "audio/video" or "voice"
  int dscp;          // 40 or 56
};

// The class OSE_QOS_TYPE asks for: voice when it says so (any case, up to
// 15 characters), audio/video otherwise.
TrafficClass traffic_class_from_value(const char* value);
TrafficClass traffic_class_from_env();

// The outcome of a marking: applied or not, and the text that says how.
struct MarkOutcome {
  bool marked = false;
  std::string text;  // "class voice, DSCP 56", or the failed call and its error
};

// Marks the socket. A mark lasts for the socket's life; nothing to release.
MarkOutcome mark_socket(int fd, const TrafficClass& cls);

}  // namespace platform
