// The process's diagnostics record: one instance, one lock.
#include <atomic>
#include <mutex>

#include "diagnostics_record.h"
#include "quorin/diagnostics.h"

namespace quorin {

namespace {

// Wraps the diagnostics struct so that every change and every read happens under one mutex. The
// simulated would-block count lives outside the lock as an atomic.
class Record {
 public:
  template <typename F>
  void change(F f) {
    std::lock_guard lock(mu_);
    f(d_);
  }
  QuorinDiagnostics read() {
    std::lock_guard lock(mu_);
    return d_;
  }
  std::atomic<std::uint32_t> simulated_would_block{0};

 private:
  std::mutex mu_;
  QuorinDiagnostics d_;
};

// A function-local static, so the single record is built on first use, and that construction is
// thread-safe since C++11.
Record& record() {
  static Record r;
  return r;
}

}  // namespace

void diagnostics_reset() {
  record().change([](QuorinDiagnostics& d) { d = {}; });
}

QuorinDiagnostics diagnostics_read() {
  return record().read();
}

void diagnostics_simulate_would_block(std::uint32_t count) {
  record().simulated_would_block.store(count);
}

std::uint32_t diagnostics_simulated_would_block() {
  return record().simulated_would_block.load();
}

// Decrements only from a positive value. On a failed exchange n is reloaded and the loop retries,
// and it stops at zero. After diagnostics_simulate_would_block(2), two calls return true and the
// third returns false.
bool diagnostics_take_simulated_would_block() {
  std::atomic<std::uint32_t>& left = record().simulated_would_block;
  std::uint32_t n = left.load();
  while (n > 0 && !left.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}

void diagnostics_count_spurious_wakeup() {
  record().change([](QuorinDiagnostics& d) { d.spurious_wakeups++; });
}

void diagnostics_regist_clear() {
  record().change([](QuorinDiagnostics& d) { d.regist = {}; });
}

// Only the first stage reported since the last clear sticks; later stages in the same run are
// dropped once stage is no longer REGIST_STAGE_NONE.
void diagnostics_regist_stage(std::int32_t stage) {
  record().change([stage](QuorinDiagnostics& d) {
    if (d.regist.stage == REGIST_STAGE_NONE) d.regist.stage = stage;
  });
}

void diagnostics_regist_http(std::uint32_t code, std::uint32_t reason) {
  record().change([=](QuorinDiagnostics& d) {
    d.regist.http_code = code;
    d.regist.application_reason = reason;
    // A zero reason still overwrites the registration's own reason but leaves the record-wide one
    // as it was.
    if (reason != 0) d.rp_application_reason = reason;
  });
}

void diagnostics_regist_search_sent() {
  record().change([](QuorinDiagnostics& d) { d.regist.search_packets_sent++; });
}

void diagnostics_regist_socket_error(int error) {
  record().change([error](QuorinDiagnostics& d) { d.regist.last_socket_error = error; });
}

void diagnostics_application_reason(std::uint32_t reason) {
  record().change([reason](QuorinDiagnostics& d) { d.rp_application_reason = reason; });
}

void diagnostics_psn_keys_timeout(bool timed_out) {
  record().change([timed_out](QuorinDiagnostics& d) { d.psn_keys_timeout = timed_out; });
}

// Takes a locked copy of the whole record and returns its registration part.
RegistDiagnostics regist_diagnostics() {
  return diagnostics_read().regist;
}

}  // namespace quorin
