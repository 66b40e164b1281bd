// The registration request: its encrypted body and its header text.
#include <cstdio>
#include <cstring>

#include "quorin/base64.h"
#include "quorin/regist.h"
#include "quorin/rp_version.h"
#include "quorin/target.h"

namespace quorin {

namespace {

// Size of the filler block that opens every payload; the wrapped ambassador is written into it and
// the encrypted header text starts right after it.
constexpr std::size_t kPayloadPrefix = 480;
// Column argument given to the cipher set-up for targets from PS4 10 on; kWrapColumn is the one
// given to the ambassador wrap.
constexpr std::uint32_t kCipherColumn = 1;
constexpr std::uint32_t kWrapColumn = 8;
// Where the wrapped ambassador travels inside the 480-byte prefix.
constexpr std::size_t kPs4Pre10WrapOffset = 284;
constexpr std::size_t kWrapHighOffset = 199;  // wrapped bytes 8 to 15
constexpr std::size_t kWrapLowOffset = 401;   // wrapped bytes 0 to 7
// Bound on the whole request header, CRLF terminator included; every snprintf below is checked
// against it.
constexpr std::size_t kRequestHeaderMax = 256;

// Targets compare by order, so every value below QUORIN_TARGET_PS4_10 takes the older scheme.
bool ps4_pre10(std::int32_t target) {
  return target < QUORIN_TARGET_PS4_10;
}

}  // namespace

// Needs buf_size of at least 480; on success the cipher is left set up, and
// regist_reply_content_parse later decrypts the reply with it, so the same RpCipher must be kept.
// payload_size is only written on success.
QuorinError regist_payload_format(const RegistParams& params, const std::uint8_t ambassador[16], std::uint8_t* buf,
                                  std::size_t buf_size, std::size_t* payload_size, RpCipher* cipher) {
  if (buf_size < kPayloadPrefix) return QUORIN_ERR_BUF_TOO_SMALL;
  std::memset(buf, 'A', kPayloadPrefix);

  std::uint8_t wrapped[16];
  QuorinError err;
  if (ps4_pre10(params.target)) {
    // The wrap runs only if the cipher set-up succeeded; one check then returns whichever call
    // failed.
    err = rp_cipher_init_regist_ps4_pre10(cipher, params.keys, ambassador, params.pin);
    if (err == QUORIN_ERR_SUCCESS) err = rp_cipher_wrap_ambassador_ps4_pre10(params.keys, wrapped, ambassador);
    if (err != QUORIN_ERR_SUCCESS) return err;
    // The older scheme keeps all 16 wrapped bytes together at offset 284.
    std::memcpy(buf + kPs4Pre10WrapOffset, wrapped, 16);
  } else {
    // When PSN keys are given they replace the PIN in the cipher set-up and a different wrap is
    // used.
    if (params.psn_keys) {
      err = rp_cipher_init_regist_psn(cipher, params.keys, params.target, ambassador, kCipherColumn,
                                      &params.psn_keys->keys);
      if (err == QUORIN_ERR_SUCCESS)
        err = rp_cipher_wrap_ambassador_psn(params.keys, params.target, kWrapColumn, wrapped, ambassador);
    } else {
      err = rp_cipher_init_regist(cipher, params.keys, params.target, ambassador, kCipherColumn, params.pin);
      if (err == QUORIN_ERR_SUCCESS)
        err = rp_cipher_wrap_ambassador(params.keys, params.target, kWrapColumn, wrapped, ambassador);
    }
    if (err != QUORIN_ERR_SUCCESS) return err;
    // The halves go in swapped order: wrapped[8..15] lands at bytes 199 to 206, wrapped[0..7] at
    // 401 to 408, both inside the 480-byte prefix.
    std::memcpy(buf + kWrapHighOffset, wrapped + 8, 8);
    std::memcpy(buf + kWrapLowOffset, wrapped, 8);
  }

  // The header text is written straight after the prefix and later encrypted in place there.
  char* inner = reinterpret_cast<char*>(buf + kPayloadPrefix);
  const std::size_t room = buf_size - kPayloadPrefix;
  int written;
  // A pre-10 target without an online id falls to the account-id branch, so every path but this
  // one needs psn_account_id.
  if (ps4_pre10(params.target) && params.psn_online_id) {
    written = std::snprintf(inner, room, "Client-Type: Windows\r\nNp-Online-Id: %s\r\n", params.psn_online_id->c_str());
  } else {
    if (!params.psn_account_id) return QUORIN_ERR_INVALID_DATA;
    // Room for the base64 text of at most 9 input bytes (12 characters) plus its terminator; any
    // error from base64_encode is returned.
    char account_b64[16];
    err = base64_encode(params.psn_account_id->data(), params.psn_account_id->size(), account_b64, sizeof(account_b64));
    if (err != QUORIN_ERR_SUCCESS) return err;
    // Below PS4 10 this branch is reached only without an online id, and the type is then
    // "Windows".
    const std::string client_type =
        params.target < QUORIN_TARGET_PS4_10 ? std::string("Windows") : key_material_ps5_client_type(*params.keys);
    written = std::snprintf(inner, room, "Client-Type: %s\r\nNp-AccountId: %s\r\n", client_type.c_str(), account_b64);
  }
  // snprintf reports the untruncated length, so a value equal to room means the terminator did not
  // fit.
  if (written < 0 || static_cast<std::size_t>(written) >= room) return QUORIN_ERR_BUF_TOO_SMALL;

  const auto inner_len = static_cast<std::size_t>(written);
  // Only the text is encrypted, without its terminator, using offset 0.
  err = rp_cipher_encrypt(cipher, 0, buf + kPayloadPrefix, buf + kPayloadPrefix, inner_len);
  if (err != QUORIN_ERR_SUCCESS) return err;
  *payload_size = kPayloadPrefix + inner_len;
  return QUORIN_ERR_SUCCESS;
}

// Builds the request header block, ending in a blank line, with Content-Length set from
// payload_size.
QuorinError regist_request_format(const RegistParams& params, std::size_t payload_size, std::string* out) {
  const char* path;
  if (params.target == QUORIN_TARGET_PS4_8 || params.target == QUORIN_TARGET_PS4_9)
    path = "/sce/rp/regist";
  else if (target_is_ps5(params.target))
    path = "/sie/ps5/rp/sess/rgst";
  else
    path = "/sie/ps4/rp/sess/rgst";
  // Without PSN keys a fixed host text is sent.
  const std::string host = params.psn_keys ? params.psn_keys->host : std::string("10.0.2.15");

  char buf[kRequestHeaderMax];
  int n = std::snprintf(buf, sizeof(buf),
                        "POST %s HTTP/1.1\r\n HTTP/1.1\r\nHOST: %s\r\nUser-Agent: remoteplay Windows\r\nConnection: "
                        "close\r\nContent-Length: %llu\r\n",
                        path, host.c_str(), static_cast<unsigned long long>(payload_size));
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof(buf)) return QUORIN_ERR_BUF_TOO_SMALL;
  std::size_t len = static_cast<std::size_t>(n);
  // A PS5 of unknown generation has no version text: the line is left out.
  if (const char* version = rp_version_string(params.target); version && params.target >= QUORIN_TARGET_PS4_9) {
    n = std::snprintf(buf + len, sizeof(buf) - len, "RP-Version: %s\r\n", version);
    if (n < 0 || len + static_cast<std::size_t>(n) >= sizeof(buf)) return QUORIN_ERR_BUF_TOO_SMALL;
    len += static_cast<std::size_t>(n);
  }
  // Two more bytes are kept for the closing CRLF, so the finished header stays under 256 bytes.
  if (len + 2 >= sizeof(buf)) return QUORIN_ERR_BUF_TOO_SMALL;
  out->assign(buf, len);
  out->append("\r\n");
  return QUORIN_ERR_SUCCESS;
}

// Gives text for the RP-Application-Reason codes that regist_reply_header_parse reads as
// hexadecimal; any other code gives "unknown".
const char* rp_application_reason_string(std::uint32_t reason) {
  switch (reason) {
    case 0x80108b02: return "Invalid PSN ID";
    case 0x80108b09: return "Regist failed, probably invalid PIN";
    case 0x80108b10: return "Remote is already in use";
    case 0x80108b11: return "RP-Version mismatch";
    case 0x80108b15: return "Remote Play on Console crashed";
    default: return "unknown";
  }
}

}  // namespace quorin
