// The protobuf decoding of every message the console sends (bang, stream
// info, disconnect, connection quality, senkusha, protocol request ack, ...)
// and the re-encoding of whatever decodes; then what the client does with a
// message that decodes. The decoder is a prebuilt library the fuzzer cannot
// see into, so a decoded message goes on, as a data chunk through an offline
// Takion, to the stream connection in the state that takes its type and to
// Senkusha waiting for it: their handlers are what coverage can guide.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quorin/ecdh.h"
#include "senkusha.h"
#include "session_internal.h"
#include "stream_connection.h"
#include "takion_fuzz_packets.h"
#include "takion_message.h"

namespace {

using namespace quorin;

constexpr std::uint32_t kTagRemote = 0x1000;

// The client's key pair, made once: a bang's key is checked against it.
QuorinECDH& client_key() {
  static QuorinECDH* key = [] {
    static QuorinECDH k;
    if (ecdh_init(&k) != QUORIN_ERR_SUCCESS) std::abort();
    return &k;
  }();
  return *key;
}

void to_stream_connection(std::uint32_t type, const std::vector<std::uint8_t>& message) {
  QuorinSession session;
  session.target = QUORIN_TARGET_PS5_1;
  session.params.dualsense_enabled = true;
  for (int i = 0; i < 16; ++i) session.handshake_key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  session.ecdh.key.reset(client_key().key.get());
  EVP_PKEY_up_ref(client_key().key.get());

  QuorinStreamConnection* conn = nullptr;
  stream_connection_create(&conn, &session, 0.05);
  if (stream_connection_open_offline(conn, kTagRemote) == QUORIN_ERR_SUCCESS) {
    QuorinTakion* takion = stream_connection_offline_takion(conn);
    // Waiting for the bang (2), for the stream info (3), or running (0).
    stream_connection_enter_offline(conn, type == TAKION_MESSAGE_BANG ? 2 : type == TAKION_MESSAGE_STREAM_INFO ? 3 : 0);
    fuzz::feed(takion, fuzz::data_packet(takion->tag_local, kTagRemote, 1, 0, message));
    stream_connection_close_offline(conn);
  }
  stream_connection_destroy(conn);
}

void to_senkusha(std::uint32_t type, const std::vector<std::uint8_t>& message) {
  SenkushaOfflineWait wait;
  switch (type) {
    case TAKION_MESSAGE_BANG: wait.state = 3; break;
    case TAKION_MESSAGE_PROTOCOL_REQUEST_ACK: wait.state = 5; break;
    case TAKION_MESSAGE_SENKUSHA: wait.state = 8; break;
    default: return;
  }
  QuorinSession session;
  QuorinSenkusha* senkusha = nullptr;
  senkusha_init(&senkusha, &session);
  if (senkusha_open_offline(senkusha, kTagRemote) == QUORIN_ERR_SUCCESS) {
    QuorinTakion* takion = senkusha_offline_takion(senkusha);
    senkusha_expect_offline(senkusha, wait);
    fuzz::feed(takion, fuzz::data_packet(takion->tag_local, kTagRemote, 1, 0, message));
  }
  senkusha_fini(senkusha);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = takion_message_new(0);
  if (!takion_message_decode(data, size, msg.get())) return 0;
  std::vector<std::uint8_t> out;
  takion_message_encode(*msg, &out);

  const std::vector<std::uint8_t> message(data, data + size);
  to_stream_connection(msg->type, message);
  to_senkusha(msg->type, message);
  return 0;
}
