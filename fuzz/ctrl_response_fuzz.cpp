// Ctrl's check of the console's answer to its start request: the status, the
// encrypted RP-Server-Type with the downgrade it asks for, and RP-Prohibit.
// The harness writes a header that mostly parses and a server type that
// mostly decrypts, so that the fuzzer's bytes reach the downgrade.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ctrl.h"
#include "quorin/base64.h"
#include "quorin/key_material.h"
#include "session_internal.h"
#include "takion_fuzz_packets.h"

namespace {

using namespace quorin;

// Key material made for fuzzing; the nonce and rp_key are fixed.
const QuorinKeyMaterial& keys() {
  static QuorinKeyMaterial k = [] {
    QuorinKeyMaterial m;
    if (key_material_generate_random(&m) != QUORIN_ERR_SUCCESS) std::abort();
    return m;
  }();
  return k;
}

const std::uint8_t kNonce[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const std::uint8_t kRpKey[16] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80,
                                 0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0xf0, 0x01};

std::string text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t shape = in.u8();
  QuorinSession session;
  session.target = (shape & 1) ? QUORIN_TARGET_PS5_1 : QUORIN_TARGET_PS4_10;
  session.params.allow_downgrade = shape & 2;
  session.params.video_profile.width = (shape & 4) ? 1920 : 1280;
  session.params.video_profile.height = (shape & 4) ? 1080 : 720;
  session.params.video_profile.max_fps = (shape & 8) ? 60 : 30;
  session.params.video_profile.codec = in.u8() % 4;
  session.display_state_cb = [](void*, bool) {};
  if (rp_cipher_init_session(&session.rpcrypt, &keys(), session.target, kNonce, kRpKey) != QUORIN_ERR_SUCCESS) return 0;

  // The console's server type, encrypted as it would send it (counter 0).
  RpCipher console;
  if (rp_cipher_init_session(&console, &keys(), session.target, kNonce, kRpKey) != QUORIN_ERR_SUCCESS) return 0;
  std::uint8_t server_type[16] = {};
  server_type[0] = in.u8() % 4;
  rp_cipher_encrypt(&console, 0, server_type, server_type, sizeof(server_type));
  const std::size_t type_size = (shape & 0x30) == 0 ? in.u8() % 17 : 16;
  char b64[64];
  base64_encode(server_type, type_size, b64, sizeof(b64));

  std::string header;
  if (shape & 0x40) {  // bytes as they come
    header = text(in.piece(600));
  } else {
    header = "HTTP/1.1 " + std::to_string((shape & 0x80) ? in.u16() % 600 : 200) + " OK\r\n";
    header += text(in.piece(120));
    header += "RP-Server-Type: " + ((in.u8() & 7) ? std::string(b64) : text(in.piece(40))) + "\r\n";
    header += "RP-Prohibit: " + text(in.piece(3)) + "\r\n";
    header += text(in.piece(120));
    header += "\r\n";
  }
  QuorinCtrl ctrl;
  ctrl.session = &session;
  ctrl_check_response(&ctrl, header.data(), header.size());
  return 0;
}
