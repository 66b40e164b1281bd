/*
 * Plays PSN's session manager and the console's side of it for one account. Handle routes each
 * authorized request by path and method; Create ties a new session to the newest push socket,
 * Command or WakeUp checks the start values and lets a console join, and Message answers the
 * client's session messages. Every notification goes out through the session's push socket, and
 * all session state is touched under mutex_. When a console link is set and its send succeeds, the
 * linked console's messages replace the scripted ones, arriving through FromConsole.
 */
#include "psn_sessions.h"

#include <cctype>

#include "accounts.h"
#include "psn_text.h"
#include "server.h"

namespace service_sim {

namespace {

using nlohmann::json;

constexpr const char* kSessions = "/api/sessionManager/v1/remotePlaySessions";
constexpr const char* kCommands = "/api/cloudAssistedNavigation/v2/users/me/commands";
constexpr const char* kProfileLookup = "/asm/v1/apps/me/baseUrls/userProfile";
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kUserAgent = "RpNetHttpUtilImpl";
constexpr const char* kCreated = "psn:sessionManager:sys:remotePlaySession:created";
constexpr const char* kMemberCreated = "psn:sessionManager:sys:rps:members:created";
constexpr const char* kMemberDeleted = "psn:sessionManager:sys:rps:members:deleted";
constexpr const char* kCustomData1 = "psn:sessionManager:sys:rps:customData1:updated";
constexpr const char* kMessageCreated = "psn:sessionManager:sys:rps:sessionMessage:created";
constexpr const char* kDeleted = "psn:sessionManager:sys:remotePlaySession:deleted";
// A deletion the psn-delete-own fault makes comes this late, so that the
// client is already waiting for what the session was to bring.
constexpr int kOwnDeletionDelayMs = 500;

// Every refusal has the same JSON shape, {"error":{"message":why}}, and `why` is also passed as
// JsonReply's third argument.
Reply Refuse(int status, const std::string& why) {
  return JsonReply(status, json{{"error", {{"message", why}}}}.dump(), why);
}

// Device ids are compared in lower case, because Command requires a lower-case duid while the
// configured console duid may be written in any case.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The text between `from` and the next quote, or "".
std::string QuotedAfter(const std::string& text, const std::string& from) {
  // For example, with from = "pushContextId":" and text containing "pushContextId":"abc", the
  // result is abc. A missing start or a missing closing quote both give "".
  const std::size_t a = text.find(from);
  if (a == std::string::npos) return "";
  const std::size_t b = text.find('"', a + from.size());
  return b == std::string::npos ? "" : text.substr(a + from.size(), b - a - from.size());
}

std::string Platform(const PsnConsole& console) {
  return console.ps4 ? "PS4" : "PS5";
}

// The console's request: its own sid, two candidates on its one address.
sim::SimConnRequest ConsoleRequest(const PsnOptions& options, const PsnConsole& console, int sid) {
  const std::size_t colon = options.candidate.rfind(':');
  const std::string addr = options.candidate.substr(0, colon);
  const int port = std::atoi(options.candidate.c_str() + colon + 1);
  sim::SimConnRequest r;
  r.sid = sid;
  r.skey = Base64(RandomBytes(16));
  r.nat_type = 2;
  // STATIC and LOCAL carry the same address and port, because the console has only the one
  // configured candidate.
  r.candidates = {{"STATIC", addr, "0.0.0.0", port, 0}, {"LOCAL", addr, "0.0.0.0", port, 0}};
  r.default_route_mac = "02:00:00:5e:10:01";
  r.account_id = options.account_id;
  r.platform = Platform(console);
  r.local_hashed_id = Base64(RandomBytes(20));
  return r;
}

}  // namespace

PsnSessions::PsnSessions(const PsnOptions& options, const Faults& faults, const PsnOAuth& oauth)
    : options_(options), faults_(faults), oauth_(oauth), client_duid_(Hex(RandomBytes(32), true)) {}

void PsnSessions::AddPush(const std::shared_ptr<PushSocket>& push) {
  std::lock_guard lock(mutex_);
  // This is only a weak reference: a later socket replaces it, and a socket that has gone away
  // reads back as empty in Create.
  newest_push_ = push;
}

std::optional<Reply> PsnSessions::Handle(const Request& request) {
  const std::string& t = request.target;
  // The query is removed only for matching. The exact-target checks below still compare t, so a
  // query string that is not expected is refused with 404.
  const std::string path = t.substr(0, t.find('?'));
  const std::string prefix = std::string(kSessions) + "/";
  const bool sessions = path == kSessions || path.rfind(prefix, 0) == 0;
  const std::string wake_prefix = "/profile/v1/users/";
  const std::string wake_suffix = "/remoteConsole/wakeUp";
  // The size check requires a nonempty online id between prefix and suffix. For example,
  // "/profile/v1/users/alice/remoteConsole/wakeUp" matches and later yields "alice".
  const bool wake = path.rfind(wake_prefix, 0) == 0 && path.size() > wake_prefix.size() + wake_suffix.size() &&
                    path.compare(path.size() - wake_suffix.size(), wake_suffix.size(), wake_suffix) == 0;
  // Returning nothing lets the caller try its other handlers. Once a path is recognised, a missing
  // token gives 401 before any method is checked.
  if (!sessions && !wake && path != kCommands && path != kProfileLookup) return std::nullopt;
  if (!oauth_.Authorized(request)) return Refuse(401, "no valid PSN access token");
  const std::string& m = request.method;
  // Create takes no query at all, while Check accepts either the bare path or "?view=v1.0".
  if (t == kSessions && m == "POST") return Create(request);
  if ((t == kSessions || t == std::string(kSessions) + "?view=v1.0") && m == "GET") return Check(request);
  if (path.rfind(prefix, 0) == 0) {
    const std::string rest = path.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    const std::string id = rest.substr(0, slash);
    const std::string what = slash == std::string::npos ? "" : rest.substr(slash);
    // Session messages and leaving require a target without a query (t == path).
    if (what == "/sessionMessage" && m == "POST" && t == path) return Message(request, id);
    if (what == "/members/me" && m == "DELETE" && t == path) return Leave(id);
  }
  if (t == kCommands && m == "POST") return Command(request);
  if (t == kProfileLookup && m == "GET") return ProfileLookup(request);
  // The wake-up is taken only with exactly "?platform=PS4"; the online id is the text between
  // prefix and suffix.
  if (wake && m == "POST" && t == path + "?platform=PS4")
    return WakeUp(request, path.substr(wake_prefix.size(), path.size() - wake_prefix.size() - wake_suffix.size()));
  return Refuse(404, "no such PSN request: " + m + " " + t);
}

json PsnSessions::Member(const std::string& duid, const std::string& platform) const {
  return {{"accountId", options_.account_id}, {"deviceUniqueId", duid}, {"platform", platform}};
}

void PsnSessions::Push(Session& session, const std::string& data_type, const json& data, int delay_ms) {
  // A session without a push socket still works over HTTP; it just gets no notifications.
  if (!session.push) return;
  const json to = {{"accountId", options_.account_id}, {"onlineId", options_.online_id}};
  session.push->Send({PsnNotification(data_type, to, data)}, delay_ms);
}

Reply PsnSessions::Create(const Request& request) {
  if (faults_.Has("psn-create-401")) return Refuse(401, "psn-create-401 fault: the session is not created");
  // The content type is compared as the exact whole string, including charset and spacing.
  if (request.Header("content-type") != kJsonType)
    return Refuse(400, "content type not application/json; charset=utf-8");
  // The expected body is rebuilt around the client's own pushContextId, so any other field, key
  // order or whitespace fails the equality test below.
  const std::string context = QuotedAfter(request.body, "\"pushContextId\":\"");
  const std::string expected =
      R"({"remotePlaySessions":[{"members":[{"accountId":"me","deviceUniqueId":"me","platform":"me","pushContexts":[{"pushContextId":")" +
      context + R"("}]}]}]})";
  if (request.body != expected) return Refuse(400, "session body differs from the expected form");
  if (!IsUuid4(context)) return Refuse(400, "pushContextId is not a UUIDv4: " + context);
  // The lock is taken only after every check that needs no shared state.
  std::lock_guard lock(mutex_);
  std::shared_ptr<PushSocket> push = newest_push_.lock();
  // A socket that has already ended is refused just like a missing one, so a session never starts
  // without a live push socket.
  if (!push || push->ended()) return Refuse(400, "no push socket open for the push context");
  Session session;
  session.id = RandomUuid4();
  // A session id one character short, which the client must refuse.
  if (faults_.Has("psn-session-id-35")) session.id.pop_back();
  session.push = push;
  const std::string id = session.id;
  // The session is moved into the map and s refers to the stored copy. id was copied first because
  // session is empty after the move.
  Session& s = sessions_[id] = std::move(session);
  const json client = Member(client_duid_, "WINDOWS");
  // The created notification is queued before the member notification, and both are queued before
  // the reply is returned.
  Push(s, kCreated, {{"sessionId", id}});
  Push(s, kMemberCreated, {{"sessionId", id}, {"members", json::array({client})}});
  const json answer = {{"remotePlaySessions", json::array({{{"sessionId", id}, {"members", json::array({client})}}})}};
  return JsonReply(200, answer.dump(), "session " + id + " for push context " + context);
}

Reply PsnSessions::Check(const Request& request) {
  // Check finds the session by this header rather than by the path.
  const std::string id = request.Header("x-psn-session-manager-session-ids");
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return Refuse(404, "X-PSN-SESSION-MANAGER-SESSION-IDS names no session: " + id);
  json members = json::array({Member(client_duid_, "WINDOWS")});
  // Once a console has joined, it is listed under console_candidate_duid, which is a random id
  // under the psn-join-other fault.
  if (it->second.console) members.push_back(Member(it->second.console_candidate_duid, Platform(*it->second.console)));
  const json answer = {{"remotePlaySessions", json::array({{{"sessionId", id}, {"members", members}}})}};
  return JsonReply(200, answer.dump(), "session " + id);
}

std::optional<Reply> PsnSessions::CheckStartValues(const std::string& session_id, const std::string& data1,
                                                   const std::string& data2, Session** session) {
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return Refuse(404, "no session " + session_id);
  // The 409 means the start values are taken only once per session, so a second command or wake-up
  // for the same session is refused.
  if (it->second.console) return Refuse(409, "the console was already asked to join " + session_id);
  const auto d1 = Unbase64(data1);
  const auto d2 = Unbase64(data2);
  // Both values must decode from Base64 to exactly 16 bytes; a value that fails to decode is
  // refused the same way as one of the wrong length.
  if (!d1 || !d2 || d1->size() != 16 || d2->size() != 16)
    return Refuse(400, "data1 and data2 are not Base64 of 16 bytes");
  PrintLine("psn data1 " + Hex(*d1, false) + " data2 " + Hex(*d2, false));
  *session = &it->second;
  it->second.data1 = *d1;
  it->second.data2 = *d2;
  return std::nullopt;
}

Reply PsnSessions::Command(const Request& request) {
  if (request.Header("content-type") != kJsonType || request.Header("user-agent") != kUserAgent)
    return Refuse(400, "content type or user agent not as expected");
  // Parsing with exceptions off: a malformed body gives a discarded value instead of throwing.
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return Refuse(400, "command body is not JSON");
  const json detail = body.value("commandDetail", json::object());
  const json duid = detail.value("duid", json());
  const json params = detail.value("parameters", json::object()).value("initialParams", json());
  if (!duid.is_string() || !params.is_string()) return Refuse(400, "no duid or initialParams text");
  // The exact body is rebuilt with initialParams as quote-escaped JSON text, so the client must
  // send the command as one fixed-order string with its parameters embedded as a string.
  const std::string expected = R"({"commandDetail":{"commandType":"remotePlay","duid":")" + duid.get<std::string>() +
                               R"(","messageDestination":"SQS","parameters":{"initialParams":")" +
                               EscapeQuotes(params.get<std::string>()) + R"("},"platform":"PS5"}})";
  if (request.body != expected) return Refuse(400, "command body differs from the expected form");
  const json initial = json::parse(params.get<std::string>(), nullptr, false);
  if (initial.is_discarded() || !initial.value("sessionId", json()).is_string() ||
      !initial.value("data1", json()).is_string() || !initial.value("data2", json()).is_string())
    return Refuse(400, "initialParams is not the expected JSON");
  const std::string sid = initial["sessionId"], d1 = initial["data1"], d2 = initial["data2"];
  // accountId is inserted without quotes, so the client must write it as a bare number, while
  // roomId must be the literal 0.
  const std::string expected_params = "{\"accountId\":" + options_.account_id + ",\"roomId\":0,\"sessionId\":\"" + sid +
                                      "\",\"clientType\":\"Windows\",\"data1\":\"" + d1 + "\",\"data2\":\"" + d2 +
                                      "\"}";
  if (params.get<std::string>() != expected_params) return Refuse(400, "initialParams differ from the expected form");
  if (!IsHex(duid.get<std::string>(), 64, true)) return Refuse(400, "duid is not 64 lower-case hexadecimal digits");
  std::lock_guard lock(mutex_);
  Session* session = nullptr;
  // On success, CheckStartValues has already stored data1 and data2 on the session.
  if (auto refused = CheckStartValues(sid, d1, d2, &session)) return *refused;
  for (const PsnConsole& console : options_.consoles) {
    // Only PS5 entries are candidates, and the first whose lower-cased duid equals the command's
    // duid answers.
    if (console.ps4 || Lower(console.duid) != duid.get<std::string>()) continue;
    // Under psn-delete-own=start the command still gets 200 with "{}", but the session is gone and
    // the console never joins.
    if (DeletedOwnSession(*session, "start")) return JsonReply(200, "{}", "remote-play command for " + console.name);
    ConsoleJoins(*session, console);
    return JsonReply(200, "{}", "remote-play command for " + console.name);
  }
  return Refuse(404, "no PS5 on the account with duid " + duid.get<std::string>());
}

Reply PsnSessions::ProfileLookup(const Request& request) {
  if (request.Header("host").empty() || request.Header("connection") != "Keep-Alive" ||
      request.Header("content-type") != kJsonType || request.Header("user-agent") != kUserAgent)
    return Refuse(400, "Host, Connection, Content-Type or User-Agent not as expected");
  return JsonReply(200, json{{"url", origin_ + "/profile"}}.dump(), "profile base address");
}

Reply PsnSessions::WakeUp(const Request& request, const std::string& online_id) {
  const std::string host = origin_.substr(origin_.find("://") + 3);
  if (request.Header("host") != host || request.Header("connection") != "Keep-Alive" ||
      request.Header("content-type") != kJsonType || request.Header("user-agent") != kUserAgent)
    return Refuse(400, "Host (" + request.Header("host") + "), Connection, Content-Type or User-Agent not as expected");
  if (faults_.Has("psn-wakeup-404")) return Refuse(404, "psn-wakeup-404 fault");
  if (online_id != options_.online_id) return Refuse(404, "no user " + online_id);
  const json body = json::parse(request.body, nullptr, false);
  const json data = body.is_discarded() ? json() : body.value("data", json());
  if (!data.is_object() || !data.value("data1", json()).is_string() || !data.value("data2", json()).is_string() ||
      !data.value("sessionId", json()).is_string())
    return Refuse(400, "wake-up body is not the expected JSON");
  const std::string d1 = data["data1"], d2 = data["data2"], sid = data["sessionId"];
  // The expected text keeps "roomId": 0 with a space and fixes the key order, so only a
  // byte-identical body passes.
  const std::string expected = R"({"data":{"clientType":"Windows","data1":")" + d1 + R"(","data2":")" + d2 +
                               R"(","roomId": 0,"protocolVer":"10.0","sessionId":")" + sid +
                               R"("},"dataTypeSuffix":"remotePlay"})";
  if (request.body != expected) return Refuse(400, "wake-up body differs from the expected form");
  std::lock_guard lock(mutex_);
  Session* session = nullptr;
  if (auto refused = CheckStartValues(sid, d1, d2, &session)) return *refused;
  for (const PsnConsole& console : options_.consoles) {
    // The first PS4 in the configured consoles answers; the wake-up does not pick a PS4 by its
    // duid.
    if (!console.ps4) continue;
    if (DeletedOwnSession(*session, "start")) return JsonReply(200, "{}", "PS4 wake-up for " + console.name);
    ConsoleJoins(*session, console);
    return JsonReply(200, "{}", "PS4 wake-up for " + console.name);
  }
  return Refuse(404, "no PS4 on the account");
}

void PsnSessions::ConsoleJoins(Session& s, const PsnConsole& console) {
  s.console = &console;
  // With psn-join-other, the member announced to the client has a random 64-digit lower-case id,
  // not the commanded console's.
  s.console_candidate_duid = faults_.Has("psn-join-other") ? Hex(RandomBytes(32), true) : console.duid;
  std::size_t key_size = 16;
  // psn-customdata1 sets the key length in bytes; without it the key is 16 bytes.
  if (const auto size = faults_.Value("psn-customdata1")) key_size = static_cast<std::size_t>(std::stoi(*size));
  const std::string key = RandomBytes(key_size);
  PrintLine("psn console key " + Hex(key.substr(0, 16), false) + " (customData1 of " + std::to_string(key_size) +
            " bytes)");
  const std::string platform = Platform(console);
  std::vector<std::string> texts;
  const json to = {{"accountId", options_.account_id}, {"onlineId", options_.online_id}};
  texts.push_back(
      PsnNotification(kMemberCreated, to,
                      {{"sessionId", s.id}, {"members", json::array({Member(s.console_candidate_duid, platform)})}}));
  // The key is Base64-encoded twice before it goes into customData1.
  texts.push_back(PsnNotification(kCustomData1, to, {{"sessionId", s.id}, {"customData1", Base64(Base64(key))}}));
  // Another session of the account ends meanwhile: its deletion reaches this push socket too.
  if (faults_.Has("psn-delete-other")) texts.push_back(PsnNotification(kDeleted, to, {{"sessionId", RandomUuid4()}}));
  // The console's sid is 1 plus a random byte times 200, so it lies between 1 and 51001. For
  // example, byte 3 gives 601.
  s.console_sid = 1 + static_cast<unsigned char>(RandomBytes(1)[0]) * 200;
  // The first message the console sends, the OFFER or TERMINATE below, carries request id 1.
  // Message's ACCEPT answer counts on from here.
  s.console_request = 1;
  // The linked console keys the registration through PSN with the client's
  // start values and the key it published.
  std::string published = key.substr(0, 16);
  // A key shorter than 16 bytes is padded with zero bytes. For example, a key of 8 bytes is
  // published as those 8 bytes followed by 8 zeros. A longer key is cut to its first 16 bytes.
  published.resize(16, '\0');
  // The link line reads "join SESSION ACCOUNT PLATFORM DATA1 DATA2 KEY", with the last three in
  // hex. A false return, or no link at all, means the scripted console plays its part below.
  if (console_link_ && console_link_("join " + s.id + " " + options_.account_id + " " + platform + " " +
                                     Hex(s.data1, false) + " " + Hex(s.data2, false) + " " + Hex(published, false))) {
    // The linked console sends its own OFFER once it has its candidates.
    s.relayed = true;
    PrintLine("psn console " + console.name + " joins session " + s.id + " through its link");
    // On the relayed path the queued texts hold no OFFER, only the member, key and optional
    // deletion. console_delay_ms delays the first of them.
    if (s.push) s.push->Send(std::move(texts), options_.console_delay_ms);
    return;
  }
  std::string text;
  if (faults_.Has("psn-terminate")) {
    // With psn-terminate, the console answers with a TERMINATE instead of an OFFER, under the same
    // request id 1.
    text = SessionMessageText("TERMINATE", s.console_request, 0, "{}");
  } else {
    std::string request = sim::sim_conn_request_json(ConsoleRequest(options_, console, s.console_sid));
    if (faults_.Has("psn-offer-empty-peer-addr")) {
      // The console leaves the value out altogether: "localPeerAddr":,
      const std::size_t at = request.find("\"localPeerAddr\":") + 16;
      request.erase(at, request.find('}', at) + 1 - at);
    }
    text = SessionMessageText("OFFER", s.console_request, 0, request);
  }
  // The OFFER notification is kept on the session so that psn-offer-repeat can send it again from
  // Message.
  s.console_offer = PsnNotification(kMessageCreated, to,
                                    {{"sessionId", s.id},
                                     {"sessionMessage",
                                      {{"channel", "remote_play:1"},
                                       {"payload", SessionMessagePayload(text)},
                                       {"from", Member(console.duid, platform)}}}});
  texts.push_back(s.console_offer);
  PrintLine("psn console " + console.name + " joins session " + s.id);
  if (s.push) s.push->Send(std::move(texts), options_.console_delay_ms);
}

Reply PsnSessions::Message(const Request& request, const std::string& session_id) {
  if (request.Header("content-type") != kJsonType)
    return Refuse(400, "content type not application/json; charset=utf-8");
  std::string why;
  // The body is parsed and validated first; why carries the reason for a refusal.
  const auto message = ReadClientMessage(request.body, &why);
  if (!message) return Refuse(400, "session message: " + why);
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return Refuse(404, "no session " + session_id);
  Session& s = it->second;
  // A message is accepted only after a console has joined through Command or WakeUp.
  if (!s.console) return Refuse(409, "no console in session " + session_id);
  // The "to" member must name the account's joined console: its duid is compared in lower case and
  // its platform must match.
  if (message->account_id != options_.account_id || message->duid != Lower(s.console->duid) ||
      message->platform != Platform(*s.console))
    return Refuse(400, "\"to\" is not the account's console: " + message->account_id + " " + message->duid + " " +
                           message->platform);
  const std::string req = std::to_string(message->request_id);
  // Under psn-delete-own=punch, the client's OFFER still gets 204, but the session is deleted and
  // no answer follows.
  if (message->action == "OFFER" && DeletedOwnSession(s, "punch"))
    return Reply{204, "", "application/json", "session message OFFER"};
  const json to = {{"accountId", options_.account_id}, {"onlineId", options_.online_id}};
  auto console_says = [&](const std::string& text) {
    return PsnNotification(kMessageCreated, to,
                           {{"sessionId", s.id},
                            {"sessionMessage",
                             {{"channel", "remote_play:1"},
                              {"payload", SessionMessagePayload(text)},
                              {"from", Member(s.console->duid, Platform(*s.console))}}}});
  };
  // A relayed session passes the client's message on unchanged in meaning, re-encoded, as "message
  // SESSION TEXT". Its reply then comes through FromConsole.
  if (s.relayed) {
    const std::string text =
        SessionMessageText(message->action, message->request_id, message->error,
                           message->request ? sim::sim_conn_request_json(*message->request) : "{}");
    PrintLine("psn relays " + message->action + " reqId=" + req + " to the console");
    if (!console_link_ || !console_link_("message " + s.id + " " + text))
      return Refuse(503, "the console's link is gone");
    return Reply{204, "", "application/json", "session message " + message->action};
  }
  std::vector<std::string> answers;
  // The scripted console only logs a RESULT or TERMINATE from the client. answers stays empty, so
  // nothing is sent back.
  if (message->action == "RESULT") {
    PrintLine("psn console got RESULT reqId=" + req);
  } else if (message->action == "TERMINATE") {
    PrintLine("psn console got TERMINATE reqId=" + req);
  } else if (message->action == "OFFER") {
    PrintLine("psn console got OFFER reqId=" + req + " with " + std::to_string(message->request->candidates.size()) +
              " candidates");
    // The console sends its offer again while the client is punching.
    if (faults_.Has("psn-offer-repeat")) {
      // The repeated OFFER goes before the RESULT that answers the client's OFFER.
      answers.push_back(s.console_offer);
      PrintLine("psn console repeats its OFFER reqId=" + std::to_string(s.console_request));
    }
    // The RESULT reuses the client's request id, so the client can match the acknowledgment to its
    // OFFER.
    answers.push_back(console_says(SessionMessageText("RESULT", message->request_id, 0, "{}")));
  } else {
    PrintLine("psn console got ACCEPT reqId=" + req);
    answers.push_back(console_says(SessionMessageText("RESULT", message->request_id, 0, "{}")));
    // The console's ACCEPT starts from its own request with its own sid. It then takes the
    // client's sid as peer_sid and echoes the client's candidates back. The skey is Base64 of 16
    // zero bytes, and nat_type is 0.
    sim::SimConnRequest accept = ConsoleRequest(options_, *s.console, s.console_sid);
    accept.peer_sid = message->request->sid;
    accept.skey = Base64(std::string(16, '\0'));
    accept.nat_type = 0;
    accept.candidates = message->request->candidates;
    answers.push_back(
        console_says(SessionMessageText("ACCEPT", ++s.console_request, 0, sim::sim_conn_request_json(accept))));
  }
  if (s.push) s.push->Send(std::move(answers));
  return Reply{204, "", "application/json", "session message " + message->action};
}

bool PsnSessions::DeletedOwnSession(Session& s, const std::string& when) {
  // This is true only when the fault's value equals `when`, so a fault set to "start" never acts
  // at "punch", and the other way round.
  if (faults_.Value("psn-delete-own") != when) return false;
  const std::string id = s.id;
  PrintLine("psn deletes session " + id +
            (when == "start" ? " while the console is awaited" : " while the client punches"));
  // The deletion is queued on the push socket before the session is erased. The reference to s is
  // not used after the erase.
  Push(s, kDeleted, {{"sessionId", id}}, kOwnDeletionDelayMs);
  sessions_.erase(id);
  return true;
}

void PsnSessions::SetConsoleLink(std::function<bool(const std::string& line)> send) {
  std::lock_guard lock(mutex_);
  console_link_ = std::move(send);
}

void PsnSessions::FromConsole(const std::string& line) {
  const std::string kMessage = "message ";
  // The search starts after "message ", so the first space found ends the session id. For example,
  // "message abc OFFER,x" gives the id "abc" and the text "OFFER,x".
  const std::size_t space = line.find(' ', kMessage.size());
  if (line.rfind(kMessage, 0) != 0 || space == std::string::npos) {
    PrintLine("psn console link: unknown line " + line);
    return;
  }
  const std::string id = line.substr(kMessage.size(), space - kMessage.size());
  const std::string text = line.substr(space + 1);
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  // Lines for unknown sessions, or for sessions without a joined console, are only logged and
  // dropped.
  if (it == sessions_.end() || !it->second.console) {
    PrintLine("psn console link: no session " + id);
    return;
  }
  Session& s = it->second;
  // Only the text up to the first comma is logged.
  PrintLine("psn console says " + text.substr(0, text.find(',')));
  Push(s, kMessageCreated,
       {{"sessionId", s.id},
        {"sessionMessage",
         {{"channel", "remote_play:1"},
          {"payload", SessionMessagePayload(text)},
          {"from", Member(s.console->duid, Platform(*s.console))}}}});
}

Reply PsnSessions::Leave(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return Refuse(404, "no session " + session_id);
  Session& s = it->second;
  // The client's member deletion is announced before the session deletion, and both are queued
  // before the session and its push reference are erased.
  Push(s, kMemberDeleted, {{"sessionId", s.id}, {"members", json::array({Member(client_duid_, "WINDOWS")})}});
  Push(s, kDeleted, {{"sessionId", s.id}});
  sessions_.erase(it);
  return Reply{204, "", "application/json", "left session " + session_id};
}

}  // namespace service_sim
