// The website's play session in tests: its addresses on the test website,
// and a stepped clock for its worker (time moves only when the test says so,
// and the test can wait until the worker sits in a wait).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "play_gateway.h"

namespace services_test {

inline const std::string kSite = "https://site.test";
inline const std::string kStart = kSite + "/api/public/launcher/v1/start";
inline const std::string kBeat = kSite + "/api/public/launcher/v1/heartbeat";
inline const std::string kEnd = kSite + "/api/public/launcher/v1/end";

// Time moves only when the test says so; every wait the worker begins is
// recorded with its deadline. In auto mode each wait ends at its deadline
// at once, for the waits that happen while the test is blocked in Stop.
class StepClock final : public corvane::GatewayClock {
 public:
  std::int64_t NowMs() override {
    std::lock_guard lock(m_);
    return now_;
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::int64_t deadline_ms,
                 const std::function<bool()>& woken) override {
    {
      std::lock_guard l(m_);
      deadlines_.push_back(deadline_ms);
      if (auto_ && now_ < deadline_ms) now_ = deadline_ms;
      waiting_ = true;
      changed_.notify_all();
    }
    while (!woken() && NowMs() < deadline_ms) cv.wait_for(lock, std::chrono::milliseconds(1));
    std::lock_guard l(m_);
    waiting_ = false;
  }

  // Waits until the worker has begun its nth wait and sits in it; its deadline.
  std::int64_t AwaitWait(std::size_t n) {
    std::unique_lock l(m_);
    changed_.wait_for(l, std::chrono::seconds(10), [&] { return deadlines_.size() >= n && waiting_; });
    return deadlines_.size() >= n ? deadlines_[n - 1] : -1;
  }
  void Set(std::int64_t now) {
    std::lock_guard l(m_);
    now_ = now;
  }
  void Auto() {
    std::lock_guard l(m_);
    auto_ = true;
  }
  std::vector<std::int64_t> deadlines() {
    std::lock_guard l(m_);
    return deadlines_;
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  std::int64_t now_ = 0;
  bool auto_ = false;
  bool waiting_ = false;
  std::vector<std::int64_t> deadlines_;
};

}  // namespace services_test
