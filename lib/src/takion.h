// Takion: the UDP transport of the stream and of the network test. One
// socket carries a reliable, acknowledged message channel (data chunks with
// transmission sequence numbers) next to unreliable audio, video and haptics
// packets and the client's feedback and congestion packets. Once the stream
// handshake has produced keys, every packet carries a GMAC tag.
//
// Threads: the receive thread ("Quorin Takion") runs the handshake, receives,
// authenticates and raises every event; the send-buffer thread ("Quorin
// Takion Send Buffer") resends unacknowledged data chunks. The send functions
// may be called from any thread once takion_open has returned.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/net_socket.h"
#include "quorin/error.h"
#include "quorin/gkcrypt.h"
#include "quorin/log.h"

namespace quorin {

inline constexpr std::uint16_t kTakionPort = 9296;
inline constexpr std::uint32_t kTakionARwnd = 102400;
inline constexpr std::size_t kTakionMaxDatagram = 1500;

enum QuorinTakionPacketType : std::uint8_t {
  QUORIN_TAKION_PACKET_CONTROL = 0,
  QUORIN_TAKION_PACKET_FEEDBACK_HISTORY = 1,
  QUORIN_TAKION_PACKET_VIDEO = 2,
  QUORIN_TAKION_PACKET_AUDIO = 3,
  QUORIN_TAKION_PACKET_CONGESTION = 5,
  QUORIN_TAKION_PACKET_FEEDBACK_STATE = 6,
};

// One received audio, video or haptics packet, parsed. `data` points into
// the received datagram and is valid only during the AV event.
struct QuorinTakionAVPacket {
  std::uint16_t packet_index = 0;
  std::uint16_t frame_index = 0;
  std::uint32_t unit_index = 0;
  std::uint32_t units_in_frame_total = 0;
  std::uint32_t units_in_frame_fec = 0;
  std::uint8_t codec = 0;
  std::uint64_t key_pos = 0;  // 64-bit on versions 9 and 12, the raw 32 bits on 7
  bool is_video = false;
  bool is_haptics = false;
  std::uint8_t adaptive_stream_index = 0;  // video only
  std::uint16_t header_word = 0;           // video only
  std::uint8_t header_byte_21 = 0;         // versions 9 and 12 only
  std::uint8_t* data = nullptr;            // the payload
  std::size_t data_size = 0;
};

enum QuorinTakionEventType {
  QUORIN_TAKION_EVENT_CONNECTED = 0,
  QUORIN_TAKION_EVENT_DISCONNECTED = 1,  // always the last event
  QUORIN_TAKION_EVENT_DATA = 2,
  QUORIN_TAKION_EVENT_DATA_ACK = 3,
  QUORIN_TAKION_EVENT_AV = 4,
};

struct QuorinTakionEvent {
  QuorinTakionEventType type = QUORIN_TAKION_EVENT_CONNECTED;
  struct {
    std::uint8_t data_type = 0;
    const std::uint8_t* buf = nullptr;  // after the data-type byte; valid during the call
    std::size_t buf_size = 0;
  } data;
  struct {
    std::uint32_t seq_num = 0;
  } data_ack;
  QuorinTakionAVPacket* av = nullptr;
};

// Runs on the receive thread.
using QuorinTakionCallback = void (*)(const QuorinTakionEvent* event, void* user);

struct QuorinTakionConnectParams {
  const QuorinLog* log = nullptr;
  platform::SockAddr addr;  // the console, port included
  bool dont_fragment = false;
  QuorinTakionCallback cb = nullptr;
  void* cb_user = nullptr;
  std::uint32_t disabled_media = 0;  // bit 0: drop audio, bit 1: drop video
  bool enable_crypt = false;         // hold AV packets until gkcrypt_remote exists
  bool dualsense_enabled = false;
  std::uint8_t protocol_version = 12;  // 7, 9 or 12
  bool close_socket = true;
};

// Parses the AV header of one datagram. False when it is too short.
using QuorinTakionAVParser = bool (*)(QuorinTakionAVPacket* out, std::uint8_t* buf, std::size_t size,
                                      std::uint64_t key_pos_remote);

struct QuorinTakionInternal;  // receive state, queues, threads (takion.cpp)

struct QuorinTakion {
  const QuorinLog* log = nullptr;
  std::uint8_t version = 0;  // the protocol version; senders read it for their header layouts
  QuorinTakionAVParser av_parser = nullptr;
  std::uint32_t tag_local = 0;
  std::uint32_t tag_remote = 0;
  std::uint32_t a_rwnd = kTakionARwnd;

  std::mutex seq_num_local_mutex;
  std::uint32_t seq_num_local = 0;

  // Guards key_pos_local, gkcrypt_local and the send of authenticated packets.
  std::mutex gkcrypt_local_mutex;
  std::uint64_t key_pos_local = 0;
  QuorinGKCrypt* gkcrypt_local = nullptr;  // not owned

  // Set once by the stream connection after the bang; read on the receive thread.
  std::atomic<QuorinGKCrypt*> gkcrypt_remote{nullptr};
  std::uint64_t key_pos_remote = 0;

  std::unique_ptr<QuorinTakionInternal> internal;

  QuorinTakion();
  ~QuorinTakion();
  QuorinTakion(const QuorinTakion&) = delete;
  QuorinTakion& operator=(const QuorinTakion&) = delete;
};

// Sets up the socket, starts the receive thread (which runs the handshake)
// and returns. `psn_socket` is a connected data socket or -1.
QuorinError takion_open(QuorinTakion* takion, const QuorinTakionConnectParams* params, int psn_socket);

// Stops and joins the threads; raises the disconnected event on the way.
void takion_shutdown(QuorinTakion* takion);

// The socket the connection sends from, or -1 before takion_open.
int takion_socket_fd(const QuorinTakion* takion);

// Hands the stream keys over; the caller keeps them alive until shutdown.
void takion_set_crypt(QuorinTakion* takion, QuorinGKCrypt* gkcrypt_local, QuorinGKCrypt* gkcrypt_remote);

// Sends a raw datagram (no tag, no key position).
QuorinError takion_send_raw(QuorinTakion* takion, const std::uint8_t* buf, std::size_t size);

// Tags and sends a packet of the given type; the tag and key_pos fields are at
// the type's offsets.
QuorinError takion_send(QuorinTakion* takion, std::uint8_t* buf, std::size_t size, std::uint64_t key_pos);

// One data chunk with the data-type byte 0 in front of `data`.
QuorinError takion_send_data(QuorinTakion* takion, std::uint8_t chunk_flags, std::uint16_t channel,
                             const std::uint8_t* data, std::size_t size, std::uint32_t* out_seq_num);
// One data chunk without the data-type byte (a later fragment).
QuorinError takion_send_data_fragment(QuorinTakion* takion, std::uint8_t chunk_flags, std::uint16_t channel,
                                      const std::uint8_t* data, std::size_t size, std::uint32_t* out_seq_num);

QuorinError takion_send_congestion_packet(QuorinTakion* takion, const std::uint16_t words[3]);
QuorinError takion_send_feedback_state_packet(QuorinTakion* takion, std::uint16_t seq_num, const std::uint8_t* state,
                                              std::size_t state_size);
QuorinError takion_send_feedback_history_packet(QuorinTakion* takion, std::uint16_t seq_num,
                                                const std::uint8_t* payload, std::size_t size);
// Microphone audio: `packet` starts with a 19-byte audio header plus
// `extra_header_bytes`; the payload after them is encrypted in place.
QuorinError takion_send_audio_packet(QuorinTakion* takion, std::uint8_t* packet, std::size_t size,
                                     std::size_t extra_header_bytes);

// The current key position, advanced by size plus (size mod 16). 0 and no
// advance while no gkcrypt_local exists; OVERFLOW when it would pass 2^64.
QuorinError takion_reserve_key_pos(QuorinTakion* takion, std::size_t size, std::uint64_t* out_key_pos);

// The AV header parsers of the three protocol versions (pure).
bool takion_parse_av_v7(QuorinTakionAVPacket* out, std::uint8_t* buf, std::size_t size, std::uint64_t key_pos_remote);
bool takion_parse_av_v9(QuorinTakionAVPacket* out, std::uint8_t* buf, std::size_t size, std::uint64_t key_pos_remote);
bool takion_parse_av_v12(QuorinTakionAVPacket* out, std::uint8_t* buf, std::size_t size, std::uint64_t key_pos_remote);

// Extends a 32-bit key position to 64 bits against the last one.
std::uint64_t takion_extend_key_pos(std::uint64_t last, std::uint32_t low);

}  // namespace quorin
