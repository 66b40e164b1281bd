// One library thread: started under its name, asked to stop through its stop
// token, woken from every wait that watches the token, and joined at the
// latest when its owner lets go of it.
//
// Waits that the token cannot reach by itself (a socket poll, a condition
// variable of the owner) register a std::stop_callback on the token that
// cancels or notifies them; condition_variable_any waits take the token.
//
// The owner starts, stops and joins it from one thread at a time: the thread
// object is stored while the body already runs. Other threads, and the body
// itself, end it through the owner's own flags or cancel tokens.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "quorin/error.h"

namespace quorin {

// Runs body on `thread` (stopped and joined first if it still runs), named
// `name`, a text that outlives the thread. THREAD when the system refuses a
// thread. For owners declared in a public header, which hold the
// std::jthread themselves; everything else holds a Worker.
QuorinError start_named_thread(std::jthread& thread, const char* name, std::function<void(std::stop_token)> body);

class Worker {
 public:
  Worker() = default;
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // As start_named_thread.
  QuorinError start(const char* name, std::function<void(std::stop_token)> body) {
    return start_named_thread(thread_, name, std::move(body));
  }

  // Asks the body to end and runs the token's stop callbacks, on this thread.
  void request_stop() { thread_.request_stop(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // The one shutdown order: request the stop, wake, join.
  void stop() {
    request_stop();
    join();
  }
  bool running() const { return thread_.joinable(); }

 private:
  std::jthread thread_;
};

// Sleeps for `duration` unless a stop comes first; false after a stop.
inline bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any cond;
  std::unique_lock lock(mutex);
  cond.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace quorin
