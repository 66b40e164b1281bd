// Takion's receive-side state, shared by takion.cpp (connect, handshake,
// receive loop) and takion_send.cpp (sending).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/net_socket.h"
#include "platform/pipe_io.h"
#include "reorder_queue.h"
#include "takion.h"
#include "takion_send_buffer.h"
#include "worker.h"

namespace quorin {

// One received datagram, owned.
struct TakionDatagram {
  std::unique_ptr<std::uint8_t[]> buf;
  std::size_t size = 0;
  // Monotonic time a video packet was queued behind a gap; 0 for the others.
  std::uint64_t queued_us = 0;
};

inline constexpr std::size_t kTakionControlHeaderSize = 13;  // up to the chunk
inline constexpr std::size_t kTakionChunkHeaderSize = 4;
inline constexpr std::size_t kTakionDataHeaderSize = 8;  // tsn, channel, 2 zero bytes
inline constexpr std::size_t kTakionMaxPostponed = 32;
inline constexpr std::uint64_t kTakionVideoReorderTimeoutUs = 16000;

enum TakionChunkType : std::uint8_t {
  TAKION_CHUNK_DATA = 0,
  TAKION_CHUNK_INIT = 1,
  TAKION_CHUNK_INIT_ACK = 2,
  TAKION_CHUNK_DATA_ACK = 3,
  TAKION_CHUNK_COOKIE = 10,
  TAKION_CHUNK_COOKIE_ACK = 11,
};

// Tag and key position offsets of a packet type; false for types that carry none.
bool takion_packet_offsets(std::uint8_t type, std::size_t* tag_offset, std::size_t* key_pos_offset);

// A parsed control packet (pointers into the datagram).
struct TakionControlMessage {
  std::uint32_t tag = 0;
  std::uint8_t chunk_type = 0;
  std::uint8_t chunk_flags = 0;
  const std::uint8_t* payload = nullptr;
  std::size_t payload_size = 0;
};

// Checks size, tag and chunk length; logs and fails on any mismatch. Pure.
QuorinError takion_parse_control(const QuorinLog* log, const std::uint8_t* buf, std::size_t size,
                                 std::uint32_t expected_tag, TakionControlMessage* out);

// Writes the 13-byte packet header and 4-byte chunk header; returns the chunk payload.
std::uint8_t* takion_write_control_header(std::uint8_t* buf, std::uint32_t tag, std::uint8_t chunk_type,
                                          std::uint8_t chunk_flags, std::size_t payload_size);

// Buffers of handled datagrams, kept for the next reads. A video stream brings
// tens of thousands of packets a second, and a 1500-byte block is too large
// for the allocator's per-thread cache, so each fresh one costs a trip
// through its bins. Used by the receiving thread only.
class TakionBufferPool {
 public:
  std::unique_ptr<std::uint8_t[]> take() {
    if (spare_.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(kTakionMaxDatagram);
    auto buf = std::move(spare_.back());
    spare_.pop_back();
    return buf;
  }
  void give(std::unique_ptr<std::uint8_t[]> buf) {
    if (buf && spare_.size() < kKeep) spare_.push_back(std::move(buf));
  }

 private:
  static constexpr std::size_t kKeep = 64;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
};

struct QuorinTakionInternal {
  QuorinTakionConnectParams params;
  TakionBufferPool buffers;
  platform::UdpSocket sock;
  bool psn_socket = false;
  platform::CancelToken stop;  // ends the receive thread's waits; set by the worker's stop

  std::optional<ReorderQueue<std::uint32_t, TakionDatagram>> data_queue;
  std::optional<ReorderQueue<std::uint16_t, TakionDatagram>> video_queue;
  std::uint64_t video_timer_start_us = 0;  // 0: not armed
  std::uint16_t video_timer_queue_start = 0;
  std::vector<TakionDatagram> postponed;
  bool crypt_seen = false;  // gkcrypt_remote was there at the last loop pass

  std::unique_ptr<TakionSendBuffer> send_buffer;
  Worker worker;  // "Quorin Takion"; last, so that it is joined before the rest goes
};

// Sets a Takion up without socket or thread, connected as if after the
// handshake, so that datagrams can be fed to its receive path directly
// (benchmarks and tests). Undo with takion_shutdown.
QuorinError takion_open_offline(QuorinTakion* takion, const QuorinTakionConnectParams* params,
                                std::uint32_t tag_remote);
// Runs the receive path (authentication, reorder, dispatch) for one datagram.
void takion_feed(QuorinTakion* takion, TakionDatagram&& datagram);
// A buffer of kTakionMaxDatagram bytes for the next datagram, as the socket read takes it.
std::unique_ptr<std::uint8_t[]> takion_datagram_buffer(QuorinTakion* takion);

// Sending helpers (takion_send.cpp).
QuorinError takion_send_data_ack(QuorinTakion* takion, std::uint32_t tsn);
QuorinError takion_send_control_unauthenticated(QuorinTakion* takion, const std::uint8_t* buf, std::size_t size);

}  // namespace quorin
