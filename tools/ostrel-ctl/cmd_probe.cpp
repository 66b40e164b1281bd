// ostrel-ctl probe: PipeProbe round trips and the pipe's throughput.
#include <chrono>
#include <cstdio>
#include <string>

#include "ctl.h"
#include "ostrel/engine_messages.h"
#include "ostrel/messages.h"

namespace ctl {

// Sends the probes one at a time and waits for each reply before sending the next, so each timing
// is a full round trip. Returns 2 on bad options, and 1 on a failed send, a missing reply or a
// mismatched reply.
int cmd_probe(Args& args) {
  std::uint32_t size = ostrel::kProbeMaxSize;
  unsigned count = 20;
  try {
    if (auto v = args.take_option("--size")) size = static_cast<std::uint32_t>(std::stoul(*v));
    if (auto v = args.take_option("--count")) count = static_cast<unsigned>(std::stoul(*v));
  } catch (const std::exception&) {
    std::fprintf(stderr, "usage: ostrel-ctl probe [--size BYTES] [--count N]\n");
    return 2;
  }
  // A count of 0 becomes 1, so the mean printed at the end never divides by zero.
  if (count == 0) count = 1;

  EngineLink link(args.engine);
  if (!link.ready()) return 1;

  using clock = std::chrono::steady_clock;
  std::uint64_t bytes = 0;
  double worst_ms = 0;
  const auto start = clock::now();
  for (unsigned i = 0; i < count; i++) {
    const auto sent = clock::now();
    // Tokens run from 1 to count, so each reply can be matched to its own probe.
    corvane::OutgoingMessage probe = ostrel::build_pipe_probe({i + 1u, size});
    if (!link.host().Send(probe)) {
      std::fprintf(stderr, "could not talk to the engine\n");
      return 1;
    }
    auto reply = link.wait_for(ostrel::msg_type(ostrel::Msg::PipeProbeReply), 10000);
    if (!reply) {
      std::fprintf(stderr, "probe %u: no reply\n", i + 1);
      return 1;
    }
    const auto answer = ostrel::read_pipe_probe_reply(reply->payload);
    // An unreadable reply is reported as token 0, which no probe ever carries.
    const std::uint64_t token = answer ? answer->token : 0;
    if (!answer || token != i + 1) {
      std::fprintf(stderr, "probe %u: reply with token %llu\n", i + 1, static_cast<unsigned long long>(token));
      return 1;
    }
    // Only the replies are counted: payload plus one frame header each. The outgoing probes are
    // not added.
    bytes += reply->payload.size() + ostrel::kFrameHeaderSize;
    const double ms = std::chrono::duration<double, std::milli>(clock::now() - sent).count();
    if (ms > worst_ms) worst_ms = ms;
  }
  const double seconds = std::chrono::duration<double>(clock::now() - start).count();
  // MB means 10^6 bytes. For example, 20,000,000 bytes counted over 2 s gives 10.0 MB/s, and the
  // mean is 2000 ms / 20 = 100.00 ms.
  const double mbps = static_cast<double>(bytes) / 1e6 / seconds;
  std::printf("probe: %u round trips of %u bytes, %.1f MB/s, mean %.2f ms, worst %.2f ms\n", count, size, mbps,
              seconds * 1000.0 / count, worst_ms);
  return 0;
}

}  // namespace ctl
