// The pure parts of hole punching: connection requests in JSON both ways
// (against the simulated console's own writer and reader), the port
// allocation analysis and its predictions, the two private-address lists,
// probe packets and the limit on derived candidates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <arpa/inet.h>

#include "log_sink.h"
#include "platform/net_socket.h"
#include "psn_candidates.h"
#include "remote/address_rules.h"
#include "remote/candidate.h"
#include "remote/port_prediction.h"
#include "remote/probe_packet.h"

namespace {

using namespace quorin;
using testing_support::LogSink;

Candidate candidate(CandidateType type, const char* addr, std::uint16_t port) {
  Candidate c;
  c.type = type;
  c.addr = addr;
  c.family = 4;
  c.port = port;
  return c;
}

TEST(ConnectionRequestJson, WrittenEscapedWithoutSpacesInItsOrder) {
  ConnectionRequest req;
  req.sid = 1;
  req.peer_sid = 0;
  req.nat_type = 2;
  req.candidates = {candidate(CandidateType::STATIC, "203.0.113.5", 50000),
                    candidate(CandidateType::LOCAL, "192.168.1.20", 50000)};
  req.local_hashed_id.fill(0xFF);  // Base64 full of slashes, which stay as they are
  // The request is written as an escaped string: every quote is preceded by a backslash, there are
  // no spaces, and members come in a fixed order. The account id passed to connection_request_json
  // appears as decimal text in localPeerAddr.
  const std::string want =
      R"({\"sid\":1,\"peerSid\":0,\"skey\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"natType\":2,\"candidate\":[)"
      R"({\"type\":\"STATIC\",\"addr\":\"203.0.113.5\",\"mappedAddr\":\"0.0.0.0\",\"port\":50000,\"mappedPort\":0},)"
      R"({\"type\":\"LOCAL\",\"addr\":\"192.168.1.20\",\"mappedAddr\":\"0.0.0.0\",\"port\":50000,\"mappedPort\":0}],)"
      R"(\"defaultRouteMacAddr\":\"\",\"localPeerAddr\":{\"accountId\":\"1234567890123456789\",)"
      R"(\"platform\":\"REMOTE_PLAY\"},\"localHashedId\":\"//////////////////////////8=\"})";
  const std::string got = connection_request_json(req, 1234567890123456789LL);
  EXPECT_EQ(got, want);

  std::string why;
  // Reading the text back with the simulated console's reader checks that the other side can parse
  // it, and records the member order.
  const auto read = sim::sim_conn_request_read(got, &why);
  ASSERT_TRUE(read) << why;
  EXPECT_EQ(read->member_order, (std::vector<std::string>{"sid", "peerSid", "skey", "natType", "candidate",
                                                          "defaultRouteMacAddr", "localPeerAddr", "localHashedId"}));

  // A hashed id of all zero bytes is written as an empty string rather than encoded.
  req.local_hashed_id.fill(0);
  EXPECT_NE(connection_request_json(req, 1).find(R"(\"localHashedId\":\"\"})"), std::string::npos);
}

TEST(ConnectionRequestJson, ReadsTheConsolesRequest) {
  sim::SimConnRequest console;
  console.sid = 0x4321;
  console.peer_sid = 7;
  console.skey = "AQIDBAUGBwgJCgsMDQ4PEA==";
  console.nat_type = 2;
  // The unrecognised type SOMETHING is read as STATIC, and its mapped address and port are kept.
  console.candidates = {{"LOCAL", "10.0.0.7", "0.0.0.0", 9303, 0},
                        {"STUN", "198.51.100.3", "0.0.0.0", 40001, 0},
                        {"DERIVED", "198.51.100.3", "0.0.0.0", 40002, 0},
                        {"STATIC", "198.51.100.3", "0.0.0.0", 9303, 0},
                        {"SOMETHING", "198.51.100.3", "10.0.0.7", 9304, 9303}};
  console.default_route_mac = "0a:1B:2c:3D:4e:5F";
  console.account_id = "77";
  console.platform = "PS5";
  console.local_hashed_id = "AQIDBAUGBwgJCgsMDQ4PEBESExQ=";
  LogSink sink;
  ConnectionRequest req;
  ASSERT_EQ(connection_request_parse(sim::sim_conn_request_json(console), req, &sink.log), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(req.sid, 0x4321u);
  EXPECT_EQ(req.peer_sid, 7u);
  // The Base64 skey and localHashedId are checked only by their first and last decoded bytes.
  EXPECT_EQ(req.skey[0], 1);
  EXPECT_EQ(req.skey[15], 16);
  ASSERT_EQ(req.candidates.size(), 5u);
  const CandidateType types[] = {CandidateType::LOCAL, CandidateType::STUN, CandidateType::DERIVED,
                                 CandidateType::STATIC, CandidateType::STATIC};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(req.candidates[i].type, types[i]) << i;
  EXPECT_EQ(req.candidates[4].mapped_addr, "10.0.0.7");
  EXPECT_EQ(req.candidates[4].mapped_port, 9303);
  // A colon-separated MAC parses in either case into six bytes.
  EXPECT_EQ(req.default_route_mac, (std::array<std::uint8_t, 6>{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}));
  EXPECT_EQ(req.local_hashed_id[0], 1);
  EXPECT_EQ(req.local_hashed_id[19], 20);

  struct Case {
    const char* mac;
    bool ok;
  };
  // An empty MAC and twelve bare hex digits are both accepted but leave the MAC all zero. Dash
  // separators or a non-hex pair make the whole request invalid.
  for (const Case& c : {Case{"", true}, Case{"0a1b2c3d4e5f", true}, Case{"0a-1b-2c-3d-4e-5f", false},
                        Case{"0a:1b:2c:3d:4e:zz", false}}) {
    console.default_route_mac = c.mac;
    ConnectionRequest r;
    EXPECT_EQ(connection_request_parse(sim::sim_conn_request_json(console), r, &sink.log) == QUORIN_ERR_SUCCESS, c.ok)
        << c.mac;
    if (c.ok) {
      EXPECT_EQ(r.default_route_mac, (std::array<std::uint8_t, 6>{})) << c.mac;
    }
  }
}

TEST(ConnectionRequestJson, RefusesMalformedRequests) {
  // These are refused in turn: empty text, a non-object, missing members, sid as a string, a
  // candidate missing its fields, port 70000 above 65535, and a localHashedId of 24 bytes.
  const char* cases[] = {
      "",
      "[]",
      R"({"sid":1})",
      R"({"sid":"1","peerSid":0,"skey":"","natType":2,"candidate":[],"defaultRouteMacAddr":"","localHashedId":""})",
      R"({"sid":1,"peerSid":0,"skey":"","natType":2,"candidate":[{"type":"LOCAL"}],"defaultRouteMacAddr":"",)"
      R"("localHashedId":""})",
      R"({"sid":1,"peerSid":0,"skey":"","natType":2,"candidate":[{"type":"LOCAL","addr":"1.2.3.4","mappedAddr":"",)"
      R"("port":70000,"mappedPort":0}],"defaultRouteMacAddr":"","localHashedId":""})",
      R"({"sid":1,"peerSid":0,"skey":"","natType":2,"candidate":[],"defaultRouteMacAddr":"",)"
      R"("localHashedId":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcY"})",  // 24 bytes
  };
  for (const char* text : cases) {
    LogSink sink;
    ConnectionRequest req;
    EXPECT_EQ(connection_request_parse(text, req, &sink.log), QUORIN_ERR_INVALID_DATA) << text;
  }
}

TEST(ConnectionRequestJson, AcceptCarriesOurAddressForThePath) {
  const Candidate local = candidate(CandidateType::LOCAL, "192.168.1.20", 50000);
  const Candidate fixed = candidate(CandidateType::STATIC, "203.0.113.5", 50001);
  struct Case {
    Candidate selected;
    const Candidate* own;
  };
  const Case cases[] = {
      {candidate(CandidateType::LOCAL, "198.51.100.3", 9303), &local},
      {candidate(CandidateType::DERIVED, "172.20.0.9", 9303), &local},
      {candidate(CandidateType::DERIVED, "198.51.100.3", 9303), &fixed},
      {candidate(CandidateType::STUN, "10.0.0.7", 9303), &fixed},
  };
  for (const Case& c : cases) {
    const ConnectionRequest req = make_accept_request(3, 4, c.selected, local, fixed);
    // In each case the accept carries nat type 0 and exactly one candidate, whose address is the
    // selected one.
    EXPECT_EQ(req.nat_type, 0);
    ASSERT_EQ(req.candidates.size(), 1u);
    EXPECT_EQ(req.candidates[0].addr, c.selected.addr);
    EXPECT_EQ(req.candidates[0].mapped_addr, c.own->addr) << c.selected.addr;
    EXPECT_EQ(req.candidates[0].mapped_port, c.own->port);
  }
  // The message wrapper inserts the connRequest text as it is, unquoted, after the action, reqId
  // and error.
  EXPECT_EQ(holepunch_message_text(HOLEPUNCH_RESULT, 3, 0, "{}"),
            R"({\"action\":\"RESULT\",\"reqId\":3,\"error\":0,\"connRequest\":{}})");
}

TEST(PortAllocation, AnalysisOfRecordedAnswers) {
  struct Case {
    const char* name;
    std::vector<StunAnswer> answers;
    int step;
    bool random;
    const char* external;
    int predicted;
  };
  const char* A = "198.51.100.1";
  const char* B = "198.51.100.2";
  const char* C = "203.0.113.3";
  const char* D = "203.0.113.4";
  // In these cases the prediction is the last port plus (4 − answers) × step. Two answers 40000
  // and 40004 give step 4 and 40004 + 2 × 4 = 40012; three steady answers give 40004 + 2 = 40006;
  // four answers give the last port. A gap of two positions is halved and truncated toward zero,
  // so 40003 to 40000 gives −1. Differences wrap modulo 65536, so 65534 to 0 is a step of 2.
  // Differing addresses make the last answer's address the external one.
  const Case cases[] = {
      {"one answer", {{A, 40000}}, 0, false, A, 40000},
      {"two from one address", {{A, 40000}, {A, 40004}}, 4, false, A, 40012},
      {"two addresses", {{A, 40000}, {B, 40004}}, 0, false, B, 40004},
      {"three, steady", {{A, 40000}, {A, 40002}, {A, 40004}}, 2, false, A, 40006},
      {"three, no step then a jump", {{A, 40000}, {A, 40000}, {A, 40005}}, 5, true, A, 40010},
      {"three, first and last, truncated", {{A, 40003}, {B, 1}, {A, 40000}}, -1, false, A, 39999},
      {"three, last two", {{B, 1}, {A, 40000}, {A, 40003}}, 3, false, A, 40006},
      {"three different", {{A, 1}, {B, 2}, {C, 3}}, 0, false, C, 3},
      {"four, steady", {{A, 40000}, {A, 40002}, {A, 40004}, {A, 40006}}, 2, false, A, 40006},
      {"four, erratic", {{A, 40000}, {A, 40002}, {A, 40007}, {A, 40019}}, 2, true, A, 40019},
      {"four, erratic from a repeat", {{A, 40000}, {A, 40000}, {A, 40003}, {A, 40010}}, 3, true, A, 40010},
      {"four, two steps agree", {{A, 40000}, {A, 40005}, {A, 40007}, {A, 40009}}, 2, false, A, 40009},
      {"four, erratic across the wrap", {{A, 65535}, {A, 1}, {A, 5}, {A, 6}}, 2, true, A, 6},
      {"four, steady across the wrap", {{A, 65532}, {A, 65534}, {A, 0}, {A, 2}}, 2, false, A, 2},
      {"four, 1 2 4 agree", {{A, 40000}, {A, 40002}, {B, 9}, {A, 40006}}, 2, false, A, 40006},
      {"four, 1 3 4 no step", {{A, 40000}, {B, 9}, {A, 40004}, {A, 40004}}, 2, true, A, 40004},
      {"four, 2 3 4 disagree", {{B, 9}, {A, 40000}, {A, 40002}, {A, 40005}}, 3, true, A, 40005},
      {"four, one pair", {{B, 9}, {A, 40000}, {C, 9}, {A, 40005}}, 2, false, A, 40005},
      {"four different", {{A, 1}, {B, 2}, {C, 3}, {D, 4}}, 0, false, D, 4},
  };
  for (const Case& c : cases) {
    LogSink sink;
    NatResult r;
    ASSERT_EQ(analyse_port_allocation(c.answers, r, &sink.log), QUORIN_ERR_SUCCESS) << c.name;
    EXPECT_EQ(r.port_step, c.step) << c.name;
    EXPECT_EQ(r.random, c.random) << c.name;
    EXPECT_EQ(r.external_addr, c.external) << c.name;
    EXPECT_EQ(r.predicted_port, c.predicted) << c.name;
  }
}

TEST(PortAllocation, ItsTexts) {
  LogSink sink;
  NatResult r;
  // No answers at all fail with QUORIN_ERR_UNKNOWN. One sink serves all four runs, and each text
  // is counted once.
  EXPECT_EQ(analyse_port_allocation({}, r, &sink.log), QUORIN_ERR_UNKNOWN);
  EXPECT_EQ(sink.count("Failed to get external address from any STUN server."), 1);
  const StunAnswer one[] = {{"198.51.100.1", 1}};
  analyse_port_allocation(one, r, &sink.log);
  EXPECT_EQ(sink.count("Only 1 STUN server responded for packet allocation calculation."), 1);
  EXPECT_EQ(sink.count("Couldn't determine packet allocation because not enough STUN servers responded."), 1);
  const StunAnswer two[] = {{"198.51.100.1", 1}, {"198.51.100.2", 1}};
  analyse_port_allocation(two, r, &sink.log);
  EXPECT_EQ(sink.count("Got different addresses between 2 responses, using 2nd one..."), 1);
  const StunAnswer four[] = {{"198.51.100.1", 1}, {"198.51.100.2", 1}, {"198.51.100.3", 1}, {"198.51.100.4", 1}};
  analyse_port_allocation(four, r, &sink.log);
  EXPECT_EQ(sink.count("Got 4 different addresses between 4 responses, using 4th one..."), 1);
}

// Ports of one candidate type, in list order.
std::vector<int> ports(const std::vector<Candidate>& cs, CandidateType type) {
  std::vector<int> out;
  for (const Candidate& c : cs)
    if (c.type == type) out.push_back(c.port);
  return out;
}

TEST(PortPrediction, OfferCandidates) {
  LogSink sink;
  const Candidate local = candidate(CandidateType::LOCAL, "192.168.1.20", 50000);
  const std::string E = "203.0.113.5";
  auto offer = [&](int step, bool random, int g) {
    NatResult nat;
    nat.port_step = step;
    nat.random = random;
    return offer_candidates(nat, E, g, 50000, local, &sink.log);
  };

  // With step 0 and g equal to 50000, the value also passed after it, only a STATIC candidate at
  // E:50000 and the LOCAL one are offered.
  std::vector<Candidate> kept = offer(0, false, 50000);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].type, CandidateType::STATIC);
  EXPECT_EQ(kept[0].addr, E);
  EXPECT_EQ(kept[0].port, 50000);
  EXPECT_EQ(kept[1].type, CandidateType::LOCAL);

  std::vector<Candidate> moved = offer(0, false, 50007);
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[0].type, CandidateType::STUN);
  EXPECT_EQ(moved[0].port, 50007);
  EXPECT_EQ(moved[0].mapped_addr, "0.0.0.0");
  EXPECT_EQ(moved[0].mapped_port, 0);

  struct Case {
    const char* name;
    int step;
    int g;
    std::vector<int> want;
  };
  // A known step gives eight guesses starting at g + step, followed by STATIC and LOCAL. From the
  // cases: 65530 + 10 continues at 1029, and 1025 − 5 continues at 65531. From a start of 1000,
  // however, the guess 500 stays and only 0 turns into 65535.
  const Case stepped[] = {
      {"up across 65535", 10, 65520, {65530, 1029, 1039, 1049, 1059, 1069, 1079, 1089}},
      {"down below 1024", -5, 1035, {1030, 1025, 65531, 65526, 65521, 65516, 65511, 65506}},
      {"down to zero from low ports", -500, 1000, {500, 65535, 65035, 64535, 64035, 63535, 63035, 62535}},
  };
  for (const Case& c : stepped) {
    const std::vector<Candidate> got = offer(c.step, false, c.g);
    EXPECT_EQ(got.size(), 10u) << c.name;
    EXPECT_EQ(ports(got, CandidateType::STUN), c.want) << c.name;
    EXPECT_EQ(got[8].type, CandidateType::STATIC) << c.name;
    EXPECT_EQ(got[9].type, CandidateType::LOCAL) << c.name;
  }

  // A random allocation makes 75 guesses plus STATIC and LOCAL, 77 in all. From 65534 the guesses
  // alternate above and below g, with 49152 where 65536 would fall.
  const std::vector<Candidate> high = offer(3, true, 65534);
  ASSERT_EQ(high.size(), 77u);
  const std::vector<int> guesses = ports(high, CandidateType::STUN);
  EXPECT_EQ(std::vector<int>(guesses.begin(), guesses.begin() + 5),
            (std::vector<int>{65534, 65535, 65533, 49152, 65532}));
  EXPECT_EQ(sink.count("Initiating random allocation guesses with 75 guesses"), 1);
  const std::vector<int> low = ports(offer(3, true, 1000), CandidateType::STUN);
  // From g = 1000 the guesses alternate around 65511 instead.
  EXPECT_EQ(std::vector<int>(low.begin(), low.begin() + 3), (std::vector<int>{65511, 65512, 65510}));
}

TEST(PrivateAddresses, StunAndAcceptUseDifferentLists) {
  struct Case {
    const char* addr;
    bool stun_private;
    bool accept_private;
  };
  const Case cases[] = {
      {"0.1.2.3", true, false},       {"10.1.2.3", true, true},         {"127.0.0.1", true, false},
      {"100.64.0.1", true, false},    {"100.127.255.255", true, false}, {"100.128.0.1", false, false},
      {"169.254.1.1", true, false},   {"172.15.0.1", false, false},     {"172.16.0.1", true, true},
      {"172.31.255.255", true, true}, {"172.32.0.1", false, false},     {"192.168.1.10", true, true},
      {"198.51.100.7", false, false}, {"203.0.113.9", false, false},
  };
  for (const Case& c : cases) {
    const auto addr = platform::parse_ipv4(c.addr);
    ASSERT_TRUE(addr) << c.addr;
    // The STUN check takes a host-order number, hence ntohl; the accept check takes text.
    EXPECT_EQ(!stun_address_is_public(ntohl(*addr)), c.stun_private) << c.addr;
    EXPECT_EQ(accept_address_is_private(c.addr), c.accept_private) << c.addr;
  }
  // For IPv6 the accept rule counts fd00::1 and fc12::7 as private, but not fe80::1 or
  // 2001:db8::1.
  EXPECT_TRUE(accept_address_is_private("fd00::1"));
  EXPECT_TRUE(accept_address_is_private("fc12::7"));
  EXPECT_FALSE(accept_address_is_private("fe80::1"));
  EXPECT_FALSE(accept_address_is_private("2001:db8::1"));
}

TEST(ProbePackets, RequestAndResponseLayout) {
  HashedId ours{};
  HashedId theirs{};
  for (int i = 0; i < 20; ++i) {
    ours[i] = static_cast<std::uint8_t>(0x10 + i);
    theirs[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  const ProbeRequestId id{1, 2, 3, 4, 5};
  const auto request = probe_request(ours, theirs, 0x5678, 0x1234, id);
  // The request layout built here: byte 0 is 6, bytes 4–23 hold our hashed id and bytes 36–55
  // theirs. Bytes 68–71 hold the two 16-bit values big-endian in argument order, bytes 75–79 the
  // request id, and every other byte is zero.
  std::array<std::uint8_t, 88> want{};
  want[0] = 6;
  for (int i = 0; i < 20; ++i) {
    want[4 + i] = ours[i];
    want[36 + i] = theirs[i];
  }
  want[68] = 0x56, want[69] = 0x78, want[70] = 0x12, want[71] = 0x34;
  want[75] = 1, want[76] = 2, want[77] = 3, want[78] = 4, want[79] = 5;
  EXPECT_EQ(request, want);

  // The console answers a request from 203.0.113.9:40001 (0x9C41).
  const auto parsed = probe_parse(request);
  ASSERT_TRUE(parsed);
  // The response has type 7, swaps the two ids and the two 16-bit values, and echoes the request
  // id. At bytes 80–85 it writes the seen address and port, XORed in turn with the response's
  // bytes 68–71: 0x12 0x34 0x56 0x78 0x12 0x34.
  const auto response = probe_response(*parsed, theirs, 0x1234, 0xCB007109, 40001);
  EXPECT_EQ(response[0], 7);
  EXPECT_EQ(response[4], 0x80);
  EXPECT_EQ(response[36], 0x10);
  EXPECT_EQ((std::array<std::uint8_t, 4>{response[68], response[69], response[70], response[71]}),
            (std::array<std::uint8_t, 4>{0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(response[75], 1);
  EXPECT_EQ(response[79], 5);
  EXPECT_EQ(
      (std::array<std::uint8_t, 6>{response[80], response[81], response[82], response[83], response[84], response[85]}),
      (std::array<std::uint8_t, 6>{0xCB ^ 0x12, 0x00 ^ 0x34, 0x71 ^ 0x56, 0x09 ^ 0x78, 0x9C ^ 0x12, 0x41 ^ 0x34}));
  const auto seen = probe_parse(response);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->type, kProbeResponse);
  // Parsing undoes the XOR and returns the seen address and port as numbers.
  EXPECT_EQ(seen->seen_addr, 0xCB007109u);
  EXPECT_EQ(seen->seen_port, 40001);
  EXPECT_EQ(seen->request_id, id);
}

TEST(ProbePackets, MalformedOnesAreNoProbes) {
  std::vector<std::uint8_t> good(88, 0);
  good[0] = 6;
  ASSERT_TRUE(probe_parse(good));
  struct Case {
    const char* name;
    std::size_t size;
    std::uint8_t byte0;
    std::uint8_t byte1;
  };
  // Only packets of exactly 88 bytes with type 6 or 7 and a zero byte 1 parse. Lengths one byte
  // either side, and the empty packet, fail.
  const Case cases[] = {{"87 bytes", 87, 6, 0}, {"89 bytes", 89, 6, 0}, {"empty", 0, 0, 0},
                        {"type 5", 88, 5, 0},   {"type 8", 88, 8, 0},   {"marker not 06 00 00 00", 88, 6, 1}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> p(c.size, 0);
    if (c.size > 1) p[0] = c.byte0, p[1] = c.byte1;
    EXPECT_FALSE(probe_parse(p)) << c.name;
  }
}

TEST(ProbePackets, AtMostThreeUnknownSendersBecomeCandidates) {
  LogSink sink;
  CandidateList list({candidate(CandidateType::STUN, "198.51.100.3", 40000)});
  // A known address and port returns its index. Each new one is appended as a DERIVED candidate
  // and logged once, and a repeat finds the appended entry without a new log.
  EXPECT_EQ(list.find_or_derive("198.51.100.3", 40000, &sink.log), std::optional<std::size_t>(0));
  EXPECT_EQ(list.find_or_derive("198.51.100.3", 40001, &sink.log), std::optional<std::size_t>(1));
  EXPECT_EQ(list.find_or_derive("198.51.100.3", 40001, &sink.log), std::optional<std::size_t>(1));
  EXPECT_EQ(list.find_or_derive("198.51.100.3", 40002, &sink.log), std::optional<std::size_t>(2));
  EXPECT_EQ(list.find_or_derive("198.51.100.4", 9303, &sink.log), std::optional<std::size_t>(3));
  // Once three candidates have been derived, the next unknown sender is refused with nullopt and
  // nothing is appended.
  EXPECT_EQ(list.find_or_derive("198.51.100.5", 9303, &sink.log), std::nullopt);
  EXPECT_EQ(list.candidates().size(), 4u);
  EXPECT_EQ(list.candidates()[1].type, CandidateType::DERIVED);
  EXPECT_EQ(sink.count("check_candidates: Received new candidate at 198.51.100.3:40001"), 1);
  EXPECT_EQ(sink.count("check_candidates: Received new candidate at"), 3);
}

}  // namespace
