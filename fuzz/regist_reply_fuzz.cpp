// Arbitrary registration replies through the whole reply path: the header
// step (status, Content-Length), then the content's decryption and parsing;
// and arbitrary decrypted contents through the payload parser alone, so that
// its lines are reached without the cipher in between. Both console kinds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quorin/key_material.h"
#include "quorin/regist.h"
#include "quorin/rpcrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorin::QuorinLog quiet;
  quorin::quorin_log_init(&quiet, 0, nullptr, nullptr);
  // Zeroed key material and ambassador: any key serves to run the path.
  static const quorin::QuorinKeyMaterial keys;
  const std::uint8_t ambassador[16] = {};
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::int32_t target : {1000, 1000100}) {
    quorin::RpCipher cipher;
    if (quorin::rp_cipher_init_regist(&cipher, &keys, target, ambassador, 1, 0) != quorin::QUORIN_ERR_SUCCESS) continue;
    quorin::RegistReplyHeader header;
    quorin::RegistResult result;
    quorin::regist_reply_parse(&quiet, bytes, &cipher, target, &header, &result);
    quorin::regist_parse_response_payload(&quiet, target, bytes, &result);
  }
  return 0;
}
