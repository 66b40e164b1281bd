// What the console serves on the two paths punched through PSN. On the
// control path's RUDP: the registration (keyed by the values the PSN
// session carried instead of a PIN), the session request, and the Ctrl
// channel, which keeps the RUDP connection open and whose frames travel in
// Ctrl Messages. On the data path: the network test, then, once Ctrl has
// acknowledged the switch to the stream connection, the stream. The
// responders are the local network's, behind the RUDP seam.
//
// Thread-safety: on_control_datagram runs on the control path's thread,
// attach_data on the link's; the Ctrl thread sends through the same RUDP
// state under its mutex.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_socket.h"
#include "platform/unique_fd.h"
#include "quorin/key_material.h"
#include "regist_responder.h"
#include "rudp_console.h"
#include "senkusha_console.h"
#include "session_responder.h"
#include "stream_console.h"

namespace sim {

// The values a client's PSN session hands the console: data1 and data2 from
// the client's start, and the key the console published as customData1.
struct PsnJoinValues {
  std::array<std::uint8_t, 16> data1{};
  std::array<std::uint8_t, 16> data2{};
  std::array<std::uint8_t, 16> console_key{};
};

// The registration cipher's three PSN values, in the order the client's PSN
// session lists them: data1, data2, the console's key.
quorin::RpCipherPsnKeys psn_regist_keys(const PsnJoinValues& values);

struct PsnServicesConfig {
  bool ps5 = true;
  std::string nickname = "PS5-Sim";
  std::array<std::uint8_t, 6> mac{0xF0, 0xF0, 0xF0, 0x00, 0x00, 0x05};
  SessionConfig session;
};

class PsnServices {
 public:
  using EventSink = std::function<void(const std::string& line)>;
  // Sends one datagram to the client on the control path.
  using ControlSend = std::function<bool(std::span<const std::uint8_t> datagram)>;

  PsnServices(const quorin::QuorinKeyMaterial& keys, PsnServicesConfig config, EventSink events);
  ~PsnServices() { stop(); }
  PsnServices(const PsnServices&) = delete;
  PsnServices& operator=(const PsnServices&) = delete;

  // Regist, session, Ctrl, takion, stream, media and senkusha faults; false
  // when the assignment names none.
  bool set_fault(std::string_view assignment);
  static std::string faults_usage();

  void set_join_values(const PsnJoinValues& values);
  // The control path is up: replies to its datagrams come back from
  // on_control_datagram, the console's own Ctrl Messages go through send.
  // Null when the path is gone: Ctrl ends and sends nothing more.
  void attach_control(ControlSend send);
  std::vector<std::vector<std::uint8_t>> on_control_datagram(std::span<const std::uint8_t> datagram);
  // The data path is up: the network test takes its socket.
  void attach_data(platform::UdpSocket socket);
  void stop();

 private:
  std::optional<std::vector<std::uint8_t>> on_request(std::span<const std::uint8_t> request);
  void on_ctrl_bytes(std::span<const std::uint8_t> bytes);
  bool send_ctrl(std::span<const std::uint8_t> bytes);
  void switch_to_stream();

  const quorin::QuorinKeyMaterial& keys_;
  PsnServicesConfig config_;
  EventSink events_;
  RegistFaults regist_faults_;
  SessionFaults session_faults_;
  TakionFaults takion_faults_;
  StreamFaults stream_faults_;
  MediaSettings media_settings_;
  SenkushaConfig senkusha_config_;

  std::mutex keys_mu_;
  std::optional<IssuedKeys> issued_;
  std::optional<quorin::RpCipherPsnKeys> psn_keys_;

  std::unique_ptr<RegistResponder> regist_;
  std::unique_ptr<SessionResponder> sessions_;

  // The control path's RUDP state, the pipe that feeds the current Ctrl and
  // a Ctrl request waiting to be started off the lock.
  std::mutex rudp_mu_;
  RudpConsole rudp_;
  ControlSend send_;
  platform::UniqueFd ctrl_in_;
  std::optional<std::string> pending_ctrl_;

  std::mutex data_mu_;
  std::unique_ptr<SenkushaConsole> senkusha_;
  std::unique_ptr<StreamConsole> stream_;
};

}  // namespace sim
