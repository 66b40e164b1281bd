// Cloud play's signalling in website mode on loopback: from pressing Play
// (the play session's start) to the answer leaving the launcher, against
// service-sim and agent-sim with an offer double that answers at once.
// Prints the p50 over the plays and the share of each step; asserts nothing.
//
//   cloud_play_bench [--plays N]   (default 20)
//
// Steps: gateway start (start request until the ticket), joins (the link's
// start until the "play" broadcast leaves, which waits for both channels'
// joins), offer wait (until the agent's offer reaches the double), answer
// (until the answer is handed to the reply channel's socket).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_play.h"
#include "http.h"
#include "platform/pipe_io.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvane::SignalSocket;
using nlohmann::json;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A child program whose output is read on its own thread, so that its lines
// never fill the pipe; waits for a line that holds a mark.
class Program {
 public:
  Program(const std::string& path, const std::vector<std::string>& args)
      : child_(platform::ChildProcess::spawn(path, args, "", 0, nullptr)) {
    if (child_) thread_ = std::thread([this] { Drain(); });
  }
  ~Program() {
    if (child_) child_->kill();
    if (thread_.joinable()) thread_.join();
  }
  // The rest of the first line holding mark, or nothing after 10 s.
  std::optional<std::string> Wait(const std::string& mark) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& line : lines_)
        if (const auto at = line.find(mark); at != std::string::npos) found = line.substr(at + mark.size());
      return found.has_value() || ended_;
    });
    return found;
  }

 private:
  void Drain() {
    std::string pending;
    char buf[4096];
    for (;;) {
      const long n = platform::read_some(child_->output().get(), {reinterpret_cast<std::uint8_t*>(buf), sizeof(buf)});
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        if (lines_.size() < 64) lines_.push_back(pending.substr(0, nl));  // only start-up marks matter
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  std::optional<platform::ChildProcess> child_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread thread_;
};

// The moments of one play, set from the launcher's threads.
struct Marks {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Clock::time_point> ticket, play_sent, offer, answer_sent;

  void Set(std::optional<Clock::time_point> Marks::*which) {
    std::lock_guard lock(mutex);
    if (!(this->*which)) this->*which = Clock::now();
    changed.notify_all();
  }
  bool Wait(std::optional<Clock::time_point> Marks::*which) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return (this->*which).has_value(); });
  }
  void Reset() {
    std::lock_guard lock(mutex);
    ticket = play_sent = offer = answer_sent = std::nullopt;
  }
};

// The launcher's WebSocket, noting when the "play" and the answer leave.
class TimedSocket final : public SignalSocket {
 public:
  TimedSocket(std::unique_ptr<SignalSocket> inner, Marks& marks) : inner_(std::move(inner)), marks_(marks) {}
  void Start(const std::string& url, const std::string& thread_name) override { inner_->Start(url, thread_name); }
  void Send(const json& value) override {
    if (value.value("event", "") == "broadcast") {
      const json& payload = value["payload"];
      if (payload.value("event", "") == "play") marks_.Set(&Marks::play_sent);
      if (payload.value("payload", json::object()).value("type", "") == "answer") marks_.Set(&Marks::answer_sent);
    }
    inner_->Send(value);
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<SignalSocket> inner_;
  Marks& marks_;
};

}  // namespace

int main(int argc, char** argv) {
  int plays = 20;
  if (argc == 3 && std::string(argv[1]) == "--plays") plays = std::max(1, std::atoi(argv[2]));

  const std::string cert_dir =
      (std::filesystem::temp_directory_path() / ("cloud-play-bench-" + std::to_string(::getpid()))).string();
  const std::string apikey = "bench-key-" + std::to_string(::getpid());
  const std::string inbox = "bench-inbox", ticket = "bench-ticket";
  Program service(CORVANE_BENCH_SERVICE_SIM, {"--apikey", apikey, "--cert-dir", cert_dir, "--user",
                                              "u-1,ann@example.test,pw,Ann", "--inbox", inbox, "--ticket", ticket});
  const auto port = service.Wait("listening on https://127.0.0.1:");
  if (!port) {
    std::fprintf(stderr, "cloud_play_bench: service-sim did not start\n");
    return 1;
  }
  const std::string ca_file = cert_dir + "/ca.pem";
  const std::string base = "https://localhost:" + *port;
  ::setenv("CORVANE_CA_FILE", ca_file.c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  Program agent(CORVANE_BENCH_AGENT_SIM, {"--token", ticket, "--media", "off", "--website", base, "--apikey", apikey,
                                          "--inbox", inbox, "--ca", ca_file, "--script", "accepted"});
  if (!agent.Wait("agent-sim: joined ")) {
    std::fprintf(stderr, "cloud_play_bench: agent-sim did not join its inbox\n");
    return 1;
  }
  const corvane::HttpResponse signed_in = corvane::HttpSend({"POST",
                                                             base + "/auth/v1/token?grant_type=password",
                                                             {"apikey: " + apikey, "Content-Type: application/json"},
                                                             R"({"email":"ann@example.test","password":"pw"})"});
  const json session = json::parse(signed_in.body, nullptr, false);
  const std::string token = session.is_object() ? session.value("access_token", "") : "";
  if (token.empty()) {
    std::fprintf(stderr, "cloud_play_bench: could not sign in (%d)\n", signed_in.status);
    return 1;
  }

  Marks marks;
  corvane::HomeLinkSeams link;
  const corvane::SignalSocketFactory sockets = corvane::WebSocketSignalSockets();
  link.sockets = [&](SignalSocket::Callbacks callbacks) -> std::unique_ptr<SignalSocket> {
    auto inner = sockets(std::move(callbacks));
    if (!inner) return nullptr;
    return std::make_unique<TimedSocket>(std::move(inner), marks);
  };
  link.offer = [&](const std::string&) {
    marks.Set(&Marks::offer);
    return corvane::OfferResult{true, "v=0\r\no=bench 1 1 IN IP4 127.0.0.1\r\ns=-\r\n", {}};
  };
  link.log = [](std::string_view) {};
  corvane::GatewaySeams gateway;
  gateway.log = [&](std::string_view line) {
    if (line.rfind("Play session ", 0) == 0 && line.find(" started") != std::string_view::npos)
      marks.Set(&Marks::ticket);
  };
  corvane::CloudPlay cloud({base, base, apikey, {}, {}, [&] { return token; }}, std::move(gateway), std::move(link));

  std::vector<double> total, start_ms, joins_ms, offer_ms, answer_ms;
  int failed = 0;
  for (int i = 0; i < plays; ++i) {
    marks.Reset();
    const auto pressed = Clock::now();
    cloud.StartSession("any");
    if (!marks.Wait(&Marks::ticket)) {
      ++failed;
      continue;
    }
    // The line is logged just before the ticket is published, which the
    // link reads, as the launcher's main loop does once the ticket is active.
    while (cloud.Ticket().state == corvane::TicketState::kStarting) std::this_thread::yield();
    const auto link_start = Clock::now();
    cloud.StartLink(1080, 60, 15000, false);
    const bool done = marks.Wait(&Marks::answer_sent);
    cloud.StopLink();
    // Ended before the next play, whose start would otherwise wait for it.
    cloud.EndSessionAndWait();
    if (!done || !marks.play_sent || !marks.offer) {
      ++failed;
      continue;
    }
    std::lock_guard lock(marks.mutex);
    total.push_back(Ms(*marks.answer_sent - pressed));
    start_ms.push_back(Ms(link_start - pressed));
    joins_ms.push_back(Ms(*marks.play_sent - link_start));
    offer_ms.push_back(Ms(*marks.offer - *marks.play_sent));
    answer_ms.push_back(Ms(*marks.answer_sent - *marks.offer));
  }
  cloud.EndSessionAndWait();

  const double p50 = Median(total);
  auto share = [&](const std::vector<double>& v) { return p50 > 0 ? 100.0 * Median(v) / p50 : 0.0; };
  std::printf("Cloud play, website mode on loopback: Play pressed to the answer leaving the launcher\n");
  std::printf("  %zu plays (%d failed): p50 %.1f ms  min %.1f ms  max %.1f ms\n", total.size(), failed, p50,
              total.empty() ? 0.0 : *std::min_element(total.begin(), total.end()),
              total.empty() ? 0.0 : *std::max_element(total.begin(), total.end()));
  std::printf("  gateway start  p50 %7.1f ms  %5.1f%%\n", Median(start_ms), share(start_ms));
  std::printf("  joins          p50 %7.1f ms  %5.1f%%\n", Median(joins_ms), share(joins_ms));
  std::printf("  offer wait     p50 %7.1f ms  %5.1f%%\n", Median(offer_ms), share(offer_ms));
  std::printf("  answer out     p50 %7.1f ms  %5.1f%%\n", Median(answer_ms), share(answer_ms));
  std::printf("  (step shares are of the total's p50; each step's p50 is taken on its own)\n");
  std::error_code ignored;
  std::filesystem::remove_all(cert_dir, ignored);
  return 0;
}
