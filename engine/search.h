// The console search: drives the library's Discovery Service over the PC's
// subnets and the client's direct addresses, and reports its host table as
// ConsolesFound (110).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine_log.h"
#include "frame_writer.h"
#include "networks_watch.h"
#include "ostrel/search_messages.h"
#include "ostrel/wire.h"
#include "quorin/discovery.h"

namespace ostrel {

// The direct-address list of a SearchStart payload (read_search_start).
std::vector<std::string> ReadSearchAddresses(PayloadReader& r);

// The direct addresses that are searched: dotted IPv4 addresses on the right
// side of the sandbox (loopback inside it, anything else outside).
std::vector<std::string> AcceptDirectAddresses(const std::vector<std::string>& addresses, bool sandbox);

// ConsolesFound (110) for the whole host table.
MessageBuilder BuildConsolesFound(const quorin::DiscoveryHost* hosts, std::size_t count);

// The process's search; one per engine. Its methods are called from the
// reader thread; the network watch calls back from its own thread. All of them
// serialise on the search lock.
class ConsoleSearch {
 public:
  ConsoleSearch(FrameWriter& writer, EngineLog& log) : writer_(writer), log_(log) {}
  ConsoleSearch(const ConsoleSearch&) = delete;
  ConsoleSearch& operator=(const ConsoleSearch&) = delete;
  ~ConsoleSearch();

  void on_search_start(PayloadReader& r);  // 10
  void stop();                             // 11 and the end of input

 private:
  void start_locked(const std::string& suffix);
  void stop_locked();
  void on_network_change();
  static void on_hosts(const quorin::DiscoveryHost* hosts, std::size_t count, void* user);

  FrameWriter& writer_;
  EngineLog& log_;
  std::mutex mutex_;  // the search lock
  bool running_ = false;
  std::unique_ptr<quorin::QuorinDiscoveryService> service_;
  std::vector<std::string> direct_;
  std::string description_;
  bool watch_started_ = false;
  NetworkWatch watch_;
};

}  // namespace ostrel
