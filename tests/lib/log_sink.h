// Test helper: collects library log lines from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "quorin/log.h"

namespace testing_support {

// Registers itself as the callback for every level, with this as user data. The mutex makes the
// struct neither copyable nor movable, which keeps that pointer valid. cb appends each message
// under the lock.
struct LogSink {
  std::mutex mutex;
  std::vector<std::string> lines;
  quorin::QuorinLog log;

  LogSink() { quorin::quorin_log_init(&log, quorin::QUORIN_LOG_ALL, &LogSink::cb, this); }
  static void cb(quorin::QuorinLogLevel, const char* msg, void* user) {
    auto* self = static_cast<LogSink*>(user);
    std::lock_guard lock(self->mutex);
    self->lines.emplace_back(msg);
  }
  // Counts the lines that contain needle, each line at most once.
  int count(const std::string& needle) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const std::string& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
};

}  // namespace testing_support
