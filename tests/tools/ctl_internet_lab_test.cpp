// ostrel-ctl away from home, in the network lab: the PC behind its router,
// the local PSN and the STUN servers on the lab's internet, the simulated
// console behind its own router reachable only through PSN. ostrel-ctl
// links the console through PSN (no code), finds nothing when it searches
// at home, then plays the linked console over the internet for a few
// seconds with a controller script: the stream's recorded pictures count
// up, the sound arrives, the controller reaches the console, and the stop
// is confirmed. Needs root; skipped elsewhere.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "media_picture.h"
#include "psn_lab.h"

namespace {

using testing_support::LineChild;

// What a command run inside one of the lab's namespaces printed, and how it ended.
struct CtlRun {
  std::string output;
  int status = -1;
  double seconds = 0;
};

// The strip numbers of the pictures of a recording's video track.
std::vector<std::uint32_t> RecordedStrip(const std::string& path) {
  std::vector<std::uint32_t> out;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) return out;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> format_owner(
      format, [](AVFormatContext* f) { avformat_close_input(&f); });
  if (avformat_find_stream_info(format, nullptr) < 0) return out;
  const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) return out;
  const AVCodec* codec = avcodec_find_decoder(format->streams[video]->codecpar->codec_id);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(avcodec_alloc_context3(codec),
                                                                 [](AVCodecContext* c) { avcodec_free_context(&c); });
  avcodec_parameters_to_context(ctx.get(), format->streams[video]->codecpar);
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), codec, nullptr) != 0) return out;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(ctx.get(), frame) == 0)
      out.push_back(sim::read_test_picture_strip(frame->data[0], frame->linesize[0], frame->width));
  };
  while (av_read_frame(format, pkt) == 0) {
    if (pkt->stream_index == video && avcodec_send_packet(ctx.get(), pkt) == 0) drain();
    av_packet_unref(pkt);
  }
  avcodec_send_packet(ctx.get(), nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  return out;
}

class CtlInternetLab : public psn_lab::PsnLab {
 protected:
  void TearDown() override {
    std::error_code ignored;
    if (!work_.empty()) std::filesystem::remove_all(work_, ignored);
    PsnLab::TearDown();
  }

  // ostrel-ctl with its engine, inside the PC's namespace, outside the sandbox.
  CtlRun Ctl(const std::string& args) {
    const std::string command = testing_support::find_tool("ip") + " netns exec " + Namespace("pc") + " " +
                                CORVANE_TEST_CTL + " --engine " + CORVANE_TEST_ENGINE + " " + args + " 2>&1";
    CtlRun r;
    const auto start = std::chrono::steady_clock::now();
    r.output = testing_support::command_output(command, &r.status);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
  }

  void SetUpEngineEnvironment() {
    work_ = cert_dir_ + "-ctl";
    std::filesystem::create_directories(work_);
    ::unsetenv("OSE_NET_SANDBOX");
    ::setenv("OSE_KEY_FILE", keys_file_.c_str(), 1);
    for (const char* name : {"OSE_PSN_API_HOST", "OSE_PSN_PUSH_HOST", "OSE_PSN_PROFILE_HOST"})
      ::setenv(name, api_.c_str(), 1);
    ::setenv("OSE_STUN_IPV4_LIST_URL", ("https://" + api_ + "/stun/ipv4").c_str(), 1);
    ::setenv("OSE_STUN_SERVERS", "198.51.100.1:3478", 1);
    ASSERT_TRUE(RunIn("pc", [&] {
      token_ = testing_support::psn_test_access_token(api_, cert_dir_ + "/ca.pem", testing_support::kPsnClientId,
                                                      testing_support::kPsnClientSecret);
    }));
    ASSERT_FALSE(token_.empty()) << "no PSN access token from the lab's PSN";
  }

  std::string work_, token_;
};

TEST_F(CtlInternetLab, LinksThroughPsnThenPlaysOverTheInternet) {
  Up("preserving", "preserving");
  StartPsnAndConsole({"--name", "Attic PS5"});
  if (HasFatalFailure()) return;
  SetUpEngineEnvironment();
  if (HasFatalFailure()) return;
  const std::string store = work_ + "/registration.dat";

  const CtlRun link =
      Ctl("link --psn 'Living Room' --token " + token_ + " --account 0102030405060708 --store " + store);
  EXPECT_EQ(link.status, 0) << link.output;
  EXPECT_NE(link.output.find("link: Waiting for the console to answer..."), std::string::npos) << link.output;
  EXPECT_NE(link.output.find("link: Asking the console for its keys..."), std::string::npos) << link.output;
  EXPECT_NE(link.output.find("linked 'Attic PS5'"), std::string::npos) << link.output;
  if (link.status != 0) {
    for (const std::string& line : console_->lines()) std::printf("console: %s\n", line.c_str());
    return;
  }

  // At home there is nothing to find: the console is on another network.
  const CtlRun search = Ctl("search --duration 2");
  EXPECT_EQ(search.status, 0) << search.output;
  EXPECT_EQ(search.output.find("' at "), std::string::npos) << search.output;

  // Cross, then nothing: the console reads the controller back.
  const std::string input = work_ + "/pad.txt";
  std::ofstream(input) << "0.5 1\n1.5 0\n";
  const std::string recording = work_ + "/play.mkv";
  const CtlRun play = Ctl("play 'Attic PS5' --internet --psn-console 'Living Room' --token " + token_ + " --store " +
                          store + " --height 360 --fps 30 --seconds 5 --input " + input + " --record " + recording);
  EXPECT_EQ(play.status, 0) << play.output;
  for (const char* line :
       {"playing 'Attic PS5' over the internet", "session: connecting: Punching through the routers...",
        "session: connecting: Starting the stream...", "session: streaming", "audio: 2 channels", "recorded "}) {
    EXPECT_NE(play.output.find(line), std::string::npos) << line << "\n" << play.output;
  }
  EXPECT_TRUE(console_->wait_line("console-sim: stream feedback type", 2000))
      << "no controller state reached the console";

  const std::vector<std::uint32_t> strip = RecordedStrip(recording);
  ASSERT_GE(strip.size(), 30u) << "too few pictures recorded";
  for (std::size_t i = 1; i < strip.size(); ++i) EXPECT_GT(strip[i], strip[i - 1]) << "picture " << i;
  std::printf(
      "figure: ostrel-ctl over the internet: link through PSN %.1f s; play of 5 s with %zu pictures, %.1f s "
      "from start to exit\n",
      link.seconds, strip.size(), play.seconds);
}

}  // namespace
