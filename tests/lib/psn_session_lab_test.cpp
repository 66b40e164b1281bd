// Whole sessions through PSN in the network lab: the local PSN on the lab's
// internet, the PC behind one router, the simulated console behind the other
// playing its own part through the PSN's console link. A register-only
// session gets the console's keys (event 3); a play session in a new PSN
// session shows them, punches the data path itself and streams: real video
// whose frame strip rises, sound, the controller's state read back by the
// console, until stop ends it with quit reason 1.
// A console that withholds its keys ends the session with quit reason 13.
//
// Prints the time from the session's start to its first video frame.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "log_sink.h"
#include "media_picture.h"
#include "psn_lab.h"
#include "quorin/audio_sink.h"
#include "quorin/diagnostics.h"
#include "quorin/session.h"

namespace {

using namespace quorin;
using namespace psn_lab;
using namespace std::chrono_literals;
using testing_support::LogSink;

constexpr std::uint8_t kAccountId[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08};

// What one session hands its owner.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SessionEventType> events;
  bool registered = false;
  RegistResult keys;
  QuorinQuitReason quit = QUORIN_QUIT_REASON_NONE;
  bool quit_seen = false;
  std::vector<std::vector<std::uint8_t>> samples;
  std::chrono::steady_clock::time_point first_sample;
  std::atomic<int> audio_frames{0};

  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }
};

void on_event(const SessionEvent* e, void* user) {
  Watch* w = static_cast<Watch*>(user);
  std::lock_guard lock(w->mu);
  w->events.push_back(e->type);
  if (e->type == SESSION_EVENT_REGIST && e->regist) {
    w->registered = true;
    w->keys = *e->regist;
  }
  if (e->type == SESSION_EVENT_QUIT) {
    w->quit = e->quit.reason;
    w->quit_seen = true;
  }
  w->cv.notify_all();
}

bool on_sample(const std::uint8_t* buf, std::size_t size, std::int32_t, bool, void* user) {
  Watch* w = static_cast<Watch*>(user);
  std::lock_guard lock(w->mu);
  if (w->samples.empty()) w->first_sample = std::chrono::steady_clock::now();
  w->samples.emplace_back(buf, buf + size);
  w->cv.notify_all();
  return true;
}

struct DecoderFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

// The strip numbers of the pictures the H.264 samples decode to.
std::vector<std::uint32_t> strip_numbers(const std::vector<std::vector<std::uint8_t>>& samples) {
  std::unique_ptr<AVCodecContext, DecoderFree> ctx(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264)));
  ctx->thread_count = 1;
  EXPECT_EQ(avcodec_open2(ctx.get(), nullptr, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<std::uint32_t> out;
  for (const auto& s : samples) {
    av_new_packet(pkt, static_cast<int>(s.size()));
    std::memcpy(pkt->data, s.data(), s.size());
    const int sent = avcodec_send_packet(ctx.get(), pkt);
    av_packet_unref(pkt);
    if (sent < 0) continue;
    while (avcodec_receive_frame(ctx.get(), frame) == 0)
      out.push_back(sim::read_test_picture_strip(frame->data[0], frame->linesize[0], frame->width));
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  return out;
}

class PsnSessionLab : public PsnLab {
 protected:
  // A session through a new PSN session whose control path is punched here;
  // runs until it quits (or until `until` holds and stop is asked for).
  // False (with the failure added) when the PSN side did not come up.
  bool RunSession(LogSink& sink, Watch& watch, bool register_only, const RegistResult* keys,
                  const std::function<bool(QuorinSession*)>& until = {}) {
    std::unique_ptr<HolepunchSession, SessionDeleter> hp(StartedSession(&sink.log, false));
    if (!hp) return false;
    QuorinError err = holepunch_session_create_offer(hp.get());
    if (err == QUORIN_ERR_SUCCESS)
      err = quorin_holepunch_session_punch_holes(hp.get(), QUORIN_HOLEPUNCH_PORT_TYPE_CTRL);
    if (err != QUORIN_ERR_SUCCESS) {
      ADD_FAILURE() << "control path not punched: " << err;
      return false;
    }
    SessionParams p;
    p.ps5 = true;
    p.holepunch = hp.get();
    p.register_only = register_only;
    std::memcpy(p.psn_account_id, kAccountId, sizeof kAccountId);
    p.keys = &keys_;
    video_profile_preset(&p.video_profile, 1, 30);
    if (keys) {
      std::memcpy(p.regist_key, keys->regist_key, sizeof p.regist_key);
      std::memcpy(p.rp_key, keys->rp_key, sizeof p.rp_key);
    }
    QuorinSessionPtr session = session_new();
    if (session_init(session.get(), &p, &sink.log) != QUORIN_ERR_SUCCESS) {
      ADD_FAILURE() << "session_init failed";
      return false;
    }
    session_set_event_cb(session.get(), on_event, &watch);
    session_set_video_sample_cb(session.get(), on_sample, &watch);
    QuorinAudioSink audio;
    audio.user = &watch;
    audio.frame_cb = [](const std::uint8_t*, std::size_t, void* user) { ++static_cast<Watch*>(user)->audio_frames; };
    session_set_audio_sink(session.get(), audio);
    started_at_ = std::chrono::steady_clock::now();
    EXPECT_EQ(session_start(session.get()), QUORIN_ERR_SUCCESS);
    if (until) {
      watch.wait([&] { return watch.quit_seen || until(session.get()); }, 60s);
      session_stop(session.get());
    }
    EXPECT_TRUE(watch.wait([&] { return watch.quit_seen; }, 60s));
    session_stop(session.get());
    session_join(session.get());
    session_fini(session.get());
    return true;
  }

  void Dump(LogSink& sink) {
    for (const std::string& line : sink.lines) std::printf("log: %s\n", line.c_str());
    for (const std::string& line : console_->lines()) std::printf("console: %s\n", line.c_str());
  }

  std::chrono::steady_clock::time_point started_at_;
};

TEST_F(PsnSessionLab, RegisteredThenPlayedUntilStopped) {
  Up("preserving", "preserving");
  StartPsnAndConsole();
  if (HasFatalFailure()) return;
  LogSink sink;
  Watch reg, play;
  bool ran = false;
  bool pad_sent = false;
  ASSERT_TRUE(RunIn("pc", [&] {
    if (!RunSession(sink, reg, true, nullptr)) return;
    if (!reg.registered) return;
    ran = RunSession(sink, play, false, &reg.keys, [&](QuorinSession* session) {
      if (play.samples.size() >= 20 && !pad_sent) {
        ControllerState pad;
        pad.button_bits = 1;
        pad_sent = session_set_controller_state(session, &pad) == QUORIN_ERR_SUCCESS;
      }
      return play.samples.size() >= 40;
    });
  }));
  if (HasFailure() || !ran || play.quit != QUORIN_QUIT_REASON_STOPPED) Dump(sink);
  ASSERT_TRUE(reg.registered);
  EXPECT_EQ(reg.quit, QUORIN_QUIT_REASON_STOPPED);
  EXPECT_STREQ(reg.keys.console_nickname, "PS5-Sim");
  EXPECT_EQ(sink.count("Console auto registered successfully"), 1);
  ASSERT_TRUE(ran);

  EXPECT_EQ(play.quit, QUORIN_QUIT_REASON_STOPPED);
  EXPECT_GE(sink.count(">> Punched hole for data connection!"), 1);
  EXPECT_EQ(sink.count("Senkusha completed successfully"), 1);
  EXPECT_GE(sink.count("Received Switch to Stream Connection Ack... Switching to Stream Connection now"), 1);
  EXPECT_TRUE(console_->wait_line("console-sim: psn data path: stream waiting", 1000));
  EXPECT_GT(play.audio_frames.load(), 0);
  EXPECT_TRUE(pad_sent);
  EXPECT_TRUE(console_->wait_line("console-sim: stream feedback type", 1000));
  std::vector<std::uint32_t> strip;
  {
    std::lock_guard lock(play.mu);
    ASSERT_GE(play.samples.size(), 40u);
    strip = strip_numbers(play.samples);
  }
  ASSERT_GE(strip.size(), 30u);
  for (std::size_t i = 1; i < strip.size(); ++i) EXPECT_GT(strip[i], strip[i - 1]) << "picture " << i;
  std::printf("figure: play through PSN: first video frame %.2f s after session_start, %zu pictures decoded\n",
              std::chrono::duration<double>(play.first_sample - started_at_).count(), strip.size());
}

TEST_F(PsnSessionLab, WithheldKeysEndTheSessionWithReason13) {
  Up("preserving", "preserving");
  StartPsnAndConsole({"--fault", "regist-withhold-keys"});
  if (HasFatalFailure()) return;
  LogSink sink;
  Watch play;
  bool ran = false;
  QuorinDiagnostics diagnostics;
  ASSERT_TRUE(RunIn("pc", [&] {
    ran = RunSession(sink, play, false, nullptr);
    diagnostics = diagnostics_read();
  }));
  if (HasFailure()) Dump(sink);
  ASSERT_TRUE(ran);
  EXPECT_EQ(play.quit, QUORIN_QUIT_REASON_PSN_REGIST_FAILED);
  EXPECT_TRUE(console_->wait_line("console-sim: regist over psn withheld", 1000));
  EXPECT_EQ(sink.count("Didn't receive http session message response"), 1);
  // The registration's own exchange gives up (3 tries of 1 s) long before
  // the session's 20 s wait for the keys runs out.
  EXPECT_FALSE(diagnostics.psn_keys_timeout);
}

}  // namespace
