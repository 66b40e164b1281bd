// Cloud play against a WebRTC peer we did not write: the aiortc console agent
// (sim/agent/aiortc_agent.py, Debian's python3-aiortc) in direct mode on
// loopback, reached through the launcher's own signalling with the agent's
// test certificate trusted through CORVANE_CA_FILE, and played through the
// launcher's media side on webrtcbin.
#include <gtest/gtest.h>
#include <signal.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_output.h"
#include "cloud_media.h"
#include "direct_agent.h"
#include "home_link.h"
#include "ostrel/media_messages.h"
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

  explicit AiortcAgent(int drop_every = 0) {
    const agent_sim::Identity identity = agent_sim::MakeLoopbackIdentity();
    std::ofstream(cert, std::ios::binary) << identity.certificate_pem;
    std::ofstream(key, std::ios::binary) << identity.key_pem;
    // A small picture keeps the agent's Python encoder light on a busy machine.
    child.emplace("/usr/bin/python3", std::vector<std::string>{CORVANE_TEST_AIORTC_AGENT, "--cert", cert, "--key", key,
                                                               "--token", "home-token", "--width", "320", "--height",
                                                               "240", "--drop-every", std::to_string(drop_every)});
    address = test_env::ListeningAddress(*child, "aiortc-agent: listening on ", 30000);
  }
  ~AiortcAgent() {
    child->signal(SIGTERM);
    child->finish(5000);
  }
};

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
  link.Start(test_env::DirectHomeRequest(agent.address));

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
}

// The frame numbers the agent drew into the strip of 24 blocks along the top
// of each picture the access units decode to (bit 23 at the left, white 1).
std::vector<long> StripNumbers(const std::vector<EngineMessage>& messages) {
  std::vector<long> numbers;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> context(
      avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return numbers;
  for (const auto& m : messages) {
    if (m.type != 141) continue;
    const auto f = ostrel::read_video_frame(m.payload);
    if (!f) continue;
    std::vector<std::uint8_t> unit(f->bytes.begin(), f->bytes.end());
    unit.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = unit.data();
    packet->size = static_cast<int>(f->bytes.size());
    if (avcodec_send_packet(context.get(), packet.get()) < 0) continue;
    while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
      const int block = std::max(2, frame->width / 24);
      const std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(frame->height / 16) * frame->linesize[0];
      long n = 0;
      for (int bit = 0; bit < 24; ++bit) n = n << 1 | (row[bit * block + block / 2] > 128 ? 1 : 0);
      numbers.push_back(n);
    }
  }
  return numbers;
}

std::vector<std::uint8_t> Frame(std::uint16_t type, std::vector<std::uint8_t> payload) {
  const auto length = static_cast<std::uint32_t>(payload.size() + 2);
  std::vector<std::uint8_t> f = {static_cast<std::uint8_t>(length),       static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24),
                                 static_cast<std::uint8_t>(type),         static_cast<std::uint8_t>(type >> 8)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The launcher's media side plays aiortc's offer: the picture arrives as
// access units that decode to the agent's rising frame numbers, the tone as
// the format once and then sound, and a controller report and a PIN reach the
// agent on "input" and "relay". With every 20th video packet dropped by the
// agent, the negative acknowledgements that aiortc answers repair the loss.
void PlayAgainstAiortc(int drop_every) {
  AiortcAgent agent(drop_every);
  ASSERT_FALSE(agent.address.empty()) << agent.child->text();
  test_env::ScopedEnv trust("CORVANE_CA_FILE", agent.cert);
  HomeLinkSeams seams;
  seams.sockets = WebSocketSignalSockets();
  seams.log = [](std::string_view) {};
  CloudMediaConfig config;
  config.log = [](std::string_view) {};
  auto media = std::make_shared<CloudMedia>(config);
  CloudMedia::Install(media, seams);
  HomeLink link(std::move(seams));
  link.Start(test_env::DirectHomeRequest(agent.address));

  std::vector<EngineMessage> got;
  auto count = [&](std::uint16_t type) {
    return std::count_if(got.begin(), got.end(), [&](const auto& m) { return m.type == type; });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool ended = false;
  auto enough = [&] {
    return count(141) >= 60 && count(143) >= 50 && (!drop_every || media->counters().recovered >= 3);
  };
  while (std::chrono::steady_clock::now() < deadline && !enough() && !ended) {
    auto m = link.Take(std::chrono::milliseconds(50));
    if (!m) continue;
    if (m->type == 140) {
      const auto s = ostrel::read_session_state(m->payload);
      ended = !s || s->state == ostrel::SessionStateKind::Ended;
      if (ended) ADD_FAILURE() << "ended: " << (s ? s->text + " (" + s->code + ")" : "unreadable");
    }
    got.push_back(std::move(*m));
  }
  ASSERT_TRUE(enough()) << count(141) << " pictures, " << count(143) << " sounds, recovered "
                        << media->counters().recovered << "\n"
                        << agent.child->text();

  // Input: the channels may open a little after the media flows, and a
  // message for a channel not yet open is dropped, so the report is sent
  // until the agent has it.
  bool input = false;
  for (int i = 0; i < 50 && !input; ++i) {
    link.Send(Frame(42, {1, 2, 3}));
    input = agent.child->wait_for_line("aiortc-agent: input 2a00010203", 200);
  }
  EXPECT_TRUE(input) << agent.child->text();
  link.Send(Frame(43, {9}));
  EXPECT_TRUE(agent.child->wait_for_line("aiortc-agent: relay 2b0009", 5000)) << agent.child->text();
  link.Stop();
  EXPECT_TRUE(agent.child->wait_for_line("aiortc-agent: got stop", 10000));
  if (drop_every) {
    EXPECT_TRUE(agent.child->wait_for_line("aiortc-agent: video packets dropped", 10000));
    std::printf("against aiortc, every %dth video packet dropped: recovered %llu, lost %llu\n", drop_every,
                static_cast<unsigned long long>(media->counters().recovered.load()),
                static_cast<unsigned long long>(media->counters().lost.load()));
  }

  // Picture: decodes to the agent's numbers, rising, with no gap reported.
  const std::vector<long> numbers = StripNumbers(got);
  ASSERT_GE(numbers.size(), 50u);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
              std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end())
      << numbers.front() << " .. " << numbers.back();
  for (const auto& m : got) {
    if (m.type != 141) continue;
    const auto f = ostrel::read_video_frame(m.payload);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frames_lost, 0);
  }
  // Sound: the format first and once, then the tone (not silence).
  const auto format = std::find_if(got.begin(), got.end(), [](const auto& m) { return m.type == 142; });
  const auto samples = std::find_if(got.begin(), got.end(), [](const auto& m) { return m.type == 143; });
  EXPECT_EQ(count(142), 1);
  EXPECT_LT(format, samples);
  int loudest = 0;
  for (const auto& m : got) {
    if (m.type != 143) continue;
    for (std::size_t i = 0; i + 1 < m.payload.size(); i += 2) {
      std::int16_t v;
      std::memcpy(&v, m.payload.data() + i, 2);
      loudest = std::max(loudest, std::abs(int{v}));
    }
  }
  EXPECT_GT(loudest, 2000);
  EXPECT_EQ(media->counters().lost.load(), 0u);
}

TEST(AiortcAgentTest, PlaysPictureAndSoundAndSendsInput) {
  for (int drop_every : {0, 20}) {
    SCOPED_TRACE("drop every " + std::to_string(drop_every));
    PlayAgainstAiortc(drop_every);
  }
}

}  // namespace
