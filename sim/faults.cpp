/*
 * Parses fault assignments into atomics that the protocol modules read on each packet, supplies
 * the help lines, and decides per packet whether the drop fault hits. Boolean faults turn on for
 * any nonzero value, and drop is capped at 100.
 */
#include "faults.h"

#include <charconv>

namespace sim {

bool Faults::set(std::string_view assignment, std::string* error) {
  const std::size_t eq = assignment.find('=');
  // Without '=', substr(0, npos) is the whole text, so a bare "silent" keeps value 1 and turns the
  // fault on.
  const std::string_view name = assignment.substr(0, eq);
  int value = 1;
  if (eq != std::string_view::npos) {
    const std::string_view text = assignment.substr(eq + 1);
    // from_chars must consume the whole text, so "delay=50ms" stops at 'm' and is rejected; a
    // value beyond int's range returns an error code.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
      *error = "fault value is not a number: " + std::string(assignment);
      return false;
    }
  }
  if (name == "silent") {
    silent_.store(value != 0);
  } else if (name == "malformed") {
    malformed_.store(value != 0);
  } else if (name == "ignore-wake") {
    ignore_wake_.store(value != 0);
  } else if (name == "delay") {
    delay_ms_.store(value);
  } else if (name == "duplicate") {
    duplicate_.store(value);
  } else if (name == "drop") {
    drop_percent_.store(value > 100 ? 100 : value);
  } else {
    *error = "unknown fault: " + std::string(name);
    return false;
  }
  return true;
}

const char* Faults::describe() {
  return "  silent=0|1        answer nothing\n"
         "  malformed=0|1     answer searches with a reply that is not HTTP/1.1\n"
         "  ignore-wake=0|1   never leave rest mode\n"
         "  delay=MS          answer each search MS milliseconds late\n"
         "  duplicate=N       send N extra copies of each answer\n"
         "  drop=PERCENT      leave that share of searches unanswered\n";
}

bool Faults::drop_this() {
  const int percent = drop_percent_.load();
  if (percent <= 0) return false;
  std::lock_guard lock(rng_mutex_);
  // rng_() % 100 spans 0..99, so drop=100 hits every reply and drop=30 hits draws 0..29; the mutex
  // serializes the one generator across module threads.
  return static_cast<int>(rng_() % 100) < percent;
}

}  // namespace sim
