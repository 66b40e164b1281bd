// The services' network seam for tests: answers scripted per method and
// URL, and every request recorded as sent (method, URL, headers, body).
// Tests that take a ServiceTransport can later be pointed at a live test
// service by handing them HttpSend instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http.h"

namespace services_test {

using corvane::HttpRequest;
using corvane::HttpResponse;
using corvane::HttpTransport;

class ScriptedTransport {
 public:
  // Answers queued for "METHOD URL"; the last one repeats until a new one
  // is scripted. Unscripted requests get status 0, as when nothing answers.
  void Answer(const std::string& method, const std::string& url, int status, std::string body = {}) {
    std::lock_guard lock(s_->mutex);
    Slot& slot = s_->answers[method + " " + url];
    if (slot.served) slot.queue.clear();
    slot.served = false;
    slot.queue.push_back({status, std::move(body)});
  }

  // Requests block here until Release(), to hold an operation running.
  void Hold() {
    std::lock_guard lock(s_->mutex);
    s_->held = true;
  }
  void Release() {
    std::lock_guard lock(s_->mutex);
    s_->held = false;
    s_->cv.notify_all();
  }

  HttpTransport transport() const {
    return [s = s_](const HttpRequest& r) {
      std::unique_lock lock(s->mutex);
      s->requests.push_back(r);
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return !s->held; });
      auto it = s->answers.find(r.method + " " + r.url);
      if (it == s->answers.end() || it->second.queue.empty()) return HttpResponse{};
      Slot& slot = it->second;
      HttpResponse answer = slot.queue.front();
      if (slot.queue.size() > 1)
        slot.queue.pop_front();
      else
        slot.served = true;
      return answer;
    };
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(s_->mutex);
    return s_->requests;
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.url);
    return out;
  }

  // Waits (a few seconds at most) until n requests have arrived.
  bool WaitForRequests(std::size_t n) const {
    std::unique_lock lock(s_->mutex);
    return s_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return s_->requests.size() >= n; });
  }

 private:
  struct Slot {
    std::deque<HttpResponse> queue;
    bool served = false;  // the last answer went out and is repeating
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, Slot> answers;
    std::vector<HttpRequest> requests;
    bool held = false;
  };
  // Shared with the transports handed out, which may outlive the test's
  // object on a detached thread.
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

// Log lines a service wrote, for tests that look for them.
class LogLines {
 public:
  std::function<void(std::string_view)> sink() {
    return [s = s_](std::string_view line) {
      std::lock_guard lock(s->mutex);
      s->lines.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(s_->mutex);
    return s_->lines;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace services_test
