// The stream connection's handling of what the console sends, through an
// offline Takion: the bang (with a real ECDH key, so that the keys are
// derived and every later packet is checked against them), the stream info
// before or after the bang, disconnects, the running messages, rumble, pad
// info and trigger effects, and AV packets decrypted into the receivers.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quorin/ecdh.h"
#include "session_internal.h"
#include "stream_connection.h"
#include "takion_fuzz_packets.h"
#include "takion_message.h"

namespace {

using namespace quorin;

// The console's key pair and the keys both ends derive from it. Made once:
// each input's session shares the client's key pair, as each would get a
// fresh one from the same code.
struct Keys {
  QuorinECDH client;
  QuorinECDH console;
  std::uint8_t handshake_key[16] = {};
  std::uint8_t console_pub[65] = {};
  std::uint8_t console_sig[32] = {};
  QuorinGKCrypt console_send;  // the client's receiving key, index 3

  Keys() {
    for (int i = 0; i < 16; ++i) handshake_key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    if (ecdh_init(&client) != QUORIN_ERR_SUCCESS || ecdh_init(&console) != QUORIN_ERR_SUCCESS) std::abort();
    std::size_t key_size = sizeof(console_pub), sig_size = sizeof(console_sig);
    if (ecdh_get_local_pub_key(&console, console_pub, &key_size, handshake_key, console_sig, &sig_size) !=
        QUORIN_ERR_SUCCESS)
      std::abort();
    std::uint8_t client_pub[65], client_sig[32], secret[32];
    key_size = sizeof(client_pub), sig_size = sizeof(client_sig);
    if (ecdh_get_local_pub_key(&client, client_pub, &key_size, handshake_key, client_sig, &sig_size) !=
            QUORIN_ERR_SUCCESS ||
        ecdh_derive_secret(&console, secret, client_pub, key_size) != QUORIN_ERR_SUCCESS ||
        gkcrypt_init(&console_send, nullptr, 0, 3, handshake_key, secret) != QUORIN_ERR_SUCCESS)
      std::abort();
  }
};

Keys& keys() {
  static Keys k;
  return k;
}

std::vector<std::uint8_t> encode(const TakionMessage& msg) {
  std::vector<std::uint8_t> out;
  takion_message_encode(msg, &out);
  return out;
}

std::vector<std::uint8_t> bang(fuzz::Input& in) {
  auto msg = takion_message_new(TAKION_MESSAGE_BANG);
  msg->has_bang_payload = true;
  BangPayload& b = msg->bang_payload;
  const std::uint8_t shape = in.u8();
  b.version_accepted = (shape & 1) == 0;
  b.encrypted_key_accepted = (shape & 2) == 0;
  b.has_ecdh_pub_key = (shape & 4) == 0;
  b.has_ecdh_sig = (shape & 8) == 0;
  if (shape & 16) {  // a key of the fuzzer's own
    const auto key = in.piece(sizeof(b.ecdh_pub_key.bytes));
    std::memcpy(b.ecdh_pub_key.bytes, key.data(), key.size());
    b.ecdh_pub_key.size = static_cast<pb_size_t>(key.size());
  } else {
    std::memcpy(b.ecdh_pub_key.bytes, keys().console_pub, sizeof(keys().console_pub));
    b.ecdh_pub_key.size = sizeof(keys().console_pub);
  }
  std::memcpy(b.ecdh_sig.bytes, keys().console_sig, sizeof(keys().console_sig));
  b.ecdh_sig.size = sizeof(keys().console_sig);
  return encode(*msg);
}

std::vector<std::uint8_t> stream_info(fuzz::Input& in) {
  auto msg = takion_message_new(TAKION_MESSAGE_STREAM_INFO);
  msg->has_stream_info_payload = true;
  StreamInfoPayload& info = msg->stream_info_payload;
  info.resolution_count = in.u8() % 11;
  for (pb_size_t i = 0; i < info.resolution_count; ++i) {
    info.resolution[i].width = in.u16();
    info.resolution[i].height = in.u16();
    const auto header = in.piece(200);
    std::memcpy(info.resolution[i].video_header.bytes, header.data(), header.size());
    info.resolution[i].video_header.size = static_cast<pb_size_t>(header.size());
  }
  const std::uint8_t shape = in.u8();
  const std::size_t audio_size = (shape & 7) == 0 ? in.u8() % sizeof(info.audio_header.bytes) : kAudioHeaderSize;
  for (std::size_t i = 0; i < audio_size; ++i) info.audio_header.bytes[i] = in.u8();
  info.audio_header.size = static_cast<pb_size_t>(audio_size);
  return encode(*msg);
}

std::vector<std::uint8_t> disconnect(fuzz::Input& in) {
  auto msg = takion_message_new(TAKION_MESSAGE_DISCONNECT);
  msg->has_disconnect_payload = true;
  const auto reason = in.piece(sizeof(msg->disconnect_payload.reason) - 1);
  std::memcpy(msg->disconnect_payload.reason, reason.data(), reason.size());
  return encode(*msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  Keys& k = keys();
  QuorinSession session;
  const std::uint8_t setup = in.u8();
  session.target = (setup & 1) ? QUORIN_TARGET_PS5_1 : QUORIN_TARGET_PS4_10;
  session.params.disabled_media = (setup >> 1) & 3;
  session.params.dualsense_enabled = setup & 8;
  std::memcpy(session.handshake_key, k.handshake_key, 16);
  // The session's key pair is the client's one made above.
  session.ecdh.key.reset(k.client.key.get());
  EVP_PKEY_up_ref(k.client.key.get());

  QuorinStreamConnection* conn = nullptr;
  stream_connection_create(&conn, &session, 0.05);
  const std::uint32_t tag_remote = in.u32();
  if (stream_connection_open_offline(conn, tag_remote) != QUORIN_ERR_SUCCESS) {
    stream_connection_destroy(conn);
    return 0;
  }
  QuorinTakion* takion = stream_connection_offline_takion(conn);
  static constexpr int kStates[] = {2, 3, 0};
  stream_connection_enter_offline(conn, kStates[(setup >> 4) % 3]);

  fuzz::Console console;
  console.tsn = tag_remote;
  std::uint16_t video_index = in.u16();
  for (unsigned n = 0; n < 48 && !in.empty(); ++n) {
    const std::uint8_t op = in.u8();
    std::vector<std::uint8_t> message;
    std::uint8_t data_type = 0;
    switch (op % 9) {
      case 0: message = bang(in); break;
      case 1: message = stream_info(in); break;
      case 2: message = disconnect(in); break;
      case 3: {  // any protobuf bytes: connection quality, corrupt frame, ...
        const auto raw = in.piece(600);
        message.assign(raw.begin(), raw.end());
        break;
      }
      case 4: {  // rumble, pad info, trigger effects
        static constexpr std::uint8_t kTypes[] = {7, 9, 11};
        data_type = kTypes[in.u8() % 3];
        const auto raw = in.piece(40);
        message.assign(raw.begin(), raw.end());
        break;
      }
      case 5:
      case 6: {
        const bool video = op % 9 == 5;
        const std::uint16_t index = static_cast<std::uint16_t>(video_index + static_cast<std::int8_t>(in.u8() % 8));
        if (video && index == video_index) ++video_index;
        const std::uint8_t shape = in.u8();
        console.send(takion, fuzz::av_packet(video, shape & 1, index, in.u16(), in.u32(), in.u8(), in.piece(1400)));
        break;
      }
      case 7: stream_connection_enter_offline(conn, kStates[in.u8() % 3]); break;
      default: {
        const auto raw = in.piece(1500);
        console.send(takion, std::vector<std::uint8_t>(raw.begin(), raw.end()));
        break;
      }
    }
    if (!message.empty() || op % 9 <= 4) {
      console.send(takion, fuzz::data_packet(takion->tag_local, console.tsn++, 1, data_type, message));
    }
    // Once the bang has keyed the connection, the console tags what it sends.
    if (!console.crypt && takion->gkcrypt_remote.load()) console.crypt = &k.console_send;
  }
  stream_connection_close_offline(conn);
  stream_connection_destroy(conn);
  return 0;
}
