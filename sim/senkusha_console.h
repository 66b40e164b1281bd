// The console's network test on UDP 9297: the protocol request ack, the
// bang, echo on and off with pongs carrying the ping's tag, MTU responses,
// its client MTU command, and a path MTU per direction that silently drops
// larger datagrams.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "takion_peer.h"

namespace sim {

struct SenkushaConfig {
  std::atomic<int> mtu_in{1454};   // console to client: larger MTU responses are dropped
  std::atomic<int> mtu_out{1454};  // client to console: larger probes are dropped
  std::atomic<int> pongs{-1};      // answer only this many pings (-1: all)
  std::atomic<bool> off{false};    // no network test at all (read at start)
};

// Applies "senkusha-mtu-in=N", "senkusha-mtu-out=N", "senkusha-off[=0|1]".
bool set_senkusha_option(SenkushaConfig& config, std::string_view assignment);
const char* senkusha_options_usage();

class SenkushaConsole : public TakionPeer::Handler {
 public:
  SenkushaConsole(SenkushaConfig& config, TakionFaults& takion_faults, TakionPeer::EventSink events);
  ~SenkushaConsole() override { stop(); }
  bool start(const platform::SockAddr& bind, std::string* error);
  void start_on(platform::UdpSocket socket) { peer_.start_on(std::move(socket), this); }
  void stop() { peer_.stop(); }
  platform::UdpSocket stop_and_release() { return peer_.stop_and_release(); }

  void on_connected() override {
    echo_ = probing_ = false;
    pings_ = 0;
    video_index_ = 0;
  }
  void on_message(std::uint8_t data_type, std::string_view bytes) override;
  void on_packet(const std::uint8_t* buf, std::size_t size) override;

 private:
  SenkushaConfig& config_;
  TakionPeer::EventSink events_;
  TakionPeer peer_;
  bool echo_ = false;
  int pings_ = 0;
  bool probing_ = false;
  std::uint16_t video_index_ =
      0;  // packet index of the MTU responses (video packets)  // between the client MTU commands 1 and 2
};

}  // namespace sim
