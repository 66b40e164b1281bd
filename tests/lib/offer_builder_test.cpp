// The OFFER's candidates from what the STUN servers see, and the PC's home
// address from its adapters.
#include <gtest/gtest.h>

#include "log_sink.h"
#include "remote/offer_builder.h"
#include "scripted_stun.h"

namespace {

using namespace quorin;
using testing_support::LogSink;
using testing_support::Report;
using testing_support::ScriptedServer;

// Candidate types in offer order.
std::vector<CandidateType> Types(const ConnectionRequest& r) {
  std::vector<CandidateType> t;
  for (const Candidate& c : r.candidates) t.push_back(c.type);
  return t;
}

OfferContext Context(NatResult& nat, std::vector<StunServer> servers) {
  OfferContext c;
  c.nat = &nat;
  c.stun_servers = std::move(servers);
  c.sid = 0x1234;
  c.local_address = "192.168.1.20";
  c.stun_options.wait_ms = 300;
  return c;
}

TEST(OfferBuilder, ARouterThatKeepsThePortGivesTwoCandidates) {
  // Every server sees the offer's own port: step 0, predicted = local.
  ScriptedServer a(Report{"203.0.113.7", 0}), b(Report{"203.0.113.7", 0});
  ScriptedServer c(Report{"203.0.113.7", 0}), d(Report{"203.0.113.7", 0});
  NatResult nat;
  OfferContext context = Context(nat, {a.server(), b.server(), c.server(), d.server()});
  LogSink sink;
  OfferPath path;
  ASSERT_EQ(create_offer(context, path, &sink.log), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(Types(path.request), (std::vector{CandidateType::STATIC, CandidateType::LOCAL}));
  EXPECT_EQ(path.request.candidates[0].addr, "203.0.113.7");
  EXPECT_EQ(path.request.candidates[0].port, path.local_port);
  EXPECT_EQ(path.request.candidates[1].addr, "192.168.1.20");
  EXPECT_EQ(path.request.nat_type, 2);
  EXPECT_EQ(path.request.sid, 0x1234u);
  EXPECT_EQ(nat.port_step, 0);
  EXPECT_FALSE(path.upnp_mapped);
}

// The servers report 40000, 40002, 40004 and 40006, a step of 2. The eight predictions run from
// 40008 to 40008 + 7*2 = 40022, and there are ten candidates in all.
TEST(OfferBuilder, ASteppingRouterGetsEightPredictionsAndTheDataOfferKeepsTheStep) {
  ScriptedServer a(Report{"203.0.113.7", 40000}), b(Report{"203.0.113.7", 40002});
  ScriptedServer c(Report{"203.0.113.7", 40004}), d(Report{"203.0.113.7", 40006});
  NatResult nat;
  OfferContext context = Context(nat, {a.server(), b.server(), c.server(), d.server()});
  LogSink sink;
  OfferPath control;
  ASSERT_EQ(create_offer(context, control, &sink.log), QUORIN_ERR_SUCCESS);
  ASSERT_EQ(control.request.candidates.size(), 10u);
  EXPECT_EQ(control.request.candidates[0].type, CandidateType::STUN);
  EXPECT_EQ(control.request.candidates[0].port, 40008);
  EXPECT_EQ(control.request.candidates[7].port, 40022);

  // The data offer asks the first server only, and predicts with the step
  // measured for the control offer.
  OfferPath data;
  // Server a answers 40000 again, and the kept step of 2 predicts 40002; b is not asked a second
  // time.
  ASSERT_EQ(create_offer(context, data, &sink.log), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(a.requests(), 2);
  EXPECT_EQ(b.requests(), 1);
  ASSERT_EQ(data.request.candidates.size(), 10u);
  EXPECT_EQ(data.request.candidates[0].port, 40002);
}

// A silent server gives no address, so the offer fails with that line logged once; clearing
// local_address fails it again at the local address check.
TEST(OfferBuilder, NoStunAnswerFailsTheOffer) {
  ScriptedServer silent(std::nullopt);
  NatResult nat;
  OfferContext context = Context(nat, {silent.server()});
  LogSink sink;
  OfferPath path;
  EXPECT_NE(create_offer(context, path, &sink.log), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(sink.count("holepunch_session_create_offer: Could not get remote address from STUN"), 1);

  context.local_address.clear();
  EXPECT_NE(create_offer(context, path, &sink.log), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(sink.count("Couldn't find a valid local address!"), 1);
}

TEST(OfferBuilder, LocalAddressWalk) {
  auto adapter = [](std::uint32_t type, const char* address) {
    platform::Adapter a;
    a.if_type = type;
    a.up = true;
    // Each address gets prefix 24; a null address leaves the adapter with no IPv4 address.
    if (address) a.ipv4.push_back({*platform::parse_ipv4(address), 24});
    return a;
  };
  using platform::kIfTypeEthernet;
  using platform::kIfTypeWifi;
  struct Case {
    const char* name;
    std::vector<platform::Adapter> adapters;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"wifi ends the walk", {adapter(kIfTypeWifi, "10.0.0.5"), adapter(kIfTypeEthernet, "10.0.1.5")}, "10.0.0.5"},
      {"a later ethernet replaces",
       {adapter(kIfTypeEthernet, "10.0.0.5"), adapter(kIfTypeEthernet, "10.0.1.5")},
       "10.0.1.5"},
      {"ethernet then wifi", {adapter(kIfTypeEthernet, "10.0.0.5"), adapter(kIfTypeWifi, "10.0.2.5")}, "10.0.2.5"},
      {"other types and empty addresses pass",
       {adapter(platform::kIfTypeTunnel, "10.8.0.2"), adapter(kIfTypeWifi, "0.0.0.0"), adapter(kIfTypeWifi, nullptr)},
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(local_ipv4_address(c.adapters), c.address) << c.name;
}

}  // namespace
