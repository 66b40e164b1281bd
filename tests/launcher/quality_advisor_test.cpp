// The stream quality advisor's rules on a scripted clock: the quality each
// play asks for, the statistics message, the five-second windows with their
// log lines, grade, cause and badge, and what a play teaches the next one.
#include "quality_advisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/wire.h"

using namespace corvane;

namespace {

// Wi-Fi texts in the form the advisor reads them. In the cases, the text before the first comma
// becomes the link part of the key. The band decides smooth mode and the 2.4 GHz cause, and a
// lower signal figure gives the weak-signal cause.
constexpr const char* kWifi5 = "Wi-Fi 5/6 GHz, signal 80%, 866 Mbps";
constexpr const char* kWifi24 = "Wi-Fi 2.4 GHz, signal 89%, 144 Mbps";

// Every line the advisor logs is collected into log_, so tests compare logged text exactly.
class Advisor : public testing::Test {
 protected:
  // Declared before advisor_, so it is constructed before the advisor whose sink appends to it.
  std::vector<std::string> log_;
  StreamAdvisor advisor_{[this](std::string_view line) { log_.emplace_back(line); }};

  // Returns the logged lines that begin with prefix, in order. rfind at position 0 matches only at
  // the start of a line.
  std::vector<std::string> LinesStartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : log_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
};

// ---- Choosing the quality ----

class Choosing : public Advisor {
 protected:
  // Wraps the settings in a QualityRequest. The learned levels are served through load_levels, and
  // each call of the HEVC probe is counted in probes_ so tests can check when the card is asked.
  QualityChoice Choose(PlayPath path, const std::string& wifi, const LauncherSettings& s,
                       const QualityLevels& learned = {}, bool cloud_console_given = false, bool hevc_card = false) {
    QualityRequest r;
    r.settings = s;
    r.path = path;
    r.wifi = wifi;
    r.cloud_console_given = cloud_console_given;
    r.load_levels = [learned] { return learned; };
    r.hardware_decodes_hevc = [this, hevc_card] {
      probes_++;
      return hevc_card;
    };
    return advisor_.ChooseStreamQuality(r);
  }
  // Hardware decoding starts off, so the card is never probed unless a test turns it on.
  static LauncherSettings Settings(std::int32_t resolution, std::int32_t bitrate, bool auto_quality) {
    LauncherSettings s;
    s.resolution = resolution;
    s.bitrate = bitrate;
    s.auto_quality = auto_quality;
    s.hardware_decode = false;
    return s;
  }
  // Counts calls of the hardware probe; tests that check it reset it first.
  int probes_ = 0;
};

TEST_F(Choosing, FirstPlayLevelsFollowThePathAndTheResolution) {
  struct Case {
    PlayPath path;
    const char* wifi;
    std::int32_t resolution;
    bool cloud_console_given;
    int level;
    const char* key;
    std::int32_t height, bitrate;
  };
  // Traced from the rows: levels 1 to 3 are 720p at 3500, 6000 and 10000 kbps, and level 4 is
  // 1080p at 15000. A 720 setting caps home 5 GHz at level 3, and home 2.4 GHz starts at level 2.
  // With no Wi-Fi text the link is "cable", and cloud play is keyed "gateway".
  const Case cases[] = {
      {PlayPath::kHome, "", 1080, false, 4, "home|cable", 1080, 15000},
      {PlayPath::kHome, kWifi5, 1080, false, 4, "home|Wi-Fi 5/6 GHz", 1080, 15000},
      {PlayPath::kHome, kWifi5, 720, false, 3, "home|Wi-Fi 5/6 GHz", 720, 10000},
      {PlayPath::kHome, kWifi24, 1080, false, 2, "home|Wi-Fi 2.4 GHz", 720, 6000},
      {PlayPath::kInternet, "", 1080, false, 1, "internet|cable", 720, 3500},
      {PlayPath::kCloud, "", 1080, true, 2, "gateway|cable", 720, 6000},
      {PlayPath::kCloud, kWifi5, 1080, false, 1, "gateway|Wi-Fi 5/6 GHz", 720, 3500},
  };
  for (const auto& c : cases) {
    log_.clear();
    // The learned map holds only "home|elsewhere", so no row's key is found and every choice is
    // logged as a first time.
    const QualityChoice q =
        Choose(c.path, c.wifi, Settings(c.resolution, 0, true), {{"home|elsewhere", 0}}, c.cloud_console_given);
    SCOPED_TRACE(c.key);
    EXPECT_EQ(q.level, c.level);
    EXPECT_EQ(q.key, c.key);
    EXPECT_EQ(q.resolution, c.height);
    EXPECT_EQ(q.bitrate, c.bitrate);
    // level() keeps the chosen level after the choice, ready for learning at the end of the play.
    EXPECT_EQ(advisor_.level(), c.level);
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_.front(), std::string("Auto quality: ") + QualityLevel(c.level).label + " for " + c.key +
                                " (first time on this link)");
  }
  EXPECT_EQ(QualityLevel(4).label, std::string("1080p · 15 Mbps"));
}

TEST_F(Choosing, LearnedLevelsAreCappedByTheResolutionSetting) {
  // Level 5 learned on home cable comes down to level 3 (720p, 10 Mbps) under a 720 setting, while
  // a 1080 setting keeps 5.
  const QualityLevels learned{{"home|cable", 5}};
  const QualityChoice at720 = Choose(PlayPath::kHome, "", Settings(720, 0, true), learned);
  EXPECT_EQ(at720.level, 3);
  EXPECT_EQ(at720.resolution, 720);
  EXPECT_EQ(at720.bitrate, 10000);
  EXPECT_EQ(log_.front(), "Auto quality: 720p · 10 Mbps for home|cable (learned)");
  EXPECT_EQ(Choose(PlayPath::kHome, "", Settings(1080, 0, true), learned).level, 5);
}

TEST_F(Choosing, SmoothModeCapsOnlyWeakPathsAndSaysWhy) {
  struct Case {
    PlayPath path;
    const char* wifi;
    std::int32_t resolution, bitrate;
    std::int32_t want_resolution, want_bitrate;
    const char* log;  // empty: none
    const char* toast;
  };
  // With auto quality off: internet play is capped to 720p at 6000 kbps, even from 15000. 2.4 GHz
  // with no bitrate set gets 6000. A 4000 kbps setting already under the cap stays 4000, but the
  // reason is still logged and toasted. Cable and 5 GHz at home stay as set, with no log and no
  // toast.
  const Case cases[] = {
      {PlayPath::kInternet, "", 1080, 15000, 720, 6000, "Smooth mode: 720p, 6000 kbps (internet)",
       "Smooth mode: 720p for internet play."},
      {PlayPath::kHome, kWifi24, 1080, 0, 720, 6000, "Smooth mode: 720p, 6000 kbps (2.4 GHz Wi-Fi)",
       "Smooth mode: 720p because this PC is on 2.4 GHz Wi-Fi."},
      {PlayPath::kHome, kWifi24, 720, 4000, 720, 4000, "Smooth mode: 720p, 4000 kbps (2.4 GHz Wi-Fi)",
       "Smooth mode: 720p because this PC is on 2.4 GHz Wi-Fi."},
      {PlayPath::kHome, "", 1080, 15000, 1080, 15000, "", ""},
      {PlayPath::kHome, kWifi5, 1080, 40000, 1080, 40000, "", ""},
  };
  for (const auto& c : cases) {
    log_.clear();
    SCOPED_TRACE(c.log);
    const QualityChoice q = Choose(c.path, c.wifi, Settings(c.resolution, c.bitrate, false));
    EXPECT_EQ(q.resolution, c.want_resolution);
    EXPECT_EQ(q.bitrate, c.want_bitrate);
    // Level -1 marks a choice made without auto quality.
    EXPECT_EQ(q.level, -1);
    EXPECT_FALSE(q.hevc);
    if (*c.log) {
      EXPECT_EQ(log_, std::vector<std::string>{c.log});
    } else {
      EXPECT_TRUE(log_.empty());
    }
    // The start toast is read after every choice; smooth-mode toasts use the warning colour.
    const auto toast = advisor_.StartToast();
    if (*c.toast) {
      ASSERT_TRUE(toast);
      EXPECT_EQ(toast->text, c.toast);
      EXPECT_EQ(toast->color, ui::palette::kWarning);
    } else {
      EXPECT_FALSE(toast);
    }
  }
}

TEST_F(Choosing, TheCodecFollowsTheSettingOrTheGraphicsCard) {
  struct Case {
    std::int32_t codec;
    bool auto_quality, hardware_decode, card_decodes_hevc;
    bool hevc;
    int probes;
  };
  // Traced: an HEVC setting gives HEVC without asking the card. With auto quality and hardware
  // decoding both on, the card is asked once and its answer decides. Without hardware decoding, or
  // with auto quality off, H.264 stays and the card is never asked.
  const Case cases[] = {
      {kCodecHevc, false, false, false, true, 0}, {kCodecH264, true, true, true, true, 1},
      {kCodecH264, true, true, false, false, 1},  {kCodecH264, true, false, true, false, 0},
      {kCodecH264, false, true, true, false, 0},
  };
  for (const auto& c : cases) {
    log_.clear();
    probes_ = 0;
    LauncherSettings s = Settings(1080, 0, c.auto_quality);
    s.codec = c.codec;
    s.hardware_decode = c.hardware_decode;
    const QualityChoice q = Choose(PlayPath::kHome, "", s, {}, false, c.card_decodes_hevc);
    EXPECT_EQ(q.hevc, c.hevc);
    EXPECT_EQ(probes_, c.probes);
    // Only auto quality logs the codec, and it is the last logged line.
    if (c.auto_quality) {
      EXPECT_EQ(log_.back(), std::string("Auto quality: codec ") + (c.hevc ? "HEVC" : "H.264"));
    }
  }
  // The start toast names the level and the codec, in the accent colour, once.
  const auto toast = advisor_.StartToast();
  // The last row chose manually on home cable, which leaves no toast.
  ASSERT_FALSE(toast);
  LauncherSettings s = Settings(1080, 0, true);
  s.codec = kCodecHevc;
  Choose(PlayPath::kHome, "", s);
  const auto hevc_toast = advisor_.StartToast();
  ASSERT_TRUE(hevc_toast);
  EXPECT_EQ(hevc_toast->text, "Quality: 1080p · 15 Mbps · HEVC");
  EXPECT_EQ(hevc_toast->color, ui::palette::kAccent);
  // A second call yields nothing: the toast is handed out once per choice.
  EXPECT_FALSE(advisor_.StartToast());
}

// ---- Learning ----

TEST_F(Advisor, APlayMovesTheLevelOneStepByHowManyWindowsStruggled) {
  struct Case {
    int level;
    std::uint32_t windows, struggled;
    std::int32_t resolution;
    int learned;  // -1: nothing learned
  };
  // The ratio is struggled over windows. 4 of 20 (0.2) steps down one level, and 30 clean windows
  // step up. 23 clean windows keep the level but still write it. 10 windows with 5 struggled step
  // down. 10 with 4, 2 with 2, and none learn nothing. Level 0 does not go lower, 720p tops out at
  // level 3, and level -1 means auto quality was off.
  const Case cases[] = {
      {3, 20, 4, 1080, 2},  // ratio 0.2: down
      {3, 30, 0, 1080, 4},  // up
      {3, 23, 0, 1080, 3},  // too short to go up, but written
      {3, 10, 5, 1080, 2},  // short, but half struggled: learned
      {3, 10, 4, 1080, -1},  {3, 2, 2, 1080, -1}, {3, 0, 0, 1080, -1}, {0, 20, 10, 1080, 0},  // no level below 0
      {3, 30, 0, 720, 3},     // 720p tops out at level 3
      {-1, 30, 0, 1080, -1},  // auto quality was not used
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.windows) + "/" + std::to_string(c.struggled));
    // Sets the level, key and window counts directly, as a play would have left them.
    advisor_.SetWindowCounts(c.level, "home|cable", c.windows, c.struggled);
    const auto learned = advisor_.LearnQuality(c.resolution);
    EXPECT_EQ(learned ? learned->level : -1, c.learned);
    if (learned) {
      EXPECT_EQ(learned->key, "home|cable");
    }
    // Learning resets the level to -1 whether or not anything was learned.
    EXPECT_EQ(advisor_.level(), -1);
  }
  advisor_.SetWindowCounts(3, "home|cable", 20, 4);
  log_.clear();
  advisor_.LearnQuality(1080);
  // The line names the struggled count and what the next play uses: level 2, 720p at 6 Mbps.
  EXPECT_EQ(log_, std::vector<std::string>{"Auto quality: 4 of 20 windows struggled; next time 720p · 6 Mbps"});
}

// ---- The statistics message ----

std::vector<std::uint8_t> Stats(std::uint64_t received, std::uint64_t lost, std::uint32_t rtt_us,
                                std::size_t keep = 40) {
  // Layout: received (u64), lost (u64), round trip in microseconds (u32), failed frames 7 (u64), a
  // further u64 of 9, and console kbps 12000 (u32). That is 8+8+4+8+8+4 = 40 bytes, so the default
  // keep takes everything.
  ostrel::MessageBuilder b(151);
  b.u64(received).u64(lost).u32(rtt_us).u64(7).u64(9).u32(12000);
  const auto frame = b.finish();
  // Drops the frame header so only the payload is left, as the advisor receives it.
  std::vector<std::uint8_t> payload(frame.begin() + ostrel::kFrameHeaderSize, frame.end());
  // keep cuts the payload short, modelling shorter or truncated messages.
  payload.resize(std::min(keep, payload.size()));
  return payload;
}

TEST_F(Advisor, AStatisticsMessageNeedsItsFirstTwentyBytesAndNoMore) {
  // Loss is lost over received plus lost: 10 of 1000 is 1.0 %.
  ASSERT_TRUE(advisor_.OnStreamStats(Stats(990, 10, 4800)));
  EXPECT_EQ(advisor_.figures().rtt_us, 4800u);
  EXPECT_FLOAT_EQ(advisor_.figures().loss_percent, 1.0f);
  EXPECT_EQ(advisor_.figures().failed_frames, 7u);
  EXPECT_EQ(advisor_.figures().console_kbps, 12000u);

  // Too short: nothing changes.
  EXPECT_FALSE(advisor_.OnStreamStats(Stats(0, 5, 99999, 19)));
  // An empty payload is also refused and leaves the earlier figures untouched.
  EXPECT_FALSE(advisor_.OnStreamStats({}));
  EXPECT_EQ(advisor_.figures().rtt_us, 4800u);
  EXPECT_FLOAT_EQ(advisor_.figures().loss_percent, 1.0f);

  // The cloud bridge's shorter message, and one cut mid-field: the three
  // fields count, the overlay's extras stand.
  for (std::size_t size : {20u, 27u}) {
    // 20 bytes hold exactly the three leading fields. 27 cuts seven bytes into failed frames,
    // which keeps its earlier 7.
    ASSERT_TRUE(advisor_.OnStreamStats(Stats(0, 0, 20000, size)));
    EXPECT_EQ(advisor_.figures().rtt_us, 20000u);
    EXPECT_EQ(advisor_.figures().loss_percent, 0.0f);
    EXPECT_EQ(advisor_.figures().failed_frames, 7u);
  }
}

TEST_F(Advisor, FrameRateAndBitrateComeOncePerSecond) {
  // Opens the one-second count at 10000 ms.
  advisor_.ResetFigures(10000);
  for (int i = 0; i < 30; i++) {
    advisor_.OnFrameArrived(0, false, 12500);
    // Twenty of the thirty submissions are accepted; each i divisible by 3 is refused.
    advisor_.OnFrameSubmitted(1, i % 3 != 0);  // a third refused
  }
  // 999 ms is short of a second, so nothing is computed yet.
  advisor_.TickSecond(10999);
  EXPECT_EQ(advisor_.figures().fps, 0);
  advisor_.TickSecond(12000);  // two seconds
  // Traced: 20 accepted frames over the 2 s since 10000 give 10 fps. 30 arrivals of 12500 bytes
  // are 3,000,000 bits over 2 s, which is 1.5 Mbps.
  EXPECT_DOUBLE_EQ(advisor_.figures().fps, 10);
  EXPECT_DOUBLE_EQ(advisor_.figures().mbps, 1.5);
  advisor_.TickSecond(13000);
  // A second with no frames reads zero, so earlier counts do not carry over.
  EXPECT_EQ(advisor_.figures().fps, 0);
}

// ---- Windows ----

class Windows : public Advisor {
 protected:
  // Per-frame script: whether the frame arrives, whether it is shown, and how many frames were
  // lost just before it.
  struct FrameScript {
    bool received = true;
    bool shown = true;
    std::int32_t lost_before = 0;
  };
  // Renders frames at 60 a second on the scripted clock until one window has
  // been evaluated (the first call also opens the window).
  void RunWindow(const std::function<FrameScript(int)>& frame = {}, double loop_s = 1.0 / 60) {
    // Counts the "Pace " lines already logged; the loop below stops when one more appears, which
    // marks a window that has been evaluated.
    const std::size_t paces = LinesStartingWith("Pace ").size();
    if (!opened_) {
      now_ = start_;
      frames_ = 0;
      // The opening call at start_ shows nothing and carries no stages; it starts the window's
      // clock.
      advisor_.OnRenderedFrame(Ctx(), false, {}, loop_s);
      opened_ = true;
    }
    for (int i = 1; LinesStartingWith("Pace ").size() == paces; i++) {
      // Bounds the loop so a window that never closes fails instead of spinning. The ASSERT only
      // returns from this helper.
      ASSERT_LT(i, 1000);
      frames_++;
      // Time is computed from the frame count rather than accumulated, so 300 frames land exactly
      // on start_ + 5000.
      now_ = start_ + frames_ * 1000.0 / 60;
      const FrameScript f = frame ? frame(i) : FrameScript{};
      if (f.received) {
        // Every tenth frame is flagged, which the stages line counts as FEC-repaired. Each arrival
        // carries 1000 bytes and a 2.5 ms accepted decode.
        advisor_.OnFrameArrived(f.lost_before, i % 10 == 0, 1000);
        advisor_.OnFrameSubmitted(2.5, true);
      }
      PictureStages stages;
      // Transit cycles through 1 to 100 ms, so a 300-frame window holds each value three times.
      stages.transit = i % 100 + 1;
      advisor_.OnRenderedFrame(Ctx(), f.shown, stages, loop_s);
    }
  }
  // Context for the scripted clock: a 60 fps setting, the fixture's remote flag and Wi-Fi text, a
  // 3 ms hold, and the pending dropped count.
  StreamAdvisor::FrameContext Ctx() {
    StreamAdvisor::FrameContext c;
    c.now_ms = now_;
    c.fps_setting = 60;
    c.remote = remote_;
    c.wifi = wifi_;
    c.hold_ms = 3;
    // exchange hands over the pending drops and zeroes them, so a later window sees none.
    c.take_dropped = [this] { return std::exchange(dropped_, 0u); };
    return c;
  }
  void Feed151(std::uint64_t received, std::uint64_t lost, std::uint32_t rtt_us) {
    ASSERT_TRUE(advisor_.OnStreamStats(Stats(received, lost, rtt_us)));
  }

  double start_ = 100000, now_ = 100000;
  int frames_ = 0;
  bool opened_ = false;
  bool remote_ = false;
  std::string wifi_;
  // Starts at 4, so the first pace line reports "skipped 4".
  std::uint32_t dropped_ = 4;
};

TEST_F(Windows, AWindowLogsItsPaceAndStagesAfterFiveSeconds) {
  // 98 received and 2 lost is exactly 2.0 % loss, with a 60 ms round trip.
  Feed151(98, 2, 60000);
  RunWindow();
  // 300 frames at 60 a second close the window at exactly five seconds.
  EXPECT_EQ(now_, start_ + 5000);
  ASSERT_GE(log_.size(), 2u);
  EXPECT_EQ(log_[0],
            "Pace 5s: received 60.0 fps, shown 60.0 fps, gaps>30ms 0 (max 17 ms), decode avg 2.5 / max 2.5 ms, "
            "loop max 17 ms (0 over 20 ms), lost frames 0, rtt 60.0 ms, loss 2.0 %, 0.0 Mbps, hold 3 ms, skipped 4");
  // Transit 1..100 ms three times over; every tenth frame came repaired.
  EXPECT_EQ(log_[1],
            "Stages: transit p50 50.0 / p99 99.0 ms, queue p50 0.0 / p99 0.0 ms, decode p50 0.0 / p99 0.0 ms, "
            "hold p50 0.0 / p99 0.0 ms, present p50 0.0 / p99 0.0 ms, FEC-repaired 30, lost 0");
  // The window took the dropped count and left zero behind.
  EXPECT_EQ(dropped_, 0u);
  // Exactly 2.0 % loss does not struggle and exactly 60 ms at home is not
  // weak: only good, for the round trip above 30 ms.
  EXPECT_EQ(advisor_.windows(), 1u);
  EXPECT_EQ(advisor_.struggled(), 0u);
  EXPECT_EQ(advisor_.grade(), Grade::kGood);
  EXPECT_EQ(LinesStartingWith("Connection: "), std::vector<std::string>{"Connection: good"});
  EXPECT_EQ(advisor_.badge_until_ms(), 0);
}

TEST_F(Windows, GradeAndCauseOfOneWindow) {
  struct Case {
    const char* name;
    std::uint64_t received, lost;
    std::uint32_t rtt_us;
    bool remote;
    const char* wifi;
    std::function<FrameScript(int)> frames;
    double loop_s;
    bool struggled;
    Grade grade;
    const char* connection;  // empty: no line
  };
  // Three frames are reported lost just before frame 40.
  const auto lost_frames = [](int i) { return FrameScript{true, true, i == 40 ? 3 : 0}; };
  // All frames arrive, but only every other one is shown.
  const auto busy = [](int i) { return FrameScript{true, i % 2 == 0, 0}; };
  // 30 fps arriving, with a 200 ms stall.
  const auto slow = [](int i) {
    // Frames arrive every other tick (30 fps), and none arrive from frame 100 through 112.
    const bool arrives = i % 2 == 0 && (i < 100 || i > 112);
    return FrameScript{arrives, arrives, 0};
  };
  // Traced: loss over 2.0 % struggles and grades weak. At home, 60001 µs is weak; over the
  // internet, 100 ms is good and 150001 µs is weak. Loss on 2.4 GHz blames the band, and lost
  // frames on a 54 % signal blame the signal. Half shown with 25 ms loops and 70 ms blames this
  // PC, while half shown alone is only good. The stalled 30 fps arrival blames the picture's
  // arrival.
  const Case cases[] = {
      {"quiet", 1000, 0, 1000, false, "", {}, 1.0 / 60, false, Grade::kExcellent, ""},
      {"loss 2.1 %",
       979,
       21,
       1000,
       false,
       "",
       {},
       1.0 / 60,
       true,
       Grade::kWeak,
       "Connection: weak (packets are being lost)"},
      {"ping just over", 1000, 0, 60001, false, "", {}, 1.0 / 60, false, Grade::kWeak, "Connection: weak (high ping)"},
      {"internet ping", 1000, 0, 100000, true, "", {}, 1.0 / 60, false, Grade::kGood, "Connection: good"},
      {"internet ping high",
       1000,
       0,
       150001,
       true,
       "",
       {},
       1.0 / 60,
       false,
       Grade::kWeak,
       "Connection: weak (high ping)"},
      {"2.4 GHz",
       979,
       21,
       1000,
       false,
       kWifi24,
       {},
       1.0 / 60,
       true,
       Grade::kWeak,
       "Connection: weak (2.4 GHz Wi-Fi, switch to 5 GHz)"},
      {"faint", 1000, 0, 1000, false, "Wi-Fi 5/6 GHz, signal 54%, 300 Mbps", lost_frames, 1.0 / 60, true, Grade::kWeak,
       "Connection: weak (weak Wi-Fi signal, move closer to the router)"},
      {"busy", 1000, 0, 70000, false, "", busy, 0.025, false, Grade::kWeak,
       "Connection: weak (this PC is busy, close other apps)"},
      {"many gaps", 1000, 0, 1000, false, "", busy, 1.0 / 60, false, Grade::kGood, "Connection: good"},
      {"slow", 1000, 0, 1000, false, "", slow, 1.0 / 60, true, Grade::kWeak,
       "Connection: weak (the PS5's picture is arriving slowly)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // Each row runs on a fresh advisor whose sink still writes to log_, so no window or weak state
    // carries across rows.
    StreamAdvisor fresh([this](std::string_view line) { log_.emplace_back(line); });
    std::swap(advisor_, fresh);
    // Lets RunWindow open a window on the new advisor.
    opened_ = false;
    remote_ = c.remote;
    wifi_ = c.wifi;
    Feed151(c.received, c.lost, c.rtt_us);
    RunWindow(c.frames, c.loop_s);
    EXPECT_EQ(advisor_.struggled(), c.struggled ? 1u : 0u);
    EXPECT_EQ(advisor_.grade(), c.grade);
    const auto lines = LinesStartingWith("Connection: ");
    EXPECT_EQ(lines, *c.connection ? std::vector<std::string>{c.connection} : std::vector<std::string>{});
    // Only a weak grade sets a badge deadline.
    EXPECT_EQ(advisor_.badge_until_ms() > 0, c.grade == Grade::kWeak);
  }
}

TEST_F(Windows, WeakWindowsInARowSayItOnceAndKeepTheBadgeUp) {
  // 21 of 1000 lost is 2.1 %, so both windows struggle.
  Feed151(979, 21, 1000);
  RunWindow();
  const double first = now_;
  RunWindow();
  const double second = now_;
  EXPECT_EQ(advisor_.struggled(), 2u);
  // The second weak window in a row logs no new Connection line.
  EXPECT_EQ(LinesStartingWith("Connection: ").size(), 1u);
  // The badge runs 6000 ms past the latest weak window, so the second window pushes it on.
  EXPECT_EQ(advisor_.badge_until_ms(), second + 6000);
  EXPECT_EQ(advisor_.weak_reason(), "packets are being lost");
  // first + 6100 is past the first window's deadline but inside the second's.
  EXPECT_TRUE(advisor_.BadgeActive(first + 6100, false));
  EXPECT_FALSE(advisor_.BadgeActive(first + 6100, true));  // the menu hides it
  EXPECT_TRUE(advisor_.BadgeActive(second + 6000, false));
  EXPECT_FALSE(advisor_.BadgeActive(second + 6001, false));

  // A clean window grades excellent again; the start of a play clears it all.
  Feed151(1000, 0, 1000);
  RunWindow();
  EXPECT_EQ(LinesStartingWith("Connection: ").back(), "Connection: excellent");
  // A clean window leaves the deadline where it was.
  EXPECT_EQ(advisor_.badge_until_ms(), second + 6000);
  // Marks the advisor weak again; the StartToast that follows, as at the start of a play, must
  // clear grade, reason and deadline.
  advisor_.SetWeak("high ping", 1);
  advisor_.StartToast();
  EXPECT_EQ(advisor_.grade(), Grade::kExcellent);
  EXPECT_EQ(advisor_.weak_reason(), "");
  EXPECT_EQ(advisor_.badge_until_ms(), 0);
}

TEST_F(Windows, LeavingTheStreamStartsAFreshWindow) {
  Feed151(1000, 0, 1000);
  opened_ = true;
  // 150 frames of 16.7 ms make half a five-second window, with two frames reported lost at frame
  // 5.
  for (int i = 0; i < 150; i++) {  // half a window, with a frame lost
    now_ += 1000.0 / 60;
    advisor_.OnFrameArrived(i == 5 ? 2 : 0, false, 1000);
    advisor_.OnFrameSubmitted(2.5, true);
    advisor_.OnRenderedFrame(Ctx(), true, {}, 1.0 / 60);
  }
  // Frames, gaps and loss counted so far are dropped from the window.
  advisor_.ResetWindow();
  // Ten seconds elsewhere, then streaming again: no gap across the break, and
  // neither the frames nor the loss before it count.
  start_ = now_ + 10000;
  opened_ = false;
  RunWindow();
  const auto paces = LinesStartingWith("Pace ");
  ASSERT_EQ(paces.size(), 1u);
  EXPECT_EQ(paces[0].rfind("Pace 5s: received 60.0 fps, shown 60.0 fps, gaps>30ms 0 (max 17 ms),", 0), 0u) << paces[0];
  EXPECT_NE(paces[0].find("lost frames 0,"), std::string::npos) << paces[0];
  // The running lost-frame figure still holds the 2 from before the break, though the window
  // reports 0.
  EXPECT_EQ(advisor_.figures().lost_frames, 2u);
  EXPECT_EQ(advisor_.struggled(), 0u);
}

TEST_F(Advisor, TheBadgeFadesInAndOutEased) {
  EXPECT_EQ(advisor_.StepBadge(false, 0.1), 0);
  // A step of 0.5/2.6 s reaching 0.5 fits a 2.6 s fade-in; the fade-out steps fit 1.8 s.
  const double half = advisor_.StepBadge(true, 0.5 / 2.6);
  EXPECT_NEAR(half, 0.5, 1e-9);  // (3 - 2a)a² at a = 0.5
  // A full second's step clamps at 1.
  EXPECT_EQ(advisor_.StepBadge(true, 1), 1);
  EXPECT_NEAR(advisor_.StepBadge(false, 0.5 / 1.8), 0.5, 1e-9);
  EXPECT_EQ(advisor_.StepBadge(false, 1), 0);
}

}  // namespace
