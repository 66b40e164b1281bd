/*
 * Keeps the console's identity and power state behind one mutex. A scheduled wake is a deadline
 * rather than a timer. It takes effect lazily whenever power, schedule_wake or take_power_change
 * runs after the deadline. changed_ records each real transition until take_power_change reads and
 * clears it.
 */
#include "console_state.h"

#include <utility>

namespace sim {

const char* kind_name(ConsoleKind kind) {
  return kind == ConsoleKind::kPs5 ? "PS5" : "PS4";
}
const char* protocol_version(ConsoleKind kind) {
  return kind == ConsoleKind::kPs5 ? "00030010" : "00020020";
}
std::uint16_t discovery_port(ConsoleKind kind) {
  return kind == ConsoleKind::kPs5 ? 9302 : 987;
}

ConsoleIdentity ConsoleState::identity() const {
  std::lock_guard lock(mutex_);
  return identity_;
}

void ConsoleState::set_app(std::string name, std::string titleid) {
  std::lock_guard lock(mutex_);
  identity_.app_name = std::move(name);
  identity_.app_titleid = std::move(titleid);
}

void ConsoleState::apply_due_locked() {
  if (wake_at_ && Clock::now() >= *wake_at_) {
    wake_at_.reset();
    if (power_ != PowerState::kReady) {
      power_ = PowerState::kReady;
      changed_ = true;
    }
  }
}

PowerState ConsoleState::power() {
  std::lock_guard lock(mutex_);
  apply_due_locked();
  return power_;
}

void ConsoleState::set_power(PowerState p) {
  std::lock_guard lock(mutex_);
  // An explicit power change cancels any pending wake, so a console put into standby does not wake
  // on an earlier schedule.
  wake_at_.reset();
  if (power_ != p) changed_ = true;
  power_ = p;
}

void ConsoleState::schedule_wake(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  apply_due_locked();
  // While a wake is pending, further requests keep the first deadline.
  if (power_ == PowerState::kReady || wake_at_) return;
  wake_at_ = Clock::now() + delay;
}

bool ConsoleState::take_power_change(PowerState* now) {
  std::lock_guard lock(mutex_);
  apply_due_locked();
  *now = power_;
  return std::exchange(changed_, false);
}

}  // namespace sim

namespace sim {

void ConsoleState::set_credential(std::uint64_t credential) {
  std::lock_guard lock(mutex_);
  identity_.credential = credential;
}

}  // namespace sim
