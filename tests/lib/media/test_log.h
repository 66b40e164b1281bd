// Test helper: a library log that keeps its lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "quorin/log.h"

namespace media_test {

// The callback and count both take the mutex, so lines can be read while logging goes on.
struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  quorin::QuorinLog log;
  // this is handed to the log as user data; the mutex makes LogLines neither copyable nor movable,
  // so that pointer stays valid.
  LogLines() { quorin::quorin_log_init(&log, quorin::QUORIN_LOG_ALL, &LogLines::cb, this); }
  static void cb(quorin::QuorinLogLevel, const char* msg, void* user) {
    auto* self = static_cast<LogLines*>(user);
    std::lock_guard lock(self->mutex);
    self->lines.emplace_back(msg);
  }
  int count(const std::string& s) {
    std::lock_guard lock(mutex);
    int n = 0;
    // Counts lines that contain s, not occurrences: a line holding s twice adds one.
    for (const auto& l : lines) n += l.find(s) != std::string::npos;
    return n;
  }
  bool has(const std::string& s) { return count(s) > 0; }
};

}  // namespace media_test
