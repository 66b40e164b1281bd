/*
 * Waits for a ConsolesFound frame whose decoded list satisfies pred, skipping lists that fail to
 * decode or do not match. The whole wait has one deadline, and read_type gets only what remains of
 * it.
 */
#include "console_found.h"

#include <chrono>

#include "ostrel/messages.h"

namespace testing_support {

std::optional<std::vector<ConsoleFound>> read_consoles(
    FramePipe& engine, const std::function<bool(const std::vector<ConsoleFound>&)>& pred, int timeout_ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return std::nullopt;
    auto f = engine.read_type(ostrel::msg_type(ostrel::Msg::ConsolesFound), static_cast<int>(left));
    if (!f) return std::nullopt;
    auto consoles = ostrel::read_consoles_found(f->payload);
    if (consoles && pred(*consoles)) return consoles;
  }
}

}  // namespace testing_support
