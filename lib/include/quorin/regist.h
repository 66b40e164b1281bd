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
#include <vector>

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
  platform::CancelToken stop;  // ends the run's socket waits: regist_stop
  std::jthread thread;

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

// The steps of a run over bytes, without sockets: the runner only moves what
// they make and read, so that each is tested and fuzzed on its own.

// The largest reply (header and content) a run accepts.
inline constexpr std::size_t kRegistReplyMax = 1500;

// The request as one message: the header text, then the encrypted payload
// (the ambassador is wiped by the caller). cipher receives the registration
// cipher for the reply. Fails like regist_payload_format ("Regist failed to
// format payload") and regist_request_format ("Regist failed to format request").
QuorinError regist_request_build(const QuorinLog* log, const RegistParams& params, const std::uint8_t ambassador[16],
                                 std::vector<std::uint8_t>* request, std::size_t* header_size, RpCipher* cipher);

// The search datagram for the target's console kind, and whether a datagram answers it.
std::span<const std::uint8_t> regist_search_request(std::int32_t target);
bool regist_search_answer_ok(std::int32_t target, std::span<const std::uint8_t> datagram);

struct RegistReplyHeader {
  std::size_t header_size = 0;  // through the blank line; 0 when there is none
  int code = 0;
  std::size_t content_length = 0;        // with status 200
  std::uint32_t application_reason = 0;  // with another status, when the console gave one
};

// Reads the header at the front of a reply. "Invalid Response" without a blank
// line, for a header that does not parse, and for a 200 whose Content-Length is
// missing, zero, negative or not a number; "Buffer too small" when header and
// content cannot fit kRegistReplyMax; "Unknown" for another status (code and
// reason are then filled in).
QuorinError regist_reply_header_parse(const QuorinLog* log, std::string_view reply, RegistReplyHeader* header);

// Decrypts a copy of the content (wiped afterwards) and parses it into *result.
QuorinError regist_reply_content_parse(const QuorinLog* log, RpCipher* cipher, std::int32_t target,
                                       std::span<const std::uint8_t> content, RegistResult* result);

// The whole reply once received: header, then the content, which must be all there ("Network error").
QuorinError regist_reply_parse(const QuorinLog* log, std::string_view reply, RpCipher* cipher, std::int32_t target,
                               RegistReplyHeader* header, RegistResult* result);

}  // namespace quorin
