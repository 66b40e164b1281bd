// Takion sending: tagging with the local GKCrypt, data chunks, data acks and
// the unreliable packet kinds the media senders use.
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "takion_internal.h"

namespace quorin {

namespace {

// The whole congestion packet, and also the count of key positions it reserves.
constexpr std::size_t kCongestionPacketSize = 15;
constexpr std::size_t kFeedbackHeaderSize = 12;
constexpr std::size_t kAudioHeaderSize = 19;
// A 13-byte packet header, a 4-byte chunk header and a 12-byte data ack payload.
constexpr std::size_t kDataAckPacketSize = 29;

// For these types the key position field is zeroed while the MAC is computed and put back
// afterwards, so the tag does not cover it.
bool key_pos_hidden_in_mac(std::uint8_t type) {
  return type == QUORIN_TAKION_PACKET_CONTROL || type == QUORIN_TAKION_PACKET_CONGESTION;
}

// Caller holds gkcrypt_local_mutex. Encrypts from encrypt_from (0: nothing),
// writes key_pos and the tag, and sends.
QuorinError send_tagged_locked(QuorinTakion* takion, std::uint8_t* buf, std::size_t size, std::uint64_t key_pos,
                               std::size_t encrypt_from) {
  std::size_t tag_off = 0, key_off = 0;
  const std::uint8_t type = buf[0] & 0xf;
  // Fails before touching the buffer when the type has no tag or key field, or when either 4-byte
  // field would run past size.
  if (!takion_packet_offsets(type, &tag_off, &key_off) || size < tag_off + 4 || size < key_off + 4)
    return QUORIN_ERR_INVALID_DATA;
  QuorinGKCrypt* crypt = takion->gkcrypt_local;
  // The keystream starts 16 positions past key_pos. Nothing is encrypted without a local GKCrypt,
  // or when encrypt_from is 0 or not below size.
  if (encrypt_from && crypt && encrypt_from < size) {
    const QuorinError err = gkcrypt_xor(crypt, key_pos + 16, buf + encrypt_from, size - encrypt_from);
    if (err != QUORIN_ERR_SUCCESS) return err;
  }
  // The tag field is zero while the MAC is computed; without a GKCrypt the packet goes out with a
  // zero tag.
  std::memset(buf + tag_off, 0, 4);
  // Only the low 32 bits of the key position are written.
  store_be32(buf + key_off, static_cast<std::uint32_t>(key_pos));
  if (crypt) {
    std::uint8_t key_field[4];
    if (key_pos_hidden_in_mac(type)) {
      std::memcpy(key_field, buf + key_off, 4);
      std::memset(buf + key_off, 0, 4);
    }
    std::uint8_t tag[4];
    const QuorinError err = gkcrypt_gmac(crypt, key_pos, buf, size, tag);
    // Restored before the error check, so the buffer is whole on both paths.
    if (key_pos_hidden_in_mac(type)) std::memcpy(buf + key_off, key_field, 4);
    if (err != QUORIN_ERR_SUCCESS) return err;
    std::memcpy(buf + tag_off, tag, 4);
  }
  const int e = takion->internal->sock.send({buf, size});
  if (e != 0) {
    QUORIN_LOGE(takion->log, "Takion failed to send raw: %d", e);
    return QUORIN_ERR_NETWORK;
  }
  return QUORIN_ERR_SUCCESS;
}

// Without a local GKCrypt nothing is reserved and the position is 0. Otherwise the counter
// advances by size plus size % 16, so 20 bytes advance 24 and 32 advance 32. On overflow
// key_pos_local stays unchanged.
QuorinError reserve_locked(QuorinTakion* takion, std::size_t size, std::uint64_t* out) {
  if (!takion->gkcrypt_local) {
    *out = 0;
    return QUORIN_ERR_SUCCESS;
  }
  const std::uint64_t advance = std::uint64_t(size) + std::uint64_t(size % 16);
  if (takion->key_pos_local > UINT64_MAX - advance) return QUORIN_ERR_OVERFLOW;
  *out = takion->key_pos_local;
  takion->key_pos_local += advance;
  return QUORIN_ERR_SUCCESS;
}

// Reserves `reserve` key positions and sends, under one hold of the send lock
// so that key positions go out in order.
QuorinError reserve_and_send(QuorinTakion* takion, std::uint8_t* buf, std::size_t size, std::size_t reserve,
                             std::size_t encrypt_from) {
  std::lock_guard lock(takion->gkcrypt_local_mutex);
  std::uint64_t key_pos = 0;
  const QuorinError err = reserve_locked(takion, reserve, &key_pos);
  if (err != QUORIN_ERR_SUCCESS) return err;
  return send_tagged_locked(takion, buf, size, key_pos, encrypt_from);
}

// Builds the packet header, the chunk header, the 8-byte data header, an optional zero type byte
// and the data. It sends them tagged but unencrypted, with key positions reserved for the data
// size only, then moves the copy into the resend buffer.
QuorinError send_chunk(QuorinTakion* takion, std::uint8_t flags, std::uint16_t channel, const std::uint8_t* data,
                       std::size_t size, std::uint32_t* out_seq, bool with_type_byte) {
  const std::size_t type_bytes = with_type_byte ? 1 : 0;
  const std::size_t payload = kTakionDataHeaderSize + type_bytes + size;
  std::vector<std::uint8_t> packet(kTakionControlHeaderSize + kTakionChunkHeaderSize + payload);
  // Checked before a sequence number is taken, so an oversized chunk uses none.
  if (packet.size() > kTakionMaxDatagram) return QUORIN_ERR_BUF_TOO_SMALL;
  std::uint32_t seq;
  {
    std::lock_guard lock(takion->seq_num_local_mutex);
    // A number is used up even when the send below fails; it is then neither returned nor
    // buffered.
    seq = takion->seq_num_local++;
  }
  std::uint8_t* p = takion_write_control_header(packet.data(), takion->tag_remote, TAKION_CHUNK_DATA, flags, payload);
  store_be32(p, seq);
  store_be16(p + 4, channel);
  p[6] = p[7] = 0;
  if (with_type_byte) p[8] = 0;
  if (size) std::memcpy(p + kTakionDataHeaderSize + type_bytes, data, size);
  const QuorinError err = reserve_and_send(takion, packet.data(), packet.size(), size, 0);
  if (err != QUORIN_ERR_SUCCESS) return err;
  if (out_seq) *out_seq = seq;
  // A push error is returned although the packet has already gone out.
  if (takion->internal->send_buffer) return takion->internal->send_buffer->push(seq, std::move(packet));
  return QUORIN_ERR_SUCCESS;
}

}  // namespace

// Byte 0 is the control type, bytes 1 to 4 the tag, and bytes 5 to 12 are zeroed. Bytes 13 and 14
// hold chunk type and flags, and bytes 15 and 16 the chunk length counting its own 4 bytes (a
// 12-byte payload gives 16). The return points at byte 17.
std::uint8_t* takion_write_control_header(std::uint8_t* buf, std::uint32_t tag, std::uint8_t chunk_type,
                                          std::uint8_t chunk_flags, std::size_t payload_size) {
  buf[0] = QUORIN_TAKION_PACKET_CONTROL;
  store_be32(buf + 1, tag);
  std::memset(buf + 5, 0, 8);
  buf[13] = chunk_type;
  buf[14] = chunk_flags;
  store_be16(buf + 15, static_cast<std::uint16_t>(payload_size + kTakionChunkHeaderSize));
  return buf + kTakionControlHeaderSize + kTakionChunkHeaderSize;
}

// The lock covers only the reservation; the caller sends later with takion_send, which takes the
// lock again.
QuorinError takion_reserve_key_pos(QuorinTakion* takion, std::size_t size, std::uint64_t* out_key_pos) {
  std::lock_guard lock(takion->gkcrypt_local_mutex);
  return reserve_locked(takion, size, out_key_pos);
}

// No tag, key position or lock: the bytes go out as given.
QuorinError takion_send_raw(QuorinTakion* takion, const std::uint8_t* buf, std::size_t size) {
  const int e = takion->internal->sock.send({buf, size});
  if (e != 0) {
    QUORIN_LOGE(takion->log, "Takion failed to send raw: %d", e);
    return QUORIN_ERR_NETWORK;
  }
  return QUORIN_ERR_SUCCESS;
}

QuorinError takion_send_control_unauthenticated(QuorinTakion* takion, const std::uint8_t* buf, std::size_t size) {
  return takion_send_raw(takion, buf, size);
}

// Tags with the caller's key position and encrypts nothing.
QuorinError takion_send(QuorinTakion* takion, std::uint8_t* buf, std::size_t size, std::uint64_t key_pos) {
  std::lock_guard lock(takion->gkcrypt_local_mutex);
  return send_tagged_locked(takion, buf, size, key_pos, 0);
}

QuorinError takion_send_data(QuorinTakion* takion, std::uint8_t chunk_flags, std::uint16_t channel,
                             const std::uint8_t* data, std::size_t size, std::uint32_t* out_seq_num) {
  return send_chunk(takion, chunk_flags, channel, data, size, out_seq_num, true);
}

// Like takion_send_data but without the type byte, for the fragments after a message's first.
QuorinError takion_send_data_fragment(QuorinTakion* takion, std::uint8_t chunk_flags, std::uint16_t channel,
                                      const std::uint8_t* data, std::size_t size, std::uint32_t* out_seq_num) {
  return send_chunk(takion, chunk_flags, channel, data, size, out_seq_num, false);
}

QuorinError takion_send_data_ack(QuorinTakion* takion, std::uint32_t tsn) {
  std::uint8_t packet[kDataAckPacketSize];
  // The payload is the TSN, a_rwnd and two zero 16-bit fields. The reservation is the full 29
  // bytes, which advances the counter by 42.
  std::uint8_t* p = takion_write_control_header(packet, takion->tag_remote, TAKION_CHUNK_DATA_ACK, 0, 12);
  store_be32(p, tsn);
  store_be32(p + 4, takion->a_rwnd);
  store_be16(p + 8, 0);
  store_be16(p + 10, 0);
  return reserve_and_send(takion, packet, sizeof(packet), kDataAckPacketSize, 0);
}

QuorinError takion_send_congestion_packet(QuorinTakion* takion, const std::uint16_t words[3]) {
  std::uint8_t packet[kCongestionPacketSize] = {};
  packet[0] = QUORIN_TAKION_PACKET_CONGESTION;
  store_be16(packet + 1, words[0]);
  store_be16(packet + 3, words[1]);
  store_be16(packet + 5, words[2]);
  // The words go at bytes 1 to 6 and the rest stays zero; the 15 reserved positions advance the
  // counter by 30.
  return reserve_and_send(takion, packet, sizeof(packet), kCongestionPacketSize, 0);
}

namespace {
// The type goes at byte 0, the sequence at bytes 1 and 2, and bytes 3 to 11 stay zero. The payload
// from byte 12 is encrypted inside the packet copy, so the caller's bytes are untouched, with size
// + 4 positions reserved.
QuorinError send_feedback(QuorinTakion* takion, std::uint8_t type, std::uint16_t seq, const std::uint8_t* payload,
                          std::size_t size) {
  std::vector<std::uint8_t> packet(kFeedbackHeaderSize + size);
  if (packet.size() > kTakionMaxDatagram) return QUORIN_ERR_BUF_TOO_SMALL;
  packet[0] = type;
  store_be16(packet.data() + 1, seq);
  if (size) std::memcpy(packet.data() + kFeedbackHeaderSize, payload, size);
  return reserve_and_send(takion, packet.data(), packet.size(), size + 4, kFeedbackHeaderSize);
}
}  // namespace

QuorinError takion_send_feedback_state_packet(QuorinTakion* takion, std::uint16_t seq_num, const std::uint8_t* state,
                                              std::size_t state_size) {
  return send_feedback(takion, QUORIN_TAKION_PACKET_FEEDBACK_STATE, seq_num, state, state_size);
}

QuorinError takion_send_feedback_history_packet(QuorinTakion* takion, std::uint16_t seq_num,
                                                const std::uint8_t* payload, std::size_t size) {
  return send_feedback(takion, QUORIN_TAKION_PACKET_FEEDBACK_HISTORY, seq_num, payload, size);
}

// Encrypts the caller's packet in place after the header. A 119-byte packet with no extra header
// bytes has a 100-byte payload, reserves 116 and advances the counter by 120.
QuorinError takion_send_audio_packet(QuorinTakion* takion, std::uint8_t* packet, std::size_t size,
                                     std::size_t extra_header_bytes) {
  const std::size_t header = kAudioHeaderSize + extra_header_bytes;
  if (size < header) return QUORIN_ERR_INVALID_DATA;
  return reserve_and_send(takion, packet, size, size - header + 16, header);
}

}  // namespace quorin
