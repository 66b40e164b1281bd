/*
 * Shared plumbing for ostrel-ctl's commands: taking options out of the leftover arguments, and
 * EngineLink, which locates the engine, starts it through EngineHost, sends the hello and waits
 * for the reply. wait_for is the receive loop the commands build on: it drains messages until the
 * wanted type arrives, printing engine log lines and dropping others. A link is usable only when
 * ready() is true, which the constructor sets solely after a complete hello reply.
 */
#include "ctl.h"

#include <chrono>
#include <cstdio>

#include "ostrel/messages.h"

namespace ctl {

std::optional<std::string> Args::take_option(const std::string& name) {
  // The bound stops one short of the end so a value always follows the name; a trailing name with
  // no value stays in rest and yields nothing. Only the first occurrence is taken.
  for (std::size_t i = 0; i + 1 < rest.size(); i++) {
    if (rest[i] == name) {
      std::string v = rest[i + 1];
      // Name and value go together, so later parsing of rest sees neither.
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i), rest.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      return v;
    }
  }
  return std::nullopt;
}

void print_log_line(const corvane::EngineMessage& msg) {
  if (const auto line = corvane::ReadLogLine(msg))
    std::fprintf(stderr, "[engine %u] %s\n", line->level, line->text.c_str());
}

EngineLink::EngineLink(const std::string& explicit_path)
    : host_([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }) {
  const std::string path = corvane::EngineHost::Locate(explicit_path);
  if (path.empty()) {
    std::fprintf(stderr, "ostrel-engine was not found (give --engine PATH or set CORVANE_ENGINE)\n");
    return;
  }
  if (!host_.Start(path)) return;

  if (!host_.SendHello()) {
    std::fprintf(stderr, "could not talk to the engine\n");
    return;
  }
  // Nothing comes back either after five seconds or as soon as the engine stops being alive.
  auto reply = wait_for(ostrel::msg_type(ostrel::Msg::HelloReply), 5000);
  if (!reply) {
    std::fprintf(stderr, "the engine did not answer the hello\n");
    return;
  }
  const auto hello = corvane::ReadHelloReply(*reply);
  ready_ = hello.has_value();
  if (!ready_) {
    std::fprintf(stderr, "the engine's hello reply was incomplete\n");
    return;
  }
  protocol_ = hello->protocol;
  version_ = hello->version;
}

std::optional<corvane::EngineMessage> EngineLink::wait_for(std::uint16_t type, int timeout_ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  while (host_.Alive()) {
    // The remaining time is recomputed each pass so Take never blocks past the overall deadline;
    // an empty Take just loops to re-check Alive and the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) break;
    auto msg = host_.Take(static_cast<int>(left));
    if (!msg) continue;
    // Messages of any other type are discarded.
    if (msg->type == type) return msg;
    if (msg->type == ostrel::msg_type(ostrel::Msg::LogLine)) print_log_line(*msg);
  }
  return std::nullopt;
}

int cmd_hello(Args& args) {
  EngineLink link(args.engine);
  if (!link.ready()) return 1;
  std::printf("Engine %s, protocol %u\n", link.version().c_str(), link.protocol());
  return 0;
}

}  // namespace ctl
