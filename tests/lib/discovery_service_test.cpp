// The Discovery Service with its real threads against simulated consoles on loopback.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_state.h"
#include "discovery_responder.h"
#include "faults.h"
#include "quorin/discovery.h"

using namespace quorin;

namespace {

// Records every callback and log line of a service.
struct Recorder {
  // Guards tables and logs, which the service's threads write and the test reads.
  std::mutex mutex;
  std::condition_variable changed;
  // Each entry is a copy of the hosts array from one callback, in arrival order.
  std::vector<std::vector<DiscoveryHost>> tables;
  std::vector<std::string> logs;

  // Static so it can serve as a plain callback; user carries the Recorder.
  static void on_hosts(const DiscoveryHost* hosts, std::size_t count, void* user) {
    auto* self = static_cast<Recorder*>(user);
    std::lock_guard lock(self->mutex);
    self->tables.emplace_back(hosts, hosts + count);
    self->changed.notify_all();
  }
  static void on_log(QuorinLogLevel, const char* msg, void* user) {
    auto* self = static_cast<Recorder*>(user);
    std::lock_guard lock(self->mutex);
    self->logs.emplace_back(msg);
    self->changed.notify_all();
  }
  // Waits until a line is logged.
  bool wait_logged(const std::string& line, int timeout_ms) {
    // The predicate is rechecked after each notify and on spurious wake-ups. The call returns
    // false if the line never appears before the timeout.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return std::find(logs.begin(), logs.end(), line) != logs.end(); });
  }
  // Waits until a callback delivers a table that satisfies pred.
  template <typename Pred>
  bool wait_table(Pred pred, int timeout_ms) {
    std::unique_lock lock(mutex);
    // Only the latest table is tested, so a match that a later callback replaced does not count.
    return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return !tables.empty() && pred(tables.back()); });
  }
  std::size_t callbacks() {
    std::lock_guard lock(mutex);
    return tables.size();
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(mutex);
    for (const auto& l : logs)
      if (l == line) return true;
    return false;
  }
};

struct SimConsole {
  sim::Faults faults;
  sim::ConsoleState state;
  sim::DiscoveryResponder responder;
  // Each simulated console has its own fault switches and power state. Its responder answers on
  // the PS5 discovery port at the given address, and its log output is discarded.
  SimConsole(const char* address, const char* id, sim::PowerState power)
      : state(identity(id), power), responder(state, faults, [](const std::string&) {}) {
    std::string error;
    EXPECT_TRUE(responder.start(platform::SockAddr::ipv4(*platform::parse_ipv4(address), DISCOVERY_PORT_PS5),
                                std::chrono::milliseconds(0), &error))
        << error;
  }
  static sim::ConsoleIdentity identity(const char* id) {
    sim::ConsoleIdentity i;
    i.host_id = id;
    i.name = std::string("Sim-") + id;
    i.system_version = "08050001";
    return i;
  }
};

// Port 0 on a chosen loopback address, given to the service as send_addr or as one of extra_addrs.
platform::SockAddr loopback(const char* address) {
  return platform::SockAddr::ipv4(*platform::parse_ipv4(address), 0);
}

// Waits until the service has sent `more` further rounds of pings.
bool wait_pings(QuorinDiscoveryService& service, std::uint64_t more, int timeout_ms) {
  // ping_count is shared with the service's threads, so it is read under state_mutex.
  auto count = [&] {
    std::lock_guard lock(service.state_mutex);
    return service.ping_count;
  };
  // Counted from now, so rounds sent before the call do not count.
  const std::uint64_t target = count() + more;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (count() < target) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Polls every 5 ms, since nothing signals a change of the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

TEST(DiscoveryService, FindsConsolesReportsChangesOnceAndDropsSilentOnes) {
  // Each console and each test uses its own loopback address, so none collide on the discovery
  // port.
  SimConsole main_console("127.0.0.33", "AAAA00000001", sim::PowerState::kReady);
  SimConsole extra_console("127.0.0.34", "AAAA00000002", sim::PowerState::kStandby);
  Recorder rec;
  QuorinLog log;
  quorin_log_init(&log, QUORIN_LOG_ALL, &Recorder::on_log, &rec);

  QuorinDiscoveryServiceOptions options;
  options.ping_interval_ms = 50;
  options.send_addr = loopback("127.0.0.33");
  options.extra_addrs = {loopback("127.0.0.34")};
  options.cb = &Recorder::on_hosts;
  options.cb_user = &rec;
  QuorinDiscoveryService service;
  ASSERT_EQ(discovery_service_init(&service, options, &log), QUORIN_ERR_SUCCESS);

  ASSERT_TRUE(rec.wait_table([](const auto& t) { return t.size() == 2; }, 3000));
  // Both keep answering identically: no further callbacks over the next pings.
  const std::size_t after_found = rec.callbacks();
  // Four more rounds with unchanged answers must bring no callback, so an unchanged table is
  // reported only once.
  ASSERT_TRUE(wait_pings(service, 4, 3000));
  EXPECT_EQ(rec.callbacks(), after_found);
  EXPECT_TRUE(rec.logged("Discovery Service detected new host with id AAAA00000002"));

  extra_console.state.set_power(sim::PowerState::kReady);
  ASSERT_TRUE(rec.wait_table(
      [](const auto& t) {
        // Both entries must read ready, so the extra console's change from standby has to arrive
        // as a new table.
        return t.size() == 2 && t[0].state == DISCOVERY_HOST_STATE_READY && t[1].state == DISCOVERY_HOST_STATE_READY;
      },
      3000));

  // The main console stops answering, and the service is expected to drop it, leaving only the
  // extra console.
  main_console.faults.set_silent(true);
  ASSERT_TRUE(rec.wait_table([](const auto& t) { return t.size() == 1 && t[0].host_id == "AAAA00000002"; }, 3000));
  EXPECT_TRUE(rec.logged("Discovery Service: Host with id AAAA00000001 is no longer available"));
  discovery_service_fini(&service);
}

TEST(DiscoveryService, InvalidRepliesAreLoggedAndDropped) {
  SimConsole console("127.0.0.35", "AAAA00000003", sim::PowerState::kReady);
  std::string error;
  ASSERT_TRUE(console.faults.set("malformed=1", &error));
  Recorder rec;
  QuorinLog log;
  quorin_log_init(&log, QUORIN_LOG_ALL, &Recorder::on_log, &rec);
  QuorinDiscoveryServiceOptions options;
  options.ping_interval_ms = 50;
  options.send_addr = loopback("127.0.0.35");
  options.cb = &Recorder::on_hosts;
  options.cb_user = &rec;
  QuorinDiscoveryService service;
  ASSERT_EQ(discovery_service_init(&service, options, &log), QUORIN_ERR_SUCCESS);
  // The malformed fault makes every reply invalid, so none ever produces a table.
  EXPECT_TRUE(rec.wait_logged("Discovery Response invalid", 3000));
  ASSERT_TRUE(wait_pings(service, 2, 3000));  // later answers are dropped the same way
  discovery_service_fini(&service);
  // Checked after fini, when no further callback can arrive.
  EXPECT_EQ(rec.callbacks(), 0u);
}

TEST(DiscoveryService, AServiceLeftRunningIsStoppedByItsDestructor) {
  SimConsole console("127.0.0.36", "AAAA00000004", sim::PowerState::kReady);
  Recorder rec;
  QuorinLog log;
  quorin_log_init(&log, QUORIN_LOG_ALL, &Recorder::on_log, &rec);
  QuorinDiscoveryServiceOptions options;
  options.ping_interval_ms = 50;
  options.send_addr = loopback("127.0.0.36");
  options.cb = &Recorder::on_hosts;
  options.cb_user = &rec;
  {
    QuorinDiscoveryService service;  // no fini: its threads must still be joined
    ASSERT_EQ(discovery_service_init(&service, options, &log), QUORIN_ERR_SUCCESS);
    ASSERT_TRUE(rec.wait_table([](const auto& t) { return t.size() == 1; }, 3000));
  }  // a thread left joinable here would end the process
  // At least one callback arrived before the service went out of scope.
  EXPECT_GE(rec.callbacks(), 1u);
}
