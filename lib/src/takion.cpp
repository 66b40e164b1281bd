// Takion: connect, handshake, receive loop, authentication and the
// dispatching of data chunks, data acks and AV packets.
#include "takion.h"

#include <cstring>

#include "byte_order.h"
#include "diagnostics_record.h"
#include "input_record.h"
#include "platform/clock.h"
#include "quorin/random.h"
#include "takion_internal.h"

namespace quorin {

namespace {

// Each handshake receive waits up to 5000 ms. With three attempts per phase, a silent console
// makes the init phase fail after about 15 s, and likewise the cookie phase.
constexpr int kHandshakeTimeoutMs = 5000;
constexpr int kHandshakeAttempts = 3;
constexpr std::size_t kInitPayloadSize = 16;
// Together with the next size constant, this is the exact size expect_control demands; a reply of
// any other length counts as a failed attempt.
constexpr std::size_t kInitAckPacketSize = 65;
constexpr std::size_t kCookieSize = 32;
constexpr std::size_t kCookieAckPacketSize = 17;
// Announced as both the outbound and inbound stream counts in the init. The init ack must offer at
// least this many inbound streams and between 1 and this many outbound.
constexpr std::uint16_t kStreams = 100;
// Caps the would-block reads receive tolerates after readable reports before it gives up with an
// error.
constexpr int kMaxWouldBlockRetries = 1000;
constexpr std::size_t kDataQueueExp = 4;   // 16 slots
constexpr std::size_t kVideoQueueExp = 6;  // 64 slots

// Microseconds on the monotonic clock. The video timer and queued_us use 0 to mean "not set".
std::uint64_t now_us() {
  return platform::monotonic_ns() / 1000;
}

using ULL = unsigned long long;

// kStopped means the stop pipe was cancelled.
enum class RecvResult { kOk, kTimeout, kStopped, kError };

// One datagram of at most 1500 bytes, or why there is none.
RecvResult receive(QuorinTakion* takion, int timeout_ms, TakionDatagram* out) {
  // Waits for the socket or the stop pipe, then takes a pool buffer and reads at most
  // kTakionMaxDatagram bytes into it. Only a successful read hands the buffer on in *out.
  QuorinTakionInternal* in = takion->internal.get();
  // retries is never reset within one call. Would-block results 1 to 999 loop back; the 1000th
  // falls through to the error return.
  for (int retries = 0;;) {
    const platform::WaitResult w = platform::wait_readable(in->sock.fd(), &in->stop, timeout_ms);
    if (w == platform::WaitResult::kCanceled) return RecvResult::kStopped;
    if (w == platform::WaitResult::kTimeout) return RecvResult::kTimeout;
    if (w == platform::WaitResult::kError) {
      QUORIN_LOGE(takion->log, "Takion select failed: %d", errno);
      return RecvResult::kError;
    }
    auto buf = in->buffers.take();
    int error = 0;
    // A simulated would-block from diagnostics skips the recv and is handled exactly like a real
    // one.
    const bool simulated = diagnostics_take_simulated_would_block();
    const long n = simulated ? -1 : in->sock.recv({buf.get(), kTakionMaxDatagram}, &error);
    if (n < 0) {
      // A readable report can be spurious; the count, reported at the end of
      // the session, tells a stream that stuttered for it.
      if (simulated || platform::socket_error_would_block(error)) {
        diagnostics_count_spurious_wakeup();
        if (++retries < kMaxWouldBlockRetries) continue;
      }
      QUORIN_LOGE(takion->log, "Takion recv failed: %d", error);
      return RecvResult::kError;
    }
    // An empty datagram is logged and waited past. It does not count toward the would-block
    // retries.
    if (n == 0) {
      QUORIN_LOGE(takion->log, "Takion recv returned 0");
      continue;
    }
    out->buf = std::move(buf);
    out->size = static_cast<std::size_t>(n);
    return RecvResult::kOk;
  }
}

// Events go to the callback from the connect parameters. Without a callback they are dropped.
void raise(QuorinTakion* takion, QuorinTakionEvent& event) {
  const QuorinTakionConnectParams& p = takion->internal->params;
  if (p.cb) p.cb(&event, p.cb_user);
}

void raise_simple(QuorinTakion* takion, QuorinTakionEventType type) {
  QuorinTakionEvent event;
  event.type = type;
  raise(takion, event);
}

// ---- handshake -------------------------------------------------------------

bool expect_control(QuorinTakion* takion, const TakionDatagram& d, std::size_t expected_size,
                    std::uint8_t expected_chunk, const char* what, TakionControlMessage* msg) {
  // Records the datagram for input capture, then checks, in order: exact size, control type in the
  // low nibble, a parse whose tag must equal tag_local, and finally the expected chunk type with
  // zero flags.
  const QuorinLog* log = takion->log;
  record_input("takion_datagram", {d.buf.get(), d.size});
  if (d.size != expected_size) {
    QUORIN_LOGE(log, "Takion received packet of size %zu while expecting %s packet of exactly %zu", d.size, what,
                expected_size);
    return false;
  }
  if ((d.buf[0] & 0xf) != QUORIN_TAKION_PACKET_CONTROL) {
    QUORIN_LOGE(log, "Takion received packet of type %#x while expecting %s message with type %#x", d.buf[0] & 0xf,
                what, QUORIN_TAKION_PACKET_CONTROL);
    return false;
  }
  if (takion_parse_control(log, d.buf.get(), d.size, takion->tag_local, msg) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Failed to parse message while expecting %s", what);
    return false;
  }
  if (msg->chunk_type != expected_chunk || msg->chunk_flags != 0) {
    QUORIN_LOGE(log, "Takion received unexpected message with type (%#x, %#x) while expecting %s", msg->chunk_type,
                msg->chunk_flags, what);
    return false;
  }
  return true;
}

// Sends an init carrying tag_local, a_rwnd, the stream counts and the initial sequence number. It
// then echoes the init ack's cookie back until a cookie ack arrives. A timeout or an unusable
// reply leads to a resend. A zero remote tag or out-of-range stream counts abort at once, and a
// stop returns CANCELED.
QuorinError handshake(QuorinTakion* takion) {
  const QuorinLog* log = takion->log;
  std::uint8_t init[kTakionControlHeaderSize + kTakionChunkHeaderSize + kInitPayloadSize];
  // The header tag is 0 because the remote tag is not known until the init ack.
  std::uint8_t* p = takion_write_control_header(init, 0, TAKION_CHUNK_INIT, 0, kInitPayloadSize);
  store_be32(p, takion->tag_local);
  store_be32(p + 4, takion->a_rwnd);
  store_be16(p + 8, kStreams);
  store_be16(p + 10, kStreams);
  store_be32(p + 12, takion->seq_num_local);

  std::uint8_t cookie[kCookieSize];
  bool have_ack = false;
  for (int attempt = 1; attempt <= kHandshakeAttempts && !have_ack; ++attempt) {
    if (attempt > 1) QUORIN_LOGW(log, "Takion hasn't received init ack yet, retrying init [attempt %d] ...", attempt);
    QuorinError err = takion_send_control_unauthenticated(takion, init, sizeof(init));
    if (err != QUORIN_ERR_SUCCESS) return err;
    QUORIN_LOGI(log, "Takion sent init");
    TakionDatagram d;
    const RecvResult r = receive(takion, kHandshakeTimeoutMs, &d);
    if (r == RecvResult::kStopped) return QUORIN_ERR_CANCELED;
    // A timeout and a receive error are treated alike: both send the init again.
    if (r != RecvResult::kOk) continue;
    TakionControlMessage msg;
    if (!expect_control(takion, d, kInitAckPacketSize, TAKION_CHUNK_INIT_ACK, "init ack", &msg)) continue;
    const std::uint32_t tag = load_be32(msg.payload);
    const std::uint16_t outbound = load_be16(msg.payload + 8);
    const std::uint16_t inbound = load_be16(msg.payload + 10);
    if (tag == 0) {
      QUORIN_LOGE(log, "Takion remote tag in init ack is 0");
      return QUORIN_ERR_INVALID_RESPONSE;
    }
    QUORIN_LOGI(log, "Takion received init ack with remote tag %#x, outbound streams: %#x, inbound streams: %#x", tag,
                outbound, inbound);
    // Example: inbound 100 and outbound 100 pass. Outbound 0 or 101, or inbound 99, fail.
    if (inbound < kStreams || outbound < 1 || outbound > kStreams) {
      QUORIN_LOGE(log, "Takion min/max check failed");
      return QUORIN_ERR_INVALID_RESPONSE;
    }
    takion->tag_remote = tag;
    std::memcpy(cookie, msg.payload + 16, kCookieSize);
    have_ack = true;
  }
  if (!have_ack) {
    QUORIN_LOGE(log, "Takion failed to receive init ack");
    return QUORIN_ERR_TIMEOUT;
  }

  std::uint8_t cookie_packet[kTakionControlHeaderSize + kTakionChunkHeaderSize + kCookieSize];
  std::memcpy(takion_write_control_header(cookie_packet, takion->tag_remote, TAKION_CHUNK_COOKIE, 0, kCookieSize),
              cookie, kCookieSize);
  for (int attempt = 1; attempt <= kHandshakeAttempts; ++attempt) {
    if (attempt > 1)
      QUORIN_LOGW(log, "Takion hasn't received cookie ack yet, resending cookie [attempt %d] ...", attempt);
    QuorinError err = takion_send_control_unauthenticated(takion, cookie_packet, sizeof(cookie_packet));
    if (err != QUORIN_ERR_SUCCESS) return err;
    QUORIN_LOGI(log, "Takion sent cookie");
    TakionDatagram d;
    RecvResult r = receive(takion, kHandshakeTimeoutMs, &d);
    if (r == RecvResult::kStopped) return QUORIN_ERR_CANCELED;
    if (r != RecvResult::kOk) continue;
    // A duplicate init ack, sent in answer to a resent init, can arrive before the cookie ack. It
    // is recognized by the chunk type byte at offset 13 and passed over by reading one more
    // datagram within the same attempt.
    if (d.size > kTakionControlHeaderSize && (d.buf[0] & 0xf) == QUORIN_TAKION_PACKET_CONTROL &&
        d.buf[13] == TAKION_CHUNK_INIT_ACK) {
      QUORIN_LOGI(log, "Received second init ack, looking for cookie ack in next message");
      r = receive(takion, kHandshakeTimeoutMs, &d);
      if (r == RecvResult::kStopped) return QUORIN_ERR_CANCELED;
      if (r != RecvResult::kOk) continue;
    }
    TakionControlMessage msg;
    if (!expect_control(takion, d, kCookieAckPacketSize, TAKION_CHUNK_COOKIE_ACK, "cookie ack", &msg)) continue;
    QUORIN_LOGI(log, "Takion received cookie ack");
    QUORIN_LOGI(log, "Takion connected");
    return QUORIN_ERR_SUCCESS;
  }
  QUORIN_LOGE(log, "Takion failed to receive cookie ack");
  return QUORIN_ERR_TIMEOUT;
}

// ---- authentication --------------------------------------------------------

QuorinError authenticate(QuorinTakion* takion, std::uint8_t* buf, std::size_t size) {
  // Until the remote crypt is set, every packet passes. Types other than control, video, audio and
  // congestion also pass unchecked.
  QuorinGKCrypt* crypt = takion->gkcrypt_remote.load();
  if (!crypt || size < 1) return QUORIN_ERR_SUCCESS;
  const std::uint8_t type = buf[0] & 0xf;
  if (type != QUORIN_TAKION_PACKET_CONTROL && type != QUORIN_TAKION_PACKET_VIDEO &&
      type != QUORIN_TAKION_PACKET_AUDIO && type != QUORIN_TAKION_PACKET_CONGESTION)
    return QUORIN_ERR_SUCCESS;
  std::size_t tag_off = 0, key_off = 0;
  takion_packet_offsets(type, &tag_off, &key_off);
  // Both 4-byte fields must lie inside the packet before either is read.
  if (size < key_off + 4 || size < tag_off + 4) {
    QUORIN_LOGE(takion->log, "Takion failed to pull key_pos out of received packet");
    return QUORIN_ERR_INVALID_DATA;
  }
  // The 32-bit key position on the wire is widened to 64 bits relative to the last accepted
  // position.
  const std::uint64_t key_pos = takion_extend_key_pos(takion->key_pos_remote, load_be32(buf + key_off));
  // The MAC is computed with the tag zeroed and, for control and congestion packets, the key
  // position zeroed too. Both fields are restored afterwards, so later parsing sees the packet
  // unchanged.
  const bool hide_key_pos = type == QUORIN_TAKION_PACKET_CONTROL || type == QUORIN_TAKION_PACKET_CONGESTION;
  std::uint8_t tag[4], key_field[4], expected[4];
  std::memcpy(tag, buf + tag_off, 4);
  std::memcpy(key_field, buf + key_off, 4);
  std::memset(buf + tag_off, 0, 4);
  if (hide_key_pos) std::memset(buf + key_off, 0, 4);
  const QuorinError err = gkcrypt_gmac(crypt, key_pos, buf, size, expected);
  std::memcpy(buf + tag_off, tag, 4);
  std::memcpy(buf + key_off, key_field, 4);
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(takion->log, "Takion failed to calculate mac for received packet");
    return err;
  }
  if (std::memcmp(tag, expected, 4) != 0) {
    QUORIN_LOGE(takion->log, "Takion packet MAC mismatch for packet type %#x with key_pos %#llx", type,
                static_cast<ULL>(key_pos));
    quorin_log_hexdump(takion->log, QUORIN_LOG_ERROR, buf, size);
    QUORIN_LOGE(takion->log, "GMAC:");
    quorin_log_hexdump(takion->log, QUORIN_LOG_ERROR, tag, 4);
    QUORIN_LOGE(takion->log, "GMAC expected:");
    quorin_log_hexdump(takion->log, QUORIN_LOG_ERROR, expected, 4);
    return QUORIN_ERR_INVALID_MAC;
  }
  // The position advances only after a matching MAC, so a rejected packet cannot move it.
  takion->key_pos_remote = key_pos;
  return QUORIN_ERR_SUCCESS;
}

// ---- data chunks, acks -----------------------------------------------------

void deliver_data(QuorinTakion* takion, const TakionDatagram& d) {
  // Bytes 0 to 3 of the payload hold the TSN (handle_data reads the same place). Bytes 6 and 7 are
  // expected to be zero, byte 8 is the data type, and the delivered data starts at byte 9.
  const std::uint8_t* payload = d.buf.get() + kTakionControlHeaderSize + kTakionChunkHeaderSize;
  const std::size_t size = d.size - kTakionControlHeaderSize - kTakionChunkHeaderSize;
  if (payload[6] || payload[7])
    QUORIN_LOGW(takion->log, "Takion received data with unexpected nonzero %#x at buf+6", load_be16(payload + 6));
  const std::uint8_t data_type = payload[8];
  // Only types 0, 7, 9 and 11 reach the callback. Any other type is logged with a dump and
  // dropped.
  if (data_type == 0 || data_type == 7 || data_type == 9 || data_type == 11) {
    QuorinTakionEvent event;
    event.type = QUORIN_TAKION_EVENT_DATA;
    event.data.data_type = data_type;
    event.data.buf = payload + 9;
    event.data.buf_size = size - 9;
    raise(takion, event);
  } else {
    QUORIN_LOGW(takion->log, "Takion received data with unexpected data type %#x", data_type);
    quorin_log_hexdump(takion->log, QUORIN_LOG_WARNING, payload, size);
  }
}

// Queues each data chunk by TSN and delivers every chunk that is now in order. The queue was
// created to start at tag_remote, matching the local side, whose seq_num_local starts at
// tag_local.
void handle_data(QuorinTakion* takion, const TakionControlMessage& msg, TakionDatagram&& d) {
  QuorinTakionInternal* in = takion->internal.get();
  if (msg.chunk_flags != 1)
    QUORIN_LOGW(takion->log, "Takion received data with type_b = %#x (was expecting %#x)", msg.chunk_flags, 1);
  // The payload must be longer than the data header, so at least one byte follows it.
  if (msg.payload_size <= kTakionDataHeaderSize) {
    QUORIN_LOGE(takion->log, "Takion received data with a size less than the header size");
    return;
  }
  const std::uint32_t tsn = load_be32(msg.payload);
  // With ReorderDrop::kNewest, a chunk the queue cannot take is dropped and only logged.
  if (!in->data_queue->push(tsn, std::move(d)))
    QUORIN_LOGW(takion->log, "Takion dropping data with seq num %#llx", static_cast<ULL>(tsn));
  bool any = false;
  std::uint32_t last = 0;
  // The ack carries the TSN of the last chunk delivered. No ack is sent when nothing came out, for
  // example when a chunk waits behind a gap.
  while (auto next = in->data_queue->pull()) {
    last = load_be32(next->buf.get() + kTakionControlHeaderSize + kTakionChunkHeaderSize);
    any = true;
    deliver_data(takion, *next);
  }
  if (any) takion_send_data_ack(takion, last);
}

void handle_data_ack(QuorinTakion* takion, const TakionControlMessage& msg) {
  const QuorinLog* log = takion->log;
  // The payload must be exactly 12 bytes: cumulative TSN, a_rwnd, gap-block count and duplicate
  // count.
  if (msg.payload_size != 12) {
    QUORIN_LOGE(log, "Takion received data ack with size %zx != %#x", msg.payload_size, 12);
    return;
  }
  const std::uint32_t cumulative = load_be32(msg.payload);
  const std::uint32_t a_rwnd = load_be32(msg.payload + 4);
  const std::uint16_t gaps = load_be16(msg.payload + 8);
  const std::uint16_t dups = load_be16(msg.payload + 10);
  // Gap blocks are not handled, so an ack reporting any is ignored whole.
  if (gaps) {
    QUORIN_LOGW(log, "Takion received data ack with invalid gap_ack_blocks_count");
    return;
  }
  if (dups) QUORIN_LOGW(log, "Takion received data ack with nonzero dup_tsns_count %#x", dups);
  QUORIN_LOGV(log,
              "Takion received data ack with cumulative_seq_num = %#x, a_rwnd = %#x, gap_ack_blocks_count = %#x, "
              "dup_tsns_count = %#x",
              cumulative, a_rwnd, gaps, dups);
  // Raises one DATA_ACK event for each sequence number the send buffer reports as acknowledged by
  // the cumulative TSN.
  for (std::uint32_t seq : takion->internal->send_buffer->ack(cumulative)) {
    QuorinTakionEvent event;
    event.type = QUORIN_TAKION_EVENT_DATA_ACK;
    event.data_ack.seq_num = seq;
    raise(takion, event);
  }
}

void handle_control(QuorinTakion* takion, TakionDatagram&& d) {
  TakionControlMessage msg;
  // takion_parse_control logs its own failures, so a bad packet is dropped here without a further
  // message.
  if (takion_parse_control(takion->log, d.buf.get(), d.size, takion->tag_local, &msg) != QUORIN_ERR_SUCCESS) return;
  switch (msg.chunk_type) {
    case TAKION_CHUNK_DATA: handle_data(takion, msg, std::move(d)); break;
    case TAKION_CHUNK_DATA_ACK: handle_data_ack(takion, msg); break;
    default: QUORIN_LOGW(takion->log, "Takion received message with unknown chunk type = %#x", msg.chunk_type);
  }
}

// ---- AV --------------------------------------------------------------------

void raise_av(QuorinTakion* takion, const TakionDatagram& d) {
  QuorinTakionAVPacket packet;
  // Only the datagram was queued, so it is parsed again at delivery, using the key position
  // current at that moment. The event points at this stack packet, which is valid only during the
  // callback.
  if (!takion->av_parser(&packet, d.buf.get(), d.size, takion->key_pos_remote)) return;
  QuorinTakionEvent event;
  event.type = QUORIN_TAKION_EVENT_AV;
  event.av = &packet;
  raise(takion, event);
}

void deliver_video_in_order(QuorinTakion* takion) {
  QuorinTakionInternal* in = takion->internal.get();
  while (auto next = in->video_queue->pull()) {
    // Any delivery clears the gap timer, so the next gap is timed from when it was seen.
    in->video_timer_start_us = 0;
    raise_av(takion, *next);
    // The buffer goes back to the pool once the callback has returned.
    in->buffers.give(std::move(next->buf));
  }
}

// When the packet at the queue's start is missing, the gap has been known
// since the first packet behind it was queued, so the wait counts from then. Each
// gap therefore waits 16 ms from when it was seen, not from when the gap
// before it was given up: counted from the skip, steady loss made the waits
// queue up behind one another until the queue was full and dropped packets
// that had arrived, and a gap left after a skip waited for the next packet.
std::uint64_t gap_seen_us(ReorderQueue<std::uint16_t, TakionDatagram>& queue, std::uint64_t now) {
  for (std::size_t i = 0; i < queue.count(); ++i) {
    // The first present packet behind the gap gives the time. Its queued_us is 0 when it was
    // pushed while at the queue's start, and then now is used.
    if (const TakionDatagram* d = queue.peek(i)) return d->queued_us != 0 ? d->queued_us : now;
  }
  return now;
}

void video_reorder_timeout(QuorinTakion* takion) {
  QuorinTakionInternal* in = takion->internal.get();
  // Each pass checks whether the gap at the queue's start has waited past the timeout. If not, it
  // returns. If so, it skips the missing indices, delivers what follows, and loops to examine the
  // next gap.
  while (in->video_queue && in->video_queue->count() > 0) {
    const std::uint64_t now = now_us();
    const std::uint16_t start = in->video_queue->begin();
    if (in->video_timer_start_us == 0) {
      in->video_timer_start_us = gap_seen_us(*in->video_queue, now);
      in->video_timer_queue_start = start;
    } else if (start != in->video_timer_queue_start) {
      if (serial_lt(in->video_timer_queue_start, start)) {
        in->video_timer_queue_start = start;
      } else {
        in->video_timer_start_us = gap_seen_us(*in->video_queue, now);
        in->video_timer_queue_start = start;
      }
    }
    // Unsigned arithmetic holds because the timer start is never later than now.
    if (now - in->video_timer_start_us <= kTakionVideoReorderTimeoutUs) return;
    const std::size_t skipped = in->video_queue->skip_missing();
    QUORIN_LOGD(takion->log, "Takion AV reorder timeout: skipping %llu missing packet(s) before %#llx",
                static_cast<ULL>(skipped), static_cast<ULL>(in->video_queue->begin()));
    in->video_timer_start_us = 0;
    deliver_video_in_order(takion);
  }
}

void handle_av(QuorinTakion* takion, TakionDatagram&& d) {
  QuorinTakionInternal* in = takion->internal.get();
  QuorinTakionAVPacket packet;
  if (!takion->av_parser(&packet, d.buf.get(), d.size, takion->key_pos_remote)) {
    QUORIN_LOGE(takion->log, "Takion received AV packet that was too small");
    return;
  }
  if (packet.is_video) {
    // Bit 2 of disabled_media drops video. Bit 1 drops audio but lets haptics through.
    if (in->params.disabled_media & 2) return;
  } else if ((in->params.disabled_media & 1) && !packet.is_haptics) {
    return;
  }
  // Audio and haptics bypass the reorder queue. They are raised at once, and their buffer is
  // returned to the pool afterwards.
  if (!packet.is_video) {
    QuorinTakionEvent event;
    event.type = QUORIN_TAKION_EVENT_AV;
    event.av = &packet;
    raise(takion, event);
    in->buffers.give(std::move(d.buf));
    return;
  }
  if (!in->video_queue) {
    const QuorinLog* log = takion->log;
    // The queue is created lazily and starts at the index of the first unit of the first video
    // packet's frame. Example: index 0x105 with unit 5 starts the queue at 0x100, so 0x100 to
    // 0x104 count as missing. The 16-bit cast wraps a difference below 0.
    in->video_queue.emplace(kVideoQueueExp, static_cast<std::uint16_t>(packet.packet_index - packet.unit_index),
                            ReorderDrop::kOldest, [log](std::uint16_t seq, TakionDatagram&) {
                              QUORIN_LOGD(log, "Takion dropping AV packet with index %#llx", static_cast<ULL>(seq));
                            });
  }
  const std::uint16_t index = packet.packet_index;
  // Only a packet that waits behind a gap needs the time (the clock is not
  // read for the packets delivered at once).
  if (index != in->video_queue->begin()) d.queued_us = now_us();
  if (!in->video_queue->push(index, std::move(d)))
    QUORIN_LOGD(takion->log, "Takion dropping AV packet with index %#llx", static_cast<ULL>(index));
  // Whatever is now in order is delivered before the timeout check, so a packet that filled the
  // gap never waits.
  deliver_video_in_order(takion);
  video_reorder_timeout(takion);
}

void handle_packet(QuorinTakion* takion, TakionDatagram&& d) {
  QuorinTakionInternal* in = takion->internal.get();
  record_input("takion_datagram", {d.buf.get(), d.size});
  // A packet failing authentication is dropped. authenticate has already logged why.
  if (authenticate(takion, d.buf.get(), d.size) != QUORIN_ERR_SUCCESS) return;
  const std::uint8_t type = d.buf[0] & 0xf;
  switch (type) {
    case QUORIN_TAKION_PACKET_VIDEO:
    case QUORIN_TAKION_PACKET_AUDIO:
      // With encryption enabled but no remote key yet, AV packets are kept, up to
      // kTakionMaxPostponed, for on_crypt_available to replay; beyond that they are dropped.
      // Control packets are handled straight away, since authenticate passes them while no key is
      // set.
      if (in->params.enable_crypt && !takion->gkcrypt_remote.load()) {
        if (in->postponed.size() >= kTakionMaxPostponed) {
          QUORIN_LOGE(takion->log, "Should postpone a packet, but there is no space left");
          return;
        }
        QUORIN_LOGI(takion->log, "Postpone packet of size %#llx", static_cast<ULL>(d.size));
        in->postponed.push_back(std::move(d));
        return;
      }
      handle_av(takion, std::move(d));
      break;
    case QUORIN_TAKION_PACKET_CONTROL: handle_control(takion, std::move(d)); break;
    default:
      QUORIN_LOGW(takion->log, "Takion packet with unknown type %#x received", type);
      quorin_log_hexdump(takion->log, QUORIN_LOG_WARNING, d.buf.get(), d.size);
  }
}

// Packets that arrived before the keys: the queued data chunks were never
// authenticated, and the postponed AV packets wait for decryption.
void on_crypt_available(QuorinTakion* takion) {
  // Runs before every receive and every fed datagram. The MAC recheck of queued data chunks
  // happens only on the first call that finds a remote key.
  QuorinTakionInternal* in = takion->internal.get();
  if (!takion->gkcrypt_remote.load()) return;
  if (!in->crypt_seen) {
    in->crypt_seen = true;
    if (in->params.enable_crypt && in->data_queue) {
      auto& q = *in->data_queue;
      QUORIN_LOGI(takion->log, "Crypt has become available. Re-checking MACs of %llu packets",
                  static_cast<ULL>(q.count()));
      for (std::size_t i = 0; i < q.count(); ++i) {
        TakionDatagram* d = q.peek(i);
        if (d && authenticate(takion, d->buf.get(), d->size) != QUORIN_ERR_SUCCESS) {
          QUORIN_LOGW(takion->log, "Found an invalid MAC");
          q.drop_at(i);
        }
      }
    }
  }
  if (!in->postponed.empty()) {
    QUORIN_LOGI(takion->log, "Takion flushing %llu postpone packet(s)", static_cast<ULL>(in->postponed.size()));
    // The list is moved to a local and the member cleared before replay, so the loop walks a list
    // that handle_packet does not touch.
    std::vector<TakionDatagram> postponed = std::move(in->postponed);
    in->postponed.clear();
    for (TakionDatagram& d : postponed) handle_packet(takion, std::move(d));
  }
}

int wait_timeout_ms(QuorinTakionInternal* in) {
  // Returns -1 while no video gap is being timed. Otherwise it returns the milliseconds left,
  // rounded up, or 0 when the gap is already due. Example: 2500 µs left gives 3 ms, so the wake-up
  // never comes early.
  if (in->video_timer_start_us == 0) return -1;
  const std::uint64_t due = in->video_timer_start_us + kTakionVideoReorderTimeoutUs;
  const std::uint64_t now = now_us();
  if (now >= due) return 0;
  return static_cast<int>((due - now + 999) / 1000);
}

void run(QuorinTakion* takion, const std::stop_token& stop) {
  QuorinTakionInternal* in = takion->internal.get();
  // Cancelling the stop pipe wakes a receive blocked in wait_readable, which then returns
  // kStopped.
  const std::stop_callback wake(stop, [in] { in->stop.cancel(); });
  if (handshake(takion) == QUORIN_ERR_SUCCESS) {
    // Created only after the handshake, because it starts at tag_remote, which is learned there.
    in->data_queue.emplace(kDataQueueExp, takion->tag_remote, ReorderDrop::kNewest);
    if (in->send_buffer->start() == QUORIN_ERR_SUCCESS) {
      raise_simple(takion, QUORIN_TAKION_EVENT_CONNECTED);
      for (;;) {
        on_crypt_available(takion);
        TakionDatagram d;
        const RecvResult r = receive(takion, wait_timeout_ms(in), &d);
        if (r == RecvResult::kTimeout) {
          // A timeout means a video gap may be due, so it is handled before waiting again.
          video_reorder_timeout(takion);
          continue;
        }
        // A stop or a receive error ends the loop.
        if (r != RecvResult::kOk) break;
        handle_packet(takion, std::move(d));
      }
      in->send_buffer->stop();
    }
  }
  // Reached whether or not the handshake or the send buffer succeeded. DISCONNECTED is raised in
  // every case, even when CONNECTED never was.
  in->data_queue.reset();
  in->video_queue.reset();
  in->postponed.clear();
  raise_simple(takion, QUORIN_TAKION_EVENT_DISCONNECTED);
}

}  // namespace

bool takion_packet_offsets(std::uint8_t type, std::size_t* tag_offset, std::size_t* key_pos_offset) {
  // Returns false for any other type and leaves both outputs unwritten.
  switch (type) {
    case QUORIN_TAKION_PACKET_CONTROL: *tag_offset = 5, *key_pos_offset = 9; return true;
    case QUORIN_TAKION_PACKET_FEEDBACK_HISTORY:
    case QUORIN_TAKION_PACKET_FEEDBACK_STATE: *tag_offset = 8, *key_pos_offset = 4; return true;
    case QUORIN_TAKION_PACKET_VIDEO:
    case QUORIN_TAKION_PACKET_AUDIO: *tag_offset = 10, *key_pos_offset = 14; return true;
    case QUORIN_TAKION_PACKET_CONGESTION: *tag_offset = 7, *key_pos_offset = 11; return true;
    default: return false;
  }
}

QuorinError takion_parse_control(const QuorinLog* log, const std::uint8_t* buf, std::size_t size,
                                 std::uint32_t expected_tag, TakionControlMessage* out) {
  // Reads the tag at bytes 1 to 4, the chunk type at 13, the flags at 14 and the length at 15 to
  // 16. The length must equal the datagram size minus the control header, and payload_size is that
  // length minus the chunk header.
  if (size < kTakionControlHeaderSize + kTakionChunkHeaderSize) {
    QUORIN_LOGE(log, "Takion message received that is too short");
    return QUORIN_ERR_INVALID_DATA;
  }
  out->tag = load_be32(buf + 1);
  if (out->tag != expected_tag) {
    QUORIN_LOGE(log, "Takion received message tag mismatch");
    return QUORIN_ERR_INVALID_DATA;
  }
  out->chunk_type = buf[13];
  out->chunk_flags = buf[14];
  const std::size_t length = load_be16(buf + 15);
  if (length != size - kTakionControlHeaderSize) {
    QUORIN_LOGE(log, "Takion received message payload size mismatch");
    return QUORIN_ERR_INVALID_DATA;
  }
  out->payload = buf + kTakionControlHeaderSize + kTakionChunkHeaderSize;
  out->payload_size = length - kTakionChunkHeaderSize;
  return QUORIN_ERR_SUCCESS;
}

QuorinTakion::QuorinTakion() = default;
QuorinTakion::~QuorinTakion() {
  // Shuts down the worker and internal state, so destroying an open Takion also stops its thread.
  takion_shutdown(this);
}

// The local crypt is set under its mutex. The remote one is stored atomically, and the receive
// loop picks it up at its next on_crypt_available call.
void takion_set_crypt(QuorinTakion* takion, QuorinGKCrypt* gkcrypt_local, QuorinGKCrypt* gkcrypt_remote) {
  {
    std::lock_guard lock(takion->gkcrypt_local_mutex);
    takion->gkcrypt_local = gkcrypt_local;
  }
  takion->gkcrypt_remote.store(gkcrypt_remote);
}

namespace {
QuorinTakionAVParser parser_of(std::uint8_t version) {
  switch (version) {
    case 7: return takion_parse_av_v7;
    case 9: return takion_parse_av_v9;
    case 12: return takion_parse_av_v12;
    default: return nullptr;
  }
}
}  // namespace

// Sets up Takion without a socket, thread or handshake. Sends from the send buffer are discarded,
// and datagrams enter only through takion_feed.
QuorinError takion_open_offline(QuorinTakion* takion, const QuorinTakionConnectParams* params,
                                std::uint32_t tag_remote) {
  takion->log = params->log;
  // parser_of returns null for any version other than 7, 9 or 12, which makes this fail with
  // INVALID_DATA.
  takion->av_parser = parser_of(params->protocol_version);
  if (!takion->av_parser) return QUORIN_ERR_INVALID_DATA;
  takion->version = params->protocol_version;
  takion->tag_remote = tag_remote;
  auto in = std::make_unique<QuorinTakionInternal>();
  in->params = *params;
  in->data_queue.emplace(kDataQueueExp, tag_remote, ReorderDrop::kNewest);
  in->send_buffer = std::make_unique<TakionSendBuffer>(params->log, [](const std::uint8_t*, std::size_t) {});
  takion->internal = std::move(in);
  return QUORIN_ERR_SUCCESS;
}

void takion_feed(QuorinTakion* takion, TakionDatagram&& datagram) {
  // Mirrors one pass of run's loop: check for newly available keys, then handle the datagram.
  on_crypt_available(takion);
  handle_packet(takion, std::move(datagram));
}

std::unique_ptr<std::uint8_t[]> takion_datagram_buffer(QuorinTakion* takion) {
  return takion->internal->buffers.take();
}

// Chooses the AV parser, sets the local tag, opens or adopts the socket and configures it, then
// starts the worker thread that runs the handshake and receive loop. Every failure before the
// thread starts returns an error without raising any event.
QuorinError takion_open(QuorinTakion* takion, const QuorinTakionConnectParams* params, int psn_socket) {
  const QuorinLog* log = params->log;
  takion->log = log;
  switch (params->protocol_version) {
    case 7: takion->av_parser = takion_parse_av_v7; break;
    case 9: takion->av_parser = takion_parse_av_v9; break;
    case 12: takion->av_parser = takion_parse_av_v12; break;
    default:
      QUORIN_LOGE(log, "Unknown Takion Protocol Version %u", static_cast<unsigned>(params->protocol_version));
      return QUORIN_ERR_INVALID_DATA;
  }
  takion->version = params->protocol_version;
  takion->a_rwnd = kTakionARwnd;
  // Drawn until nonzero, because the init header uses tag 0 for "remote tag unknown". The initial
  // sequence number reuses the tag.
  do takion->tag_local = random_u32();
  while (takion->tag_local == 0);
  takion->seq_num_local = takion->tag_local;
  QUORIN_LOGI(log, "Takion connecting (version %u)", static_cast<unsigned>(params->protocol_version));

  auto in = std::make_unique<QuorinTakionInternal>();
  in->params = *params;
  if (!in->stop.valid()) {
    QUORIN_LOGE(log, "Takion failed to create stop pipe");
    return QUORIN_ERR_UNKNOWN;
  }
  // An adopted socket is drained for at most one second. Draining stops earlier once 200 ms pass
  // with nothing readable or a real read error occurs.
  if (psn_socket >= 0) {
    in->sock = platform::UdpSocket::adopt(psn_socket, params->addr.family);
    in->psn_socket = true;
    // Datagrams from before the stream (punching) must not reach the handshake.
    const std::uint64_t until = now_us() + 1000000;
    while (now_us() < until) {
      if (platform::wait_readable(in->sock.fd(), nullptr, 200) != platform::WaitResult::kReady) break;
      std::uint8_t scratch[kTakionMaxDatagram];
      int error = 0;
      if (in->sock.recv(scratch, &error) < 0 && !platform::socket_error_would_block(error)) {
        QUORIN_LOGE(log, "Takion had problem reading extra messages from socket using PSN Connection with error: %d",
                    error);
        break;
      }
    }
  } else {
    int error = 0;
    in->sock = platform::UdpSocket::open(params->addr.family, &error);
    if (!in->sock.valid()) {
      QUORIN_LOGE(log, "Takion failed to create socket");
      return QUORIN_ERR_NETWORK;
    }
  }
  // When close_socket is false, the socket is released without being closed, so an adopted socket
  // stays open for its owner. Otherwise it is left to the destruction of `in`.
  auto fail = [&](QuorinError err) {
    if (!params->close_socket) in->sock.release();
    return err;
  };
  int error = 0;
  // 4 MiB is requested. The size actually granted is logged before the result of the request is
  // checked.
  const int want = 4194304;
  int e = in->sock.set_receive_buffer_size(want);
  const int granted = in->sock.receive_buffer_size(&error);
  QUORIN_LOGI(log, "Takion receive buffer %d KB", granted / 1024);
  if (e != 0) {
    QUORIN_LOGE(log, "Takion failed to setsockopt SO_RCVBUF: %d", e);
    return fail(QUORIN_ERR_NETWORK);
  }
  e = in->sock.set_dont_fragment(params->dont_fragment);
  if (e != 0) {
    QUORIN_LOGE(log,
                params->dont_fragment ? "Takion failed to setsockopt IP_MTU_DISCOVER: %d"
                                      : "Takion failed to unset setsockopt IP_MTU_DISCOVER: %d",
                e);
    return fail(QUORIN_ERR_NETWORK);
  }
  QUORIN_LOGI(log, params->dont_fragment ? "Takion enabled Don't Fragment Bit" : "Takion disabled Don't Fragment Bit");
  // Only a socket opened here is connected. An adopted socket is used as it is.
  if (psn_socket < 0) {
    e = in->sock.connect(params->addr);
    if (e != 0) {
      QUORIN_LOGE(log, "Takion failed to connect: %d", e);
      return fail(QUORIN_ERR_NETWORK);
    }
  }
  // Everything the send buffer sends or resends goes out through takion_send_raw.
  in->send_buffer = std::make_unique<TakionSendBuffer>(
      log, [takion](const std::uint8_t* buf, std::size_t size) { takion_send_raw(takion, buf, size); });
  // internal must be in place before the worker starts, because run reads takion->internal.
  takion->internal = std::move(in);
  const QuorinError err =
      takion->internal->worker.start("Quorin Takion", [takion](const std::stop_token& stop) { run(takion, stop); });
  // If the thread cannot start, the internal state is discarded and takion_socket_fd reports -1
  // again.
  if (err != QUORIN_ERR_SUCCESS) takion->internal.reset();
  return err;
}

int takion_socket_fd(const QuorinTakion* takion) {
  // Returns -1 before takion_open succeeds and after takion_shutdown.
  return takion->internal ? takion->internal->sock.fd() : -1;
}

void takion_shutdown(QuorinTakion* takion) {
  // Does nothing when not open, so an explicit shutdown followed by the destructor is harmless.
  if (!takion->internal) return;
  takion->internal->worker.stop();
  // The socket outlives the receive thread: senders on other threads may use
  // it until their owner has stopped them, which happens before this call.
  if (!takion->internal->params.close_socket) takion->internal->sock.release();
  takion->internal.reset();
}

}  // namespace quorin
