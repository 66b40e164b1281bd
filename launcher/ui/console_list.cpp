/*
 * Turns the engine's search answers into card entries and builds the home screen's card list.
 * Merge decodes one answer, keys each console and keeps a map of what was seen. BuildCards reads
 * that map, the links and the remote settings to make the sorted list, or the single cloud card.
 */
#include "console_list.h"

#include <algorithm>

#include "log.h"
#include "ostrel/search_messages.h"

namespace corvane {

namespace {
// Console targets below this one are PS4s.
constexpr std::uint32_t kFirstPs5Target = 1000000;
}  // namespace

bool IsPs5(const ConsoleEntry& console, const LinkedConsole& link) {
  // Example: with no search answer, a linked target of 1000100 counts as a PS5.
  return console.ps5.value_or(link.target >= kFirstPs5Target);
}

std::optional<std::vector<ConsoleEntry>> FoundConsoles::Merge(std::span<const std::uint8_t> payload,
                                                              const std::vector<RemoteConsole>& remotes,
                                                              std::int64_t now_ms) {
  const auto found = ostrel::read_consoles_found(payload);
  if (!found) return std::nullopt;
  std::vector<ConsoleEntry> got;
  for (const ostrel::FoundConsole& f : *found) {
    ConsoleEntry e;
    e.state = static_cast<int>(f.state);
    e.name = f.name;
    e.address = f.address;
    e.console_id = f.host_id;
    e.system_version = f.system_version;
    e.running_app = f.running_app;
    e.ps5 = f.ps5;
    e.target = f.target;
    if (e.state > kStateRest) e.state = kStateUnknown;
    // A console at a remote entry's address is keyed "remote:" + address, so the search result and
    // the remote card share one key.
    e.key = e.console_id.empty() ? e.address : e.console_id;
    for (const auto& rc : remotes) {
      if (rc.address == e.address) {
        e.key = "remote:" + rc.address;
        e.remote = true;
        if (e.name.empty()) e.name = rc.name;
      }
    }
    auto it = found_.find(e.key);
    if (it == found_.end())
      LogLine("Found PS5 " + e.name + " at " + e.address + " (ID " + e.console_id + ")");
    else
      e.last_seen_ms = it->second.last_seen_ms;
    if (e.state == kStateReady || e.state == kStateRest) e.last_seen_ms = now_ms;
    found_[e.key] = e;
    got.push_back(e);
  }
  return got;
}

std::vector<ConsoleEntry> BuildCards(const CardListInput& in, const FoundConsoles& found, const LinkStore& links,
                                     const std::vector<RemoteConsole>& remotes) {
  std::vector<ConsoleEntry> cards;
  // With --home, or outside owner mode, only the cloud card is shown.
  if (in.cloud_home || !in.owner_mode) {
    ConsoleEntry home;
    home.key = "home";
    home.name = "CORVANE PS5";
    home.address = "CORVANE cloud";
    home.state = kStateReady;
    home.cloud = true;
    cards.push_back(home);
    return cards;
  }
  // With now_ms 30000, a console last seen at 15000 is recent, and one seen at 9000 is not.
  auto recent = [&](const ConsoleEntry& e) { return in.now_ms - e.last_seen_ms < kSeenWindowMs; };
  for (const auto& [key, e] : found.all())
    if (!e.remote && key.rfind("remote:", 0) != 0 && recent(e)) cards.push_back(e);
  if (in.psn_signed_in) {
    for (const auto& lc : links.consoles) {
      const std::string id = ConsoleId(lc.mac);
      // A linked console that the search already shows gets no internet card; the ids are compared
      // ignoring case.
      const bool has_card = std::any_of(cards.begin(), cards.end(), [&](const ConsoleEntry& c) {
        return c.console_id.size() == id.size() &&
               std::equal(id.begin(), id.end(), c.console_id.begin(),
                          [](char a, char b) { return std::toupper(a) == std::toupper(b); });
      });
      if (has_card) continue;
      ConsoleEntry e;
      e.key = "psn:" + id;
      e.name = lc.name.empty() ? "PlayStation 5" : lc.name;
      e.address = "Over the internet";
      e.console_id = id;
      e.target = lc.target;
      e.remote = e.internet = true;
      cards.push_back(e);
    }
  }
  for (const auto& rc : remotes) {
    ConsoleEntry e;
    e.key = "remote:" + rc.address;
    e.name = rc.name.empty() ? rc.address : rc.name;
    e.address = rc.address;
    e.console_id = rc.console_id;
    e.remote = true;
    if (auto it = found.all().find(e.key); it != found.all().end() && recent(it->second)) {
      e.state = it->second.state;
      e.running_app = it->second.running_app;
      e.target = it->second.target;
      e.ps5 = it->second.ps5;
      e.system_version = it->second.system_version;
      e.last_seen_ms = it->second.last_seen_ms;
    }
    // A remote console that was not seen recently takes its target from its link, found by console
    // id.
    if (const LinkedConsole* lc = links.Find(rc.console_id); lc && e.target == 0) e.target = lc->target;
    cards.push_back(e);
  }
  // Local cards come first, then remote and internet ones, each group by name; stable_sort keeps
  // the input order of equal names.
  std::stable_sort(cards.begin(), cards.end(), [](const ConsoleEntry& a, const ConsoleEntry& b) {
    if (a.remote != b.remote) return !a.remote;
    return a.name < b.name;
  });
  return cards;
}

}  // namespace corvane
