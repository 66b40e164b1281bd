#include "console_found.h"

#include <chrono>

#include "ostrel/messages.h"

namespace testing_support {

std::optional<std::vector<ConsoleFound>> parse_consoles(const std::vector<std::uint8_t>& payload) {
  ostrel::PayloadReader r(payload);
  std::vector<ConsoleFound> out(r.u32());
  if (!r.ok() || out.size() > 16) return std::nullopt;
  for (ConsoleFound& c : out) {
    c.state = r.u8();
    c.name = r.string();
    c.address = r.string();
    c.host_id = r.string();
    c.system_version = r.string();
    c.running_app = r.string();
    c.ps5 = r.u8() != 0;
    c.target = r.u32();
  }
  if (!r.ok() || r.remaining() != 0) return std::nullopt;
  return out;
}

std::optional<std::vector<ConsoleFound>> read_consoles(
    FramePipe& engine, const std::function<bool(const std::vector<ConsoleFound>&)>& pred, int timeout_ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return std::nullopt;
    auto f = engine.read_type(ostrel::msg_type(ostrel::Msg::ConsolesFound), static_cast<int>(left));
    if (!f) return std::nullopt;
    auto consoles = parse_consoles(f->payload);
    if (consoles && pred(*consoles)) return consoles;
  }
}

}  // namespace testing_support
