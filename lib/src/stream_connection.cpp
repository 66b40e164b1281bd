// The stream connection: big/bang, stream info, heartbeats and the dispatch
// of what the console sends over Takion.
#include "stream_connection.h"

#include <chrono>
#include <cstring>

#include "byte_order.h"
#include "handshake_step.h"
#include "input_record.h"
#include "launch_spec.h"
#include "platform/secure_wipe.h"
#include "quorin/base64.h"
#include "quorin/stream_values.h"
#include "session_internal.h"
#include "stream_media.h"
#include "stream_pad.h"
#include "takion.h"
#include "takion_internal.h"
#include "takion_message.h"

namespace quorin {

namespace {

using ULL = unsigned long long;
// Upper bound on each handshake wait (connect, bang, stream info) passed to handshake_step_wait;
// the handshake logs QUORIN_ERR_TIMEOUT from these waits separately before failing.
constexpr auto kWaitTimeout = std::chrono::milliseconds(5000);
// The running loop wakes at least this often to send a heartbeat, unless a stop or a remote
// disconnect ends the wait first.
constexpr auto kHeartbeatInterval = std::chrono::milliseconds(1000);
// At most this many resolutions from a stream info are passed to the media; any beyond it are
// logged once and dropped.
constexpr std::size_t kMaxResolutions = 8;
// Count of zero bytes appended after each resolution's video header before it reaches the media.
constexpr std::size_t kVideoHeaderPadding = 64;
// Fixed audio header sent back in the stream info reply that the log text ties to microphone
// input; its length must equal kAudioHeaderSize.
constexpr std::uint8_t kMicrophoneAudioHeader[kAudioHeaderSize] = {0x01, 0x10, 0x00, 0x00, 0xbb, 0x80, 0x00,
                                                                   0x00, 0x01, 0xe0, 0x00, 0x00, 0x00, 0x01};

// Step states in the order the run meets them: the run enters kWaitConnect and kWaitBang, the
// Takion thread enters kWaitStreamInfo on a good bang, and the run enters kRunning. takion_event
// routes data messages by this state, and any state other than the two wait-for-message ones,
// kWaitConnect included, goes to handle_running.
enum StreamState { kRunning = 0, kWaitConnect = 1, kWaitBang = 2, kWaitStreamInfo = 3 };

}  // namespace

// Shared by the run's thread, the Takion callback thread and API callers; the comments below name
// the mutex each group of fields needs.
struct QuorinStreamConnection {
  QuorinSession* session = nullptr;
  const QuorinLog* log = nullptr;
  // Handed to the congestion control when the run starts it.
  double reported_loss_max = 0;

  // Guards the step, the flags below it and the early stream info. The run
  // enters the first two steps; the Takion thread finishes them, and after a
  // bang enters the stream info step itself, so that a stream info that came
  // early is handled on the thread that feeds the receivers.
  std::mutex state_mutex;
  // Notified whenever the step's flags, should_stop or remote_disconnected change; wait_step and
  // the heartbeat loop wait on it with state_mutex.
  std::condition_variable state_cond;
  // The message handlers set its finished or failed flag; wait_step returns once one is set for
  // the state it waits on.
  HandshakeStep step;
  bool should_stop = false;
  bool remote_disconnected = false;
  // Set only after the connect step succeeds, and read at the end of the run to decide whether a
  // Disconnect goes out.
  bool takion_connected = false;  // a disconnect is worth sending
  // Filled by handle_disconnect, cleared at each run's start, and returned by
  // stream_connection_remote_reason.
  std::string remote_disconnect_reason;

  // The run's thread alone sets and clears `takion`, under media_mutex; the
  // run and the Takion thread (which lives inside takion_open/_shutdown) read
  // it freely, every other thread only under media_mutex.
  std::mutex media_mutex;
  std::unique_ptr<QuorinTakion> takion;
  // True only between a successful stream_media_start_feedback and its stop; the public senders
  // and setters do nothing or return an error while it is false.
  bool feedback_running = false;  // media_mutex
  // Created at the start of each run and destroyed at its end; null outside a run.
  StreamMedia* media = nullptr;

  // Built from the bang's shared secret; Takion gets raw pointers to both via takion_set_crypt, so
  // they are reset only after Takion has been shut down and released.
  std::unique_ptr<QuorinGKCrypt> gkcrypt_local;
  std::unique_ptr<QuorinGKCrypt> gkcrypt_remote;
  std::vector<std::uint8_t> early_stream_info;  // encoded message that came before the bang

  // Passed to the pad info handler for data type 9 and reset at each run's start.
  StreamPadState pad;
  // Refreshed from the media on every connection quality message.
  double measured_bitrate = 0;
};

namespace {

void emit_event(QuorinStreamConnection* conn, const SessionEvent& event) {
  session_send_event(conn->session, event);
}

// Encodes and sends one whole message on the given channel with flags 1, the value send_big uses
// for a last fragment. An encode failure logs encode_error and returns QUORIN_ERR_UNKNOWN; send
// errors pass through. Callers must have conn->takion set.
QuorinError send_message(QuorinStreamConnection* conn, const TakionMessage& msg, std::uint16_t channel,
                         const char* encode_error) {
  std::vector<std::uint8_t> bytes;
  if (!takion_message_encode(msg, &bytes)) {
    QUORIN_LOGE(conn->log, "%s", encode_error);
    return QUORIN_ERR_UNKNOWN;
  }
  return takion_send_data(conn->takion.get(), 1, channel, bytes.data(), bytes.size(), nullptr);
}

// ---- big -------------------------------------------------------------------

QuorinError send_big(QuorinStreamConnection* conn) {
  // Builds the LaunchSpec JSON from the session's video profile, encrypts it with the session's rp
  // cipher, base64-encodes it into the big payload, adds the local ECDH key and signature, and
  // sends the encoded message fragmented on channel 1.
  QuorinSession* s = conn->session;
  const QuorinLog* log = conn->log;
  LaunchSpecParams lp;
  // Any target at or above QUORIN_TARGET_PS5_UNKNOWN counts as PS5; the run uses the same test to
  // pick the Takion protocol version.
  lp.ps5 = s->target >= QUORIN_TARGET_PS5_UNKNOWN;
  lp.width = static_cast<std::uint32_t>(s->params.video_profile.width);
  lp.height = static_cast<std::uint32_t>(s->params.video_profile.height);
  lp.max_fps = static_cast<std::uint32_t>(s->params.video_profile.max_fps);
  lp.bitrate_kbps = static_cast<std::uint32_t>(s->params.video_profile.bitrate);
  lp.codec = s->params.video_profile.codec;
  lp.mtu = s->inbound_mtu;
  lp.rtt_us = s->round_trip_us;
  lp.min_bandwidth_kbps = stream_minimum_bitrate();
  std::memcpy(lp.handshake_key, s->handshake_key, 16);
  // launch_spec_format returns 0 on failure, which is why a zero length is treated as an error.
  char json[kLaunchSpecMax + 1];
  const std::size_t json_len = launch_spec_format(json, sizeof(json), lp);
  if (json_len == 0) {
    QUORIN_LOGE(log, "StreamConnection failed to format LaunchSpec json");
    return QUORIN_ERR_UNKNOWN;
  }
  QUORIN_LOGV(log, "LaunchSpec: %s", json);

  // The NUL goes too: the console reads the text as a C string.
  const std::size_t spec_size = json_len + 1;
  // Encrypting the all-zero key_stream in place yields the bytes the loop below XORs into the
  // text, one per byte of spec_size including the NUL.
  std::vector<std::uint8_t> key_stream(spec_size, 0), spec(spec_size);
  if (rp_cipher_encrypt(&s->rpcrypt, 0, key_stream.data(), key_stream.data(), spec_size) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "StreamConnection failed to encrypt LaunchSpec");
    return QUORIN_ERR_UNKNOWN;
  }
  for (std::size_t i = 0; i < spec_size; ++i) spec[i] = static_cast<std::uint8_t>(json[i]) ^ key_stream[i];

  auto msg = takion_message_new(TAKION_MESSAGE_BIG);
  msg->has_big_payload = true;
  BigPayload& big = msg->big_payload;
  // Fails when the base64 text does not fit the payload's launch_spec array.
  if (base64_encode(spec.data(), spec.size(), big.launch_spec, sizeof(big.launch_spec)) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "StreamConnection failed to encode LaunchSpec as base64");
    return QUORIN_ERR_UNKNOWN;
  }
  // Each size goes in as the buffer's capacity and comes back as the length written, which is then
  // stored in the payload's size fields.
  std::size_t key_size = sizeof(big.ecdh_pub_key.bytes), sig_size = sizeof(big.ecdh_sig.bytes);
  if (ecdh_get_local_pub_key(&s->ecdh, big.ecdh_pub_key.bytes, &key_size, s->handshake_key, big.ecdh_sig.bytes,
                             &sig_size) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "StreamConnection failed to get ECDH key and sig");
    return QUORIN_ERR_UNKNOWN;
  }
  big.has_ecdh_pub_key = true;
  big.ecdh_pub_key.size = static_cast<pb_size_t>(key_size);
  big.has_ecdh_sig = true;
  big.ecdh_sig.size = static_cast<pb_size_t>(sig_size);
  // Read from the Takion that takion_open set up, so big can only be sent after the open.
  big.takion_version = conn->takion->version;
  // snprintf cuts a session id longer than the field and always terminates it.
  std::snprintf(big.session_id, sizeof(big.session_id), "%s", s->session_id.c_str());
  big.encrypted_key.size = 4;  // four zero bytes

  std::vector<std::uint8_t> bytes;
  if (!takion_message_encode(*msg, &bytes)) {
    QUORIN_LOGE(log, "StreamConnection big protobuf encoding failed");
    return QUORIN_ERR_UNKNOWN;
  }
  // Fragments are sized to the smaller of the two MTUs. The first goes through takion_send_data
  // and the rest through takion_send_data_fragment; only the last carries flags 1, so three
  // fragments go out with flags 0, 0, 1. The first failing send returns at once, leaving earlier
  // fragments already sent.
  const std::uint32_t mtu = s->inbound_mtu < s->outbound_mtu ? s->inbound_mtu : s->outbound_mtu;
  for (const TakionFragment& f : takion_message_fragments(bytes.size(), mtu)) {
    const std::uint8_t flags = f.last ? 1 : 0;
    const QuorinError err =
        f.first ? takion_send_data(conn->takion.get(), flags, 1, bytes.data() + f.offset, f.size, nullptr)
                : takion_send_data_fragment(conn->takion.get(), flags, 1, bytes.data() + f.offset, f.size, nullptr);
    if (err != QUORIN_ERR_SUCCESS) return err;
  }
  return QUORIN_ERR_SUCCESS;
}

// ---- console messages (Takion thread, state mutex held) --------------------

void handle_disconnect(QuorinStreamConnection* conn, const TakionMessage& msg) {
  // Runs on the Takion thread with state_mutex held. The reason is read up to 255 bytes with
  // strnlen so an unterminated field stays bounded, and stays empty without a payload; setting
  // remote_disconnected and notifying ends any handshake wait and the heartbeat loop.
  std::string reason;
  if (msg.has_disconnect_payload)
    reason.assign(msg.disconnect_payload.reason, strnlen(msg.disconnect_payload.reason, 255));
  QUORIN_LOGI(conn->log, "Remote disconnected from StreamConnection with reason \"%s\"", reason.c_str());
  conn->remote_disconnect_reason = reason;
  conn->remote_disconnected = true;
  conn->state_cond.notify_all();
}

// A protobuf data message, or none (logged with its bytes) when it does not decode.
std::unique_ptr<TakionMessage> decode_data(const QuorinLog* log, const std::uint8_t* buf, std::size_t size) {
  // Returns the message only when decoding succeeds; otherwise it logs, hexdumps the raw bytes and
  // returns null.
  auto msg = takion_message_new(0);
  if (takion_message_decode(buf, size, msg.get())) return msg;
  QUORIN_LOGE(log, "StreamConnection failed to decode data protobuf");
  quorin_log_hexdump(log, QUORIN_LOG_ERROR, buf, size);
  return nullptr;
}

// Declared ahead because handle_bang replays an early stream info through it.
void handle_stream_info(QuorinStreamConnection* conn, const std::uint8_t* buf, std::size_t size);

// Runs on the Takion thread with state_mutex held while the step is kWaitBang. A stream info is
// saved for later and a disconnect ends the wait. Any other non-bang message is only logged and
// leaves the step waiting, while a failed decode or a failed bang check marks the step failed.
void handle_bang(QuorinStreamConnection* conn, const std::uint8_t* buf, std::size_t size) {
  const QuorinLog* log = conn->log;
  QuorinSession* s = conn->session;
  auto msg = decode_data(log, buf, size);
  if (!msg) {
    conn->step.failed = true;
    return;
  }
  if (msg->type == TAKION_MESSAGE_STREAM_INFO) {
    QUORIN_LOGI(log, "StreamConnection received streaminfo early, saving ...");
    // The raw encoded bytes are kept because the decoded message dies with this call; a second
    // early stream info replaces the first.
    conn->early_stream_info.assign(buf, buf + size);
    return;
  }
  if (msg->type == TAKION_MESSAGE_DISCONNECT) {
    handle_disconnect(conn, *msg);
    return;
  }
  if (msg->type != TAKION_MESSAGE_BANG || !msg->has_bang_payload) {
    QUORIN_LOGW(log, "StreamConnection expected bang payload but received something else: %d",
                static_cast<int>(msg->type));
    quorin_log_hexdump(log, QUORIN_LOG_WARNING, buf, size);
    return;
  }
  QUORIN_LOGI(log, "BANG received");
  const BangPayload& bang = msg->bang_payload;
  // Logs and marks the step failed; `return fail(...)` is valid because both return void.
  auto fail = [&](const char* text) {
    QUORIN_LOGE(log, "%s", text);
    conn->step.failed = true;
  };
  if (!bang.version_accepted) return fail("StreamConnection bang remote didn't accept version");
  if (!bang.encrypted_key_accepted) return fail("StreamConnection bang remote didn't accept encrypted key");
  if (!bang.has_ecdh_pub_key) return fail("StreamConnection didn't get remote ECDH pub key from bang");
  if (!bang.has_ecdh_sig) return fail("StreamConnection didn't get remote ECDH sig from bang");
  // The console's signature is not checked: which key it signs with is not known here.
  // The secret lives only until both GKCrypts hold their keys.
  struct Secret {
    std::uint8_t bytes[32];
    ~Secret() { platform::secure_wipe(bytes); }
  } secret;
  if (ecdh_derive_secret(&s->ecdh, secret.bytes, bang.ecdh_pub_key.bytes, bang.ecdh_pub_key.size) != QUORIN_ERR_SUCCESS)
    return fail("StreamConnection failed to derive secret from bang");
  // Both crypts are built in locals first, so the connection's and Takion's crypts change only
  // when both inits succeed.
  auto local = std::make_unique<QuorinGKCrypt>();
  auto remote = std::make_unique<QuorinGKCrypt>();
  if (gkcrypt_init(local.get(), log, kGKCryptStreamChunks, 2, s->handshake_key, secret.bytes) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "StreamConnection failed to initialize local GKCrypt with index 2");
    return fail("StreamConnection failed to init crypt after receiving bang");
  }
  if (gkcrypt_init(remote.get(), log, kGKCryptStreamChunks, 3, s->handshake_key, secret.bytes) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "StreamConnection failed to initialize remote GKCrypt with index 3");
    return fail("StreamConnection failed to init crypt after receiving bang");
  }
  conn->gkcrypt_local = std::move(local);
  conn->gkcrypt_remote = std::move(remote);
  // From here Takion uses these crypts, and handle_av picks up the remote one through Takion.
  takion_set_crypt(conn->takion.get(), conn->gkcrypt_local.get(), conn->gkcrypt_remote.get());
  // From here on this thread decrypts AV packets into the receivers: the
  // stream info that sets them up is handled here too, never on the run's
  // thread, also when it came before the bang.
  conn->step.enter(kWaitStreamInfo);
  if (!conn->early_stream_info.empty()) {
    // The bytes move into a local and the member is cleared, since a moved-from vector's contents
    // are unspecified. The state lock is already held, so the saved message is handled directly in
    // the new step and may finish or fail it at once.
    const std::vector<std::uint8_t> early = std::move(conn->early_stream_info);
    conn->early_stream_info.clear();
    handle_stream_info(conn, early.data(), early.size());
  }
}

// Replies sent after a good stream info: an ack on channel 9, a controller connection and the
// microphone stream info. A failure of either of the last two is logged and does not fail the
// step.
void send_stream_info_replies(QuorinStreamConnection* conn) {
  const QuorinLog* log = conn->log;
  auto ack = takion_message_new(TAKION_MESSAGE_STREAM_INFO_ACK);
  send_message(conn, *ack, 9, "StreamConnection streaminfo ack protobuf encoding failed");

  auto cc = takion_message_new(TAKION_MESSAGE_CONTROLLER_CONNECTION);
  cc->has_controller_connection_payload = true;
  cc->controller_connection_payload.has_connected = true;
  cc->controller_connection_payload.connected = true;
  cc->controller_connection_payload.has_controller_type = true;
  // The controller type sent depends only on whether DualSense support is enabled for the session.
  cc->controller_connection_payload.controller_type = conn->session->params.dualsense_enabled ? 6 : 2;
  if (send_message(conn, *cc, 1, "StreamConnection controller connection protobuf encoding failed") !=
      QUORIN_ERR_SUCCESS)
    QUORIN_LOGE(log, "StreamConnection failed to send controller connection");

  // A stream info going back to the console that carries only the fixed audio header.
  auto mic = takion_message_new(TAKION_MESSAGE_STREAM_INFO);
  mic->has_stream_info_payload = true;
  mic->stream_info_payload.audio_header.size = kAudioHeaderSize;
  std::memcpy(mic->stream_info_payload.audio_header.bytes, kMicrophoneAudioHeader, kAudioHeaderSize);
  if (send_message(conn, *mic, 1, "StreamConnection streaminfo protobuf encoding failed") != QUORIN_ERR_SUCCESS)
    QUORIN_LOGE(log, "StreamConnection failed to enable microphone input");
}

// Runs on the Takion thread with state_mutex held in kWaitStreamInfo, or when handle_bang replays
// an early message. A disconnect ends the wait and other types leave it waiting. A decode failure
// or a bad audio header fails the step, and success hands the headers to the media, sends the
// replies and finishes the step.
void handle_stream_info(QuorinStreamConnection* conn, const std::uint8_t* buf, std::size_t size) {
  const QuorinLog* log = conn->log;
  auto msg = decode_data(log, buf, size);
  if (!msg) {
    conn->step.failed = true;
    return;
  }
  if (msg->type == TAKION_MESSAGE_DISCONNECT) {
    handle_disconnect(conn, *msg);
    return;
  }
  if (msg->type != TAKION_MESSAGE_STREAM_INFO || !msg->has_stream_info_payload) {
    QUORIN_LOGW(log, "StreamConnection expected streaminfo payload but received something else");
    return;
  }
  const StreamInfoPayload& info = msg->stream_info_payload;
  std::vector<StreamResolutionInfo> resolutions;
  for (pb_size_t i = 0; i < info.resolution_count; ++i) {
    // With 10 resolutions in the message, indices 0 to 7 are kept and index 8 logs once and
    // breaks.
    if (i >= kMaxResolutions) {
      QUORIN_LOGE(log, "Received more resolutions than the maximum");
      break;
    }
    const StreamResolution& r = info.resolution[i];
    StreamResolutionInfo out;
    out.width = r.width;
    out.height = r.height;
    // The decoder reads past the parameter sets; the padding keeps it inside.
    out.video_header.assign(r.video_header.bytes, r.video_header.bytes + r.video_header.size);
    // A 30-byte header, for example, becomes 94 bytes ending in 64 zeros.
    out.video_header.resize(out.video_header.size() + kVideoHeaderPadding, 0);
    resolutions.push_back(std::move(out));
  }
  QUORIN_LOGD(log, "StreamConnection received audio header:");
  quorin_log_hexdump(log, QUORIN_LOG_DEBUG, info.audio_header.bytes, info.audio_header.size);
  // The fields below read up to byte 13, so any other size fails the step rather than reading past
  // the data.
  if (info.audio_header.size != kAudioHeaderSize) {
    QUORIN_LOGE(log, "StreamConnection received invalid audio header in streaminfo");
    conn->step.failed = true;
    return;
  }
  const std::uint8_t* a = info.audio_header.bytes;
  QuorinAudioHeader audio;
  // Byte 0 is the channel count and byte 1 the bit depth; then come three big-endian 32-bit values
  // at offsets 2, 6 and 10.
  audio.channels = a[0];
  audio.bits = a[1];
  audio.rate = load_be32(a + 2);
  audio.frame_size = load_be32(a + 6);
  audio.unknown = load_be32(a + 10);
  // The receivers are set up before the ack goes out and before the step is marked finished; the
  // caller notifies the waiting run.
  stream_media_stream_info(conn->media, audio, resolutions);
  send_stream_info_replies(conn);
  conn->step.finished = true;
}

// Handles messages once the handshake is over, and also those that arrive during kWaitConnect. An
// undecodable message is dropped after decode_data logs it, and unknown types are ignored.
void handle_running(QuorinStreamConnection* conn, const std::uint8_t* buf, std::size_t size) {
  const QuorinLog* log = conn->log;
  auto msg = decode_data(log, buf, size);
  if (!msg) return;
  QUORIN_LOGV(log, "StreamConnection received data with msg.type == %d", static_cast<int>(msg->type));
  quorin_log_hexdump(log, QUORIN_LOG_VERBOSE, buf, size);
  switch (msg->type) {
    case TAKION_MESSAGE_CORRUPT_FRAME:
      if (msg->has_corrupt_payload)
        QUORIN_LOGE(log, "StreamConnection received corrupt frame from %d to %d",
                    static_cast<int>(msg->corrupt_payload.start), static_cast<int>(msg->corrupt_payload.end));
      break;
    case TAKION_MESSAGE_DISCONNECT: handle_disconnect(conn, *msg); break;
    case TAKION_MESSAGE_STREAM_INFO_ACK: QUORIN_LOGV(log, "StreamConnection received streaminfo ack"); break;
    case TAKION_MESSAGE_CONNECTION_QUALITY: {
      const ConnectionQualityPayload& q = msg->connection_quality_payload;
      // The target bitrate is forwarded only when present; the measured bitrate below is refreshed
      // on every quality message either way.
      if (q.has_target_bitrate) stream_set_target_bitrate(q.target_bitrate);
      QUORIN_LOGV(log,
                  "StreamConnection received connection quality: target_bitrate=%d, upstream_bitrate=%d, "
                  "upstream_loss=%.4f, disable_upstream_audio=%d, rtt=%.4f, loss=%lld",
                  static_cast<int>(q.target_bitrate), static_cast<int>(q.upstream_bitrate),
                  static_cast<double>(q.upstream_loss), q.disable_upstream_audio ? 1 : 0, q.rtt,
                  static_cast<long long>(q.loss));
      conn->measured_bitrate = stream_media_measured_bitrate(conn->media);
      QUORIN_LOGV(log, "StreamConnection measured bitrate: %.4f MBit/s", conn->measured_bitrate);
      break;
    }
    default: break;
  }
}

// A decrypted AV packet for the media fuzz target's seeds: its header fields
// (big-endian frame, unit, units total, FEC units, then 1 video, 2 haptics
// and the adaptive stream index) before the payload.
void record_av_unit(const QuorinTakionAVPacket& p) {
  // The indices are truncated to 16 bits. The flag byte is 1 for video, 2 for haptics and 3 for
  // both; these ten bytes are recorded as fields next to the payload.
  std::uint8_t fields[10];
  store_be16(fields, p.frame_index);
  store_be16(fields + 2, static_cast<std::uint16_t>(p.unit_index));
  store_be16(fields + 4, static_cast<std::uint16_t>(p.units_in_frame_total));
  store_be16(fields + 6, static_cast<std::uint16_t>(p.units_in_frame_fec));
  fields[8] = static_cast<std::uint8_t>((p.is_video ? 1 : 0) | (p.is_haptics ? 2 : 0));
  fields[9] = static_cast<std::uint8_t>(p.adaptive_stream_index);
  record_input("av_unit", {p.data, p.data_size}, fields);
}

void handle_av(QuorinStreamConnection* conn, QuorinTakionAVPacket* packet) {
  // Before the bang Takion has no remote crypt and the data passes through unchanged; empty
  // packets are not decrypted. The payload is decrypted in place at key_pos + 16, and a failure
  // drops the packet.
  QuorinGKCrypt* remote = conn->takion->gkcrypt_remote.load();
  if (remote && packet->data_size &&
      gkcrypt_xor(remote, packet->key_pos + 16, packet->data, packet->data_size) != QUORIN_ERR_SUCCESS)
    return;
  // Recording comes after decryption, so seeds hold the plain payload.
  if (input_recording()) record_av_unit(*packet);
  stream_media_av_packet(conn->media, packet);
}

// Takion's callback, run on its thread. emit lets the pad handlers forward session events without
// knowing the connection.
void takion_event(const QuorinTakionEvent* event, void* user) {
  auto* conn = static_cast<QuorinStreamConnection*>(user);
  const StreamEventEmit emit = [conn](const SessionEvent& e) { emit_event(conn, e); };
  switch (event->type) {
    case QUORIN_TAKION_EVENT_CONNECTED:
    case QUORIN_TAKION_EVENT_DISCONNECTED: {
      std::lock_guard lock(conn->state_mutex);
      // Connect and disconnect events only matter while waiting to connect; later ones are ignored
      // here, and a console's disconnect arrives as a data message.
      if (conn->step.state == kWaitConnect) {
        (event->type == QUORIN_TAKION_EVENT_CONNECTED ? conn->step.finished : conn->step.failed) = true;
        conn->state_cond.notify_all();
      }
      break;
    }
    case QUORIN_TAKION_EVENT_DATA: {
      const std::uint8_t* buf = event->data.buf;
      const std::size_t size = event->data.buf_size;
      const std::uint8_t data_type = event->data.data_type;
      // Every data message is recorded: type 0 as stream_message with no field bytes, any other
      // type as pad_feedback with its type byte as the only field, so type 7 records one byte 7.
      record_input(data_type == 0 ? "stream_message" : "pad_feedback", {buf, size}, {&data_type, data_type ? 1u : 0u});
      switch (data_type) {
        case 0: {
          // The lock covers the state check and the whole handler, so a bang that enters
          // kWaitStreamInfo cannot interleave with the run's reads. The notify after it wakes the
          // run for whatever flag the handler changed.
          std::lock_guard lock(conn->state_mutex);
          if (conn->step.state == kWaitBang)
            handle_bang(conn, buf, size);
          else if (conn->step.state == kWaitStreamInfo)
            handle_stream_info(conn, buf, size);
          else
            handle_running(conn, buf, size);
          conn->state_cond.notify_all();
          break;
        }
        // Pad feedback types go to their handlers without the state lock; unknown types are
        // ignored.
        case 7: stream_handle_rumble(conn->log, buf, size, emit); break;
        case 9: stream_handle_pad_info(conn->log, &conn->pad, buf, size, emit); break;
        case 11: stream_handle_trigger_effects(conn->log, buf, size, emit); break;
        default: break;
      }
      break;
    }
    case QUORIN_TAKION_EVENT_AV: handle_av(conn, event->av); break;
    case QUORIN_TAKION_EVENT_DATA_ACK: break;
  }
}

// Waits for the given state's step to finish or fail, bounded by kWaitTimeout, and is also ended
// by a stop or a remote disconnect.
QuorinError wait_step(QuorinStreamConnection* conn, std::unique_lock<std::mutex>& lock, int state) {
  return handshake_step_wait(conn->state_cond, lock, conn->step, state, kWaitTimeout, conn->should_stop,
                             &conn->remote_disconnected);
}

// The fixed reason text is cut to the payload field by snprintf if it does not fit.
QuorinError send_disconnect(QuorinStreamConnection* conn) {
  auto msg = takion_message_new(TAKION_MESSAGE_DISCONNECT);
  msg->has_disconnect_payload = true;
  std::snprintf(msg->disconnect_payload.reason, sizeof(msg->disconnect_payload.reason), "Client Disconnecting");
  return send_message(conn, *msg, 1, "StreamConnection disconnect protobuf encoding failed");
}

QuorinError heartbeat(QuorinStreamConnection* conn) {
  auto msg = takion_message_new(TAKION_MESSAGE_HEARTBEAT);
  return send_message(conn, *msg, 1, "StreamConnection heartbeat protobuf encoding failed");
}

// Steps 3 to 6 of the run; the state lock is held on entry and exit.
QuorinError connect_and_handshake(QuorinStreamConnection* conn, std::unique_lock<std::mutex>& lock) {
  const QuorinLog* log = conn->log;
  QuorinError err = wait_step(conn, lock, kWaitConnect);
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "StreamConnection Takion connect failed");
    return err;
  }
  // Set before big is sent, so a failure in any later step still leads the run to send a
  // Disconnect.
  conn->takion_connected = true;
  QUORIN_LOGI(log, "StreamConnection sending big");
  // Entered before the lock is released, so a bang that arrives while big is still being sent is
  // routed to handle_bang rather than handle_running.
  conn->step.enter(kWaitBang);
  // send_big runs without the state lock, which the Takion thread needs in order to dispatch
  // incoming data.
  lock.unlock();
  err = send_big(conn);
  lock.lock();
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "StreamConnection failed to send big");
    return err;
  }
  err = wait_step(conn, lock, kWaitBang);
  if (err == QUORIN_ERR_TIMEOUT) QUORIN_LOGE(log, "StreamConnection bang receive timeout");
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "StreamConnection didn't receive bang or failed to handle it");
    return err;
  }
  QUORIN_LOGI(log, "StreamConnection successfully received bang");
  // The Takion thread entered the stream info step with the bang and has
  // already handled a stream info that came early: then this returns at once.
  err = wait_step(conn, lock, kWaitStreamInfo);
  if (err == QUORIN_ERR_TIMEOUT) QUORIN_LOGE(log, "StreamConnection streaminfo receive timeout");
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "StreamConnection didn't receive streaminfo");
    return err;
  }
  QUORIN_LOGI(log, "StreamConnection successfully received streaminfo");
  return QUORIN_ERR_SUCCESS;
}

}  // namespace

// Heap-allocates the connection and passes ownership to the caller, to be released with
// stream_connection_destroy.
QuorinError stream_connection_create(QuorinStreamConnection** conn, QuorinSession* session, double reported_loss_max) {
  auto c = std::make_unique<QuorinStreamConnection>();
  c->session = session;
  c->log = session->log;
  c->reported_loss_max = reported_loss_max;
  *conn = c.release();
  return QUORIN_ERR_SUCCESS;
}

// Deletes the connection together with any Takion, crypts and buffers it still holds.
void stream_connection_destroy(QuorinStreamConnection* conn) {
  std::unique_ptr<QuorinStreamConnection> owned(conn);
}

// Runs one whole connection on the caller's thread: opens Takion, starts congestion control, does
// the handshake, starts feedback, sends heartbeats until a stop or a remote disconnect, then tears
// everything down. It returns CANCELED on a stop, DISCONNECTED on a remote disconnect, and
// otherwise the first error.
QuorinError stream_connection_run(QuorinStreamConnection* conn, int psn_data_socket) {
  QuorinSession* s = conn->session;
  const QuorinLog* log = conn->log;

  QuorinTakionConnectParams params;
  params.log = log;
  params.addr = s->console_addr;
  params.addr.port = kTakionPort;
  params.dont_fragment = s->dont_fragment;
  params.cb = takion_event;
  params.cb_user = conn;
  params.disabled_media = s->params.disabled_media;
  params.enable_crypt = true;
  params.dualsense_enabled = s->params.dualsense_enabled;
  // Uses the same PS5 test as big's ps5 flag.
  params.protocol_version = s->target >= QUORIN_TARGET_PS5_UNKNOWN ? 12 : 9;
  // A punched PSN socket stays its hole-punching session's.
  params.close_socket = psn_data_socket < 0;

  // Created first, and destroyed on every exit below.
  QuorinError err = stream_media_create(&conn->media, s);
  if (err != QUORIN_ERR_SUCCESS) return err;
  // Per-run state is reset so that a connection that is run again starts clean.
  conn->pad = StreamPadState{};
  conn->early_stream_info.clear();
  conn->remote_disconnect_reason.clear();

  std::unique_lock lock(conn->state_mutex);
  // Entered before takion_open, so a CONNECTED event that arrives during the open is recorded
  // rather than ignored.
  conn->step.enter(kWaitConnect);
  conn->remote_disconnected = false;
  conn->takion_connected = false;
  // Released before opening, because the Takion thread's callback takes state_mutex.
  lock.unlock();
  {
    std::lock_guard ml(conn->media_mutex);
    // Set under media_mutex so that API threads, which read takion only under it, never see a
    // half-made change.
    conn->takion = std::make_unique<QuorinTakion>();
  }
  err = takion_open(conn->takion.get(), &params, psn_data_socket);
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "StreamConnection connect failed");
    {
      std::lock_guard ml(conn->media_mutex);
      conn->takion.reset();
    }
    stream_media_destroy(conn->media);
    conn->media = nullptr;
    return err;
  }
  // A failure here skips the handshake but still goes through the teardown below; with
  // takion_connected false, no Disconnect is sent.
  err = stream_media_start_congestion(conn->media, conn->takion.get(), conn->reported_loss_max);
  if (err != QUORIN_ERR_SUCCESS) QUORIN_LOGE(log, "StreamConnection failed to start Congestion Control");
  lock.lock();
  if (err == QUORIN_ERR_SUCCESS) err = connect_and_handshake(conn, lock);
  lock.unlock();

  bool handshake_ok = err == QUORIN_ERR_SUCCESS;
  if (handshake_ok) {
    // The controller state is copied under the session's own mutex, then feedback starts under
    // media_mutex so that feedback_running and the media change together for API callers.
    ControllerState state;
    {
      std::lock_guard cs(s->controller_state_mutex);
      state = s->controller_state;
    }
    std::lock_guard fl(conn->media_mutex);
    err = stream_media_start_feedback(conn->media, conn->takion.get(), state);
    if (err != QUORIN_ERR_SUCCESS) {
      QUORIN_LOGE(log, "StreamConnection failed to start Feedback Sender");
      handshake_ok = false;
    } else {
      conn->feedback_running = true;
    }
  }
  if (handshake_ok) {
    lock.lock();
    // From here the Takion thread routes data messages to handle_running.
    conn->step.enter(kRunning);
    lock.unlock();
    SessionEvent event;
    event.type = SESSION_EVENT_CONNECTED;
    emit_event(conn, event);

    lock.lock();
    // Each pass waits up to a second; a stop or a remote disconnect breaks out at once, and a
    // timeout sends a heartbeat with the lock released. A stop 0.4 s into a wait ends the loop
    // without another heartbeat.
    while (!conn->should_stop && !conn->remote_disconnected) {
      if (conn->state_cond.wait_for(lock, kHeartbeatInterval,
                                    [conn] { return conn->should_stop || conn->remote_disconnected; }))
        break;
      lock.unlock();
      if (heartbeat(conn) != QUORIN_ERR_SUCCESS)
        QUORIN_LOGE(log, "StreamConnection failed to send heartbeat");
      else
        QUORIN_LOGV(log, "StreamConnection sent heartbeat");
      lock.lock();
    }
    lock.unlock();
    {
      std::lock_guard fl(conn->media_mutex);
      // Stopped under media_mutex with the flag cleared, so API calls made afterwards get
      // UNINITIALIZED or are ignored.
      if (conn->feedback_running) stream_media_stop_feedback(conn->media);
      conn->feedback_running = false;
    }
    QUORIN_LOGI(log, "StreamConnection is disconnecting");
  }

  lock.lock();
  conn->early_stream_info.clear();
  const bool stopped = conn->should_stop;
  const bool remote = conn->remote_disconnected;
  // The flags are read once under the lock, and the steps below act on this snapshot.
  const bool connected = conn->takion_connected;
  lock.unlock();
  // A console that disconnected is told too: it keeps the stream's resources
  // until the client says it is gone.
  if (connected) {
    QUORIN_LOGI(log, "StreamConnection sending Disconnect");
    // The send result is not checked; the Disconnect goes out after any connected run, whether it
    // stopped, the console left or a later step failed.
    send_disconnect(conn);
  }
  // A stop takes precedence over a remote disconnect and also replaces any earlier error, so a
  // handshake that timed out during a stop returns CANCELED.
  if (stopped) {
    QUORIN_LOGI(log, "StreamConnection was requested to stop");
    err = QUORIN_ERR_CANCELED;
  } else if (remote) {
    QUORIN_LOGI(log, "StreamConnection closing after Remote disconnected");
    err = QUORIN_ERR_DISCONNECTED;
  }

  // The order matters: congestion stops, Takion shuts down and its thread ends, Takion is released
  // under media_mutex, then the crypts it pointed to go, then the media.
  stream_media_stop_congestion(conn->media);
  takion_shutdown(conn->takion.get());
  QUORIN_LOGI(log, "StreamConnection closed takion");
  {
    std::lock_guard ml(conn->media_mutex);
    conn->takion.reset();
  }
  conn->gkcrypt_local.reset();
  conn->gkcrypt_remote.reset();
  stream_media_destroy(conn->media);
  conn->media = nullptr;
  return err;
}

// Can be called from any thread; it wakes whatever wait the run is in.
void stream_connection_stop(QuorinStreamConnection* conn) {
  std::lock_guard lock(conn->state_mutex);
  conn->should_stop = true;
  conn->state_cond.notify_all();
}

// Returns a copy taken under the state lock.
std::string stream_connection_remote_reason(QuorinStreamConnection* conn) {
  std::lock_guard lock(conn->state_mutex);
  return conn->remote_disconnect_reason;
}

// Only works while Takion exists and feedback runs; the message goes on channel 2 with media_mutex
// held during the send.
QuorinError stream_connection_request_idr(QuorinStreamConnection* conn) {
  std::lock_guard lock(conn->media_mutex);
  if (!conn->takion || !conn->feedback_running) return QUORIN_ERR_UNINITIALIZED;
  QUORIN_LOGI(conn->log, "StreamConnection requesting IDR frame");
  auto msg = takion_message_new(TAKION_MESSAGE_IDR_REQUEST);
  return send_message(conn, *msg, 2, "StreamConnection IDR request protobuf encoding failed");
}

QuorinError stream_connection_report_corrupt_frames(QuorinStreamConnection* conn, std::uint64_t start,
                                                    std::uint64_t end) {
  std::lock_guard lock(conn->media_mutex);
  if (!conn->takion || !conn->feedback_running) return QUORIN_ERR_UNINITIALIZED;
  // Both bounds are cut to 32 bits for the log and the message alike, so a start of 2^32 + 5 goes
  // out as 5.
  QUORIN_LOGW(conn->log, "StreamConnection reporting corrupt frame(s) from %u to %u", static_cast<unsigned>(start),
              static_cast<unsigned>(end));
  auto msg = takion_message_new(TAKION_MESSAGE_CORRUPT_FRAME);
  msg->has_corrupt_payload = true;
  msg->corrupt_payload.start = static_cast<std::uint32_t>(start);
  msg->corrupt_payload.end = static_cast<std::uint32_t>(end);
  return send_message(conn, *msg, 2, "StreamConnection heartbeat protobuf encoding failed");
}

// The state is dropped while feedback is not running.
void stream_connection_set_controller_state(QuorinStreamConnection* conn, const ControllerState& state) {
  std::lock_guard lock(conn->media_mutex);
  if (conn->feedback_running) stream_media_set_controller_state(conn->media, state);
}

int stream_connection_socket_fd(QuorinStreamConnection* conn) {
  std::lock_guard lock(conn->media_mutex);
  // Returns -1 outside the span where Takion exists and feedback runs.
  if (!conn->takion || !conn->feedback_running) return -1;
  return takion_socket_fd(conn->takion.get());
}

QuorinError stream_connection_packet_stats(QuorinStreamConnection* conn, std::uint64_t* received, std::uint64_t* lost) {
  // The media exist for as long as the feedback runs.
  std::lock_guard lock(conn->media_mutex);
  // received and lost are left untouched when this returns UNINITIALIZED.
  if (!conn->feedback_running) return QUORIN_ERR_UNINITIALIZED;
  stream_media_packet_stats(conn->media, received, lost);
  return QUORIN_ERR_SUCCESS;
}

}  // namespace quorin

namespace quorin {

QuorinError stream_connection_send_mic_audio(QuorinStreamConnection* conn, std::uint8_t* packet, std::size_t size,
                                             std::size_t extra_header_bytes) {
  std::lock_guard lock(conn->media_mutex);
  if (!conn->takion || !conn->feedback_running) return QUORIN_ERR_UNINITIALIZED;
  // The packet and extra_header_bytes go to Takion unchanged, with media_mutex held during the
  // send.
  return takion_send_audio_packet(conn->takion.get(), packet, size, extra_header_bytes);
}

void stream_connection_set_video_waiting_for_idr(QuorinStreamConnection* conn, bool waiting) {
  std::lock_guard lock(conn->media_mutex);
  // Ignored while feedback is not running.
  if (conn->feedback_running) stream_media_set_video_waiting_for_idr(conn->media, waiting);
}

// ---- offline (fuzz target) -------------------------------------------------

QuorinError stream_connection_open_offline(QuorinStreamConnection* conn, std::uint32_t tag_remote) {
  // Opens Takion without a console address, for feeding recorded input; the media are created
  // first, and a failed open cleans up through stream_connection_close_offline.
  QuorinSession* s = conn->session;
  QuorinError err = stream_media_create(&conn->media, s);
  if (err != QUORIN_ERR_SUCCESS) return err;
  QuorinTakionConnectParams params;
  params.log = conn->log;
  params.cb = takion_event;
  params.cb_user = conn;
  params.disabled_media = s->params.disabled_media;
  params.enable_crypt = true;
  params.protocol_version = s->target >= QUORIN_TARGET_PS5_UNKNOWN ? 12 : 9;
  conn->takion = std::make_unique<QuorinTakion>();
  err = takion_open_offline(conn->takion.get(), &params, tag_remote);
  if (err != QUORIN_ERR_SUCCESS) stream_connection_close_offline(conn);
  return err;
}

QuorinTakion* stream_connection_offline_takion(QuorinStreamConnection* conn) {
  // Valid until stream_connection_close_offline resets it.
  return conn->takion.get();
}

void stream_connection_enter_offline(QuorinStreamConnection* conn, int state) {
  std::lock_guard lock(conn->state_mutex);
  // Setting the step directly decides which handler takion_event routes the next data message to.
  conn->step.enter(state);
}

void stream_connection_close_offline(QuorinStreamConnection* conn) {
  // Handles a connection whose Takion was never set, and keeps the run's teardown order: Takion is
  // shut down before the crypts it points to are released.
  if (conn->takion) takion_shutdown(conn->takion.get());
  conn->takion.reset();
  conn->gkcrypt_local.reset();
  conn->gkcrypt_remote.reset();
  stream_media_destroy(conn->media);
  conn->media = nullptr;
}

}  // namespace quorin
