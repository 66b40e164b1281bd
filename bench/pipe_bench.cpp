// pipe_bench: PipeProbe throughput through the engine, against a raw pipe of
// the same frame size read by the same reader (EngineHost), in one run.
//
// The raw side is this program started again as a minimal writer: it answers
// each probe with a frame built once up front, so the difference between the
// two figures is what the engine adds (allocating, zero-filling, its writer).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine_host.h"
#include "ostrel/engine_messages.h"
#include "ostrel/messages.h"
#include "platform/paths.h"

namespace {

constexpr const char* kRawModeEnv = "PIPE_BENCH_RAW_SOURCE";

// Child mode: one prebuilt PipeProbeReply-sized frame per request frame read.
int raw_source(std::uint32_t size) {
  ostrel::MessageBuilder reply = ostrel::build_pipe_probe_reply({0, 0, size});
  const auto frame = reply.finish();
  std::vector<std::uint8_t> in;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = read(0, buf, sizeof(buf));
    if (n <= 0) return 0;
    in.insert(in.end(), buf, buf + n);
    while (in.size() >= 6) {
      const std::uint32_t length = ostrel::load_u32(in.data());
      if (in.size() < length + 4u) break;
      std::uint64_t token = 0;
      if (length >= 10) std::memcpy(&token, in.data() + 6, 8);
      std::memcpy(const_cast<std::uint8_t*>(frame.data()) + 6, &token, 8);
      in.erase(in.begin(), in.begin() + 4 + length);
      std::size_t done = 0;
      while (done < frame.size()) {
        const ssize_t w = write(1, frame.data() + done, frame.size() - done);
        if (w <= 0) return 0;
        done += static_cast<std::size_t>(w);
      }
    }
  }
}

// Round trips through whatever program is at path; returns MB/s or a negative value on failure.
double measure(const std::string& path, std::uint32_t size, unsigned count) {
  corvane::EngineHost host([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  if (!host.Start(path)) return -1;
  auto round_trip = [&](std::uint64_t token) {
    corvane::OutgoingMessage probe = ostrel::build_pipe_probe({token, size});
    if (!host.Send(probe)) return false;
    for (;;) {
      auto msg = host.Take(10000);
      if (!msg) return false;
      if (msg->type != ostrel::msg_type(ostrel::Msg::PipeProbeReply)) continue;
      const auto reply = ostrel::read_pipe_probe_reply(msg->payload);
      return reply && reply->token == token;
    }
  };
  if (!round_trip(1000000)) return -1;  // warm-up: process start, page faults
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < count; i++)
    if (!round_trip(i + 1)) return -1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  host.Stop(3000);
  return static_cast<double>(count) * (size + 16.0 + ostrel::kFrameHeaderSize) / 1e6 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t size = ostrel::kProbeMaxSize;
  if (std::getenv(kRawModeEnv)) return raw_source(size);

  unsigned count = 100;
  std::string engine;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc)
      count = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--engine") == 0 && i + 1 < argc)
      engine = argv[++i];
  }
  const std::string engine_path = corvane::EngineHost::Locate(engine);
  if (engine_path.empty()) {
    std::fprintf(stderr, "engine not found\n");
    return 1;
  }

  // Rounds alternate the two sides so that a busy moment hits both alike; the medians are reported.
  constexpr int kRounds = 5;
  std::vector<double> probe, raw;
  for (int round = 0; round < kRounds; round++) {
    probe.push_back(measure(engine_path, size, count));
    setenv(kRawModeEnv, "1", 1);
    raw.push_back(measure(platform::executable_path(), size, count));
    unsetenv(kRawModeEnv);
    if (probe.back() <= 0 || raw.back() <= 0) {
      std::fprintf(stderr, "a measurement failed\n");
      return 1;
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double probe_mbps = median(probe), raw_mbps = median(raw);
  std::printf("pipe_bench: %d rounds of %u round trips of %u-byte replies (medians)\n", kRounds, count, size);
  std::printf("  engine PipeProbe   %8.1f MB/s\n", probe_mbps);
  std::printf("  raw pipe           %8.1f MB/s\n", raw_mbps);
  std::printf("  ratio              %8.2f (target >= 0.50)\n", probe_mbps / raw_mbps);
  return 0;
}
