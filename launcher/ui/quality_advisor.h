// The stream quality advisor: which resolution, bitrate and codec a play asks
// for, the figures of the running stream, the five-second windows that grade
// the connection, and the level learned for the next play on the same path.
// Pure logic over figures and the caller's clock, so that every rule can be
// stepped through without a window or an engine; the screens feed it and
// draw what it decides.
//
// Threads: main thread only. The decoder's dropped count is the one value
// shared with another thread, and the caller's take_dropped reads and clears
// it in one exchange.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "palette.h"
#include "quality_store.h"
#include "services.h"
#include "settings.h"

namespace corvane {

struct QualityLevelRow {
  std::int32_t resolution;
  std::int32_t bitrate;  // kbit/s
  const char* label;
};

inline constexpr int kQualityLevelCount = 6;
// The row of a level; levels outside 0..5 take the nearest row.
const QualityLevelRow& QualityLevel(int level);
// 5 when the resolution setting is 1080, else 3 (the 720p rows).
int HighestUsableLevel(std::int32_t resolution_setting);

enum class PlayPath {
  kHome,      // a console on the home network
  kInternet,  // a remote console over the internet
  kCloud,     // one of the service's consoles
};

// The path kind and the network's name the level is learned under, for
// example "home|Wi-Fi 5/6 GHz" or "internet|cable".
std::string NetworkKey(PlayPath path, std::string_view wifi_description);
// Internet play, or a PC on 2.4 GHz Wi-Fi.
bool IsWeakPath(PlayPath path, std::string_view wifi_description);

struct QualityRequest {
  LauncherSettings settings;
  PlayPath path = PlayPath::kHome;
  bool cloud_console_given = false;  // the command line named the cloud console
  std::string wifi;                  // empty: cable
  // quality.ini, read only when auto quality is on.
  std::function<QualityLevels()> load_levels;
  // Whether the graphics card decodes HEVC; asked only when it decides.
  std::function<bool()> hardware_decodes_hevc;
};

// What the play asks for; used for that session only, never written back to
// the settings.
struct QualityChoice {
  std::int32_t resolution = 1080;
  std::int32_t fps = 60;
  std::int32_t bitrate = 0;
  bool hevc = false;
  int level = -1;  // -1: auto quality was not used
  std::string key;
};

struct QualityToast {
  std::string text;
  ui::Color color = 0;
};

enum class Grade : int { kExcellent = 0, kGood = 1, kWeak = 2 };

// The stream's figures for the overlay, the menu and the windows.
struct StreamFigures {
  double fps = 0;
  double mbps = 0;
  std::uint32_t rtt_us = 0;
  float loss_percent = 0;
  std::uint64_t lost_frames = 0;  // of the play
  // The statistics message's further fields, when the sender has them.
  std::uint64_t failed_frames = 0;
  std::uint64_t keyframe_requests = 0;
  std::uint32_t console_kbps = 0;
};

// Where the shown pictures' time went over the window so far, in ms.
struct StageFigures {
  enum Stage { kTransit, kQueue, kDecode, kHold, kPresent, kStages };
  std::array<double, kStages> p50{};
  std::array<double, kStages> p99{};
  std::uint32_t repaired = 0;  // frames error correction completed
  std::uint64_t lost = 0;      // frames lost
};

struct LearnedLevel {
  std::string key;
  int level = 0;
};

class StreamAdvisor {
 public:
  using LogSink = std::function<void(std::string_view)>;
  explicit StreamAdvisor(LogSink log);

  // --- A play's start ---
  // Every figure, the play's lost frames and the per-second counters to 0;
  // the next per-second computation is 1000 ms after now_ms.
  void ResetFigures(std::int64_t now_ms);
  // The quality step of the start: also zeroes the window counts and sets
  // the level and key this play learns under.
  QualityChoice ChooseStreamQuality(const QualityRequest& request);
  // Once the session start has been sent: the toast for the last choice (if
  // any), and the grade, reason and badge start afresh.
  std::optional<QualityToast> StartToast();

  // --- Feeding ---
  // A video message's head, before its unit goes to the decoder.
  void OnFrameArrived(std::int32_t lost_before, bool recovered, std::size_t unit_bytes);
  // After the decoder took the unit (or refused it).
  void OnFrameSubmitted(double last_decode_ms, bool accepted);
  // A statistics message; false (and nothing changed) when it is too short.
  bool OnStreamStats(std::span<const std::uint8_t> payload);
  // The frame rate and bitrate, once at least a second has passed.
  void TickSecond(std::int64_t now_ms);

  // --- Windows, on every rendered frame while streaming ---
  struct FrameContext {
    double now_ms = 0;
    std::int32_t fps_setting = 60;
    bool remote = false;  // internet or cloud play: looser round-trip limits
    std::string_view wifi;
    double hold_ms = 0;  // smooth motion's current hold
    std::function<std::uint32_t()> take_dropped;
  };
  // shown: a new picture went up this frame (its stages given); loop_s: the
  // main loop's step.
  void OnRenderedFrame(const FrameContext& ctx, bool shown, const PictureStages& stages, double loop_s);
  // The present stage of a shown picture, known one frame later: the upload,
  // draw and present phases of the frame that showed it.
  void NotePresent(double ms);
  // Any other play state: the next streaming frame opens a fresh window.
  void ResetWindow();
  void EvaluatePaceWindow(const FrameContext& ctx);

  // --- A play's end ---
  // The level to store for the next play on this path, if anything is
  // learned; the play's level is -1 afterwards in every case.
  std::optional<LearnedLevel> LearnQuality(std::int32_t resolution_setting);

  // --- The badge ---
  // Whether the badge shows now (menu closed, deadline set and not passed).
  bool BadgeActive(double now_ms, bool menu_open) const;
  // Moves the opacity towards 1 or 0 by dt seconds and returns it eased.
  double StepBadge(bool active, double dt);

  const StreamFigures& figures() const { return figures_; }
  StageFigures Stages() const;
  Grade grade() const { return grade_; }
  const std::string& weak_reason() const { return weak_reason_; }
  double badge_until_ms() const { return badge_until_ms_; }
  int level() const { return level_; }
  const std::string& network_key() const { return key_; }
  std::uint32_t windows() const { return windows_; }
  std::uint32_t struggled() const { return struggled_; }

  // For the snapshot script and tests: figures and a weak grade as if measured.
  void SetFigures(const StreamFigures& f) { figures_ = f; }
  void SetWeak(const std::string& reason, double until_ms);
  void ClearBadge() { badge_until_ms_ = 0; }
  void SetWindowCounts(int level, std::string key, std::uint32_t windows, std::uint32_t struggled);

 private:
  void ClearWindowCounters();
  std::string StagesLine() const;

  LogSink log_;
  // Play quality.
  int level_ = -1;
  std::string key_;
  std::uint32_t windows_ = 0;
  std::uint32_t struggled_ = 0;
  Grade grade_ = Grade::kExcellent;
  std::string weak_reason_;
  double badge_until_ms_ = 0;  // 0: no badge
  double badge_opacity_ = 0;
  std::optional<QualityToast> toast_;

  // Per-second figures.
  StreamFigures figures_;
  std::uint64_t second_frames_ = 0;
  std::uint64_t second_bytes_ = 0;
  std::int64_t second_start_ms_ = 0;

  // The window.
  bool window_open_ = false;
  double window_start_ms_ = 0;
  std::uint32_t frames_received_ = 0;
  std::uint32_t frames_shown_ = 0;
  std::uint32_t gaps_over_30_ = 0;
  double largest_gap_ms_ = 0;
  double decode_sum_ms_ = 0;
  double decode_max_ms_ = 0;
  double longest_loop_ms_ = 0;
  std::uint32_t loops_over_20_ = 0;
  std::optional<double> last_shown_ms_;
  std::uint64_t lost_base_ = 0;
  // Beyond the grade: the shown pictures' stages and the repaired frames.
  std::array<std::vector<double>, StageFigures::kStages> samples_;
  std::uint32_t repaired_ = 0;
};

}  // namespace corvane
