/*
 * Answers each PSN device-list request from a detached worker thread that asks the library for PS5
 * and then PS4 consoles with the request's token, wipes the token and sends the reply. A shared
 * count of running workers, raised before each thread starts and lowered after its reply is sent,
 * lets shutdown block until no worker still uses the writer, log or hosts.
 */
#include "psn_device_list.h"

#include <algorithm>
#include <thread>

#include "platform/secure_wipe.h"
#include "platform/thread.h"
#include "psn_hosts.h"

namespace ostrel {

namespace {

constexpr const char* kFailedPrefix = "PSN device list failed: ";

void append(PsnDeviceListReply& reply, const std::vector<quorin::QuorinDeviceInfo>& devices) {
  for (const quorin::QuorinDeviceInfo& d : devices) {
    PsnDevice c;
    // The name ends at its first NUL or after kPsnMaxDeviceName characters, whichever comes first;
    // without a NUL, find gives npos and the limit applies.
    c.name = d.name.substr(0, std::min(d.name.find('\0'), kPsnMaxDeviceName));
    std::copy(d.device_id.begin(), d.device_id.end(), c.id.begin());
    c.ps5 = d.type == quorin::QUORIN_HOLEPUNCH_CONSOLE_PS5;
    c.remote_play = d.remote_play_enabled;
    reply.devices.push_back(std::move(c));
  }
}

}  // namespace

PsnDeviceListReply psn_device_list_reply(std::uint32_t request, quorin::QuorinError ps5_error,
                                         const std::vector<quorin::QuorinDeviceInfo>& ps5,
                                         const std::vector<quorin::QuorinDeviceInfo>& ps4) {
  PsnDeviceListReply reply;
  reply.request = request;
  append(reply, ps5);
  append(reply, ps4);
  // The PS4 call's outcome is never looked at, and a PS5 error shows only when no console at all
  // was listed.
  if (ps5_error != quorin::QUORIN_ERR_SUCCESS && reply.devices.empty()) {
    reply.error = std::string(kFailedPrefix) + quorin::quorin_error_string(ps5_error);
  }
  return reply;
}

PsnDeviceListDriver::PsnDeviceListDriver(FrameWriter& writer, EngineLog& log, quorin::QuorinPsnHosts hosts)
    : writer_(writer), log_(log), hosts_(std::move(hosts)) {}

PsnDeviceListDriver::~PsnDeviceListDriver() {
  shutdown();
}

void PsnDeviceListDriver::on_request(PayloadReader& r) {
  PsnDeviceList request = read_psn_device_list(r.rest());
  // Without an API host nothing is asked: the error reply goes out at once and the token is wiped
  // here, as no worker will.
  if (hosts_.api.empty()) {
    log_.log(LogLevel::Error, "PSN: %s", kPsnApiHostMissing);
    PsnDeviceListReply reply;
    reply.request = request.request;
    reply.error = std::string(kFailedPrefix) + kPsnApiHostMissing;
    MessageBuilder m = build_psn_device_list_reply(reply);
    writer_.send(m);
    platform::secure_wipe(request.token);
    return;
  }
  {
    // Counted before the thread exists, so a shutdown right after this call still waits for it.
    std::lock_guard lock(workers_->mutex);
    ++workers_->running;
  }
  // The worker holds its own reference to Workers, so the counter it lowers stays allocated.
  auto work = [this, workers = workers_, request = std::move(request)]() mutable {
    platform::set_thread_name("PSN devices");
    std::vector<quorin::QuorinDeviceInfo> ps5;
    std::vector<quorin::QuorinDeviceInfo> ps4;
    const quorin::QuorinError ps5_error = quorin::quorin_holepunch_list_devices(
        hosts_, request.token, quorin::QUORIN_HOLEPUNCH_CONSOLE_PS5, &ps5, log_.quorin());
    // The library lists PS5 consoles only: this call fails with its own line and adds nothing.
    quorin::quorin_holepunch_list_devices(hosts_, request.token, quorin::QUORIN_HOLEPUNCH_CONSOLE_PS4, &ps4,
                                          log_.quorin());
    platform::secure_wipe(request.token);
    MessageBuilder m = build_psn_device_list_reply(psn_device_list_reply(request.request, ps5_error, ps5, ps4));
    writer_.send(m);
    std::lock_guard lock(workers->mutex);
    if (--workers->running == 0) workers->idle.notify_all();
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    {
      // The failed start is uncounted again, else shutdown would wait forever.
      std::lock_guard lock(workers_->mutex);
      --workers_->running;
    }
    PsnDeviceListReply reply;
    reply.request = request.request;
    reply.error = std::string(kFailedPrefix) + quorin::quorin_error_string(quorin::QUORIN_ERR_THREAD);
    MessageBuilder m = build_psn_device_list_reply(reply);
    writer_.send(m);
  }
}

void PsnDeviceListDriver::shutdown() {
  std::unique_lock lock(workers_->mutex);
  // The predicate guards against spurious wakeups; with no workers running this returns at once.
  workers_->idle.wait(lock, [this] { return workers_->running == 0; });
}

}  // namespace ostrel
