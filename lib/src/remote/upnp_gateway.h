// The PC's router as a UPnP internet gateway: found on a thread of its own
// while the session does other work, then asked for its external address
// and for the port mappings of the offers, which it removes again at the end.
//
// Thread-safety: one owner thread; the search thread only fills the found
// gateway, which the owner reads after wait() has seen it finish.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quorin/log.h"

namespace quorin {

inline constexpr int kUpnpSearchMs = 2000;
inline constexpr int kUpnpWaitMs = 7000;
inline constexpr int kUpnpCancelCheckMs = 50;
inline constexpr const char* kUpnpMappingDescription = "Quorin Streaming";

class UpnpGateway {
 public:
  explicit UpnpGateway(const QuorinLog* log);
  ~UpnpGateway();  // joins the search
  UpnpGateway(const UpnpGateway&) = delete;
  UpnpGateway& operator=(const UpnpGateway&) = delete;

  // Starts the search; inline when no thread can be made.
  void start();
  // Waits for the search up to wait_ms; true when a connected gateway was
  // found. A cancel flag set meanwhile (another thread's) ends the wait
  // within kUpnpCancelCheckMs with false.
  bool wait(int wait_ms = kUpnpWaitMs, const std::atomic<bool>* canceled = nullptr);

  // The PC's address on the gateway's network (valid after wait() is true).
  const std::string& lan_address() const { return lan_address_; }
  // The mapping external port -> the same port of the PC, UDP, no lease limit.
  bool add_mapping(std::uint16_t port);
  bool delete_mapping(std::uint16_t port);
  // The gateway's address on the internet; empty when it does not say.
  std::string external_address();

 private:
  struct Found;
  void search();

  const QuorinLog* log_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::unique_ptr<Found> found_;  // set by the search before done_
  std::string lan_address_;
  std::thread thread_;
};

}  // namespace quorin
