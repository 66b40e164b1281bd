// Wake (12): sends the wake packet to every place the console may be, and
// answers with WakeResult (111).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine_log.h"
#include "frame_writer.h"
#include "networks.h"
#include "ostrel/search_messages.h"
#include "ostrel/wire.h"
#include "quorin/discovery.h"

namespace ostrel {

inline constexpr std::size_t kRegistKeySize = 16;
inline constexpr std::uint64_t kWakeLogRepeatMs = 60000;

struct WakeTarget {
  std::string address;
  std::string label;
  bool broadcast = false;
};

// The wake credential: the key's text (up to its first zero byte) read as a
// hexadecimal number of 1 to 8 digits. *text_length gets the text's length.
std::optional<std::uint64_t> WakeCredential(std::span<const std::uint8_t, kRegistKeySize> key,
                                            std::size_t* text_length);

// Where the wake packet goes, in order: the neighbour-table address, the
// client's address, each subnet's broadcast, or the all-ones broadcast.
std::vector<WakeTarget> WakeTargets(const std::string& neighbour, const std::string& client,
                                    const std::vector<Subnet>& subnets, bool sandbox);

// The rule that keeps a repeated wake from filling the log: an unchanged
// failure part within a minute of the last logged one is not logged again
// while packets still go out.
class WakeLogGate {
 public:
  bool should_log(const std::string& failure_part, bool sent_any, std::uint64_t now_ms);

 private:
  bool have_last_ = false;
  std::string last_failure_;
  std::uint64_t last_ms_ = 0;
};

// Runs on the reader thread; owns the process-wide discovery socket for waking.
class WakeHandler {
 public:
  WakeHandler(FrameWriter& writer, EngineLog& log) : writer_(writer), log_(log) {}
  WakeHandler(const WakeHandler&) = delete;
  WakeHandler& operator=(const WakeHandler&) = delete;
  ~WakeHandler();

  void on_wake(PayloadReader& r);  // 12

 private:
  void reply(bool ok, const char* code, const std::string& neighbour, std::uint32_t direct, std::uint32_t broadcast,
             const std::string& summary);
  quorin::QuorinDiscovery* socket();

  FrameWriter& writer_;
  EngineLog& log_;
  bool socket_tried_ = false;
  bool socket_ok_ = false;
  quorin::QuorinDiscovery discovery_;
  WakeLogGate gate_;
};

}  // namespace ostrel
