// PsnDeviceList (30): each request lists the account's consoles on its own
// worker thread and answers with PsnDeviceListReply (130), so that the
// reader thread never waits on PSN.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "engine_log.h"
#include "frame_writer.h"
#include "ostrel/psn_messages.h"
#include "ostrel/wire.h"
#include "quorin/holepunch.h"

namespace ostrel {

// The reply from the outcome of the PS5 and PS4 calls, in that order.
PsnDeviceListReply psn_device_list_reply(std::uint32_t request, quorin::QuorinError ps5_error,
                                         const std::vector<quorin::QuorinDeviceInfo>& ps5,
                                         const std::vector<quorin::QuorinDeviceInfo>& ps4);

// Runs on the reader thread; its workers share nothing with sessions.
class PsnDeviceListDriver {
 public:
  PsnDeviceListDriver(FrameWriter& writer, EngineLog& log, quorin::QuorinPsnHosts hosts);
  ~PsnDeviceListDriver();
  PsnDeviceListDriver(const PsnDeviceListDriver&) = delete;
  PsnDeviceListDriver& operator=(const PsnDeviceListDriver&) = delete;

  void on_request(PayloadReader& r);
  // Waits for the workers still running (each is bounded by its requests'
  // time limits), so none outlives the writer.
  void shutdown();

 private:
  struct Workers {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
  };

  FrameWriter& writer_;
  EngineLog& log_;
  const quorin::QuorinPsnHosts hosts_;
  std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();
};

}  // namespace ostrel
