// Cloud play's signalling: the realtime channels' messages, website and
// direct mode against a scripted far end, every end text, the first
// terminal state winning, and the bridge's stop and queue.
#include "home_link.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bridge_queue.h"
#include "fake_signal_socket.h"
#include "ostrel/session_messages.h"
#include "scripted_transport.h"

using namespace corvane;
using nlohmann::json;
using services_test::FakeSockets;
using services_test::LogLines;

namespace {

using Socket = std::shared_ptr<FakeSockets::Socket>;

constexpr std::uint16_t kState = 140;
constexpr std::uint16_t kStopped = 152;

// Lowercase hex of the SHA-256 digest, two characters per byte, so always 64 characters; the
// website test uses it to check that the "reply" sent with "play" is the hash of the nonce later
// shown in the answer.
std::string Sha256Hex(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string hex;
  char two[3];
  for (unsigned char b : d) {
    // A buffer of three holds two hex digits and the terminator; "%02x" keeps the leading zero, so
    // byte 0x0a becomes "0a" and never "a".
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// A framed engine message as the main loop writes one: length (type and
// payload), type, payload.
std::vector<std::uint8_t> Frame(std::uint16_t type, std::vector<std::uint8_t> payload = {}) {
  // The length counts the two type bytes plus the payload, and every field is little-endian;
  // Frame(41) is {2,0,0,0,41,0}, six bytes, while Frame(42, {1,2}) has length 4 and is eight
  // bytes.
  const std::uint32_t length = static_cast<std::uint32_t>(payload.size() + 2);
  std::vector<std::uint8_t> f = {static_cast<std::uint8_t>(length),       static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24),
                                 static_cast<std::uint8_t>(type),         static_cast<std::uint8_t>(type >> 8)};
  // Payload bytes follow the six header bytes directly, with no padding.
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// HomeLink acts only on signals that carry "from": "home"; the website test shows the same message
// without it, or with "from": "launcher", being ignored.
json Signal(json message) {
  message["from"] = "home";
  return message;
}

// A broadcast on a topic, as the realtime service relays one.
json Broadcast(const std::string& topic, const std::string& event, const json& payload) {
  // The outer event is always "broadcast"; the inner payload carries the broadcast's own event and
  // data, and "ref" is null as for relayed messages.
  return {{"topic", topic},
          {"event", "broadcast"},
          {"payload", {{"type", "broadcast"}, {"event", event}, {"payload", payload}}},
          {"ref", nullptr}};
}

json JoinReply(const std::string& topic, const std::string& status) {
  // Ref "1" is the ref the channel gives its join, and the channel takes a reply as the join's
  // only when topic and ref both match.
  return {{"topic", topic}, {"event", "phx_reply"}, {"ref", "1"}, {"payload", {{"status", status}, {"response", {}}}}};
}

// A HomeLink on fake sockets with a recording offer seam and a log sink; the empty braces leave
// those seams at their defaults, and the interval passed is one hour.
struct Link {
  FakeSockets net;
  LogLines log;
  std::vector<std::string> offers;
  // The offer seam reads this on every call, so a case may change it before the offer arrives, as
  // "bad offer" does.
  OfferResult offer_result{true, "v=0\r\no=answer\r\n", {}};
  // Declared after the members its callbacks use, so it is built after them and destroyed before
  // them, and no callback can reach a destroyed member.
  HomeLink link{HomeLinkSeams{net.factory(),
                              [this](const std::string& sdp) {
                                offers.push_back(sdp);
                                return offer_result;
                              },
                              {},
                              log.sink(),
                              std::chrono::hours(1),
                              {},
                              {}}};

  // No direct address, so Start takes the website path; the trailing slash on the base is dropped
  // from the socket URL, and hevc makes the codec "hevc".
  static HomeRequest Website() {
    HomeRequest r;
    r.service_base = "https://backend.test/";
    r.api_key = "pk-test";
    r.inbox = "inbox-7";
    r.token_or_ticket = "ticket-1";
    r.resolution = 1080;
    r.fps = 60;
    r.kbps = 15000;
    r.hevc = true;
    return r;
  }
  // Only direct_address marks direct mode; hevc is left at its default, which the direct test
  // shows going out as codec "h264".
  static HomeRequest Direct(std::string address = "wss://127.0.0.1:9443/play") {
    HomeRequest r;
    r.direct_address = std::move(address);
    r.token_or_ticket = "home-token";
    r.resolution = 720;
    r.fps = 30;
    r.kbps = 5000;
    return r;
  }

  // Everything queued so far, in order.
  std::vector<EngineMessage> Drain() {
    std::vector<EngineMessage> out;
    while (auto m = link.Take(std::chrono::milliseconds(0))) out.push_back(std::move(*m));
    return out;
  }
  // The states among them.
  std::vector<ostrel::SessionState> States() {
    std::vector<ostrel::SessionState> out;
    for (const auto& m : Drain()) {
      if (m.type != kState) continue;
      // A state message that does not parse fails the test but is skipped, so the others are still
      // returned.
      auto s = ostrel::read_session_state(m.payload);
      EXPECT_TRUE(s.has_value());
      if (s) out.push_back(*s);
    }
    return out;
  }
  // Direct mode up to an open socket with "play" sent.
  Socket StartDirect() {
    link.Start(Direct());
    // Direct mode opens exactly one socket; Open runs its opened callback, and that is when
    // HomeLink sends "play".
    Socket s = net.at(0);
    s->Open();
    return s;
  }
};

// The website path's two channels: the first socket made is the reply channel and the second is
// the inbox.
struct Website {
  Link l;
  Socket reply;
  Socket inbox;
  std::string reply_topic;

  // Up to the joins of both channels, the "play" sent on the inbox.
  void Join() {
    l.link.Start(Link::Website());
    reply = l.net.at(0);
    reply->Open();
    // The reply topic is generated by HomeLink ("realtime:cv-s-" plus 32 characters), so it is
    // read from the join, the first message sent on the reply socket.
    reply_topic = reply->Sent().at(0)["topic"];
    reply->Receive(JoinReply(reply_topic, "ok"));
    // The inbox socket is taken only after the reply channel's join has been answered "ok".
    inbox = l.net.at(1);
    inbox->Open();
    // After this join reply the inbox has sent two messages, the join and then "play".
    inbox->Receive(JoinReply("realtime:inbox-7", "ok"));
  }
  void FromHome(const json& payload, const std::string& event = "signal") {
    // Events other than "signal" are ignored by HomeLink, as the "note" broadcast in the website
    // test shows.
    reply->Receive(Broadcast(reply_topic, event, payload));
  }
};

bool SameState(const ostrel::SessionState& s, ostrel::SessionStateKind kind, bool failed, const std::string& text,
               const std::string& code) {
  // All four fields must match, so a state with the right text but the wrong failed flag or code
  // does not pass.
  return s.state == kind && s.failed == failed && s.text == text && s.code == code;
}

TEST(RealtimeChannelTest, JoinsAndQueuesBroadcastsUntilJoined) {
  FakeSockets net;
  std::vector<std::pair<std::string, json>> messages;
  std::vector<std::pair<bool, std::string>> statuses;
  RealtimeChannel channel(net.factory(), std::chrono::hours(1));
  // The doubled slash and the https scheme are both normalised, giving the wss URL checked below.
  channel.Open(
      "https://backend.test//", "pk", "room",
      [&](const std::string& e, const json& p) {
        messages.push_back({e, p});
      },
      [&](bool ok, const std::string& text) {
        statuses.push_back({ok, text});
      });
  Socket s = net.at(0);
  EXPECT_EQ(s->url, "wss://backend.test/realtime/v1/websocket?apikey=pk&vsn=1.0.0");
  // Sent before the socket opens, yet it still goes out after the join, with ref "2".
  channel.Broadcast("first", {{"n", 1}});
  s->Open();
  channel.Broadcast("second", {{"n", 2}});
  const json join =
      json::parse(R"({"topic":"realtime:room","event":"phx_join","ref":"1","join_ref":"1","payload":{"config":{)"
                  R"("broadcast":{"self":false,"ack":false},"presence":{"key":""},"private":false}}})");
  ASSERT_GE(s->Sent().size(), 1u);
  // The join is the first message sent once the socket opens, and it takes ref "1".
  EXPECT_EQ(s->Sent()[0], join);
  // Replies on other topics or to other refs are not the join's.
  s->Receive(JoinReply("realtime:other", "ok"));
  // This reply has the right topic but ref "2", so it is not the join's reply either.
  s->Receive({{"topic", "realtime:room"}, {"event", "phx_reply"}, {"ref", "2"}, {"payload", {{"status", "ok"}}}});
  EXPECT_TRUE(statuses.empty());
  s->Receive(JoinReply("realtime:room", "ok"));
  channel.Broadcast("third", {{"n", 3}});
  ASSERT_EQ(statuses.size(), 1u);
  // A successful join reports ok with an empty text.
  EXPECT_EQ(statuses[0], std::make_pair(true, std::string()));

  std::vector<json> broadcasts;
  for (const json& m : s->Sent())
    if (m["event"] == "broadcast") broadcasts.push_back(m);
  // In the order made, sent after the join; the refs count on from the join's.
  ASSERT_EQ(broadcasts.size(), 3u);
  EXPECT_EQ(broadcasts[0], json::parse(R"({"topic":"realtime:room","event":"broadcast","payload":{"type":"broadcast",)"
                                       R"("event":"first","payload":{"n":1}},"ref":"2","join_ref":"1"})"));
  EXPECT_EQ(broadcasts[1]["payload"]["event"], "second");
  EXPECT_EQ(broadcasts[1]["ref"], "3");
  EXPECT_EQ(broadcasts[2]["payload"]["event"], "third");
  EXPECT_EQ(broadcasts[2]["ref"], "4");

  s->Receive(Broadcast("realtime:room", "hello", {{"x", 1}}));
  // Only broadcasts on this channel's topic reach the message callback.
  s->Receive(Broadcast("realtime:elsewhere", "hello", {{"x", 2}}));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, "hello");
  EXPECT_EQ(messages[0].second, json({{"x", 1}}));
}

TEST(RealtimeChannelTest, HeartbeatsCountOnFromTheJoin) {
  FakeSockets net;
  // A 2 ms interval makes heartbeats flow at once; the loop below waits up to about 5000 ms for
  // three of them.
  RealtimeChannel channel(net.factory(), std::chrono::milliseconds(2));
  channel.Open("https://backend.test", "pk", "room", {}, {});
  Socket s = net.at(0);
  s->Open();
  std::vector<int> refs;
  for (int i = 0; i < 5000 && refs.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The refs are rebuilt from the whole sent list on each pass, so the check always sees every
    // heartbeat so far, in order.
    refs.clear();
    for (const json& m : s->Sent()) {
      if (m["event"] != "heartbeat") continue;
      EXPECT_EQ(m,
                json({{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", json::object()}, {"ref", m["ref"]}}));
      refs.push_back(std::stoi(m["ref"].get<std::string>()));
    }
  }
  ASSERT_GE(refs.size(), 3u);
  // Beats before the socket opened used up refs too; after the join's "1"
  // they count on one by one.
  EXPECT_GE(refs[0], 2);
  EXPECT_EQ(refs[1], refs[0] + 1);
  EXPECT_EQ(refs[2], refs[1] + 1);
}

TEST(RealtimeChannelTest, RefusalsAndDropsAreReportedOnce) {
  struct Case {
    const char* name;
    std::function<void(FakeSockets::Socket&)> act;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"refused", [](auto& s) { s.Receive(JoinReply("realtime:room", "error")); }, {"the channel was refused"}},
      {"phx_close",
       [](auto& s) {
         s.Receive(JoinReply("realtime:room", "ok"));
         s.Receive({{"topic", "realtime:room"}, {"event", "phx_close"}, {"payload", json::object()}});
         s.Drop("closed");
       },
       {"", "the channel closed"}},
      {"dropped", [](auto& s) { s.Drop("closed"); }, {"closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSockets net;
    std::vector<std::string> texts;
    RealtimeChannel channel(net.factory(), std::chrono::hours(1));
    channel.Open("https://b.test", "pk", "room", {}, [&](bool, const std::string& text) { texts.push_back(text); });
    net.at(0)->Open();
    c.act(*net.at(0));
    EXPECT_EQ(texts, c.texts);
    // Close after a failure must not report again.
    channel.Close();
    EXPECT_EQ(texts, c.texts);  // our own close is not a failure
  }
}

TEST(HomeLinkTest, WebsiteModeSignalsThroughTheReplyAndInboxChannels) {
  Website w;
  w.Join();
  EXPECT_EQ(w.reply->url, "wss://backend.test/realtime/v1/websocket?apikey=pk-test&vsn=1.0.0");
  EXPECT_EQ(w.inbox->url, w.reply->url);
  // The topic is "realtime:cv-s-" followed by exactly 32 characters.
  ASSERT_EQ(w.reply_topic.size(), std::string("realtime:cv-s-").size() + 32);

  const auto inbox_sent = w.inbox->Sent();
  ASSERT_EQ(inbox_sent.size(), 2u);
  EXPECT_EQ(inbox_sent[0]["event"], "phx_join");
  EXPECT_EQ(inbox_sent[0]["topic"], "realtime:inbox-7");
  const json play = inbox_sent[1]["payload"];
  EXPECT_EQ(play["event"], "play");
  const std::string reply = play["payload"]["reply"];
  EXPECT_EQ(play["payload"], json({{"ticket", "ticket-1"},
                                   {"reply", reply},
                                   {"resolution", 1080},
                                   {"fps", 60},
                                   {"kbps", 15000},
                                   {"codec", "hevc"}}));
  // The topic's 32 characters are the first 32 hex characters of the reply hash.
  EXPECT_EQ(w.reply_topic, "realtime:cv-s-" + reply.substr(0, 32));

  // "waking": true turns into the "Waking the PS5 from rest mode" state and a log line naming the
  // console.
  w.FromHome(Signal({{"type", "accepted"}, {"console", "PS5-07"}, {"waking", true}}));
  // Not from home, or not a signal: ignored.
  w.FromHome({{"type", "error"}, {"reason", "not_allowed"}, {"from", "launcher"}});
  w.FromHome({{"type", "error"}, {"reason", "not_allowed"}});
  w.FromHome(Signal({{"type", "error"}, {"reason", "not_allowed"}}), "note");
  w.FromHome(Signal({{"type", "offer"}, {"sdp", "v=0\r\no=offer\r\n"}}));
  // Only the real home signal reaches the offer seam; the three messages before it changed
  // nothing.
  EXPECT_EQ(w.l.offers, std::vector<std::string>{"v=0\r\no=offer\r\n"});
  // The inbox is closed once the offer has been answered.
  EXPECT_TRUE(w.inbox->Closed());

  const auto reply_sent = w.reply->Sent();
  ASSERT_EQ(reply_sent.size(), 2u);  // the join and the answer
  const json answer = reply_sent[1];
  EXPECT_EQ(answer["topic"], w.reply_topic);
  EXPECT_EQ(answer["payload"]["event"], "signal");
  const std::string nonce = answer["payload"]["payload"]["nonce"];
  EXPECT_EQ(nonce.size(), 64u);
  // The nonce is 64 characters, and its SHA-256 equals the reply given with "play", which ties the
  // answer to that request.
  EXPECT_EQ(Sha256Hex(nonce), reply);
  EXPECT_EQ(answer["payload"]["payload"], json({{"type", "answer"}, {"sdp", "v=0\r\no=answer\r\n"}, {"nonce", nonce}}));

  const auto states = w.l.States();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_TRUE(SameState(states[0], ostrel::SessionStateKind::Progress, false, "Connecting to CORVANE", ""));
  EXPECT_TRUE(SameState(states[1], ostrel::SessionStateKind::Progress, false, "Waking the PS5 from rest mode", ""));
  EXPECT_EQ(w.l.log.lines().at(0), "Home: accepted, PS5-07 (waking)");

  // The launcher's stop (41): "stop" to the agent, the channels closed, 152.
  const auto stop = Frame(41);
  // Frame(41) is accepted: it sends "stop" with the same nonce, closes the reply channel, and
  // queues a single empty kStopped.
  EXPECT_TRUE(w.l.link.Send(stop));
  const json last = w.reply->Sent().back();
  EXPECT_EQ(last["payload"]["payload"], json({{"type", "stop"}, {"nonce", nonce}}));
  EXPECT_TRUE(w.reply->Closed());
  const auto after = w.l.Drain();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].type, kStopped);
  EXPECT_TRUE(after[0].payload.empty());
}

TEST(HomeLinkTest, WebsiteFaultsEndWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(Website&)> act;
    std::string text;
    std::string code;
    std::string log;
  };
  const std::string unreachable = "Could not reach CORVANE. Check the internet connection.";
  const std::vector<Case> cases = {
      {"no ticket",
       [](Website& w) {
         HomeRequest r = Link::Website();
         // With an empty ticket the play ends with home_no_ticket.
         r.token_or_ticket.clear();
         w.l.link.Start(r);
       },
       "The CORVANE website did not hand out a play ticket. Update CORVANE.", "home_no_ticket", ""},
      {"join refused",
       [](Website& w) {
         w.l.link.Start(Link::Website());
         Socket s = w.l.net.at(0);
         s->Open();
         // The join topic is read from the first sent message, because it is generated.
         s->Receive(JoinReply(s->Sent().at(0)["topic"], "error"));
       },
       unreachable, "home_unreachable", "Home: website channel the channel was refused"},
      {"phx_close mid-play",
       [](Website& w) {
         w.Join();
         w.FromHome(Signal({{"type", "accepted"}}));
         w.reply->Receive({{"topic", w.reply_topic}, {"event", "phx_close"}, {"payload", json::object()}});
         w.reply->Drop("closed");
       },
       unreachable, "home_unreachable", "Home: website channel the channel closed"},
      {"dropped",
       [](Website& w) {
         w.Join();
         w.reply->Drop("could not connect (error 110)");
       },
       unreachable, "home_unreachable", "Home: website channel could not connect (error 110)"},
      {"bad offer",
       [](Website& w) {
         // The offer seam fails, and its error text "no media" is appended to the ended text.
         w.l.offer_result = {false, {}, "no media"};
         w.Join();
         w.FromHome(Signal({{"type", "offer"}, {"sdp", "v=0"}}));
       },
       "Bad answer from CORVANE: no media", "home_bad_offer", ""},
      {"lost",
       [](Website& w) {
         w.Join();
         // Connection state 2 and then 4 end the play with home_lost.
         w.l.link.OnConnectionState(2);
         w.l.link.OnConnectionState(4);
       },
       "Lost the connection to the PS5.", "home_lost", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Website w;
    c.act(w);
    const auto states = w.l.States();
    ASSERT_FALSE(states.empty());
    EXPECT_TRUE(SameState(states.back(), ostrel::SessionStateKind::Ended, true, c.text, c.code));
    // Log lines are checked only where a case gives one; the line may appear anywhere in the log.
    if (!c.log.empty()) {
      const auto lines = w.l.log.lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.log), lines.end());
    }
  }
}

TEST(HomeLinkTest, AChannelLostAfterThePeerConnectsEndsNothing) {
  Website w;
  w.Join();
  // After connection state 2 the reply channel's close below ends nothing, unlike the mid-play
  // close in the faults test.
  w.l.link.OnConnectionState(2);
  w.reply->Receive({{"topic", w.reply_topic}, {"event", "phx_close"}, {"payload", json::object()}});
  w.reply->Drop("closed");
  for (const auto& s : w.l.States()) EXPECT_NE(s.state, ostrel::SessionStateKind::Ended);
}

TEST(HomeLinkTest, TheAgentsEndsAndRefusalsHaveTheirTexts) {
  struct Case {
    json message;
    bool failed;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"type", "error"}, {"reason", "no_console_free"}},
       true,
       "All PS5s are busy right now. Try again in a few minutes."},
      {{{"type", "error"}, {"reason", "not_allowed"}}, true, "This session is not allowed. Sign in again."},
      {{{"type", "error"}, {"reason", "bad_ticket"}}, true, "CORVANE could not start the session."},
      {{{"type", "ended"}, {"reason", "console_unavailable"}}, true, "The PS5 did not answer. Try again in a moment."},
      {{{"type", "ended"}, {"reason", "player stopped"}}, false, "The session ended."},
      {{{"type", "ended"}, {"reason", "time_limit"}}, true, "The session ended."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.dump());
    Link l;
    Socket s = l.StartDirect();
    s->Receive(c.message);
    // Only the first terminal state counts.
    s->Receive({{"type", "error"}, {"reason", "not_allowed"}});
    s->Receive({{"type", "ended"}, {"reason", "late"}});
    const auto states = l.States();
    // Only two states remain, "Connecting" and the first end; the error and the "ended" sent after
    // it are dropped.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE(SameState(states[1], ostrel::SessionStateKind::Ended, c.failed, c.text, c.message["reason"]));
  }
}

TEST(HomeLinkTest, DirectModeSendsPlayAndAnswersTheOffer) {
  Link l;
  Socket s = l.StartDirect();
  EXPECT_EQ(s->url, "wss://127.0.0.1:9443/play");
  s->Receive({{"type", "accepted"}});
  // Unknown message types are ignored.
  s->Receive({{"type", "mystery"}});
  s->Receive({{"type", "offer"}, {"sdp", "v=0 o"}});
  s->Receive({{"type", "offer"}, {"sdp", "v=0 again"}});  // one offer only
  l.link.OnConnectionState(2);
  const auto sent = s->Sent();
  // Only "play" and one "answer" go out; the second offer and the unknown type send nothing.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], json({{"type", "play"},
                           {"token", "home-token"},
                           {"resolution", 720},
                           {"fps", 30},
                           {"kbps", 5000},
                           {"codec", "h264"}}));
  EXPECT_EQ(sent[1], json({{"type", "answer"}, {"sdp", "v=0\r\no=answer\r\n"}}));
  const auto states = l.States();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[1].text, "Starting the PS5 stream");
  EXPECT_EQ(states[2].text, "Starting the PS5 stream");
  // An "accepted" without a console is logged as "PS5"; each connection state is logged with its
  // number.
  EXPECT_EQ(l.log.lines(), (std::vector<std::string>{"Home: accepted, PS5", "Home: connection 2"}));

  // A closed socket after the peer connected is not an end; a stop is.
  s->Drop("closed");
  // The drop after state 2 queues no state.
  EXPECT_TRUE(l.States().empty());
  l.link.Stop();
  const auto after = l.Drain();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].type, kStopped);
}

TEST(HomeLinkTest, DirectModeFaultsEndWithTheirTexts) {
  struct Case {
    const char* name;
    std::string address;
    bool open;
    std::string text;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"ws refused", "ws://127.0.0.1:9443/play", false, "Could not reach CORVANE: bad address", "home_unreachable"},
      {"https refused", "https://127.0.0.1/", false, "Could not reach CORVANE: bad address", "home_unreachable"},
      {"never opened", "wss://127.0.0.1:9/", false, "Could not reach CORVANE. Check the internet connection.",
       "home_unreachable"},
      {"closed", "wss://127.0.0.1:9/", true, "The connection to CORVANE closed.", "home_closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    l.link.Start(Link::Direct(c.address));
    // at(0) is null when no socket was made, so the drop is skipped for the refused addresses.
    if (Socket s = l.net.at(0)) {
      if (c.open) s->Open();
      s->Drop("could not connect (error 111)");
    }
    if (c.address.rfind("wss://", 0) != 0) {
      EXPECT_EQ(l.net.count(), 0u);
    }
    const auto states = l.States();
    // Two states each time: "Connecting" and then the end.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE(SameState(states[1], ostrel::SessionStateKind::Ended, true, c.text, c.code));
  }
}

TEST(HomeLinkTest, BridgeSendRoutesTheLaunchersMessages) {
  std::vector<std::uint16_t> to_media;
  FakeSockets net;
  HomeLinkSeams seams;
  seams.sockets = net.factory();
  seams.media = [&](std::uint16_t type, std::span<const std::uint8_t>) { to_media.push_back(type); };
  seams.log = [](std::string_view) {};
  HomeLink link(std::move(seams));
  link.Start(Link::Direct());
  // Five bytes are shorter than the six-byte length-and-type header, so Send refuses them.
  EXPECT_FALSE(link.Send(std::vector<std::uint8_t>{2, 0, 0, 0, 42}));  // shorter than its header
  // Every type here is accepted, but only 42 to 45 and 49 reach the media seam; 50 and 140 do not.
  for (std::uint16_t type : {42, 43, 44, 45, 49, 50, 140}) EXPECT_TRUE(link.Send(Frame(type, {1, 2})));
  EXPECT_EQ(to_media, (std::vector<std::uint16_t>{42, 43, 44, 45, 49}));
  EXPECT_TRUE(link.active());
  // Type 41 is the stop: it is accepted and leaves the link inactive.
  EXPECT_TRUE(link.Send(Frame(41)));
  EXPECT_FALSE(link.active());
}

TEST(BridgeQueueTest, OverItsLimitMediaDataGoesFirstAndStatesStay) {
  BridgeQueue q;
  const std::uint16_t kVideo = 141, kAudioFormat = 142, kAudio = 143;
  q.Push(EngineMessage(kState, {1}));
  q.Push(EngineMessage(kAudioFormat, {2}));
  // 1999 alternating video and audio messages with empty payloads, after one state and one audio
  // format.
  for (int i = 0; i < 1999; ++i) q.Push(EngineMessage(i % 2 ? kVideo : kAudio, {}));
  // 2001 waiting: one more than the limit, so nothing has gone yet.
  EXPECT_EQ(q.size(), 2001u);
  // This push takes the queue past its limit, so the waiting video and audio data is dropped,
  // while both states and the audio format stay, in their order.
  q.Push(EngineMessage(kState, {3}));
  std::vector<EngineMessage> left;
  while (auto m = q.Take(std::chrono::milliseconds(0))) left.push_back(std::move(*m));
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].payload, std::vector<std::uint8_t>{1});
  EXPECT_EQ(left[1].type, kAudioFormat);
  EXPECT_EQ(left[2].payload, std::vector<std::uint8_t>{3});
  // Once the queue is empty, Take waits its 5 ms and returns nothing.
  EXPECT_FALSE(q.Take(std::chrono::milliseconds(5)).has_value());
}

}  // namespace
