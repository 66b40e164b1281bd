// Cloud play against a WebRTC peer we did not write: the aiortc console agent
// (sim/agent/aiortc_agent.py, Debian's python3-aiortc) in direct mode on
// loopback, reached through the launcher's own signalling with the agent's
// test certificate trusted through CORVANE_CA_FILE.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "child_output.h"
#include "cloud_media.h"
#include "home_link.h"
#include "ostrel/session_messages.h"
#include "test_certificate.h"
#include "test_env.h"

using namespace corvane;

namespace {

struct AiortcAgent {
  test_env::TempDir dir;
  std::string cert = dir / "agent.pem";
  std::string key = dir / "agent.key";
  std::optional<test_env::ChildOutput> child;
  std::string address;

  AiortcAgent() {
    const agent_sim::Identity identity = agent_sim::MakeLoopbackIdentity();
    std::ofstream(cert, std::ios::binary) << identity.certificate_pem;
    std::ofstream(key, std::ios::binary) << identity.key_pem;
    child.emplace("/usr/bin/python3", std::vector<std::string>{CORVANE_TEST_AIORTC_AGENT, "--cert", cert, "--key", key,
                                                               "--token", "home-token"});
    const std::string ready = "aiortc-agent: listening on ";
    if (!child->wait_for_line(ready, 30000)) return;
    for (const auto& line : child->lines())
      if (line.rfind(ready, 0) == 0) address = line.substr(ready.size());
  }
  ~AiortcAgent() {
    child->signal(SIGTERM);
    child->finish(5000);
  }
};

HomeRequest Direct(const std::string& address) {
  HomeRequest r;
  r.direct_address = address;
  r.token_or_ticket = "home-token";
  r.resolution = 720;
  r.fps = 30;
  r.kbps = 5000;
  return r;
}

// The agent starts, takes "play" over WSS and answers "accepted" and an offer
// with H.264 video, Opus audio and the data channels, every host candidate
// in it (the signalling has no trickle); it takes the stop.
TEST(AiortcAgentTest, AnswersPlayWithAnOfferOfVideoAudioAndChannels) {
  AiortcAgent agent;
  ASSERT_FALSE(agent.address.empty()) << agent.child->text();
  test_env::ScopedEnv trust("CORVANE_CA_FILE", agent.cert);
  std::string offer;
  HomeLinkSeams seams;
  seams.sockets = WebSocketSignalSockets();
  seams.offer = [&](const std::string& sdp) {
    offer = sdp;
    return OfferResult{false, "", "not answered here"};
  };
  seams.log = [](std::string_view) {};
  HomeLink link(std::move(seams));
  link.Start(Direct(agent.address));

  std::vector<std::string> texts;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto m = link.Take(std::chrono::milliseconds(50));
    if (!m || m->type != 140) continue;
    const auto s = ostrel::read_session_state(m->payload);
    ASSERT_TRUE(s.has_value());
    texts.push_back(s->text);
    if (s->state == ostrel::SessionStateKind::Ended) break;
  }
  EXPECT_TRUE(agent.child->wait_for_line("aiortc-agent: got play h264 720p30 5000 kbps", 10000));
  ASSERT_GE(texts.size(), 2u) << agent.child->text();
  EXPECT_EQ(texts[0], kHomeConnecting);
  EXPECT_EQ(texts[1], kHomeStarting);

  link.Stop();
  EXPECT_TRUE(agent.child->wait_for_line("aiortc-agent: got stop", 10000)) << agent.child->text();
  for (const char* part : {"v=0\r\n", "m=video ", "H264/90000", "m=audio ", "opus/48000/2", "m=application ",
                           "webrtc-datachannel", "a=candidate:", "a=group:BUNDLE"})
    EXPECT_NE(offer.find(part), std::string::npos) << part << "\n" << offer;
  EXPECT_EQ(offer.find("ssrc-audio-level"), std::string::npos);
}

// The launcher's media side answers aiortc's offer: pictures that the
// webrtcbin receiver depayloads, the tone decoded into sound messages, and
// a controller report that reaches the agent on "input".
TEST(AiortcAgentTest, TheMediaSideTakesPictureAndSoundAndSendsInput) {
  AiortcAgent agent;
  ASSERT_FALSE(agent.address.empty()) << agent.child->text();
  test_env::ScopedEnv trust("CORVANE_CA_FILE", agent.cert);
  HomeLinkSeams seams;
  seams.sockets = WebSocketSignalSockets();
  seams.log = [](std::string_view) {};
  CloudMediaConfig config;
  config.log = [](std::string_view) {};
  CloudMedia::Install(std::make_shared<CloudMedia>(std::move(config)), seams);
  HomeLink link(std::move(seams));
  link.Start(Direct(agent.address));

  int frames = 0, formats = 0, samples = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && !ended && (frames < 30 || samples < 10)) {
    const auto m = link.Take(std::chrono::milliseconds(50));
    if (!m) continue;
    frames += m->type == 141 && m->payload.size() > 13 + 4;
    formats += m->type == 142;
    samples += m->type == 143 && !m->payload.empty();
    if (m->type == 140) ended = ostrel::read_session_state(m->payload)->state == ostrel::SessionStateKind::Ended;
  }
  EXPECT_FALSE(ended) << agent.child->text();
  EXPECT_GE(frames, 30) << agent.child->text();
  EXPECT_EQ(formats, 1);
  EXPECT_GE(samples, 10);

  const std::vector<std::uint8_t> report = {7, 0, 0, 0, 42, 0, 1, 2, 3};
  EXPECT_TRUE(link.Send(report));
  EXPECT_TRUE(agent.child->wait_for_line("aiortc-agent: input 2a00010203", 10000)) << agent.child->text();
  link.Stop();
  EXPECT_TRUE(agent.child->wait_for_line("aiortc-agent: got stop", 10000)) << agent.child->text();
}

}  // namespace
