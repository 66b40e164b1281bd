// Signalling sockets for tests: each socket the code under test makes is
// kept, with what was sent on it; the test plays the far end from its own
// thread (opening, messages, the drop), so every step is in its order.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "signal_socket.h"

namespace services_test {

class FakeSockets {
 public:
  struct Socket {
    std::mutex mutex;
    corvane::SignalSocket::Callbacks callbacks;
    std::string url;
    std::string thread_name;
    std::vector<nlohmann::json> sent;  // guarded by mutex
    bool open = false;                 // guarded by mutex
    bool closed = false;               // guarded by mutex

    void Open() {
      {
        std::lock_guard lock(mutex);
        open = true;
      }
      callbacks.opened();
    }
    void Receive(const nlohmann::json& message) { callbacks.text(message.dump()); }
    void Drop(const std::string& reason) {
      {
        std::lock_guard lock(mutex);
        if (closed) return;
        closed = true;
        open = false;
      }
      callbacks.closed(reason);
    }
    std::vector<nlohmann::json> Sent() {
      std::lock_guard lock(mutex);
      return sent;
    }
    bool Closed() {
      std::lock_guard lock(mutex);
      return closed;
    }
  };

  corvane::SignalSocketFactory factory() {
    return [this](corvane::SignalSocket::Callbacks callbacks) -> std::unique_ptr<corvane::SignalSocket> {
      auto s = std::make_shared<Socket>();
      s->callbacks = std::move(callbacks);
      {
        std::lock_guard lock(mutex_);
        sockets_.push_back(s);
      }
      return std::make_unique<Handle>(s);
    };
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return sockets_.size();
  }
  std::shared_ptr<Socket> at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return i < sockets_.size() ? sockets_[i] : nullptr;
  }

 private:
  class Handle final : public corvane::SignalSocket {
   public:
    explicit Handle(std::shared_ptr<Socket> s) : s_(std::move(s)) {}
    void Start(const std::string& url, const std::string& thread_name) override {
      std::lock_guard lock(s_->mutex);
      s_->url = url;
      s_->thread_name = thread_name;
    }
    void Send(const nlohmann::json& value) override {
      std::lock_guard lock(s_->mutex);
      if (s_->open) s_->sent.push_back(value);
    }
    // Like the real one: the closed callback once, also for our own close.
    void Close() override { s_->Drop("closed"); }

   private:
    std::shared_ptr<Socket> s_;
  };

  std::mutex mutex_;
  std::vector<std::shared_ptr<Socket>> sockets_;
};

}  // namespace services_test
