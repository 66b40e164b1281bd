/*
 * Fetches the account's PS5 list from PSN's client-list endpoint and turns the JSON answer into
 * QuorinDeviceInfo entries. quorin_holepunch_list_devices checks the console type and the
 * configured host, performs one GET through PsnHttp with the bearer token, and hands a 200 body to
 * psn_devices_parse. The parser builds the list in a local vector and moves it into out only after
 * every client has passed. Any failure therefore leaves out empty, because out was cleared on
 * entry.
 */
#include "remote/psn_devices.h"

#include <json-c/json.h>

#include <algorithm>
#include <memory>

#include "quorin/hex.h"
#include "remote/psn_http.h"

namespace quorin {

namespace {

constexpr const char* kFunc = "quorin_holepunch_list_devices";

struct JsonPut {
  // Lets JsonPtr release the parsed tree with json_object_put on every return path.
  void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

QuorinError missing(const QuorinLog* log, const char* field) {
  QUORIN_LOGE(log, "%s: JSON does not contain \"%s\" field", kFunc, field);
  return QUORIN_ERR_INVALID_DATA;
}

// True only when the key exists and has the given type; the lookup sets *out even when the type
// check then fails.
bool member(json_object* obj, const char* key, json_type type, json_object** out) {
  return json_object_object_get_ex(obj, key, out) && json_object_is_type(*out, type);
}

}  // namespace

QuorinError psn_devices_parse(std::string_view json, std::vector<QuorinDeviceInfo>* out, const QuorinLog* log) {
  out->clear();
  json_tokener* tok = json_tokener_new();
  if (!tok) return QUORIN_ERR_MEMORY;
  JsonPtr root(json_tokener_parse_ex(tok, json.data(), static_cast<int>(json.size())));
  // Anything but json_tokener_success is rejected, including a document that ends before its value
  // is complete.
  const bool complete = json_tokener_get_error(tok) == json_tokener_success;
  json_tokener_free(tok);
  if (!root || !complete) {
    QUORIN_LOGE(log, "%s: Parsing JSON failed", kFunc);
    return QUORIN_ERR_INVALID_DATA;
  }
  json_object* clients = nullptr;
  if (!member(root.get(), "clients", json_type_array, &clients)) return missing(log, "clients");

  std::vector<QuorinDeviceInfo> devices;
  for (std::size_t i = 0; i < json_object_array_length(clients); ++i) {
    json_object* client = json_object_array_get_idx(clients, i);
    json_object* v = nullptr;
    QuorinDeviceInfo info;
    // A client entry that is not an object is also reported with the "duid" message.
    if (!json_object_is_type(client, json_type_object) || !member(client, "duid", json_type_string, &v))
      return missing(log, "duid");
    // The duid text must decode through hex_decode_exact into device_id; one failure rejects the
    // whole list.
    if (!hex_decode_exact(
            std::string_view(json_object_get_string(v), static_cast<std::size_t>(json_object_get_string_len(v))),
            info.device_id)) {
      QUORIN_LOGE(log, "%s: Could not convert duid to bytes", kFunc);
      return QUORIN_ERR_INVALID_DATA;
    }
    json_object* device = nullptr;
    if (!member(client, "device", json_type_object, &device)) return missing(log, "device");
    json_object* features = nullptr;
    if (!member(device, "enabledFeatures", json_type_array, &features)) return missing(log, "enabledFeatures");
    // Entries that are not strings are skipped; remote_play_enabled becomes true only if some
    // entry equals "remotePlay".
    for (std::size_t f = 0; f < json_object_array_length(features); ++f) {
      json_object* feature = json_object_array_get_idx(features, f);
      if (json_object_is_type(feature, json_type_string) &&
          std::string_view(json_object_get_string(feature)) == "remotePlay")
        info.remote_play_enabled = true;
    }
    if (!member(device, "name", json_type_string, &v)) return missing(log, "name");
    // A name longer than kQuorinDeviceNameMax bytes is cut to that length.
    info.name.assign(json_object_get_string(v),
                     std::min(static_cast<std::size_t>(json_object_get_string_len(v)), kQuorinDeviceNameMax));
    // Every entry is marked PS5, matching the platform=PS5 filter in the request.
    info.type = QUORIN_HOLEPUNCH_CONSOLE_PS5;
    devices.push_back(std::move(info));
  }
  *out = std::move(devices);
  return QUORIN_ERR_SUCCESS;
}

QuorinError quorin_holepunch_list_devices(const QuorinPsnHosts& hosts, const std::string& access_token,
                                          QuorinHolepunchConsoleType type, std::vector<QuorinDeviceInfo>* out,
                                          const QuorinLog* log) {
  out->clear();
  // The type is checked before any network work, so an unsupported type returns at once with out
  // empty.
  if (type != QUORIN_HOLEPUNCH_CONSOLE_PS5) {
    QUORIN_LOGE(log, "Only PS5 is supported by the list devices function!");
    return QUORIN_ERR_UNKNOWN;
  }
  if (hosts.api.empty()) {
    QUORIN_LOGE(log, "%s: the PSN web API host name is not configured", kFunc);
    return QUORIN_ERR_UNINITIALIZED;
  }
  PsnHttp http;
  if (!http.valid()) return QUORIN_ERR_MEMORY;
  PsnRequest request;
  request.func = kFunc;
  request.url = psn_url(hosts.api,
                        "/api/cloudAssistedNavigation/v2/users/me/clients?platform=PS5&includeFields=device&limit=10"
                        "&offset=0");
  request.headers = {"Accept-Language: jp", "Authorization: Bearer " + access_token};
  request.timeout_ms = kDeviceListTimeoutMs;
  PsnResponse response;
  const QuorinError err = http.perform(request, &response, log);
  // Once perform returns, and before any return from this function, the copied bearer token in the
  // request headers is overwritten with NUL bytes.
  std::fill(request.headers[1].begin(), request.headers[1].end(), '\0');
  if (err != QUORIN_ERR_SUCCESS) return err;
  if (response.status != 200) {
    QUORIN_LOGE(log, "%s: Fetching devices failed with HTTP code %ld", kFunc, response.status);
    return QUORIN_ERR_HTTP_NONOK;
  }
  const QuorinError parsed = psn_devices_parse(response.body, out, log);
  // The raw body goes to the verbose log only when parsing failed.
  if (parsed != QUORIN_ERR_SUCCESS) QUORIN_LOGV(log, "%s", response.body.c_str());
  return parsed;
}

}  // namespace quorin
