// Registration ("regist"): pairs this PC with a console by the PIN the console
// shows, and yields the keys every later session needs.
//
// A run is one worker thread per regist_start. The callback is called exactly
// once per run, from the worker, as the last thing it does. regist_stop may be
// called from any thread; regist_fini joins the worker.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "platform/pipe_io.h"
#include "quorin/error.h"
#include "quorin/key_material.h"
#include "quorin/log.h"
#include "quorin/rpcrypt.h"

namespace quorin {

inline constexpr std::uint16_t kRegistPort = 9295;

// What a PSN connection hands to a registration over PSN: three values and the host text.
struct RegistPsnKeys {
  RpCipherPsnKeys keys;
  std::string host;  // at most 64 bytes
};

// The exchange over a PSN connection (RUDP) stands in for the UDP search and
// the TCP request when a session registers a console it reached through PSN.
class RegistPsnTransport {
 public:
  virtual ~RegistPsnTransport() = default;
  // Sends header and payload as one message and returns the whole reply in
  // *reply; the registration stage to record on failure goes to *stage.
  virtual QuorinError exchange(std::span<const std::uint8_t> request, std::string* reply, std::int32_t* stage,
                               const platform::CancelToken& stop) = 0;
};

struct RegistParams {
  std::int32_t target = 0;
  std::string host;
  bool broadcast = false;
  std::optional<std::string> psn_online_id;
  std::optional<std::array<std::uint8_t, 8>> psn_account_id;
  std::uint32_t pin = 0;
  std::uint32_t console_login_pin = 0;
  std::optional<RegistPsnKeys> psn_keys;
  RegistPsnTransport* psn_transport = nullptr;  // not owned; outlives the run
  const QuorinKeyMaterial* keys = nullptr;      // not owned; outlives the run
  // Port the console listens on; only tests move it.
  std::uint16_t port = kRegistPort;
};

struct RegistResult {
  std::int32_t target = 0;
  char ap_ssid[48] = {};
  char ap_bssid[32] = {};
  char ap_key[80] = {};
  char ap_name[32] = {};
  std::uint8_t console_mac[6] = {};
  char console_nickname[32] = {};
  std::uint8_t regist_key[16] = {};
  std::uint32_t rp_key_type = 0;
  std::uint8_t rp_key[16] = {};
  std::uint32_t console_login_pin = 0;

  RegistResult() = default;
  RegistResult(const RegistResult&) = default;
  RegistResult& operator=(const RegistResult&) = default;
  ~RegistResult();  // wipes the keys
};

enum RegistEventType {
  REGIST_EVENT_TYPE_FINISHED_CANCELED = 0,
  REGIST_EVENT_TYPE_FINISHED_FAILED = 1,
  REGIST_EVENT_TYPE_FINISHED_SUCCESS = 2
};

struct RegistEvent {
  RegistEventType type;
  const RegistResult* result;  // with success only; valid during the callback
};

using RegistCb = void (*)(const RegistEvent* event, void* user);

// Where a failed run stopped.
enum RegistStage : std::int32_t {
  REGIST_STAGE_NONE = 0,
  REGIST_STAGE_NO_SEARCH_ANSWER = 1,
  REGIST_STAGE_SEARCH_SEND = 2,
  REGIST_STAGE_CONNECT = 3,
  REGIST_STAGE_NO_RESPONSE = 4,
  REGIST_STAGE_HTTP_STATUS = 5,
  REGIST_STAGE_RUDP_INIT = 6,
  REGIST_STAGE_RUDP_COOKIE = 7,
  REGIST_STAGE_LATER = 8,
};

// The record that explains the last run's failure. One per process: it is
// cleared when a run starts and read by the caller after the run's event.
struct RegistDiagnostics {
  std::int32_t stage = REGIST_STAGE_NONE;
  std::uint32_t http_code = 0;
  std::uint32_t application_reason = 0;
  std::uint32_t search_packets_sent = 0;
  int last_socket_error = 0;
};
RegistDiagnostics regist_diagnostics();

// The text of an RP-Application-Reason value ("unknown" for others).
const char* rp_application_reason_string(std::uint32_t reason);

struct QuorinRegist {
  const QuorinLog* log = nullptr;
  RegistParams params;
  RegistCb cb = nullptr;
  void* cb_user = nullptr;
  platform::CancelToken stop;
  std::thread thread;

  QuorinRegist() = default;
  QuorinRegist(const QuorinRegist&) = delete;
  QuorinRegist& operator=(const QuorinRegist&) = delete;
  ~QuorinRegist();  // stops and joins a run still going
};

QuorinError regist_start(QuorinRegist* regist, const QuorinLog* log, const RegistParams* params, RegistCb cb,
                         void* user);
void regist_stop(QuorinRegist* regist);
void regist_fini(QuorinRegist* regist);

// The pieces of a run, exposed for tests and for the simulated console.

// The request body: 480 bytes with the wrapped ambassador, then the
// encrypted inner header. cipher receives the registration cipher for the reply.
QuorinError regist_payload_format(const RegistParams& params, const std::uint8_t ambassador[16], std::uint8_t* buf,
                                  std::size_t buf_size, std::size_t* payload_size, RpCipher* cipher);

// The request header text; "Buffer too small" when it does not fit 256 bytes.
QuorinError regist_request_format(const RegistParams& params, std::size_t payload_size, std::string* out);

// Parses the decrypted reply content into *result.
QuorinError regist_parse_response_payload(const QuorinLog* log, std::int32_t target, std::string_view content,
                                          RegistResult* result);

}  // namespace quorin
