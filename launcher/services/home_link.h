// Cloud play's signalling with the agent beside a CORVANE console ("home"),
// and the cloud bridge: what happens in cloud play reaches the main loop as
// the engine's own messages, and the launcher's outgoing engine messages go
// to the agent while cloud play is active.
//
// Signalling runs through the account backend's realtime channels (website
// mode, with the ticket of the play session) or over a WebSocket straight to
// the agent (direct mode, with the address and token of the command line).
//
// Threads: Start, Stop, Take and Send are called from the main thread. The
// sockets' threads and the media side call the On* handlers; those only
// queue bridge messages and touch atomic flags, except that an offer closes
// the inbox channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge_queue.h"
#include "engine_host.h"
#include "realtime_channel.h"
#include "signal_socket.h"

namespace corvane {

struct HomeRequest {
  std::string direct_address;   // --home; direct mode when not empty
  std::string service_base;     // the account backend's base address
  std::string api_key;          // its publishable key
  std::string inbox;            // the agent's channel topic, from the ticket
  std::string token_or_ticket;  // --home-token, or the website's ticket
  std::int32_t resolution = 0;
  std::int32_t fps = 0;
  std::int32_t kbps = 0;
  bool hevc = false;
};

// What the media side makes of the agent's offer: the answer to send, or
// why the offer could not be taken.
struct OfferResult {
  bool ok = false;
  std::string answer_sdp;
  std::string error;
};

class HomeLink;

struct HomeLinkSeams {
  SignalSocketFactory sockets;  // null: nothing can be reached
  // Takes the offer; default: refuses it, this build has no WebRTC media.
  std::function<OfferResult(const std::string& sdp)> offer;
  // The launcher's controller, PIN and other relayed messages (whole frames)
  // for the media side's data channels; default: dropped.
  std::function<void(std::uint16_t type, std::span<const std::uint8_t> frame)> media;
  std::function<void(std::string_view)> log;  // default: LogLine
  std::chrono::milliseconds channel_heartbeat = std::chrono::seconds(25);
  // A run starts: the media side resets its counters and learns the
  // request; what it receives goes back through the link's Relay and
  // OnConnectionState. Default: nothing.
  std::function<void(HomeLink& link, const HomeRequest& request)> start;
  // The run ends (a stop, a new start, the link's end), after the
  // signalling has closed: the media side closes its peer connection.
  std::function<void()> close;
};

// The agent's and the link's end texts.
inline constexpr const char* kHomeConnecting = "Connecting to CORVANE";
inline constexpr const char* kHomeWaking = "Waking the PS5 from rest mode";
inline constexpr const char* kHomeStarting = "Starting the PS5 stream";
inline constexpr const char* kHomeUnreachable = "Could not reach CORVANE. Check the internet connection.";
inline constexpr const char* kHomeClosed = "The connection to CORVANE closed.";
inline constexpr const char* kHomeNoTicket = "The CORVANE website did not hand out a play ticket. Update CORVANE.";
inline constexpr const char* kHomeLost = "Lost the connection to the PS5.";

class HomeLink {
 public:
  explicit HomeLink(HomeLinkSeams seams);
  HomeLink(const HomeLink&) = delete;
  HomeLink& operator=(const HomeLink&) = delete;
  ~HomeLink();

  // Stops a previous run, empties the queue and starts signalling.
  void Start(HomeRequest request);
  // Tells the agent "stop", closes the signalling and queues the stop's
  // acknowledgement (152), also when nothing was running.
  void Stop();
  bool active() const { return active_; }

  // The bridge: the next message for the main loop, and one framed engine
  // message from it (false: shorter than its header).
  std::optional<EngineMessage> Take(std::chrono::milliseconds timeout) { return queue_.Take(timeout); }
  bool Send(std::span<const std::uint8_t> frame);

  // The media side's messages (video, audio and the agent's relayed ones)
  // for the main loop; a relayed "ended" after the run's first terminal
  // state is dropped.
  void Relay(EngineMessage message);

  // The agent's offer; answered once.
  void OnOffer(const std::string& sdp);
  // The media side's peer connection: 0 new, 1 connecting, 2 connected,
  // 3 disconnected, 4 failed, 5 closed.
  void OnConnectionState(int state);

 private:
  void StartDirect();
  void StartThroughWebsite();
  void OnReplyStatus(bool ok, const std::string& text);
  void OnSignal(const nlohmann::json& message);
  void SendToHome(nlohmann::json message);
  void EndRun();  // closing, "stop" to the agent, the channels closed
  void QueueProgress(const std::string& text);
  void QueueEnded(bool abnormal, const std::string& text, const std::string& code);
  void Log(std::string_view line) const { seams_.log(line); }

  HomeLinkSeams seams_;
  HomeRequest request_;  // copied by Start before any thread starts
  BridgeQueue queue_;

  std::atomic<bool> active_{false};
  std::atomic<bool> ended_reported_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> answer_sent_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> offered_{false};
  std::atomic<bool> inbox_opened_{false};
  std::atomic<bool> direct_open_{false};

  // Website mode: set by Start before the channels open.
  std::string nonce_;
  std::string reply_;
  std::unique_ptr<RealtimeChannel> reply_channel_;
  std::unique_ptr<RealtimeChannel> inbox_channel_;
  // Direct mode.
  std::unique_ptr<SignalSocket> direct_;
};

}  // namespace corvane
