// The PC's Wi-Fi: a one-line description of the connection it plays over,
// and the streaming mode that keeps the adapter from dozing while a stream
// runs.
//
// Threads: any one thread at a time; the calls are synchronous.
#pragma once

#include <memory>
#include <string>

namespace platform {

// "Wi-Fi <band>, signal <percent>%, <rate> Mbps" for the first connected
// wireless interface; empty when the PC is not on Wi-Fi (or nothing answers).
std::string ReadWifiDescription();

class WifiStreamingMode {
 public:
  WifiStreamingMode();
  WifiStreamingMode(const WifiStreamingMode&) = delete;
  WifiStreamingMode& operator=(const WifiStreamingMode&) = delete;
  // Turns the mode off when it is on.
  ~WifiStreamingMode();

  // Each returns the line to log ("Wi-Fi streaming mode on", with
  // " (partly refused)" when an interface refused), empty when nothing was done.
  std::string On();
  std::string Off();
  bool on() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
