// The engine's request dispatcher: one switch over the catalogue, run on the
// reader thread in arrival order.
#pragma once

#include <cstdint>
#include <vector>

#include "engine_log.h"
#include "frame_writer.h"
#include "key_material.h"
#include "link_driver.h"
#include "ostrel/wire.h"
#include "psn_device_list.h"
#include "psn_hosts.h"
#include "search.h"
#include "session_driver.h"
#include "wake.h"

namespace ostrel {

class Engine {
 public:
  // keys: the protocol key material as loaded at start (possibly absent, with its error text).
  Engine(FrameWriter& writer, EngineLog& log, const EngineKeys& keys)
      : writer_(writer),
        log_(log),
        keys_(keys),
        session_(writer, log, keys.material(), keys.error(), psn_hosts_from_environment(),
                 stun_settings_from_environment()),
        link_(writer, log, keys.material(), keys.error(), session_) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Handles one request. Never throws; malformed payloads are handled per type.
  void dispatch(std::uint16_t type, PayloadReader& payload);

  // End of input (or a broken frame): stops whatever runs, without sending
  // the stop acknowledgement.
  void shutdown();

 private:
  void on_hello(PayloadReader& r);
  void on_make_device_id(PayloadReader& r);
  void on_pipe_probe(PayloadReader& r);
  void on_unknown(std::uint16_t type);

  FrameWriter& writer_;
  EngineLog& log_;
  const EngineKeys& keys_;
  // Types received that are not in the catalogue, each reported once.
  std::vector<std::uint16_t> unknown_types_;
  ConsoleSearch search_{writer_, log_};
  WakeHandler wake_{writer_, log_};
  // The link driver runs links through PSN on the session driver: made after
  // it, gone before it.
  SessionDriver session_;
  LinkDriver link_;
  PsnDeviceListDriver psn_devices_{writer_, log_, psn_hosts_from_environment()};
};

}  // namespace ostrel
