// What the quality advisor shows over the stream: the statistics overlay with
// the per-stage latency block beneath it, the "Weak connection" badge, and
// the in-stream menu's connection line.
#include <algorithm>
#include <cstdio>
#include <string>

#include "screens.h"

namespace corvane {

using namespace ui;

namespace {

// The statistics panel sits 28 px from the top-left corner, and the latency block goes 12 px below
// it, at y = 28 + 244 + 12 = 284.
constexpr Rect kPanel{28, 28, 520, 244};
constexpr float kPanelRadius = 18;
constexpr float kRowInset = 22, kRowTop = 16, kRowGap = 2;
constexpr float kValueColumn = 170;
constexpr float kBlockGap = 12;
constexpr Color kPanelFill = Rgb(0x05, 0x06, 0x0F, 190);
constexpr float kBadgeTop = 96;

// Ping under 20 ms shows as success and under 50 ms as a warning; anything else shows as an error.
// For example, 4800 µs is success.
Color PingColour(std::uint32_t rtt_us) {
  return rtt_us < 20000 ? palette::kSuccess : rtt_us < 50000 ? palette::kWarning : palette::kError;
}

// Loss under 0.5 % shows as success and under 3 % as a warning; anything else shows as an error.
Color LossColour(float percent) {
  return percent < 0.5f ? palette::kSuccess : percent < 3 ? palette::kWarning : palette::kError;
}

}  // namespace

void Screens::DrawStatsOverlay() {
  const StreamFigures& f = advisor_.figures();
  const VideoFigures v = svc_.media->Figures();
  const float step = kit_.LineHeight(kSmall) + kRowGap;
  const float x = kPanel.x + kRowInset;
  float y = kPanel.y + kRowTop;
  // One buffer is shared by every format call. Text longer than 159 characters is cut short by
  // snprintf.
  char value[160];
  // Draws the label in muted colour at x and the value 170 px to its right, then moves y down one
  // line plus the 2 px gap.
  auto row = [&](const char* label, const std::string& text, Color colour) {
    kit_.Text(kSmall, label, x, y, palette::kMuted);
    kit_.Text(kSmall, text, x + kValueColumn, y, colour);
    y += step;
  };
  auto format = [&](const char* fmt, auto... args) {
    std::snprintf(value, sizeof(value), fmt, args...);
    return std::string(value);
  };

  kit_.FillRoundRect(kPanel, kPanelRadius, kPanelFill);
  kit_.RoundOutline(kPanel, kPanelRadius, 1, palette::kHairline);
  row("Video", format("%dx%d  %.0f fps", v.width, v.height, f.fps), palette::kText);
  row("Bitrate", format("%.1f Mbps", f.mbps), palette::kText);
  row("Ping", format("%.1f ms", f.rtt_us / 1000.0), PingColour(f.rtt_us));
  // The "%%" prints a literal percent sign.
  row("Packet loss", format("%.1f %%", static_cast<double>(f.loss_percent)), LossColour(f.loss_percent));
  row("Decoder", format("%s · %s · %.1f ms", v.hevc ? "HEVC" : "H.264", v.hardware ? "GPU" : "CPU", v.last_decode_ms),
      palette::kText);
  row("Frames lost", format("%llu", static_cast<unsigned long long>(f.lost_frames)),
      f.lost_frames ? palette::kWarning : palette::kSuccess);
  // An empty description reads as "Cable". Any description containing "2.4", such as "Wi-Fi 2.4
  // GHz, signal 89%", is drawn in the warning colour.
  row("Network", wifi_description_.empty() ? std::string("Cable") : wifi_description_,
      wifi_description_.find("2.4") != std::string::npos ? palette::kWarning : palette::kText);

  // Where a picture's time goes, over the window being measured, so that a
  // stutter can be pinned on the network, the decoder, the pacing or the
  // screen at a glance.
  const StageFigures s = advisor_.Stages();
  static const char* const kStageNames[] = {"Transit", "Queue", "Decode", "Hold", "Present"};
  // One header row, one row per stage and the two summary rows. kStageNames must hold at least
  // kStages names, since the loop indexes it by stage.
  constexpr int kBlockRows = 1 + StageFigures::kStages + 2;
  // Height is padding above and below plus every row's step, minus the gap after the last row.
  const Rect block{kPanel.x, kPanel.y + kPanel.h + kBlockGap, kPanel.w, 2 * kRowTop + kBlockRows * step - kRowGap};
  kit_.FillRoundRect(block, kPanelRadius, kPanelFill);
  kit_.RoundOutline(block, kPanelRadius, 1, palette::kHairline);
  y = block.y + kRowTop;
  row("Stage", "p50  /  p99", palette::kMuted);
  for (int i = 0; i < StageFigures::kStages; i++)
    row(kStageNames[i], format("%.1f  /  %.1f ms", s.p50[i], s.p99[i]), palette::kText);
  row("Frames", format("%u FEC-repaired · %llu lost", s.repaired, static_cast<unsigned long long>(s.lost)),
      s.lost ? palette::kWarning : palette::kText);
  row("Console",
      format("%.1f Mbps · %llu failed · %llu keyframes", f.console_kbps / 1000.0,
             static_cast<unsigned long long>(f.failed_frames), static_cast<unsigned long long>(f.keyframe_requests)),
      palette::kMuted);
}

// The badge width is the wider of the title and the reason, plus 72 px. Its height is 64 px
// without a reason and 96 px with one. Opacity fades the fill, the text and the outline, which is
// drawn at 60 % of it.
void Screens::DrawWeakBadge(double opacity) {
  const float cx = kit_.width() / 2;
  const std::string& reason = advisor_.weak_reason();
  const float w = std::max(kit_.TextWidth(kBold, "Weak connection"), kit_.TextWidth(kSmall, reason)) + 72;
  const float h = reason.empty() ? 64 : 96;
  const Rect box{cx - w / 2, kBadgeTop, w, h};
  kit_.FillRoundRect(box, 24, Fade(Rgb(0x05, 0x06, 0x0F, 200), opacity));
  kit_.RoundOutline(box, 24, 1.5f, Fade(palette::kWarning, 0.6 * opacity));
  kit_.Text(kBold, "Weak connection", cx, box.y + 16, Fade(palette::kWarning, opacity), Align::kCentre);
  if (!reason.empty()) kit_.Text(kSmall, reason, cx, box.y + 56, Fade(palette::kWarning, opacity), Align::kCentre);
}

// Indexes its three tables by the grade's integer value, so the grade must be 0, 1 or 2. The bars
// lit are i < 3 - grade: three for 0, two for 1, one for 2.
void Screens::DrawConnectionLine(float x, float y) {
  constexpr float kBarWidth = 6, kBarPitch = 9, kTallest = 20;
  constexpr float kHeights[] = {8, 14, 20};
  static const char* const kTexts[] = {"Excellent connection", "Good connection", "Weak connection"};
  static const Color kColours[] = {palette::kSuccess, palette::kAccent, palette::kWarning};
  const int grade = static_cast<int>(advisor_.grade());
  const Color colour = kColours[grade];
  for (int i = 0; i < 3; i++) {
    const float h = kHeights[i];
    // Subtracting the height bottom-aligns the bars of 8, 14 and 20 px on y + 20.
    const Rect bar{x + kBarPitch * static_cast<float>(i), y + kTallest - h, kBarWidth, h};
    kit_.FillRoundRect(bar, 2, i < 3 - grade ? colour : Fade(palette::kPlaceholder, 0.4));
  }
  std::string text = kTexts[grade];
  if (advisor_.grade() == Grade::kWeak && !advisor_.weak_reason().empty()) text += ": " + advisor_.weak_reason();
  // The text starts after the three bars (3 × 9 + 10 = 37 px) and is centred vertically on the 20
  // px bar area.
  kit_.Text(kSmall, text, x + 3 * kBarPitch + 10, y + kTallest / 2 - kit_.LineHeight(kSmall) / 2, colour);
}

}  // namespace corvane
