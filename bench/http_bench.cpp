// HTTPS request round trips against service-sim on loopback, a new
// connection each as the launcher makes them: p50/p99 of the whole request,
// the share of it spent in the TLS handshake, and how long an unreachable
// host takes to give status 0. Prints figures; asserts nothing.
//
//   http_bench [--requests N]
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http.h"
#include "platform/pipe_io.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps fractions of a millisecond, so sub-millisecond loopback round trips still show in the
// "%.2f" figures.
double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Takes the vector by value, so sorting leaves the caller's samples alone. The index is p*(n-1)
// rounded to nearest and clamped. With 500 samples and p=0.99, 0.99*499+0.5 = 494.51 gives index
// 494; p=1.0 gives the maximum. An empty set reports 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// Reads the service's output on its own thread, so that its request lines never fill the pipe.
class ServiceOutput {
 public:
  // thread_ is declared last, so the mutex, condition variable and fields it uses are built before
  // Drain starts running.
  explicit ServiceOutput(platform::ChildProcess& child) : child_(child), thread_([this] { Drain(); }) {}
  // join returns only once read_some gives 0 or less. The child must therefore be killed or have
  // exited before this object leaves scope, as both exits from main's inner block do.
  ~ServiceOutput() { thread_.join(); }  // the child ends first, which ends the reads
  // Returns an empty string if ten seconds pass without the mark, or if the output ended without
  // it.
  std::string WaitPort() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !port_.empty() || ended_; });
    return port_;
  }

 private:
  // Bytes after the last newline stay in pending until a later read completes the line. Each line
  // holding the mark sets port_ to the rest of that line, so a later such line would replace the
  // port.
  void Drain() {
    std::string pending;
    char buf[4096];
    for (;;) {
      const long n = platform::read_some(child_.output().get(), {reinterpret_cast<std::uint8_t*>(buf), sizeof(buf)});
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        const std::string line = pending.substr(0, nl);
        const std::string mark = "listening on https://127.0.0.1:";
        if (const std::size_t at = line.find(mark); at != std::string::npos) {
          std::lock_guard lock(mutex_);
          port_ = line.substr(at + mark.size());
          changed_.notify_all();
        }
      }
    }
    // Set after the loop, so WaitPort stops waiting early when the service exits without
    // announcing a port.
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  // Held by reference: the ChildProcess must outlive this object.
  platform::ChildProcess& child_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string port_;
  bool ended_ = false;
  std::thread thread_;
};

struct Phases {
  double connect_ms, tls_ms, total_ms;
};

// The same request through libcurl directly, for the time of each phase.
Phases TimedRequest(const std::string& url, const std::string& ca_file) {
  // The *_TIME_T values are microseconds from the start of the transfer; dividing by 1000 gives
  // milliseconds. TLS time is APPCONNECT minus CONNECT. The result of curl_easy_perform is not
  // checked.
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The callback reports every byte as taken, which discards the body without aborting the
  // transfer. The unary + turns the captureless lambda into a plain function pointer, the form a
  // variadic setopt call can pass.
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
  curl_easy_perform(h);
  curl_off_t connect = 0, app = 0, total = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &app);
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &total);
  curl_easy_cleanup(h);
  return {static_cast<double>(connect) / 1000.0, static_cast<double>(app - connect) / 1000.0,
          static_cast<double>(total) / 1000.0};
}

// Used by the re-executed copy inside the network namespace: one request, then its status and
// elapsed time. It always exits 0.
int Probe(const char* url) {
  const auto start = Clock::now();
  const corvane::HttpResponse r = corvane::HttpSend({"GET", url, {}, ""});
  std::printf("status %d after %.0f ms\n", r.status, Ms(Clock::now() - start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--probe") return Probe(argv[2]);
  int requests = 500;
  // A count under 10, or a non-number (atoi gives 0), becomes 10.
  if (argc == 3 && std::string(argv[1]) == "--requests") requests = std::max(10, std::atoi(argv[2]));

  // The process id keeps the certificate directory and API key of concurrent runs apart.
  const std::string cert_dir =
      (std::filesystem::temp_directory_path() / ("http-bench-" + std::to_string(::getpid()))).string();
  const std::string apikey = "bench-key-" + std::to_string(::getpid());
  // The user's email and password match the sign-in body below, so those requests can get 200.
  auto child = platform::ChildProcess::spawn(
      CORVANE_BENCH_SERVICE_SIM, {"--apikey", apikey, "--cert-dir", cert_dir, "--user", "u-1,ann@example.test,pw,Ann"},
      "", 0, nullptr);
  if (!child) {
    std::fprintf(stderr, "http_bench: cannot start service-sim\n");
    return 1;
  }
  std::string port;
  {
    // Scoped so that ServiceOutput's destructor, and its join, come after child->kill.
    ServiceOutput output(*child);
    port = output.WaitPort();
    if (port.empty()) {
      std::fprintf(stderr, "http_bench: service-sim did not start\n");
      child->kill();
      return 1;
    }
    // Both variables are set before the first HttpSend. no_proxy keeps the loopback requests away
    // from any proxy taken from the environment.
    const std::string ca_file = cert_dir + "/ca.pem";
    ::setenv("CORVANE_CA_FILE", ca_file.c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    const std::string base = "https://localhost:" + port;
    const corvane::HttpRequest sign_in{"POST",
                                       base + "/auth/v1/token?grant_type=password",
                                       {"apikey: " + apikey, "Content-Type: application/json"},
                                       R"({"email":"ann@example.test","password":"pw"})"};

    // Untimed requests first, so start-up costs stay out of the percentiles.
    for (int i = 0; i < 20; ++i) corvane::HttpSend(sign_in);  // warm-up
    std::vector<double> round_trips;
    int failures = 0;
    for (int i = 0; i < requests; ++i) {
      const auto start = Clock::now();
      // A failed request is still timed and counted in round_trips.
      if (corvane::HttpSend(sign_in).status != 200) ++failures;
      round_trips.push_back(Ms(Clock::now() - start));
    }
    std::vector<double> tls_share, tls_ms;
    for (int i = 0; i < requests; ++i) {
      // A missing path still needs a full connection and handshake; its status is not looked at.
      const Phases p = TimedRequest(base + "/no/such/page", ca_file);
      // Skips samples with no total time, which would divide by zero.
      if (p.total_ms > 0) {
        tls_share.push_back(100.0 * p.tls_ms / p.total_ms);
        tls_ms.push_back(p.tls_ms);
      }
    }
    std::vector<double> refused;
    for (int i = 0; i < 20; ++i) {
      const auto start = Clock::now();
      // Nothing listens on port 1 on loopback, so the connection is refused at once.
      corvane::HttpSend({"GET", "https://127.0.0.1:1/", {}, ""});
      refused.push_back(Ms(Clock::now() - start));
    }

    std::printf("HTTPS sign-in round trip over loopback, new connection each (%d requests, %d failed):\n", requests,
                failures);
    std::printf("  p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", Percentile(round_trips, 0.5),
                Percentile(round_trips, 0.99), Percentile(round_trips, 1.0));
    std::printf("TLS handshake (APPCONNECT - CONNECT) of a whole small request:\n");
    std::printf("  p50 %.2f ms = %.1f%% of the request  p99 %.2f ms = %.1f%%\n", Percentile(tls_ms, 0.5),
                Percentile(tls_share, 0.5), Percentile(tls_ms, 0.99), Percentile(tls_share, 0.99));
    std::printf("Unreachable host, a loopback port nobody listens on: status 0 after p50 %.2f ms\n",
                Percentile(refused, 0.5));
    child->kill();
  }
  // The error_code overload keeps a failed removal from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(cert_dir, ignored);

  // A black-holed address needs a network namespace of its own (root), so
  // that nothing leaves this machine.
  if (::geteuid() == 0 && std::system("unshare -n true >/dev/null 2>&1") == 0) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The permanent neighbour entry lets packets to the target leave hole0 without an address
    // lookup. They reach hole1, which has no address and answers nothing, so the probe waits for
    // its timeout.
    const std::string script =
        "ip link set lo up && ip link add hole0 type veth peer name hole1 && ip addr add 198.51.100.1/24 dev hole0 && "
        "ip link set hole0 up && ip link set hole1 up && "
        "ip neigh add 198.51.100.7 lladdr 02:00:00:00:00:07 dev hole0 nud permanent && exec " +
        self + " --probe https://198.51.100.7/";
    std::printf("Unreachable host, a black-holed address (network namespace): ");
    std::fflush(stdout);
    // The script goes inside single quotes, which holds only while the executable's path has none.
    std::system(("unshare -n sh -c '" + script + "'").c_str());
  } else {
    std::printf("Unreachable host, a black-holed address: skipped (needs root and unshare -n)\n");
  }
  return 0;
}
