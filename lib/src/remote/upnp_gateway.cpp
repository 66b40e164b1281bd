/*
 * Finds the router's UPnP internet gateway and then uses it for port mappings and the external
 * address. start runs search on a thread of its own, or inline when that thread cannot be made.
 * search stores its result under mutex_ and sets done_, and wait sleeps on done_cv_ until that
 * happens, the deadline passes or the cancel flag is set. Only a gateway that UPNP_GetValidIGD
 * reports as connected is kept, together with the PC's LAN address. While no gateway is kept, the
 * mapping calls return false and the address call returns empty.
 */
#include "remote/upnp_gateway.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/thread.h"

namespace quorin {

namespace {

// UPNP_GetValidIGD's answer for a gateway that is connected to the internet.
constexpr int kConnectedGateway = 1;
// Passed to upnpDiscover as the TTL of its search packets.
constexpr unsigned char kSearchTtl = 2;
// This buffer receives the PC's LAN address from UPNP_GetValidIGD and stays empty when no devices
// were found.
constexpr std::size_t kLanAddressSize = 65;

}  // namespace

// The urls member owns memory that FreeUPNPUrls releases; dropping a Found frees it.
struct UpnpGateway::Found {
  UPNPUrls urls{};
  IGDdatas data{};
  ~Found() { FreeUPNPUrls(&urls); }
};

UpnpGateway::UpnpGateway(const QuorinLog* log) : log_(log) {}

UpnpGateway::~UpnpGateway() {
  // The search thread uses this object, so destruction waits for discovery to end.
  if (thread_.joinable()) thread_.join();
}

void UpnpGateway::start() {
  try {
    thread_ = std::thread([this] {
      platform::set_thread_name("Quorin UPnP");
      search();
    });
  } catch (const std::system_error&) {
    QUORIN_LOGW(log_, "Failed to create UPnP discovery thread, falling back to synchronous");
    // Here start itself blocks until the discovery is over.
    search();
  }
}

void UpnpGateway::search() {
  int error = 0;
  UPNPDev* devices = upnpDiscover(kUpnpSearchMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, kSearchTtl, &error);
  std::unique_ptr<Found> found;
  char lan[kLanAddressSize] = {};
  if (!devices) {
    QUORIN_LOGW(log_, "Failed to find UPnP-capable devices on network: err=%d", error);
  } else {
    found = std::make_unique<Found>();
    // A non-connected result resets found below, and ~Found then releases whatever this call
    // filled into urls.
    const int igd = UPNP_GetValidIGD(devices, &found->urls, &found->data, lan, sizeof(lan));
    // The device list is only needed to choose the gateway, so it is freed right after the choice.
    freeUPNPDevlist(devices);
    if (igd != kConnectedGateway) {
      QUORIN_LOGW(log_, "Failed to discover internet gateway via UPnP: err=%d", igd);
      found.reset();
    }
  }
  // The result and done_ are set under the lock before the notify, so wait cannot miss the
  // wake-up.
  std::lock_guard lock(mutex_);
  if (found) {
    found_ = std::move(found);
    lan_address_ = lan;
  }
  // done_ is set on failure too, so wait returns false at once instead of running to its deadline.
  done_ = true;
  done_cv_.notify_all();
}

bool UpnpGateway::wait(int wait_ms, const std::atomic<bool>* canceled) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // The search cannot be interrupted, but the wait for it can: a stop must
  // not sit out the whole discovery.
  while (!done_) {
    if (canceled && canceled->load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      QUORIN_LOGW(log_, "UPnP discovery timed out after %d ms, skipping", wait_ms);
      return false;
    }
    // The wait wakes at least every kUpnpCancelCheckMs (50 ms) to poll the cancel flag; a 7000 ms
    // wait can take about 140 such wake-ups.
    done_cv_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(kUpnpCancelCheckMs)));
  }
  // false here means the search finished without keeping a connected gateway.
  return found_ != nullptr;
}

bool UpnpGateway::add_mapping(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  if (!found_) return false;
  const std::string p = std::to_string(port);
  // The external and internal ports are the same number; a lease of "0" asks for no time limit.
  return UPNP_AddPortMapping(found_->urls.controlURL, found_->data.first.servicetype, p.c_str(), p.c_str(),
                             lan_address_.c_str(), kUpnpMappingDescription, "UDP", nullptr, "0") == UPNPCOMMAND_SUCCESS;
}

bool UpnpGateway::delete_mapping(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  if (!found_) return false;
  const std::string p = std::to_string(port);
  return UPNP_DeletePortMapping(found_->urls.controlURL, found_->data.first.servicetype, p.c_str(), "UDP", nullptr) ==
         UPNPCOMMAND_SUCCESS;
}

std::string UpnpGateway::external_address() {
  std::lock_guard lock(mutex_);
  if (!found_) return {};
  // This buffer holds the gateway's answer in text form.
  char address[40] = {};
  if (UPNP_GetExternalIPAddress(found_->urls.controlURL, found_->data.first.servicetype, address) !=
      UPNPCOMMAND_SUCCESS) {
    return {};
  }
  return address;
}

}  // namespace quorin
