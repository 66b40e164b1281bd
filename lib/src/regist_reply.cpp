// The decrypted registration reply: header lines carrying the console's keys.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/secure_wipe.h"
#include "quorin/hex.h"
#include "quorin/http.h"
#include "quorin/regist.h"
#include "quorin/target.h"

namespace quorin {

namespace {

// The field is zeroed first, so a value that is too long leaves an empty string, not a cut one;
// the value must be shorter than size to keep a terminator, e.g. size 32 rejects a 32-character
// value.
void copy_text(const QuorinLog* log, std::string_view key, std::string_view value, char* field, std::size_t size) {
  std::memset(field, 0, size);
  if (value.size() >= size) {
    QUORIN_LOGE(log, "Regist value for %.*s in response is too long", static_cast<int>(key.size()), key.data());
    return;
  }
  std::memcpy(field, value.data(), value.size());
}

// The copy is needed because a string_view has no terminator; base 0 accepts "0x" and leading-0
// forms, bad text gives 0 with no error, and the cast cuts values above 32 bits.
std::uint32_t parse_number(std::string_view value) {
  const std::string text(value);
  return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

}  // namespace

// Only the three key fields are wiped; text fields such as the nickname are not.
RegistResult::~RegistResult() {
  platform::secure_wipe(regist_key);
  platform::secure_wipe(rp_key);
  platform::secure_wipe(ap_key);
}

// The result is reset first, so a failed parse leaves no fields from an earlier reply.
QuorinError regist_parse_response_payload(const QuorinLog* log, std::int32_t target, std::string_view content,
                                          RegistResult* result) {
  *result = RegistResult();
  // The reply is a list of header lines without a status line; parsing it
  // behind a synthetic one keeps a single set of line rules.
  constexpr std::string_view kStatusLine = "HTTP/1.1 200 OK\r\n";
  std::string text;
  text.reserve(kStatusLine.size() + content.size());  // one allocation: no earlier copy is left behind
  text.append(kStatusLine).append(content);
  // The copy holds the console's keys in clear: it goes on every path out.
  struct WipeText {
    std::string& text;
    ~WipeText() { platform::secure_wipe(text); }
  } wipe_text{text};
  // The parsed lines point into text; declared after wipe_text, they are destroyed before it, so
  // the wipe runs only once nothing refers to the text.
  HttpResponse lines;
  const QuorinError parsed = http_response_parse(&lines, text.data(), text.size());
  if (parsed != QUORIN_ERR_SUCCESS) return QUORIN_ERR_INVALID_RESPONSE;

  // Nickname, RegistKey and MAC line names follow the target's generation; the AP lines are
  // shared.
  const bool ps5 = target_is_ps5(target);
  const std::string_view nickname_key = ps5 ? "PS5-Nickname" : "PS4-Nickname";
  const std::string_view regist_key_key = ps5 ? "PS5-RegistKey" : "PS4-RegistKey";
  const std::string_view mac_key = ps5 ? "PS5-Mac" : "PS4-Mac";
  bool have_regist_key = false, have_rp_key = false, have_mac = false;

  // The parser keeps the newest line first; take them in the order they came.
  for (auto it = lines.headers.rbegin(); it != lines.headers.rend(); ++it) {
    const std::string_view key = it->key;
    const std::string_view value = it->value;
    if (key == "AP-Ssid") {
      copy_text(log, key, value, result->ap_ssid, sizeof(result->ap_ssid));
    } else if (key == "AP-Bssid") {
      copy_text(log, key, value, result->ap_bssid, sizeof(result->ap_bssid));
    } else if (key == "AP-Key") {
      copy_text(log, key, value, result->ap_key, sizeof(result->ap_key));
    } else if (key == "AP-Name") {
      copy_text(log, key, value, result->ap_name, sizeof(result->ap_name));
    } else if (key == nickname_key) {
      copy_text(log, key, value, result->console_nickname, sizeof(result->console_nickname));
    } else if (key == regist_key_key) {
      // Lines are taken in arrival order, so with duplicate lines the last one decides the flag.
      have_regist_key = hex_decode(value, result->regist_key).has_value();
      if (!have_regist_key) QUORIN_LOGE(log, "Regist received invalid RegistKey in response");
    } else if (key == "RP-KeyType") {
      // Bad text silently gives type 0.
      result->rp_key_type = parse_number(value);
    } else if (key == "RP-Key") {
      have_rp_key = hex_decode_exact(value, result->rp_key);
      if (!have_rp_key) {
        std::memset(result->rp_key, 0, sizeof(result->rp_key));
        QUORIN_LOGE(log, "Regist received invalid key in response");
      }
    } else if (key == mac_key) {
      have_mac = hex_decode_exact(value, result->console_mac);
      if (!have_mac) {
        std::memset(result->console_mac, 0, sizeof(result->console_mac));
        QUORIN_LOGE(log, "Regist received invalid MAC Address in response");
      }
    } else if (key == "RP-SupportCmd") {
      QUORIN_LOGI(log, "RP-Support Cmd: %u", parse_number(value));
    } else {
      QUORIN_LOGI(log, "Regist received unknown key %.*s in response payload", static_cast<int>(key.size()),
                  key.data());
    }
  }

  // Only RegistKey, RP-Key and the MAC are required; the AP and nickname fields may stay empty.
  if (!have_regist_key) {
    QUORIN_LOGE(log, "Regist response is missing RegistKey (or it was invalid)");
    return QUORIN_ERR_INVALID_RESPONSE;
  }
  if (!have_rp_key) {
    QUORIN_LOGE(log, "Regist response is missing key (or it was invalid)");
    return QUORIN_ERR_INVALID_RESPONSE;
  }
  if (!have_mac) {
    QUORIN_LOGE(log, "Regist response is missing MAC Adress (or it was invalid)");
    return QUORIN_ERR_INVALID_RESPONSE;
  }
  // The target is recorded only once all required keys were found.
  result->target = target;
  return QUORIN_ERR_SUCCESS;
}

}  // namespace quorin
