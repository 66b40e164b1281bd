/*
 * Decides a play's stream settings and then watches the running stream. ChooseStreamQuality picks
 * resolution, bitrate and codec, either from a level learned per network key when auto quality is
 * on or from capped smooth settings on weak paths. StartToast then hands over the matching toast.
 * During play, the On* feeders and TickSecond fill StreamFigures and the window counters, and each
 * rendered frame runs EvaluatePaceWindow, which every five seconds logs the window, grades the
 * connection and counts struggling windows. At the end, LearnQuality turns the struggled share
 * into the next level for the same key.
 */
#include "quality_advisor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "ostrel/wire.h"

namespace corvane {

namespace {

// Rows run from lowest to highest quality, and the level is the row index; only rows 4 and 5 are
// 1080p.
constexpr QualityLevelRow kLevels[kQualityLevelCount] = {
    {540, 2000, "540p · 2 Mbps"},   {720, 3500, "720p · 3.5 Mbps"},   {720, 6000, "720p · 6 Mbps"},
    {720, 10000, "720p · 10 Mbps"}, {1080, 15000, "1080p · 15 Mbps"}, {1080, 25000, "1080p · 25 Mbps"},
};

// Caps used on weak paths when auto quality is off.
constexpr std::int32_t kSmoothResolution = 720;
constexpr std::int32_t kSmoothBitrate = 6000;

// A pace window closes after at least this many seconds of the caller's clock.
constexpr double kWindowSeconds = 5;
constexpr double kGapMs = 30;
constexpr double kSlowLoopMs = 20;
constexpr double kBadgeMs = 6000;
constexpr float kLossLimitPercent = 2.0f;
// Frames must arrive at 85 % of the fps setting, e.g. 51 fps at a setting of 60, or arrival counts
// as slow.
constexpr double kSlowArrival = 0.85;
constexpr double kStallMs = 100;
// More than this many gaps over 30 ms lowers a window from excellent to good.
constexpr std::uint32_t kManyGaps = 15;
constexpr std::uint32_t kBusyLoops = 2;
// Below this signal value, a lossy window blames a weak Wi-Fi signal.
constexpr int kWeakSignal = 55;
// Round-trip limits in µs: weak above the first, good above the second.
constexpr std::uint32_t kRemoteWeakUs = 150000, kRemoteGoodUs = 75000;
constexpr std::uint32_t kHomeWeakUs = 60000, kHomeGoodUs = 30000;

// Learning: a short play teaches only when at least half of it struggled.
constexpr std::uint32_t kFullPlayWindows = 18;
// 18 windows of five seconds (90 s) always teach. A shorter play teaches only with at least 3
// windows, half of which struggled.
constexpr std::uint32_t kMinWindows = 3;
// More than 15 % struggling windows steps one level down. Under 2 % steps one level up, but only
// over at least 24 windows (two minutes).
constexpr double kStepDownRatio = 0.15;
constexpr double kStepUpRatio = 0.02;
constexpr std::uint32_t kStepUpWindows = 24;

// A full fade-in takes about 0.38 s and a full fade-out about 0.56 s.
constexpr double kBadgeRise = 2.6, kBadgeFall = 1.8;  // opacity per second

bool Has24GHz(std::string_view wifi) {
  return wifi.find("2.4 GHz") != std::string_view::npos;
}

// The integer after "signal ", 100 when the description has none (cable).
int SignalOf(std::string_view wifi) {
  constexpr std::string_view kSignal = "signal ";
  const auto at = wifi.find(kSignal);
  if (at == std::string_view::npos) return 100;
  std::string_view rest = wifi.substr(at + kSignal.size());
  int value = 0;
  std::size_t i = 0;
  // At most nine digits are read so the value fits an int. "signal 72%" gives 72, and "signal "
  // followed by no digit counts as 100, like a cable.
  for (; i < rest.size() && i < 9 && rest[i] >= '0' && rest[i] <= '9'; i++) value = value * 10 + (rest[i] - '0');
  return i == 0 ? 100 : value;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  // Nearest-rank percentile. With 10 samples, p99 has rank ceil(9.9)=10 and index 9, the largest,
  // while p50 has rank 5 and index 4. The vector is taken by value so that nth_element can reorder
  // it.
  const std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  const std::size_t at = std::min(v.size() - 1, rank == 0 ? 0 : rank - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

}  // namespace

const QualityLevelRow& QualityLevel(int level) {
  return kLevels[std::clamp(level, 0, kQualityLevelCount - 1)];
}

int HighestUsableLevel(std::int32_t resolution_setting) {
  return resolution_setting == 1080 ? 5 : 3;
}

std::string NetworkKey(PlayPath path, std::string_view wifi) {
  // The key is the path kind plus the Wi-Fi description up to its first comma, so whatever follows
  // the comma does not split the key.
  std::string key = path == PlayPath::kCloud ? "gateway|" : path == PlayPath::kInternet ? "internet|" : "home|";
  if (wifi.empty()) return key + "cable";
  return key.append(wifi.substr(0, wifi.find(',')));
}

bool IsWeakPath(PlayPath path, std::string_view wifi) {
  // Cloud play is not weak by itself; only internet play or a 2.4 GHz description counts.
  return path == PlayPath::kInternet || Has24GHz(wifi);
}

StreamAdvisor::StreamAdvisor(LogSink log) : log_(std::move(log)) {}

void StreamAdvisor::ResetFigures(std::int64_t now_ms) {
  figures_ = StreamFigures{};
  second_frames_ = second_bytes_ = 0;
  second_start_ms_ = now_ms;
}

QualityChoice StreamAdvisor::ChooseStreamQuality(const QualityRequest& r) {
  const LauncherSettings& s = r.settings;
  QualityChoice c;
  c.resolution = s.resolution;
  c.fps = s.fps;
  c.bitrate = s.bitrate;
  const bool weak = IsWeakPath(r.path, r.wifi);
  // Clearing the counts, level and key first means a play without auto quality learns nothing,
  // because LearnQuality returns nothing for level -1.
  windows_ = struggled_ = 0;
  level_ = -1;
  key_.clear();
  if (s.auto_quality) {
    const std::string key = NetworkKey(r.path, r.wifi);
    const QualityLevels learned = r.load_levels ? r.load_levels() : QualityLevels{};
    const auto found = learned.find(key);
    // A learned level wins over everything else. Without one, internet play and cloud play with no
    // console named start at 1, other weak paths and cloud play start at 2, and the rest start at
    // 4.
    int level = 4;
    if (found != learned.end())
      level = found->second;
    else if (r.path == PlayPath::kInternet || (r.path == PlayPath::kCloud && !r.cloud_console_given))
      level = 1;
    else if (weak || r.path == PlayPath::kCloud)
      level = 2;
    // The clamp keeps a 720 setting within levels 0–3, so a learned 5 becomes 3 (720p at 10 Mbps).
    level = std::clamp(level, 0, HighestUsableLevel(s.resolution));
    level_ = c.level = level;
    key_ = c.key = key;
    c.resolution = QualityLevel(level).resolution;
    c.bitrate = QualityLevel(level).bitrate;
    log_(std::string("Auto quality: ") + QualityLevel(level).label + " for " + key +
         (found != learned.end() ? " (learned)" : " (first time on this link)"));
  } else if (weak) {
    // A bitrate of 0 is capped as well, so smooth mode always ends at 6 Mbps or less.
    if (c.bitrate == 0 || c.bitrate > kSmoothBitrate) c.bitrate = kSmoothBitrate;
    c.resolution = std::min(c.resolution, kSmoothResolution);
    log_("Smooth mode: " + std::to_string(c.resolution) + "p, " + std::to_string(c.bitrate) + " kbps (" +
         (r.path == PlayPath::kInternet ? "internet" : "2.4 GHz Wi-Fi") + ")");
  }
  // HEVC chosen in the settings always wins. Otherwise the graphics card is asked only when auto
  // quality and hardware decoding are both on.
  if (s.codec == kCodecHevc)
    c.hevc = true;
  else if (s.auto_quality && s.hardware_decode)
    c.hevc = r.hardware_decodes_hevc && r.hardware_decodes_hevc();
  if (s.auto_quality) log_(std::string("Auto quality: codec ") + (c.hevc ? "HEVC" : "H.264"));

  // The toast is kept until StartToast hands it over after the session start has been sent.
  toast_.reset();
  if (c.level >= 0)
    toast_ = QualityToast{std::string("Quality: ") + QualityLevel(c.level).label + (c.hevc ? " · HEVC" : ""),
                          ui::palette::kAccent};
  else if (weak)
    toast_ = QualityToast{r.path == PlayPath::kInternet ? "Smooth mode: 720p for internet play."
                                                        : "Smooth mode: 720p because this PC is on 2.4 GHz Wi-Fi.",
                          ui::palette::kWarning};
  return c;
}

std::optional<QualityToast> StreamAdvisor::StartToast() {
  grade_ = Grade::kExcellent;
  weak_reason_.clear();
  badge_until_ms_ = 0;
  badge_opacity_ = 0;
  // The exchange hands the toast over once, and a second call returns nothing.
  return std::exchange(toast_, std::nullopt);
}

void StreamAdvisor::OnFrameArrived(std::int32_t lost_before, bool recovered, std::size_t unit_bytes) {
  // Negative lost counts are ignored, so lost_frames only grows until ResetFigures.
  if (lost_before > 0) figures_.lost_frames += static_cast<std::uint64_t>(lost_before);
  second_bytes_ += unit_bytes;
  if (recovered) repaired_++;
}

void StreamAdvisor::OnFrameSubmitted(double last_decode_ms, bool accepted) {
  decode_sum_ms_ += last_decode_ms;
  decode_max_ms_ = std::max(decode_max_ms_, last_decode_ms);
  if (!accepted) return;
  frames_received_++;
  second_frames_++;
}

bool StreamAdvisor::OnStreamStats(std::span<const std::uint8_t> payload) {
  ostrel::PayloadReader r(payload);
  const std::uint64_t received = r.u64();
  const std::uint64_t lost = r.u64();
  const std::uint32_t rtt = r.u32();
  // The three required fields come first, and a short payload leaves every figure as it was.
  if (!r.ok()) return false;
  figures_.rtt_us = rtt;
  const double total = static_cast<double>(received) + static_cast<double>(lost);
  // For example, 980 received and 20 lost give 2.0 % loss, which is still under the limit, because
  // lossy needs more than 2 %.
  figures_.loss_percent = total > 0 ? static_cast<float>(static_cast<double>(lost) * 100 / total) : 0.0f;
  // The engine adds three fields for the overlay; a sender without them (the
  // cloud bridge) leaves the last values standing.
  if (r.remaining() >= 8) figures_.failed_frames = r.u64();
  if (r.remaining() >= 8) figures_.keyframe_requests = r.u64();
  if (r.remaining() >= 4) figures_.console_kbps = r.u32();
  return true;
}

void StreamAdvisor::TickSecond(std::int64_t now_ms) {
  const std::int64_t elapsed = now_ms - second_start_ms_;
  // Rates use the real elapsed time, so 75 frames in 1250 ms give 60 fps and a late tick does not
  // inflate them.
  if (elapsed < 1000) return;
  const double seconds = static_cast<double>(elapsed) / 1000;
  figures_.fps = static_cast<double>(second_frames_) / seconds;
  figures_.mbps = static_cast<double>(second_bytes_) * 8 / 1e6 / seconds;
  second_frames_ = second_bytes_ = 0;
  second_start_ms_ = now_ms;
}

void StreamAdvisor::ClearWindowCounters() {
  frames_received_ = frames_shown_ = gaps_over_30_ = loops_over_20_ = 0;
  largest_gap_ms_ = decode_sum_ms_ = decode_max_ms_ = longest_loop_ms_ = 0;
  for (auto& s : samples_) s.clear();
  repaired_ = 0;
}

void StreamAdvisor::ResetWindow() {
  ClearWindowCounters();
  window_open_ = false;
  window_start_ms_ = 0;
  last_shown_ms_.reset();
}

void StreamAdvisor::OnRenderedFrame(const FrameContext& ctx, bool shown, const PictureStages& stages, double loop_s) {
  if (shown) {
    frames_shown_++;
    // last_shown_ms_ survives window boundaries and is cleared only by ResetWindow. The first
    // shown picture after a reset therefore records no gap.
    if (last_shown_ms_) {
      const double gap = ctx.now_ms - *last_shown_ms_;
      largest_gap_ms_ = std::max(largest_gap_ms_, gap);
      if (gap > kGapMs) gaps_over_30_++;
    }
    last_shown_ms_ = ctx.now_ms;
    samples_[StageFigures::kTransit].push_back(stages.transit);
    samples_[StageFigures::kQueue].push_back(stages.queue);
    samples_[StageFigures::kDecode].push_back(stages.decode);
    samples_[StageFigures::kHold].push_back(stages.hold);
  }
  const double loop_ms = loop_s * 1000;
  longest_loop_ms_ = std::max(longest_loop_ms_, loop_ms);
  if (loop_ms > kSlowLoopMs) loops_over_20_++;
  // Evaluation runs on every rendered frame, shown or not, so a window closes even while no
  // picture arrives.
  EvaluatePaceWindow(ctx);
}

void StreamAdvisor::NotePresent(double ms) {
  samples_[StageFigures::kPresent].push_back(ms);
}

StageFigures StreamAdvisor::Stages() const {
  StageFigures f;
  for (int i = 0; i < StageFigures::kStages; i++) {
    f.p50[i] = Percentile(samples_[i], 0.50);
    f.p99[i] = Percentile(samples_[i], 0.99);
  }
  f.repaired = repaired_;
  // Only losses since the window opened are counted. The min keeps the subtraction from wrapping
  // when ResetFigures dropped lost_frames below the base.
  f.lost = figures_.lost_frames - std::min(lost_base_, figures_.lost_frames);
  return f;
}

std::string StreamAdvisor::StagesLine() const {
  const StageFigures f = Stages();
  char line[400];
  std::snprintf(line, sizeof(line),
                "Stages: transit p50 %.1f / p99 %.1f ms, queue p50 %.1f / p99 %.1f ms, decode p50 %.1f / p99 %.1f ms, "
                "hold p50 %.1f / p99 %.1f ms, present p50 %.1f / p99 %.1f ms, FEC-repaired %u, lost %llu",
                f.p50[0], f.p99[0], f.p50[1], f.p99[1], f.p50[2], f.p99[2], f.p50[3], f.p99[3], f.p50[4], f.p99[4],
                f.repaired, static_cast<unsigned long long>(f.lost));
  return line;
}

void StreamAdvisor::EvaluatePaceWindow(const FrameContext& ctx) {
  // The first frame after ResetWindow only opens the window and takes the lost-frame base.
  if (!window_open_) {
    ClearWindowCounters();
    window_open_ = true;
    window_start_ms_ = ctx.now_ms;
    lost_base_ = figures_.lost_frames;
    return;
  }
  // h is at least five seconds, and rates divide by it rather than by five, so a late close stays
  // accurate.
  const double h = (ctx.now_ms - window_start_ms_) / 1000;
  if (h < kWindowSeconds) return;
  // The dropped count is taken once per closed window, so it covers the whole window.
  const std::uint32_t dropped = ctx.take_dropped ? ctx.take_dropped() : 0;
  const std::uint64_t new_lost = figures_.lost_frames - std::min(lost_base_, figures_.lost_frames);
  const double received_fps = frames_received_ / h;
  const double shown_fps = frames_shown_ / h;
  char line[400];
  std::snprintf(line, sizeof(line),
                "Pace %.0fs: received %.1f fps, shown %.1f fps, gaps>30ms %u (max %.0f ms), decode avg %.1f / max %.1f "
                "ms, loop max %.0f ms (%u over 20 ms), lost frames %llu, rtt %.1f ms, loss %.1f %%, %.1f Mbps, hold "
                "%.0f ms, skipped %u",
                h, received_fps, shown_fps, gaps_over_30_, largest_gap_ms_,
                frames_received_ > 0 ? decode_sum_ms_ / frames_received_ : 0.0, decode_max_ms_, longest_loop_ms_,
                loops_over_20_, static_cast<unsigned long long>(new_lost), figures_.rtt_us / 1000.0,
                static_cast<double>(figures_.loss_percent), figures_.mbps, ctx.hold_ms, dropped);
  log_(line);
  log_(StagesLine());

  const std::uint32_t weak_us = ctx.remote ? kRemoteWeakUs : kHomeWeakUs;
  const std::uint32_t good_us = ctx.remote ? kRemoteGoodUs : kHomeGoodUs;
  const double wanted_fps = kSlowArrival * ctx.fps_setting;
  const bool lossy = new_lost > 0 || figures_.loss_percent > kLossLimitPercent;
  // A window struggles on any new lost frame or on loss above 2 %. Slow arrival counts only
  // together with a gap over 100 ms.
  const bool struggled = lossy || (received_fps < wanted_fps && largest_gap_ms_ > kStallMs);
  windows_++;
  if (struggled) struggled_++;

  const bool high_ping = figures_.rtt_us > weak_us;
  std::string reason;
  // Reasons are tried in order. First comes a busy PC: frames arrive fast enough but under 85 % of
  // them are shown, with more than two slow loops. Then high ping, then loss with a Wi-Fi hint,
  // then slow arrival.
  if (received_fps >= wanted_fps && shown_fps < kSlowArrival * received_fps && loops_over_20_ > kBusyLoops)
    reason = "this PC is busy, close other apps";
  else if (high_ping)
    reason = "high ping";
  else if (lossy)
    reason = Has24GHz(ctx.wifi)                 ? "2.4 GHz Wi-Fi, switch to 5 GHz"
             : SignalOf(ctx.wifi) < kWeakSignal ? "weak Wi-Fi signal, move closer to the router"
                                                : "packets are being lost";
  else if (received_fps < wanted_fps)
    reason = "the PS5's picture is arriving slowly";

  Grade grade = Grade::kExcellent;
  // Each weak window pushes the badge deadline six seconds past its close. Good needs more than 15
  // long gaps or a round trip above the good limit.
  if (struggled || high_ping) {
    grade = Grade::kWeak;
    badge_until_ms_ = ctx.now_ms + kBadgeMs;
    weak_reason_ = reason;
  } else if (gaps_over_30_ > kManyGaps || figures_.rtt_us > good_us) {
    grade = Grade::kGood;
  }
  // The grade is logged only when it changes.
  if (grade != grade_) {
    static const char* const kNames[] = {"excellent", "good", "weak"};
    std::string text = std::string("Connection: ") + kNames[static_cast<int>(grade)];
    if (grade == Grade::kWeak && !reason.empty()) text += " (" + reason + ")";
    log_(text);
  }
  grade_ = grade;
  // The next window starts at this frame with fresh counters and a new lost-frame base.
  ClearWindowCounters();
  window_start_ms_ = ctx.now_ms;
  lost_base_ = figures_.lost_frames;
}

std::optional<LearnedLevel> StreamAdvisor::LearnQuality(std::int32_t resolution_setting) {
  // Taking the level by exchange means a second call for the same play learns nothing.
  const int level = std::exchange(level_, -1);
  if (level < 0) return std::nullopt;
  const std::uint32_t w = windows_, s = struggled_;
  // For example, 10 windows with 5 struggling teach, 10 windows with 4 do not, and 18 or more
  // always teach.
  if (w < kFullPlayWindows && !(w >= kMinWindows && 2 * s >= w)) return std::nullopt;
  const double ratio = static_cast<double>(s) / w;
  int next = level;
  // With 20 windows and 4 struggling, the ratio is 0.2 and the level drops by one, never below 0.
  if (ratio > kStepDownRatio)
    next = std::max(level - 1, 0);
  else if (ratio < kStepUpRatio && w >= kStepUpWindows)
    next = std::min(level + 1, HighestUsableLevel(resolution_setting));
  log_("Auto quality: " + std::to_string(s) + " of " + std::to_string(w) + " windows struggled; next time " +
       QualityLevel(next).label);
  return LearnedLevel{key_, next};
}

bool StreamAdvisor::BadgeActive(double now_ms, bool menu_open) const {
  // A deadline of 0 means no badge, whatever the time.
  return !menu_open && badge_until_ms_ > 0 && now_ms <= badge_until_ms_;
}

double StreamAdvisor::StepBadge(bool active, double dt) {
  badge_opacity_ += active ? kBadgeRise * dt : -kBadgeFall * dt;
  badge_opacity_ = std::clamp(badge_opacity_, 0.0, 1.0);
  const double a = badge_opacity_;
  // Smoothstep easing: opacity 0.5 stays 0.5 and 0.25 gives about 0.16, so the badge starts and
  // ends softly.
  return (3 - 2 * a) * a * a;
}

void StreamAdvisor::SetWeak(const std::string& reason, double until_ms) {
  grade_ = Grade::kWeak;
  weak_reason_ = reason;
  badge_until_ms_ = until_ms;
}

void StreamAdvisor::SetWindowCounts(int level, std::string key, std::uint32_t windows, std::uint32_t struggled) {
  level_ = level;
  key_ = std::move(key);
  windows_ = windows;
  struggled_ = struggled;
}

}  // namespace corvane
