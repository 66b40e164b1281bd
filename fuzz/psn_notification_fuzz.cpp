// Arbitrary bytes as a push notification frame and as the things read out of
// one: the session message inside it, customData1 and the console list.
// Nothing may crash or read out of bounds; a key is only ever 16 bytes.
#include <json-c/json.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "remote/holepunch_state.h"
#include "remote/psn_devices.h"
#include "remote/session_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  json_tokener* tok = json_tokener_new();
  json_object* frame = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
  json_tokener_free(tok);
  if (frame) {
    json_object* type = nullptr;
    if (json_object_object_get_ex(frame, "dataType", &type) && json_object_is_type(type, json_type_string)) {
      quorin::parse_notification_type(json_object_get_string(type), nullptr);
    }
    quorin::SessionMessage msg;
    quorin::session_message_from_notification(frame, msg, nullptr);
    json_object_put(frame);
  }

  quorin::SessionMessage direct;
  quorin::session_message_parse(text, direct, nullptr);
  std::array<std::uint8_t, 16> key{};
  quorin::decode_customdata1(std::string_view(text).substr(0, quorin::kCustomData1Chars), key, nullptr);
  std::vector<quorin::QuorinDeviceInfo> devices;
  if (quorin::psn_devices_parse(text, &devices, nullptr) == quorin::QUORIN_ERR_SUCCESS) {
    for (const quorin::QuorinDeviceInfo& d : devices) {
      if (d.name.size() > quorin::kQuorinDeviceNameMax) __builtin_trap();
    }
  }
  return 0;
}
