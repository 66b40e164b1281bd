/*
 * Runs a PSN remote-play holepunch session over HTTP requests and a push-notification channel.
 * quorin_holepunch_session_init seeds the random ids. quorin_holepunch_session_create finds the
 * push server, opens the channel, creates the session and waits for its created and joined
 * notifications; quorin_holepunch_session_start wakes the console and waits for its membership and
 * customData1. The push thread parses each frame into a typed Notification and queues it, and the
 * waiting functions take matching entries from that queue. State is a bit set guarded by
 * state_mutex and signalled on state_cond; ids shared with the push thread sit under ids_mutex.
 */
#include "remote/holepunch_session.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "quorin/hex.h"
#include "quorin/random.h"
#include "remote/psn_requests.h"

namespace quorin {

namespace {

constexpr const char* kContentType = "Content-Type: application/json; charset=utf-8";
constexpr const char* kUserAgent = "User-Agent: RpNetHttpUtilImpl";
constexpr const char* kSessionsPath = "/api/sessionManager/v1/remotePlaySessions";

struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Parses the whole text with one tokener. A failed or partial parse gives nullptr; otherwise the
// caller owns the returned reference.
json_object* parse_json(const std::string& text) {
  json_tokener* tok = json_tokener_new();
  if (!tok) return nullptr;
  json_object* obj = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
  const bool complete = json_tokener_get_error(tok) == json_tokener_success;
  json_tokener_free(tok);
  if (!complete && obj) {
    json_object_put(obj);
    return nullptr;
  }
  return obj;
}

// The member at a "/a/0/b" path; nullptr when any step is missing.
json_object* at_path(json_object* root, std::initializer_list<const char*> path) {
  // Arrays take the step as a decimal index, and a non-number reads as 0. Objects take the step as
  // a key, and any other type ends the path with nullptr. The result is borrowed from root.
  json_object* v = root;
  for (const char* step : path) {
    if (!v) return nullptr;
    if (json_object_is_type(v, json_type_array)) {
      const std::size_t idx = std::strtoul(step, nullptr, 10);
      v = idx < json_object_array_length(v) ? json_object_array_get_idx(v, idx) : nullptr;
    } else if (json_object_is_type(v, json_type_object)) {
      if (!json_object_object_get_ex(v, step, &v)) return nullptr;
    } else {
      return nullptr;
    }
  }
  return v;
}

// ok separates a missing or non-string member from an empty string. The length is taken from
// json-c instead of stopping at the first NUL.
std::string string_at(json_object* root, std::initializer_list<const char*> path, bool* ok) {
  json_object* v = at_path(root, path);
  *ok = v && json_object_is_type(v, json_type_string);
  return *ok ? std::string(json_object_get_string(v), static_cast<std::size_t>(json_object_get_string_len(v)))
             : std::string();
}

// Every API request goes to the configured api host and carries the bearer header.
PsnRequest request_to(HolepunchSession* s, const char* func, const char* method, const std::string& path) {
  PsnRequest r;
  r.func = func;
  r.method = method;
  r.url = psn_url(s->hosts->api, path);
  r.headers = {s->auth_header};
  return r;
}

QuorinError missing_host(const QuorinLog* log, const char* func, const char* which) {
  QUORIN_LOGE(log, "%s: the %s host name is not configured", func, which);
  return QUORIN_ERR_UNINITIALIZED;
}

// The diagnostic look at the session after each notification step; its JSON
// is only logged.
void check_session(HolepunchSession* s, bool during_create) {
  // A failed request is ignored; only a successful body is logged.
  PsnRequest r = request_to(s, "check_session", "GET",
                            during_create ? std::string(kSessionsPath) + "?view=v1.0" : std::string(kSessionsPath));
  r.headers.push_back(s->session_ids_header);
  PsnResponse response;
  if (s->http.perform(r, &response, s->log) == QUORIN_ERR_SUCCESS) QUORIN_LOGV(s->log, "%s", response.body.c_str());
}

// Runs on the push channel's thread: types the frame, acknowledges an OFFER
// the console repeats while we punch, and queues it.
bool on_push_frame(HolepunchSession* s, const std::string& frame) {
  // An unparsable frame is logged and skipped. Returning true keeps the channel reading; false,
  // returned only for our own session's deletion, ends it.
  json_object* json = parse_json(frame);
  if (!json) {
    QUORIN_LOGE(s->log, "websocket_thread_func: Parsing JSON failed");
    QUORIN_LOGV(s->log, "%s", frame.c_str());
    return true;
  }
  // The notification starts as UNKNOWN and is typed from dataType; a missing dataType hands an
  // empty string to parse_notification_type.
  auto n = std::make_shared<Notification>(NOTIFICATION_UNKNOWN, json, frame);
  bool ok = false;
  const std::string data_type = string_at(json, {"dataType"}, &ok);
  n->type = parse_notification_type(data_type, s->log);

  // While the state asks for it, an OFFER the console repeats is acknowledged here on the push
  // thread, so the console gets its RESULT without waiting for the punching thread. The message is
  // still queued below.
  if (n->type == NOTIFICATION_SESSION_MESSAGE_CREATED && holepunch_acks_offers(holepunch_session_state(s))) {
    SessionMessage msg;
    if (session_message_from_notification(json, msg, s->log) == QUORIN_ERR_SUCCESS && msg.action == HOLEPUNCH_OFFER) {
      holepunch_session_send_message(s, HOLEPUNCH_RESULT, msg.request_id, 0, "{}");
    }
  }
  if (n->type == NOTIFICATION_SESSION_DELETED) {
    // The deletion of another session is logged and then still queued at the end; only our own
    // session's deletion ends the channel.
    const std::string deleted = string_at(json, {"body", "data", "sessionId"}, &ok);
    std::string ours;
    {
      // http_create_session writes session_id on another thread, so it is read under ids_mutex.
      std::lock_guard lock(s->ids_mutex);
      ours = s->session_id;
    }
    if (deleted != ours) {
      QUORIN_LOGI(s->log, "websocket_thread_func: ignoring deletion of unrelated session %s (ours is %s)",
                  deleted.c_str(), ours.c_str());
    } else {
      s->queue.push(std::move(n));
      QUORIN_LOGI(s->log, "websocket_thread_func: Holepunch session was deleted on PSN server, exiting....");
      return false;
    }
  }
  s->queue.push(std::move(n));
  return true;
}

QuorinError lookup_push_server(HolepunchSession* s) {
  PsnRequest r;
  r.func = "get_push_server";
  // This lookup goes to the push_lookup host, not the api host.
  r.url = psn_url(s->hosts->push_lookup, "/np/serveraddr?version=2.1&fields=keepAliveStatus&keepAliveStatusType=3");
  r.headers = {s->auth_header};
  PsnResponse response;
  const QuorinError err = s->http.perform(r, &response, s->log);
  if (err != QUORIN_ERR_SUCCESS) return err;
  JsonPtr json(parse_json(response.body));
  bool ok = false;
  // push_server keeps whatever was read, an empty string when the field is missing.
  s->push_server = string_at(json.get(), {"fqdn"}, &ok);
  if (!ok || s->push_server.empty()) {
    QUORIN_LOGE(s->log, "get_push_server: Unexpected JSON schema, could not find \"fqdn\"");
    QUORIN_LOGV(s->log, "%s", response.body.c_str());
    return QUORIN_ERR_INVALID_DATA;
  }
  return QUORIN_ERR_SUCCESS;
}

QuorinError open_push_channel(HolepunchSession* s) {
  PushChannel::Callbacks callbacks;
  // The callbacks run on the push thread and only set state bits, which wakes the wait below.
  callbacks.opened = [s] { holepunch_session_set_state(s, HOLEPUNCH_STATE_WS_OPEN); };
  callbacks.frame = [s](const std::string& frame) { return on_push_frame(s, frame); };
  callbacks.ended = [s](bool ever_opened) {
    if (!ever_opened) holepunch_session_set_state(s, HOLEPUNCH_STATE_WS_OPEN_FAILED);
  };
  s->push = std::make_unique<PushChannel>(s->push_server, s->auth_header, s->log, std::move(callbacks));
  if (!s->push->start()) return QUORIN_ERR_THREAD;

  std::unique_lock lock(s->state_mutex);
  for (;;) {
    if (s->state & HOLEPUNCH_STATE_WS_OPEN) return QUORIN_ERR_SUCCESS;
    if (s->state & HOLEPUNCH_STATE_WS_OPEN_FAILED) {
      QUORIN_LOGE(s->log, "quorin_holepunch_session_create: Push notification websocket failed to open");
      return QUORIN_ERR_NETWORK;
    }
    if (s->canceled.load()) return QUORIN_ERR_CANCELED;
    // The predicate also wakes on a cancel, because quorin_holepunch_session_cancel notifies
    // state_cond. wait_for returns false only when kWsOpenWaitSeconds pass with neither bit set
    // and no cancel.
    if (!s->state_cond.wait_for(lock, std::chrono::seconds(kWsOpenWaitSeconds), [s] {
          return (s->state & (HOLEPUNCH_STATE_WS_OPEN | HOLEPUNCH_STATE_WS_OPEN_FAILED)) || s->canceled.load();
        })) {
      QUORIN_LOGE(s->log,
                  "quorin_holepunch_session_create: Timed out after %d seconds waiting for the push notification "
                  "websocket to open",
                  kWsOpenWaitSeconds);
      // The lock is dropped before stop, because the ended callback takes state_mutex through
      // holepunch_session_set_state.
      lock.unlock();
      s->push->stop();
      return QUORIN_ERR_TIMEOUT;
    }
  }
}

QuorinError http_create_session(HolepunchSession* s) {
  PsnRequest r = request_to(s, "http_create_session", "POST", kSessionsPath);
  r.headers.push_back(kContentType);
  r.body = create_session_body(s->push_context_id);
  PsnResponse response;
  const QuorinError err = s->http.perform(r, &response, s->log);
  if (err != QUORIN_ERR_SUCCESS) return err;
  JsonPtr json(parse_json(response.body));
  bool ok = false;
  // Reads the first session's sessionId, which must have exactly kSessionIdLength characters. The
  // member's accountId may come as a string or as a number.
  const std::string id = string_at(json.get(), {"remotePlaySessions", "0", "sessionId"}, &ok);
  if (!ok || id.size() != kSessionIdLength) {
    QUORIN_LOGE(s->log, "http_create_session: Unexpected JSON schema, sessionId is not a UUIDv4, was '%s'.",
                id.c_str());
    QUORIN_LOGV(s->log, "%s", response.body.c_str());
    return QUORIN_ERR_INVALID_DATA;
  }
  json_object* account = at_path(json.get(), {"remotePlaySessions", "0", "members", "0", "accountId"});
  if (account && json_object_is_type(account, json_type_string)) {
    std::lock_guard lock(s->ids_mutex);
    // strtoll gives 0 for a string that does not start with digits.
    s->account_id = std::strtoll(json_object_get_string(account), nullptr, 10);
  } else if (account && json_object_is_type(account, json_type_int)) {
    std::lock_guard lock(s->ids_mutex);
    s->account_id = json_object_get_int64(account);
  } else {
    QUORIN_LOGE(s->log, "http_create_session: Unexpected JSON schema, could not find the member's accountId");
    QUORIN_LOGV(s->log, "%s", response.body.c_str());
    return QUORIN_ERR_INVALID_DATA;
  }
  // session_id and its header change together under ids_mutex, so any reader that holds the lock
  // sees the pair together.
  std::lock_guard lock(s->ids_mutex);
  s->session_id = id;
  s->session_ids_header = "X-PSN-SESSION-MANAGER-SESSION-IDS: " + id;
  return QUORIN_ERR_SUCCESS;
}

QuorinError send_ps5_command(HolepunchSession* s) {
  PsnRequest r = request_to(s, "http_start_session", "POST", "/api/cloudAssistedNavigation/v2/users/me/commands");
  r.headers.push_back(kContentType);
  r.headers.push_back(kUserAgent);
  r.body = ps5_command_body(s->console_id, s->account_id, s->session_id, s->data1, s->data2);
  PsnResponse response;
  return s->http.perform(r, &response, s->log);
}

QuorinError send_ps4_wakeup(HolepunchSession* s) {
  // Waking a PS4 takes two requests: the profile host returns a base URL, and the wake-up is
  // posted under it with online_id, which create takes from the SESSION_CREATED notification.
  if (s->hosts->profile.empty()) return missing_host(s->log, "http_ps4_session_wakeup", "PSN profile lookup");
  // Neither request goes through the connection cache; both are bounded as
  // every other request is.
  PsnRequest r;
  r.func = "http_ps4_session_wakeup";
  r.url = psn_url(s->hosts->profile, "/asm/v1/apps/me/baseUrls/userProfile");
  r.shared = false;
  r.headers = {s->auth_header, "Host: " + s->hosts->profile, "Connection: Keep-Alive", kContentType, kUserAgent};
  PsnResponse response;
  QuorinError err = s->http.perform(r, &response, s->log);
  if (err != QUORIN_ERR_SUCCESS) return err;
  JsonPtr json(parse_json(response.body));
  bool ok = false;
  const std::string base = string_at(json.get(), {"url"}, &ok);
  if (!ok) {
    QUORIN_LOGE(s->log, "http_ps4_session_wakeup: Unexpected JSON schema, could not find \"url\"");
    return QUORIN_ERR_INVALID_DATA;
  }
  PsnRequest wake;
  wake.func = "http_ps4_session_wakeup";
  wake.method = "POST";
  wake.url = base + "/v1/users/" + s->online_id + "/remoteConsole/wakeUp?platform=PS4";
  wake.shared = false;
  wake.headers = {s->auth_header, "Host: " + url_host(base), "Connection: Keep-Alive", kContentType, kUserAgent};
  wake.body = ps4_wakeup_body(s->data1, s->data2, s->session_id);
  err = s->http.perform(wake, &response, s->log);
  // Only a non-OK HTTP status gets an explanation, with a hint for 404; the error is returned
  // unchanged.
  if (err == QUORIN_ERR_HTTP_NONOK) {
    QUORIN_LOGE(s->log, "http_ps4_session_wakeup: Waking up ps4 console failed with HTTP code %ld.", response.status);
    if (response.status == 404) {
      QUORIN_LOGE(
          s->log,
          "http_ps4_session_wakeup: Please make sure PS4 is registered to your account and on or in rest mode.");
    }
  }
  return err;
}

// A start step's notification: customData1 or the console's membership.
QuorinError take_start_notification(HolepunchSession* s, const Notification& n) {
  bool ok = false;
  if (n.type == NOTIFICATION_CUSTOMDATA1_UPDATED) {
    const std::string text = string_at(n.json, {"body", "data", "customData1"}, &ok);
    // customData1 must be a string of exactly kCustomData1Chars characters and is decoded into
    // console_key.
    if (!ok || text.size() != kCustomData1Chars) {
      QUORIN_LOGE(s->log, "quorin_holepunch_session_start: customData1 is not text of %zu characters",
                  kCustomData1Chars);
      return QUORIN_ERR_UNKNOWN;
    }
    if (decode_customdata1(text, s->console_key, s->log) != QUORIN_ERR_SUCCESS) return QUORIN_ERR_UNKNOWN;
    holepunch_session_set_state(s, HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED);
    return QUORIN_ERR_SUCCESS;
  }
  // Any other notification is a membership: member 0's deviceUniqueId must be 64 hex characters,
  // which decode to the 32 bytes of member.
  const std::string duid = string_at(n.json, {"body", "data", "members", "0", "deviceUniqueId"}, &ok);
  std::array<std::uint8_t, 32> member{};
  if (!ok || duid.size() != 64 || !hex_decode_exact(duid, member)) {
    QUORIN_LOGE(s->log, "quorin_holepunch_session_start: Could not convert member duid to bytes");
    return QUORIN_ERR_UNKNOWN;
  }
  // A PS4's console id is learned here. A PS5's was given to start and must match.
  if (s->console_type == QUORIN_HOLEPUNCH_CONSOLE_PS4) {
    std::lock_guard lock(s->ids_mutex);
    s->console_id = member;
  } else if (member != s->console_id) {
    QUORIN_LOGE(s->log, "quorin_holepunch_session_start: holepunch session does not contain console");
    return QUORIN_ERR_UNKNOWN;
  }
  holepunch_session_set_state(s, HOLEPUNCH_STATE_CONSOLE_JOINED);
  return QUORIN_ERR_SUCCESS;
}

}  // namespace

std::uint32_t holepunch_session_state(HolepunchSession* session) {
  std::lock_guard lock(session->state_mutex);
  return session->state;
}

// This only adds bits. The waiters on state_cond are woken after the lock is released.
void holepunch_session_set_state(HolepunchSession* session, std::uint32_t bits) {
  {
    std::lock_guard lock(session->state_mutex);
    session->state |= bits;
  }
  session->state_cond.notify_all();
}

void holepunch_session_log_state(HolepunchSession* session) {
  const std::uint32_t state = holepunch_session_state(session);
  QUORIN_LOGV(session->log, "Holepunch session state: %d = %s", static_cast<int>(state),
              holepunch_state_text(state).c_str());
}

// Post-increment: the first id taken is next_request_id's starting value.
int holepunch_session_take_request_id(HolepunchSession* session) {
  std::lock_guard lock(session->request_mutex);
  return session->next_request_id++;
}

QuorinError holepunch_session_send_message(HolepunchSession* session, int action, int request_id, int error,
                                           const std::string& conn_request) {
  // ids_mutex covers the reads of session_id, account_id and console_id while the body is built,
  // and is released before the network call.
  std::unique_lock ids(session->ids_mutex);
  PsnRequest r = request_to(session, "send_session_message", "POST",
                            std::string(kSessionsPath) + "/" + session->session_id + "/sessionMessage");
  r.headers.push_back(kContentType);
  r.body = session_message_body(holepunch_message_text(action, request_id, error, conn_request), session->account_id,
                                session->console_id, session->console_type == QUORIN_HOLEPUNCH_CONSOLE_PS5);
  ids.unlock();
  PsnResponse response;
  return session->http.perform(r, &response, session->log);
}

// Each turn takes the next SESSION_MESSAGE_CREATED, which may time out after kNotificationWaitMs.
// An unparsable message fails the call, TERMINATE cancels it, and a match with action_mask is
// returned. Anything else is skipped.
QuorinError holepunch_session_wait_for_message(HolepunchSession* session, int action_mask, SessionMessage* out) {
  for (;;) {
    NotificationPtr n;
    const QuorinError err =
        session->queue.wait(NOTIFICATION_SESSION_MESSAGE_CREATED, kNotificationWaitMs, &n, session->log);
    if (err != QUORIN_ERR_SUCCESS) return err;
    SessionMessage msg;
    const QuorinError parsed = session_message_from_notification(n->json, msg, session->log);
    // The entry is removed before the checks, so a skipped or failed message is never taken again.
    session->queue.remove(n);
    if (parsed != QUORIN_ERR_SUCCESS) return parsed;
    if (msg.action == HOLEPUNCH_TERMINATE) {
      QUORIN_LOGE(session->log, "Holepunch session received Terminate message, terminating %d", msg.request_id);
      return QUORIN_ERR_CANCELED;
    }
    // action_mask is a bit mask, so one call can accept several actions.
    if (msg.action & action_mask) {
      *out = std::move(msg);
      return QUORIN_ERR_SUCCESS;
    }
    QUORIN_LOGV(session->log, "Ignoring holepunch session message with action %d", msg.action);
  }
}

// Only RESULT messages are taken. One for another request id is logged and the wait goes on, so a
// RESULT for id 5 does not end a wait for id 6.
QuorinError holepunch_session_wait_for_ack(HolepunchSession* session, int request_id) {
  for (;;) {
    SessionMessage msg;
    const QuorinError err = holepunch_session_wait_for_message(session, HOLEPUNCH_RESULT, &msg);
    if (err != QUORIN_ERR_SUCCESS) return err;
    if (msg.request_id == request_id) return QUORIN_ERR_SUCCESS;
    QUORIN_LOGW(session->log, "wait_for_session_message_ack: Got ACK for unexpected request ID %d", msg.request_id);
  }
}

HolepunchSession* quorin_holepunch_session_init(const QuorinPsnHosts* hosts, const std::string& access_token,
                                                const QuorinLog* log) {
  auto session = std::unique_ptr<HolepunchSession>(new (std::nothrow) HolepunchSession(hosts, log));
  // A failed allocation or HTTP client setup gives nullptr.
  if (!session || !session->http.valid()) return nullptr;
  session->auth_header = "Authorization: Bearer " + access_token;
  session->state = HOLEPUNCH_STATE_INIT;
  std::array<std::uint8_t, 16> uuid{};
  std::array<std::uint8_t, 2> sid{};
  // Every random field must be filled, or init returns nullptr and the unique_ptr frees the
  // session.
  if (random_bytes(uuid.data(), uuid.size()) != 0 || random_bytes(sid.data(), sid.size()) != 0 ||
      random_bytes(session->local_hashed_id.data(), session->local_hashed_id.size()) != 0 ||
      random_bytes(session->data1.data(), session->data1.size()) != 0 ||
      random_bytes(session->data2.data(), session->data2.size()) != 0) {
    return nullptr;
  }
  session->push_context_id = uuid_v4_text(uuid);
  // Two random bytes form the sid big-endian: 0x12 and 0x34 give 0x1234.
  session->sid = static_cast<std::uint16_t>(sid[0] << 8 | sid[1]);
  // The caller owns the session from here and hands it back to quorin_holepunch_session_fini.
  return session.release();
}

QuorinError quorin_holepunch_session_create(HolepunchSession* session) {
  HolepunchSession* s = session;
  if (s->hosts->api.empty()) return missing_host(s->log, "quorin_holepunch_session_create", "PSN web API");
  if (s->hosts->push_lookup.empty())
    return missing_host(s->log, "quorin_holepunch_session_create", "PSN push-server lookup");

  // The push channel is open before the session is created, so the session's notifications reach
  // the queue.
  QuorinError err = lookup_push_server(s);
  if (err != QUORIN_ERR_SUCCESS) return err;
  err = open_push_channel(s);
  if (err != QUORIN_ERR_SUCCESS) return err;
  err = http_create_session(s);
  if (err != QUORIN_ERR_SUCCESS) return err;

  // SESSION_CREATED and MEMBER_CREATED may arrive in either order; the loop runs until both bits
  // are set.
  const std::uint32_t done = HOLEPUNCH_STATE_CREATED | HOLEPUNCH_STATE_CLIENT_JOINED;
  while ((holepunch_session_state(s) & done) != done) {
    NotificationPtr n;
    err = s->queue.wait(NOTIFICATION_SESSION_CREATED | NOTIFICATION_MEMBER_CREATED, kNotificationWaitMs, &n, s->log);
    if (err != QUORIN_ERR_SUCCESS) return err;
    if (n->type == NOTIFICATION_SESSION_CREATED) {
      bool ok = false;
      // onlineId is stored even when missing, as an empty string; send_ps4_wakeup builds its URL
      // from it.
      s->online_id = string_at(n->json, {"to", "onlineId"}, &ok);
      holepunch_session_set_state(s, HOLEPUNCH_STATE_CREATED);
    } else if (n->type == NOTIFICATION_MEMBER_CREATED) {
      holepunch_session_set_state(s, HOLEPUNCH_STATE_CLIENT_JOINED);
    } else {
      QUORIN_LOGE(s->log, "Got unexpected notification of type %d", n->type);
      return QUORIN_ERR_UNKNOWN;
    }
    // A cancel returns here before the notification is removed from the queue.
    if (s->canceled.load()) return QUORIN_ERR_CANCELED;
    check_session(s, true);
    holepunch_session_log_state(s);
    s->queue.remove(n);
  }
  return QUORIN_ERR_SUCCESS;
}

QuorinError quorin_holepunch_session_start(HolepunchSession* session, const std::uint8_t* console_id,
                                           QuorinHolepunchConsoleType console_type) {
  HolepunchSession* s = session;
  const std::uint32_t state = holepunch_session_state(s);
  if (!(state & HOLEPUNCH_STATE_CREATED)) {
    QUORIN_LOGE(s->log, "quorin_holepunch_session_start: Holepunch session not created yet");
    return QUORIN_ERR_UNINITIALIZED;
  }
  if (state & HOLEPUNCH_STATE_STARTED) {
    QUORIN_LOGE(s->log, "quorin_holepunch_session_start: Holepunch session already started");
    return QUORIN_ERR_UNKNOWN;
  }
  {
    std::lock_guard lock(s->ids_mutex);
    s->console_type = console_type;
    // Only a PS5's id is copied from the caller, so console_id must then hold as many bytes as
    // s->console_id. A PS4's id comes from the member notification.
    if (console_type == QUORIN_HOLEPUNCH_CONSOLE_PS5) {
      std::copy(console_id, console_id + s->console_id.size(), s->console_id.begin());
    }
  }
  QuorinError err;
  if (console_type == QUORIN_HOLEPUNCH_CONSOLE_PS5) {
    err = send_ps5_command(s);
  } else {
    err = send_ps4_wakeup(s);
  }
  if (err != QUORIN_ERR_SUCCESS) return err;
  holepunch_session_set_state(s, HOLEPUNCH_STATE_DATA_SENT);

  const std::uint32_t done = HOLEPUNCH_STATE_CONSOLE_JOINED | HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED;
  while ((holepunch_session_state(s) & done) != done) {
    NotificationPtr n;
    err =
        s->queue.wait(NOTIFICATION_MEMBER_CREATED | NOTIFICATION_CUSTOMDATA1_UPDATED, kNotificationWaitMs, &n, s->log);
    // A timeout here is reported as HOST_DOWN, and any other queue error except a cancel as
    // UNKNOWN.
    if (err == QUORIN_ERR_TIMEOUT) {
      QUORIN_LOGE(s->log,
                  "quorin_holepunch_session_start: Timed out waiting for holepunch session start notifications.");
      return QUORIN_ERR_HOST_DOWN;
    }
    if (err == QUORIN_ERR_CANCELED) return err;
    if (err != QUORIN_ERR_SUCCESS) return QUORIN_ERR_UNKNOWN;
    if (n->type != NOTIFICATION_MEMBER_CREATED && n->type != NOTIFICATION_CUSTOMDATA1_UPDATED) {
      QUORIN_LOGE(s->log, "Got unexpected notification of type %d", n->type);
      return QUORIN_ERR_UNKNOWN;
    }
    // The notification is removed whether or not take_start_notification accepted it.
    err = take_start_notification(s, *n);
    s->queue.remove(n);
    if (err != QUORIN_ERR_SUCCESS) return err;
    if (s->canceled.load()) return QUORIN_ERR_CANCELED;
    check_session(s, false);
    holepunch_session_log_state(s);
  }
  return QUORIN_ERR_SUCCESS;
}

void quorin_holepunch_session_cancel(HolepunchSession* session) {
  if (!session) return;
  // A cancel reaches every kind of wait: the flag, the queue's waiters, the token used by socket
  // work, and state_cond for the push-open wait.
  session->canceled.store(true);
  session->queue.cancel();
  session->cancel_token.cancel();
  session->state_cond.notify_all();
}

QuorinError quorin_holepunch_session_keys(HolepunchSession* session, QuorinHolepunchKeys* out) {
  if (!(holepunch_session_state(session) & HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED)) return QUORIN_ERR_UNINITIALIZED;
  out->data1 = session->data1;
  out->data2 = session->data2;
  out->console_key = session->console_key;
  out->local_addr = session->local_addr;
  out->local_family = session->local_family;
  return QUORIN_ERR_SUCCESS;
}

void quorin_holepunch_session_fini(HolepunchSession* session) {
  if (!session) return;
  // Taking ownership frees the session when fini returns, after the steps below.
  std::unique_ptr<HolepunchSession> s(session);
  const std::uint32_t state = holepunch_session_state(s.get());
  // The server-side leave runs only when the channel opened and a session id exists; it then waits
  // at most kDeletionWaitMs for the deletion notice.
  if ((state & HOLEPUNCH_STATE_WS_OPEN) && s->push && !s->session_id.empty()) {
    PsnRequest r = request_to(s.get(), "quorin_holepunch_session_fini", "DELETE",
                              std::string(kSessionsPath) + "/" + s->session_id + "/members/me");
    r.headers.push_back(kContentType);
    PsnResponse response;
    if (s->http.perform(r, &response, s->log) != QUORIN_ERR_SUCCESS) {
      QUORIN_LOGE(s->log, "Couldn't remove our holepunch session gracefully from PlayStation servers.");
    } else {
      // Leaving is worth its short wait even after a cancel.
      s->queue.clear_cancel();
      NotificationPtr n;
      if (s->queue.wait(NOTIFICATION_MEMBER_DELETED | NOTIFICATION_SESSION_DELETED, kDeletionWaitMs, &n, s->log) ==
          QUORIN_ERR_SUCCESS) {
        holepunch_session_set_state(s.get(), HOLEPUNCH_STATE_DELETED);
        QUORIN_LOGI(s->log, "quorin_holepunch_session_fini: Holepunch session deleted.");
      }
    }
  }
  // The push channel stops before the network release, which also waits for UPnP discovery to end.
  if (s->push) s->push->stop();
  holepunch_session_release_network(s.get());
  // The bearer token is overwritten before the session is freed.
  std::fill(s->auth_header.begin(), s->auth_header.end(), '\0');
}

}  // namespace quorin
