// One running instance per user, and a word handed to it by later starts.
//
// The first instance holds an advisory lock on a file for its whole life and
// listens on a local socket beside it; a later start finds the lock taken and
// sends its word over the socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/pipe_io.h"
#include "platform/unique_fd.h"

namespace platform {

class InstanceLock {
 public:
  enum class Result { kAcquired, kHeldElsewhere, kFailed };
  // Opens (creating, 0600) and locks the file without waiting.
  static Result acquire(const std::string& path, InstanceLock* out);

  InstanceLock() = default;
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

// The running instance's end of the local socket.
class WordListener {
 public:
  // Binds a fresh socket at path (a stale one left by a crash is replaced;
  // only the lock holder may call this). Invalid on failure.
  static WordListener listen(const std::string& path);

  WordListener() = default;
  WordListener(WordListener&&) = default;
  WordListener& operator=(WordListener&&) = default;
  ~WordListener();

  bool valid() const { return fd_.valid(); }
  // Waits for the next sender and its 32-bit word (little-endian); nothing
  // once cancel is triggered. A sender that connects and sends nothing
  // within timeout_ms is dropped and the wait goes on.
  std::optional<std::uint32_t> next_word(const CancelToken& cancel, int timeout_ms);

 private:
  UniqueFd fd_;
  std::string path_;
};

// Connects to the running instance's socket and sends the word. False when
// nobody listens there.
bool send_word(const std::string& path, std::uint32_t word);

}  // namespace platform
