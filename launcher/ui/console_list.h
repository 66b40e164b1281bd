// The consoles the home screen shows: what the engine's search found, the
// remote consoles from the settings and the internet cards, as one sorted
// list of cards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link_store.h"
#include "settings.h"

namespace corvane {

enum ConsoleState : int { kStateUnknown = 0, kStateReady = 1, kStateRest = 2 };

struct ConsoleEntry {
  std::string key;  // console id, "remote:" + address, "psn:" + id, or "home"
  std::string name;
  std::string address;
  std::string console_id;
  std::string system_version;
  std::string running_app;
  int state = kStateUnknown;
  std::uint32_t target = 0;
  // The kind the search answer gave; unknown for a card the search has not
  // seen (an internet card, a remote console that does not answer).
  std::optional<bool> ps5;
  bool remote = false;
  bool internet = false;
  bool cloud = false;
  std::int64_t last_seen_ms = 0;
};

inline constexpr std::int64_t kSeenWindowMs = 20000;

// Whether the console is woken and started as a PS5: as the search saw it,
// else as it was linked.
bool IsPs5(const ConsoleEntry& console, const LinkedConsole& link);

// The consoles found by the engine's search, merged as they arrive.
class FoundConsoles {
 public:
  // One ConsolesFound (110) payload. now_ms stamps consoles that are ready or
  // in rest mode. Returns the consoles of the message (with their keys) so
  // the play flow can react to the one it waits for; nullopt when malformed.
  std::optional<std::vector<ConsoleEntry>> Merge(std::span<const std::uint8_t> payload,
                                                 const std::vector<RemoteConsole>& remotes, std::int64_t now_ms);
  void Put(const ConsoleEntry& e) { found_[e.key] = e; }
  void Remove(const std::string& key) { found_.erase(key); }
  const std::map<std::string, ConsoleEntry>& all() const { return found_; }

 private:
  std::map<std::string, ConsoleEntry> found_;
};

struct CardListInput {
  bool owner_mode = false;
  bool cloud_home = false;  // --home given
  bool psn_signed_in = false;
  std::int64_t now_ms = 0;
};

// The home screen's cards, rebuilt every frame.
std::vector<ConsoleEntry> BuildCards(const CardListInput& in, const FoundConsoles& found, const LinkStore& links,
                                     const std::vector<RemoteConsole>& remotes);

}  // namespace corvane
