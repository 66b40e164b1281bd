// Single instance: the first launcher holds a per-user lock for its life and
// receives link-action words from later starts over a local socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/instance.h"
#include "platform/pipe_io.h"

namespace corvane {

// $XDG_RUNTIME_DIR when it is a folder, else the data folder.
std::string InstanceFolder();
std::string InstanceLockPath(const std::string& folder);
std::string InstanceSocketPath(const std::string& folder);

// The running instance's receiver. Threads: a listener thread stores each
// accepted word in an atomic cell; the main thread takes it once per frame.
class LinkActionReceiver {
 public:
  explicit LinkActionReceiver(const std::string& socket_path);
  LinkActionReceiver(const LinkActionReceiver&) = delete;
  LinkActionReceiver& operator=(const LinkActionReceiver&) = delete;
  ~LinkActionReceiver();

  bool listening() const { return listener_.valid(); }
  // The last accepted word that arrived since the previous call, or 0.
  std::uint32_t Take() { return cell_.exchange(0); }

 private:
  void ListenMain();

  platform::WordListener listener_;
  platform::CancelToken cancel_;
  std::atomic<std::uint32_t> cell_{0};
  std::thread thread_;
};

// The word a later start hands over: its link action (show when it has
// none), with kLinkSignedIn when it has just completed a website sign-in.
std::uint32_t HandOverWord(std::uint8_t link_action, bool signed_in);

// A later start's hand-over. False when no running instance listens (it may
// still be starting): the word is then dropped.
bool HandOverLinkAction(const std::string& socket_path, std::uint32_t word);

}  // namespace corvane
