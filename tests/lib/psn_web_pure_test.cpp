// The PSN web side's pure parts: session messages at both levels of
// escaping (written and read), the empty "localPeerAddr" fix-up, customData1
// sizes, the console list's reader, the state line, and the notification
// queue's waits.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_sink.h"
#include "remote/candidate.h"
#include "remote/holepunch_state.h"
#include "remote/notification_queue.h"
#include "remote/psn_devices.h"
#include "remote/psn_requests.h"
#include "remote/session_message.h"

namespace {

using namespace quorin;
using testing_support::LogSink;

// Deleter that drops the json-c reference, so each JsonPtr frees its parsed tree when it goes out
// of scope.
struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Parses with an explicit length and checks the tokener's status, so text that ends partway
// through a value gives null rather than a partial object, and the caller's ASSERT_TRUE then fails
// with the body printed.
JsonPtr parse(const std::string& text) {
  json_tokener* tok = json_tokener_new();
  JsonPtr obj(json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size())));
  const bool complete = json_tokener_get_error(tok) == json_tokener_success;
  json_tokener_free(tok);
  return complete ? std::move(obj) : nullptr;
}

// Tolerates a null object, so lookups chained through a missing member just carry null down to
// str() instead of crashing.
json_object* get(json_object* o, const char* key) {
  json_object* v = nullptr;
  return o && json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

// json_object_get_string gives a number's JSON text too, so numeric members compare as strings; a
// missing member shows as "<missing>" in the failure message.
std::string str(json_object* o) {
  return o ? json_object_get_string(o) : "<missing>";
}

// Base64 written by OpenSSL, not by the code under test.
std::string b64(const std::string& bytes) {
  // Four output characters per started 3-byte group, plus one for the NUL that EVP_EncodeBlock
  // writes; for example 16 bytes need 4*6+1 = 25, and the resize to n drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(SessionMessage, BodyDecodesTwiceIntoTheMessageAndItsRequest) {
  ConnectionRequest req;
  req.sid = 4660;
  req.nat_type = 2;
  Candidate local;
  local.type = CandidateType::LOCAL;
  local.addr = "192.168.1.20";
  local.port = 50001;
  req.candidates = {local};
  std::array<std::uint8_t, 32> console{};
  console[0] = 0xAB;
  console[31] = 0x01;
  // The same account id goes into the connection request and into the message's addressing, so
  // both levels can be checked against it.
  const std::string body =
      session_message_body(holepunch_message_text(HOLEPUNCH_OFFER, 3, 0, connection_request_json(req, 1234567890123LL)),
                           1234567890123LL, console, true);

  JsonPtr outer = parse(body);
  ASSERT_TRUE(outer) << body;
  EXPECT_EQ(str(get(outer.get(), "channel")), "remote_play:1");
  json_object* to = json_object_array_get_idx(get(outer.get(), "to"), 0);
  // Because str() stringifies numbers, this holds whether the account id is written as a JSON
  // number or a string.
  EXPECT_EQ(str(get(to, "accountId")), "1234567890123");
  // Lowercase hex of all 32 console bytes: "ab", then 30 zero bytes as 60 '0's, then "01", 64
  // characters in all.
  EXPECT_EQ(str(get(to, "deviceUniqueId")), "ab" + std::string(60, '0') + "01");
  EXPECT_EQ(str(get(to, "platform")), "PS5");

  const std::string payload = str(get(outer.get(), "payload"));
  const std::string prefix = "ver=1.0, type=text, body=";
  // rfind at position 0 is a starts-with test; the inner message is JSON only after this fixed
  // text prefix.
  ASSERT_EQ(payload.rfind(prefix, 0), 0u) << payload;
  // The outer parse has already removed one level of escaping, so the remaining text parses as
  // plain JSON.
  JsonPtr inner = parse(payload.substr(prefix.size()));
  ASSERT_TRUE(inner) << payload;
  EXPECT_EQ(str(get(inner.get(), "action")), "OFFER");
  EXPECT_EQ(json_object_get_int(get(inner.get(), "reqId")), 3);
  json_object* conn = get(inner.get(), "connRequest");
  // 4660 is 0x1234, the sid set above.
  EXPECT_EQ(json_object_get_int(get(conn, "sid")), 4660);
  EXPECT_EQ(str(get(json_object_array_get_idx(get(conn, "candidate"), 0), "addr")), "192.168.1.20");

  // And what we wrote reads back through the receiving side.
  SessionMessage msg;
  LogSink sink;
  // Feeds the unwrapped text to the receiving side's parser, so writer and reader are checked
  // against each other.
  ASSERT_EQ(session_message_parse(payload.substr(prefix.size()), msg, &sink.log), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(msg.action, HOLEPUNCH_OFFER);
  ASSERT_TRUE(msg.conn_request);
  EXPECT_EQ(msg.conn_request->candidates.at(0).port, 50001);
}

// A notification as PSN delivers it: the console's message text inside the
// payload string, quotes escaped once.
std::string notification_with(const std::string& escaped_text) {
  // Raw strings keep the backslashes of the escaped text verbatim; json-c removes them once when
  // it reads the payload string, as it would for PSN's delivery.
  return R"({"dataType":"psn:sessionManager:sys:rps:sessionMessage:created","body":{"data":{"sessionMessage":)"
         R"({"payload":"ver=1.0, type=text, body=)" +
         escaped_text + R"("}}}})";
}

TEST(SessionMessage, ReadFromANotification) {
  struct Case {
    const char* name;
    std::string text;
    QuorinError want;
    int action;
    bool has_request;
  };
  // Written with escaped quotes because it lands inside the payload string; "%s" marks where the
  // localPeerAddr value goes.
  const std::string conn =
      R"({\"sid\":77,\"peerSid\":0,\"skey\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"natType\":2,\"candidate\":[)"
      R"({\"type\":\"STATIC\",\"addr\":\"198.51.100.7\",\"mappedAddr\":\"0.0.0.0\",\"port\":9303,\"mappedPort\":0}],)"
      R"(\"defaultRouteMacAddr\":\"\",\"localPeerAddr\":%s,\"localHashedId\":\"\"})";
  // Replaces the placeholder; an empty peer leaves `"localPeerAddr":,`, which is not valid JSON
  // until the fix-up tested below replaces it.
  auto with_peer = [&](const std::string& peer) {
    std::string c = conn;
    c.replace(c.find("%s"), 2, peer);
    return R"({\"action\":\"OFFER\",\"reqId\":7,\"error\":0,\"connRequest\":)" + c + "}";
  };
  // An unknown action still parses, with action 0; only a missing reqId or connRequest is refused
  // as INVALID_DATA.
  const std::vector<Case> cases = {
      {"offer with an address object", with_peer(R"({\"accountId\":\"1\",\"platform\":\"PS5\"})"), QUORIN_ERR_SUCCESS,
       HOLEPUNCH_OFFER, true},
      {"offer with an empty localPeerAddr", with_peer(""), QUORIN_ERR_SUCCESS, HOLEPUNCH_OFFER, true},
      {"result with an empty request", R"({\"action\":\"RESULT\",\"reqId\":7,\"error\":0,\"connRequest\":{}})",
       QUORIN_ERR_SUCCESS, HOLEPUNCH_RESULT, false},
      {"terminate", R"({\"action\":\"TERMINATE\",\"reqId\":2,\"error\":0,\"connRequest\":{}})", QUORIN_ERR_SUCCESS,
       HOLEPUNCH_TERMINATE, false},
      {"an action we do not know", R"({\"action\":\"HELLO\",\"reqId\":2,\"error\":0,\"connRequest\":{}})",
       QUORIN_ERR_SUCCESS, 0, false},
      {"no reqId", R"({\"action\":\"RESULT\",\"error\":0,\"connRequest\":{}})", QUORIN_ERR_INVALID_DATA, 0, false},
      {"no connRequest", R"({\"action\":\"RESULT\",\"reqId\":1,\"error\":0})", QUORIN_ERR_INVALID_DATA, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonPtr n = parse(notification_with(c.text));
    ASSERT_TRUE(n);
    LogSink sink;
    SessionMessage msg;
    EXPECT_EQ(session_message_from_notification(n.get(), msg, &sink.log), c.want);
    if (c.want != QUORIN_ERR_SUCCESS) {
      // Every refused case logs the same schema line exactly once, whichever member is missing.
      EXPECT_EQ(sink.count("session_message_parse: Unexpected JSON schema for holepunch session message."), 1);
      continue;
    }
    EXPECT_EQ(msg.action, c.action);
    EXPECT_EQ(msg.conn_request.has_value(), c.has_request);
    if (c.has_request) {
      EXPECT_EQ(msg.conn_request->sid, 77u);
    }
  }
  LogSink sink;
  SessionMessage msg;
  // Parsed directly, without the notification wrapper, to check the line naming the missing reqId,
  // matched exactly as the code under test logs it.
  session_message_parse(R"({"action":"RESULT","error":0,"connRequest":{}})", msg, &sink.log);
  EXPECT_EQ(sink.count("Coudln't parse reqid field from message json."), 1);
}

TEST(SessionMessage, EmptyLocalPeerAddrBecomesAnEmptyObject) {
  // Only an empty value is replaced with {}; an existing object and a message without the key pass
  // through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"localPeerAddr":,"x":1})", R"({"localPeerAddr":{},"x":1})"},
      {R"({"localPeerAddr":{"a":1}})", R"({"localPeerAddr":{"a":1}})"},
      {R"({"other":1})", R"({"other":1})"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fix_local_peer_addr(in), want) << in;
}

// The key is base64-encoded twice. 16 bytes give 24 characters, then 32; 18 bytes also give 24,
// then 32; 15 give 20, then 28; and 21 give 28, then 40. So only 16 and 18 have the expected
// length, and from 18 the decoder keeps 16 bytes and logs the 2 extras.
TEST(SessionMessage, CustomData1Sizes) {
  struct Case {
    std::size_t key_bytes;
    QuorinError want;
    const char* line;
  };
  const std::vector<Case> cases = {
      {16, QUORIN_ERR_SUCCESS, nullptr},
      {18, QUORIN_ERR_SUCCESS, "decode_customdata1: customData1 contains 2 extra byte(s); ignoring extras"},
      {15, QUORIN_ERR_INVALID_DATA, nullptr},
      {21, QUORIN_ERR_INVALID_DATA, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_bytes);
    std::string key;
    // Distinct byte values, so a check of the first 16 bytes shows that the right ones were kept.
    for (std::size_t i = 0; i < c.key_bytes; ++i) key.push_back(static_cast<char>(0xF0 + i));
    const std::string text = b64(b64(key));
    if (c.key_bytes == 16 || c.key_bytes == 18) {
      EXPECT_EQ(text.size(), kCustomData1Chars);
    }
    std::array<std::uint8_t, 16> out{};
    LogSink sink;
    EXPECT_EQ(decode_customdata1(text, out, &sink.log), c.want);
    if (c.line) {
      EXPECT_EQ(sink.count(c.line), 1);
    }
    if (c.want == QUORIN_ERR_SUCCESS) {
      // Only the first 16 key bytes are expected; for 18 the trailing two are dropped.
      EXPECT_EQ(std::string(out.begin(), out.end()), key.substr(0, 16));
    }
  }
}

TEST(PsnRequests, Ps5CommandCarriesItsParametersAsAString) {
  std::array<std::uint8_t, 32> console{};
  console.fill(0xC3);
  std::array<std::uint8_t, 16> d1{};
  std::array<std::uint8_t, 16> d2{};
  d1.fill(0xFF);
  // d1 is all 0xFF and d2 all zeros, so data1 is distinguishable in the encoded parameters.
  const std::string body = ps5_command_body(console, 987654321LL, "0f8fad5b-d9cb-469f-a165-70867728950e", d1, d2);
  JsonPtr outer = parse(body);
  ASSERT_TRUE(outer) << body;
  json_object* detail = get(outer.get(), "commandDetail");
  std::string duid;
  // The duid is the 32 console bytes as 64 lowercase hex characters.
  for (int i = 0; i < 32; ++i) duid += "c3";
  EXPECT_EQ(str(get(detail, "duid")), duid);
  EXPECT_EQ(str(get(detail, "platform")), "PS5");
  // initialParams is a JSON document carried as a string value, so it needs a second parse.
  JsonPtr params = parse(str(get(get(detail, "parameters"), "initialParams")));
  ASSERT_TRUE(params);
  EXPECT_EQ(json_object_get_int64(get(params.get(), "accountId")), 987654321LL);
  EXPECT_EQ(str(get(params.get(), "sessionId")), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(str(get(params.get(), "clientType")), "Windows");
  EXPECT_EQ(str(get(params.get(), "data1")), b64(std::string(16, '\xFF')));
}

// The version nibble is forced to 4 and the variant bits to 10. With all-ones input, byte 6
// becomes 0x4F and byte 8 becomes 0xBF; with all-zeros input they become 0x40 and 0x80.
TEST(PsnRequests, UuidAndUrlHost) {
  std::array<std::uint8_t, 16> ones{};
  ones.fill(0xFF);
  EXPECT_EQ(uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(uuid_v4_text({}), "00000000-0000-4000-8000-000000000000");
  // The scheme is stripped and any port kept, while the path, query and fragment are dropped; a
  // URL without a scheme works too.
  for (const auto& [url, host] :
       std::vector<std::pair<std::string, std::string>>{{"https://profile.example:8443/base", "profile.example:8443"},
                                                        {"http://a.example?x=1", "a.example"},
                                                        {"b.example#frag", "b.example"}}) {
    EXPECT_EQ(url_host(url), host);
  }
}

TEST(PsnDevices, ListReadOrRefusedWhole) {
  // 64 'a' characters decode to 32 bytes of 0xAA.
  const std::string duid(64, 'a');
  const std::string good =
      R"({"clients":[{"duid":")" + duid +
      R"(","device":{"enabledFeatures":["x","remotePlay"],"name":"Living room"}},)"
      R"({"duid":")" +
      duid + R"(","device":{"enabledFeatures":[],"name":"A name that is longer than thirty-two bytes"}}]})";
  std::vector<QuorinDeviceInfo> out;
  LogSink sink;
  ASSERT_EQ(psn_devices_parse(good, &out, &sink.log), QUORIN_ERR_SUCCESS);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "Living room");
  EXPECT_TRUE(out[0].remote_play_enabled);
  EXPECT_EQ(out[0].device_id[0], 0xAA);
  // Names are cut to 32 bytes: "A name that is longer than thirt" is exactly 32 characters.
  EXPECT_EQ(out[1].name, "A name that is longer than thirt");
  EXPECT_FALSE(out[1].remote_play_enabled);

  // One bad client refuses the whole list; each case breaks a different member, and the log names
  // that member.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"clients":{}})", "\"clients\""},
      {R"({"clients":[{"device":{"enabledFeatures":[],"name":"x"}}]})", "\"duid\""},
      {R"({"clients":[{"duid":")" + duid + R"(","device":{"name":"x"}}]})", "\"enabledFeatures\""},
      {R"({"clients":[{"duid":")" + duid + R"(","device":{"enabledFeatures":[],"name":5}}]})", "\"name\""},
  };
  for (const auto& [json, member] : bad) {
    LogSink s;
    // Pre-filled with one entry to show that a refusal leaves the output empty rather than
    // untouched.
    out.assign(1, {});
    EXPECT_EQ(psn_devices_parse(json, &out, &s.log), QUORIN_ERR_INVALID_DATA) << json;
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(s.count("quorin_holepunch_list_devices: JSON does not contain " + member + " field"), 1) << json;
  }
}

// The line lists the set bits in a fixed order; zero gives "[ ]".
TEST(HolepunchState, LineNamesTheSetBitsInItsOrder) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, "[ ]"},
      {HOLEPUNCH_STATE_INIT, "[ \u2705INIT ]"},
      // DELETED is listed third, whatever its bit.
      {HOLEPUNCH_STATE_INIT | HOLEPUNCH_STATE_WS_OPEN | HOLEPUNCH_STATE_CREATED | HOLEPUNCH_STATE_DELETED,
       "[ \u2705INIT \u2705WS_OPEN \u2705DELETED \u2705CREATED ]"},
      // The open-failure mark is not part of the line.
      {HOLEPUNCH_STATE_DATA_ESTABLISHED | HOLEPUNCH_STATE_WS_OPEN_FAILED, "[ \u2705DATA_ESTABLISHED ]"},
  };
  for (const auto& [state, want] : cases) EXPECT_EQ(holepunch_state_text(state), want) << state;
}

// The four cases fix it: true with CTRL_OFFER_RECEIVED alone or with DATA_OFFER_RECEIVED added,
// false with only CUSTOMDATA1_RECEIVED, and false with CTRL_OFFER_RECEIVED and CTRL_ESTABLISHED
// but no data offer.
TEST(HolepunchState, RepeatedOffersAreAcknowledgedOnlyWhilePunching) {
  EXPECT_FALSE(holepunch_acks_offers(HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED));
  EXPECT_TRUE(holepunch_acks_offers(HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED));
  EXPECT_FALSE(holepunch_acks_offers(HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED | HOLEPUNCH_STATE_CTRL_ESTABLISHED));
  EXPECT_TRUE(holepunch_acks_offers(HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED | HOLEPUNCH_STATE_CTRL_ESTABLISHED |
                                    HOLEPUNCH_STATE_DATA_OFFER_RECEIVED));
}

// A notification with no JSON and empty text, since the queue's waits look only at the type.
std::shared_ptr<Notification> note(NotificationType type) {
  return std::make_shared<Notification>(type, nullptr, std::string());
}

TEST(NotificationQueue, WaitsResumeAfterTheLastElementSeen) {
  struct Case {
    const char* name;
    std::vector<NotificationType> queued;  // before the wait
    std::vector<NotificationType> burst;   // pushed together while it waits
    // Each case passes a single type as the mask the wait matches.
    int mask;
    QuorinError want;
    NotificationType found;
  };
  const std::vector<Case> cases = {
      {"already queued behind another",
       {NOTIFICATION_MEMBER_DELETED, NOTIFICATION_SESSION_CREATED},
       {},
       NOTIFICATION_SESSION_CREATED,
       QUORIN_ERR_SUCCESS,
       NOTIFICATION_SESSION_CREATED},
      {"arrives while waiting",
       {NOTIFICATION_MEMBER_DELETED},
       {NOTIFICATION_MEMBER_CREATED},
       NOTIFICATION_MEMBER_CREATED,
       QUORIN_ERR_SUCCESS,
       NOTIFICATION_MEMBER_CREATED},
      {"second of a burst",
       {},
       {NOTIFICATION_SESSION_MESSAGE_CREATED, NOTIFICATION_CUSTOMDATA1_UPDATED},
       NOTIFICATION_CUSTOMDATA1_UPDATED,
       QUORIN_ERR_SUCCESS,
       NOTIFICATION_CUSTOMDATA1_UPDATED},
      {"never comes",
       {NOTIFICATION_MEMBER_DELETED},
       {NOTIFICATION_SESSION_MESSAGE_CREATED},
       NOTIFICATION_SESSION_CREATED,
       QUORIN_ERR_TIMEOUT,
       NOTIFICATION_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotificationQueue queue;
    for (NotificationType t : c.queued) queue.push(note(t));
    // Pushes the burst 50 ms in, well within the 400 ms wait, so the wait must pick it up while
    // blocked rather than find it already queued.
    std::thread feeder([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (NotificationType t : c.burst) queue.push(note(t));
    });
    LogSink sink;
    NotificationPtr got;
    EXPECT_EQ(queue.wait(c.mask, 400, &got, &sink.log), c.want);
    // Joined before the size check, so every burst element has been pushed.
    feeder.join();
    if (c.want == QUORIN_ERR_SUCCESS) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->type, c.found);
      // The caller removes what it took; the rest stays for later waits.
      queue.remove(got);
      // Everything pushed stays except the one taken; for example, the first case has 2 + 0 - 1 =
      // 1 left.
      EXPECT_EQ(queue.size(), c.queued.size() + c.burst.size() - 1);
    } else {
      EXPECT_EQ(sink.count("wait_for_notification: Timed out waiting for holepunch session messages"), 1);
    }
  }
}

// The first wait ends with CANCELED after about 50 ms, not its 5000 ms; the second then runs its
// full 50 ms and times out, so the cancel does not carry over to later waits.
TEST(NotificationQueue, CancelEndsOneWaitAndIsCleared) {
  NotificationQueue queue;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.cancel();
  });
  NotificationPtr got;
  EXPECT_EQ(queue.wait(NOTIFICATION_SESSION_CREATED, 5000, &got, nullptr), QUORIN_ERR_CANCELED);
  canceller.join();
  EXPECT_EQ(queue.wait(NOTIFICATION_SESSION_CREATED, 50, &got, nullptr), QUORIN_ERR_TIMEOUT);
}

}  // namespace
