// The simulated console's identity and power state, shared by its protocol
// modules. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace sim {

enum class ConsoleKind { kPs5, kPs4 };
enum class PowerState { kReady, kStandby };

struct ConsoleIdentity {
  ConsoleKind kind = ConsoleKind::kPs5;
  std::string name;
  std::string host_id;
  std::string system_version;
  std::string app_name;
  std::string app_titleid;
  std::uint16_t request_port = 9295;
  // The wake credential: the registration key's text as a hexadecimal number.
  std::optional<std::uint64_t> credential;
};

const char* kind_name(ConsoleKind kind);         // "PS5" / "PS4"
const char* protocol_version(ConsoleKind kind);  // the device-discovery-protocol-version it speaks
std::uint16_t discovery_port(ConsoleKind kind);  // 9302 / 987

class ConsoleState {
 public:
  using Clock = std::chrono::steady_clock;

  ConsoleState(ConsoleIdentity identity, PowerState initial) : identity_(std::move(identity)), power_(initial) {}

  ConsoleIdentity identity() const;
  void set_app(std::string name, std::string titleid);
  // A link hands out a new registration key: its credential wakes the console from then on.
  void set_credential(std::uint64_t credential);
  PowerState power();  // applies a wake that has become due
  void set_power(PowerState p);
  // Schedules leaving rest mode after delay; no effect when already ready.
  void schedule_wake(std::chrono::milliseconds delay);
  // True once after each change of power state (for the event output).
  bool take_power_change(PowerState* now);

 private:
  void apply_due_locked();

  mutable std::mutex mutex_;
  ConsoleIdentity identity_;
  PowerState power_;
  std::optional<Clock::time_point> wake_at_;
  bool changed_ = false;
};

}  // namespace sim
