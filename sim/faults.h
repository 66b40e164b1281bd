// Fault injection shared by every protocol module of the simulated console.
// Faults are set from the command line ("--fault name=value") or the control
// input ("fault name=value") and read by the modules on every packet.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

namespace sim {

class Faults {
 public:
  // Applies "name=value" (or "name" for 1). False, with *error set, for an
  // unknown name or a value that is not a number.
  bool set(std::string_view assignment, std::string* error);
  // One line per fault, for the help text.
  static const char* describe();

  bool silent() const { return silent_.load(); }  // answer nothing at all
  void set_silent(bool on) { silent_.store(on); }
  bool malformed() const { return malformed_.load(); }      // answer with a broken reply
  bool ignore_wake() const { return ignore_wake_.load(); }  // never leave rest mode
  int reply_delay_ms() const { return delay_ms_.load(); }
  int duplicates() const { return duplicate_.load(); }  // extra copies of each reply
  // True for the share of replies given by "drop=PERCENT".
  bool drop_this();

 private:
  std::atomic<bool> silent_{false};
  std::atomic<bool> malformed_{false};
  std::atomic<bool> ignore_wake_{false};
  std::atomic<int> delay_ms_{0};
  std::atomic<int> duplicate_{0};
  std::atomic<int> drop_percent_{0};
  std::mutex rng_mutex_;
  std::minstd_rand rng_{12345};
};

}  // namespace sim
