// play_bench: what the engine adds while it plays, measured against
// console-sim processes on loopback at 1080p60 with real H.264.
//
// Latency: the console writes, per video frame, a hash of the frame's bytes
// and the monotonic time right after the unit that completes the frame (its
// last source unit; nothing is lost here) left its socket. This program
// takes the monotonic time when it has read a VideoFrame (141) whole from
// the engine's pipe and matches the two by the hash. The figure includes the
// loopback hop and this program's own wake-up, so it is an upper bound of
// the engine's share.
//
// CPU: the engine's user plus system time over the measured seconds, as a
// share of one core. Memory: the engine's peak resident size (VmHWM) at the end.
//
// With --arrivals PREFIX, the measured frames' read times (ms from the first,
// one a line) go to PREFIX-15.txt and PREFIX-50.txt: arrival profiles for
// pacing_bench. --fault passes a fault to console-sim (repeatable).
//
//   play_bench [--seconds S] [--live] [--replay-frames N] [--fault F]... [--arrivals PREFIX]
#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame_times.h"
#include "ostrel/link_messages.h"
#include "ostrel/media_messages.h"
#include "ostrel/messages.h"
#include "ostrel/session_messages.h"
#include "ostrel/wire.h"
#include "platform/clock.h"
#include "platform/pipe_io.h"
#include "platform/process.h"
#include "platform/process_usage.h"
#include "platform/thread.h"

using ostrel::MessageBuilder;
using ostrel::Msg;
using ostrel::msg_type;

namespace {

constexpr const char* kLinkPin = "24681357";
constexpr std::uint32_t kLinkPinNumber = 24681357;
constexpr double kWarmUpSeconds = 2.0;

// The simulated console: its output is read on a thread of its own (a full
// pipe would stall it) and kept for the lines this program waits for.
class Console {
 public:
  bool start(const std::vector<std::string>& args) {
    child_ = platform::ChildProcess::spawn(CORVANE_BENCH_CONSOLE_SIM, args, "", 0, nullptr);
    if (!child_) return false;
    reader_ = std::thread([this] {
      platform::set_thread_name("Bench sim out");
      std::uint8_t buf[4096];
      for (;;) {
        const long n = platform::read_some(child_->output().get(), buf);
        if (n <= 0) return;
        std::lock_guard lock(mutex_);
        text_.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
      }
    });
    return true;
  }
  bool wait_text(const std::string& text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (text_.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The rest of the first output line after text.
  std::string line_after(const std::string& text) {
    std::lock_guard lock(mutex_);
    const std::size_t at = text_.find(text);
    if (at == std::string::npos) return {};
    const std::size_t from = at + text.size();
    return text_.substr(from, text_.find('\n', from) - from);
  }
  void stop() {
    if (!child_) return;
    const std::string quit = "quit\n";
    platform::write_all(child_->input().get(), {reinterpret_cast<const std::uint8_t*>(quit.data()), quit.size()});
    int code = 0;
    if (!child_->wait_for(10000, &code)) child_->kill();
    if (reader_.joinable()) reader_.join();
  }
  ~Console() { stop(); }

 private:
  std::optional<platform::ChildProcess> child_;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
};

struct Received {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> payload;
  std::uint64_t read_ns = 0;  // when its last byte was read
};

// The engine with its output read here, each frame stamped when read whole.
class Engine {
 public:
  bool start() {
    child_ = platform::ChildProcess::spawn(CORVANE_BENCH_ENGINE, {}, "", 1 << 20, nullptr);
    // As the launcher starts it: above the other programs, before its threads exist.
    if (child_) platform::raise_process_priority(child_->pid());
    return child_.has_value();
  }
  int pid() const { return child_ ? child_->pid() : -1; }
  bool send(MessageBuilder& m) { return child_ && platform::write_all(child_->input().get(), m.finish()); }

  std::optional<Received> next(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (buf_.size() - pos_ >= 6) {
        const std::uint32_t length = ostrel::load_u32(buf_.data() + pos_);
        if (buf_.size() - pos_ >= std::size_t{length} + 4) {
          Received r;
          r.type = ostrel::load_u16(buf_.data() + pos_ + 4);
          r.payload.assign(buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + 6),
                           buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + 4 + length));
          r.read_ns = read_ns_;
          pos_ += 4 + length;
          if (pos_ == buf_.size()) buf_.clear(), pos_ = 0;
          return r;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{child_->output().get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      std::uint8_t chunk[1 << 16];
      const long n = platform::read_some(child_->output().get(), chunk);
      if (n <= 0) return std::nullopt;
      read_ns_ = platform::monotonic_ns();
      if (pos_ > (1u << 20)) buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_)), pos_ = 0;
      buf_.insert(buf_.end(), chunk, chunk + n);
    }
  }
  std::optional<Received> next_of(Msg type, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      auto r = next(static_cast<int>(left));
      if (!r || r->type == msg_type(type)) return r;
    }
  }
  void finish() {
    if (!child_) return;
    child_->input().reset();
    int code = 0;
    if (!child_->wait_for(10000, &code)) child_->kill();
  }
  ~Engine() { finish(); }

 private:
  std::optional<platform::ChildProcess> child_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::uint64_t read_ns_ = 0;
};

// The keys of a link, as the engine handed them over.
std::optional<ostrel::LinkResult> link(Engine& engine, const std::string& address) {
  ostrel::LinkLocal request;
  request.address = address;
  request.target = 1000100;
  request.psn_account_id = {1, 2, 3, 4, 5, 6, 7, 8};
  request.pin = kLinkPinNumber;
  MessageBuilder m = ostrel::build_link_local(request);
  if (!engine.send(m)) return std::nullopt;
  auto f = engine.next_of(Msg::LinkResult, 20000);
  if (!f) return std::nullopt;
  auto result = ostrel::read_link_result(f->payload);
  if (!result || !result->ok) return std::nullopt;
  return result;
}

struct Sent {
  std::uint64_t hash = 0, ns = 0;
};

std::vector<Sent> read_frame_times(const std::string& path) {
  std::vector<Sent> out;
  std::ifstream in(path);
  std::string line, hash;
  std::uint64_t ns = 0;
  // "HASH NANOSECONDS INDEX": the index is for readers of the picture.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (fields >> hash >> ns) out.push_back({std::strtoull(hash.c_str(), nullptr, 16), ns});
  }
  return out;
}

struct Figures {
  bool ok = false;
  std::size_t frames = 0, matched = 0;
  std::uint64_t video_bytes = 0;
  double measured_s = 0;
  double p50_us = 0, p99_us = 0, max_us = 0;
  double handover_p50_us = 0, handover_p99_us = 0;  // to the engine's hand-over (before its pipe write)
  double cpu_share = 0;
  std::uint64_t peak_resident = 0;
  std::string console_line;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

Figures run(const std::string& dir, const std::string& address, std::uint32_t kbps, double seconds, int replay_frames,
            const std::vector<std::string>& faults, const std::string& arrivals_path) {
  Figures fig;
  const std::string times_path = dir + "/frame-times-" + std::to_string(kbps) + ".txt";
  std::vector<std::string> args = {"--kind",        "ps5",      "--bind",       address,
                                   "--port",        "9302",     "--keys",       dir + "/keys.txt",
                                   "--pin",         kLinkPin,   "--link-state", dir + "/" + address + ".state",
                                   "--frame-times", times_path, "--fault",      "senkusha-off"};
  if (replay_frames > 0) {
    args.push_back("--fault");
    args.push_back("media-replay=" + std::to_string(replay_frames));
  }
  for (const auto& fault : faults) {
    args.push_back("--fault");
    args.push_back(fault);
  }
  Console console;
  if (!console.start(args) || !console.wait_text("listening on", 10000)) {
    std::fprintf(stderr, "play_bench: console-sim did not start\n");
    return fig;
  }
  Engine engine;
  if (!engine.start()) {
    std::fprintf(stderr, "play_bench: the engine did not start\n");
    return fig;
  }
  const auto keys = link(engine, address);
  if (!keys) {
    std::fprintf(stderr, "play_bench: linking failed\n");
    return fig;
  }
  ostrel::SessionStart request;
  request.address = address;
  request.ps5 = true;
  request.regist_key = keys->regist_key;
  request.rp_key = keys->rp_key;
  request.psn_account_id = {1, 2, 3, 4, 5, 6, 7, 8};
  request.height = 1080;
  request.fps = 60;
  request.bitrate = kbps;
  request.dualsense = true;
  MessageBuilder start = ostrel::build_session_start(request);
  if (!engine.send(start)) return fig;

  // Streaming, then the first picture (a replay is encoded first), then the warm-up.
  std::optional<std::uint64_t> first_picture_ns;
  struct Picture {
    std::uint64_t hash = 0, read_ns = 0, handed_ns = 0;  // handed: the 141's own time field
  };
  std::vector<Picture> frames;
  std::optional<platform::ProcessUsage> usage_start;
  std::uint64_t measure_start_ns = 0, measure_end_ns = 0;
  for (;;) {
    auto r = engine.next(120000);
    if (!r) {
      std::fprintf(stderr, "play_bench: the engine went quiet\n");
      return fig;
    }
    if (r->type == msg_type(Msg::SessionState)) {
      const auto state = ostrel::read_session_state(r->payload);
      if (state && state->state == ostrel::SessionStateKind::Ended) {
        std::fprintf(stderr, "play_bench: the session ended: %s\n", state->text.c_str());
        return fig;
      }
      continue;
    }
    const auto frame = r->type == msg_type(Msg::VideoFrame) ? ostrel::read_video_frame(r->payload) : std::nullopt;
    if (!frame || frame->bytes.size() < 5) continue;
    const std::uint8_t nal = frame->bytes[4] & 0x1f;
    if (nal == 7) continue;  // the parameter sets, handed over as a sample of their own
    if (!first_picture_ns) first_picture_ns = r->read_ns;
    const double since = static_cast<double>(r->read_ns - *first_picture_ns) / 1e9;
    if (since < kWarmUpSeconds) continue;
    if (!usage_start) {
      usage_start = platform::process_usage(engine.pid());
      measure_start_ns = r->read_ns;
    }
    if (since >= kWarmUpSeconds + seconds) {
      measure_end_ns = r->read_ns;
      break;
    }
    fig.video_bytes += frame->bytes.size();
    frames.push_back({sim::frame_hash(frame->bytes.data(), frame->bytes.size()), r->read_ns, frame->receive_time});
  }
  const auto usage_end = platform::process_usage(engine.pid());
  if (!arrivals_path.empty() && !frames.empty()) {
    std::ofstream out(arrivals_path);
    out << "# play_bench: ms of each frame read from the engine, console-sim";
    for (const auto& fault : faults) out << " " << fault;
    out << "\n";
    for (const auto& f : frames) out << static_cast<double>(f.read_ns - frames.front().read_ns) / 1e6 << "\n";
  }

  MessageBuilder stop = ostrel::build_session_stop(false);
  engine.send(stop);
  engine.next_of(Msg::SessionStopped, 10000);
  engine.finish();
  fig.console_line = console.line_after("media encoder ");
  console.stop();

  // A frame's send is the latest send of the same bytes before it was read: a
  // replay repeats its frames only after a whole loop (two seconds).
  std::map<std::uint64_t, std::vector<std::uint64_t>> sends;  // hash -> send times, rising
  for (const auto& sent : read_frame_times(times_path)) sends[sent.hash].push_back(sent.ns);
  std::vector<double> latency_us, handover_us;
  for (const auto& f : frames) {
    const auto it = sends.find(f.hash);
    if (it == sends.end()) continue;
    const auto after = std::upper_bound(it->second.begin(), it->second.end(), f.read_ns);
    if (after == it->second.begin()) continue;
    latency_us.push_back(static_cast<double>(f.read_ns - *(after - 1)) / 1e3);
    if (f.handed_ns >= *(after - 1)) handover_us.push_back(static_cast<double>(f.handed_ns - *(after - 1)) / 1e3);
  }
  std::sort(handover_us.begin(), handover_us.end());
  fig.handover_p50_us = percentile(handover_us, 0.50);
  fig.handover_p99_us = percentile(handover_us, 0.99);
  std::sort(latency_us.begin(), latency_us.end());
  fig.frames = frames.size();
  fig.measured_s = static_cast<double>(measure_end_ns - measure_start_ns) / 1e9;
  fig.matched = latency_us.size();
  fig.p50_us = percentile(latency_us, 0.50);
  fig.p99_us = percentile(latency_us, 0.99);
  fig.max_us = latency_us.empty() ? 0 : latency_us.back();
  if (usage_start && usage_end && measure_end_ns > measure_start_ns) {
    fig.cpu_share = static_cast<double>(usage_end->cpu_ns - usage_start->cpu_ns) /
                    static_cast<double>(measure_end_ns - measure_start_ns);
    fig.peak_resident = usage_end->peak_resident;
  }
  fig.ok = fig.matched > 0 && usage_end.has_value();
  return fig;
}

const char* verdict(bool met) {
  return met ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int replay_frames = 120;
  std::vector<std::string> faults;
  std::string arrivals_prefix;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--live") == 0) {
      replay_frames = 0;
    } else if (std::strcmp(argv[i], "--replay-frames") == 0 && i + 1 < argc) {
      replay_frames = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--fault") == 0 && i + 1 < argc) {
      faults.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--arrivals") == 0 && i + 1 < argc) {
      arrivals_prefix = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: play_bench [--seconds S] [--live] [--replay-frames N] [--fault F]... "
                   "[--arrivals PREFIX]\n");
      return 2;
    }
  }
  if (seconds <= 0 || replay_frames < 0 || replay_frames > 600) {
    std::fprintf(stderr, "play_bench: --seconds must be positive, --replay-frames 0 to 600\n");
    return 2;
  }
  platform::ignore_broken_pipe_signal();
  // This thread reads the engine's pipe as the launcher's reader thread does:
  // at time-critical priority.
  platform::raise_thread_priority_time_critical();
  char dir_template[] = "/tmp/play-bench-XXXXXX";
  if (!::mkdtemp(dir_template)) return 1;
  const std::string dir = dir_template;
  // Key material of its own, and the network sandbox: loopback only.
  const auto made = platform::run_program(CORVANE_BENCH_VECTORS, {"make-keys", dir + "/keys.txt"}, 30000);
  if (!made || *made != 0) {
    std::fprintf(stderr, "play_bench: quorin-vectors make-keys failed\n");
    return 1;
  }
  ::setenv("OSE_KEY_FILE", (dir + "/keys.txt").c_str(), 1);
  ::setenv("OSE_NET_SANDBOX", "1", 1);

  std::printf(
      "play_bench: ostrel-engine and console-sim on loopback, PS5 session at 1080p60, H.264, %.0f s measured "
      "after %.0f s of warm-up\n",
      seconds, kWarmUpSeconds);
  if (replay_frames > 0)
    std::printf(
        "  console: x264 ultrafast, %d frames encoded once and replayed at 60 fps (this machine cannot encode "
        "1080p60 in real time beside the engine; --live to try)\n",
        replay_frames);
  else
    std::printf("  console: x264 ultrafast, every frame encoded live\n");
  std::printf(
      "  latency: console's send of a frame's completing unit -> this program has read its 141 "
      "(upper bound: includes loopback and this reader, which runs at time-critical priority like the launcher's)\n");

  std::ifstream loadavg("/proc/loadavg");
  std::string load1, load5;
  loadavg >> load1 >> load5;
  std::printf("  load average at the start: %s (1 min), %s (5 min), on %u cores\n", load1.c_str(), load5.c_str(),
              std::thread::hardware_concurrency());
  int failures = 0;
  const std::uint32_t rates[] = {15000, 50000};
  for (std::size_t i = 0; i < 2; i++) {
    const std::uint32_t kbps = rates[i];
    const std::string address = "127.0.4." + std::to_string(i + 1);
    const std::string arrivals =
        arrivals_prefix.empty() ? std::string() : arrivals_prefix + "-" + std::to_string(kbps / 1000) + ".txt";
    const Figures f = run(dir, address, kbps, seconds, replay_frames, faults, arrivals);
    if (!f.ok) {
      std::printf("  %2u Mbit/s: run failed\n", kbps / 1000);
      failures++;
      continue;
    }
    std::printf("  %2u Mbit/s: %s\n", kbps / 1000, f.console_line.c_str());
    std::printf("    frames %zu in %.1f s, %.1f Mbit/s of video as received (%zu matched to their send time)\n",
                f.frames, f.measured_s, static_cast<double>(f.video_bytes) * 8 / 1e6 / f.measured_s, f.matched);
    std::printf("    added latency p50 %7.1f us  p99 %7.1f us  max %7.1f us   goal p99 < 1000 us: %s\n", f.p50_us,
                f.p99_us, f.max_us, verdict(f.p99_us < 1000));
    std::printf("      of which to the hand-over (141 time field) p50 %7.1f us  p99 %7.1f us\n", f.handover_p50_us,
                f.handover_p99_us);
    if (kbps == 15000)
      std::printf("    engine CPU    %5.1f %% of one core                          goal < 10 %%: %s\n",
                  f.cpu_share * 100, verdict(f.cpu_share < 0.10));
    else
      std::printf("    engine CPU    %5.1f %% of one core\n", f.cpu_share * 100);
    std::printf("    engine peak resident %5.1f MB                              goal < 30 MB: %s\n",
                static_cast<double>(f.peak_resident) / (1024.0 * 1024.0), verdict(f.peak_resident < 30ull << 20));
  }
  std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
