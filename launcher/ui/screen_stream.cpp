// The stream screen: connecting, the picture, the in-stream menu and the PIN
// prompt; the overlay, the badge and the connection line are in
// stats_overlay.cpp.
#include <cmath>
#include <cstdio>

#include "ostrel/media_messages.h"
#include "ostrel/messages.h"
#include "screens.h"
#include "wipe.h"

namespace corvane {

using namespace ui;
using ostrel::Msg;
using ostrel::msg_type;

// Shows an animated logo with two arcs turning in opposite directions at different speeds, a title
// chosen from play_state_, the status text, the target console, and a cancel button.
void Screens::DrawConnecting(bool interactive) {
  kit_.Backdrop(true);
  const float cx = kit_.width() / 2, cy = 420;
  const float t = static_cast<float>(kit_.clock());
  kit_.Arc(cx, cy, 120, 6, t * 0.5f, 0.35f, palette::kAccent);
  kit_.Arc(cx, cy, 140, 3, -t * 0.35f, 0.25f, palette::kAccent2);
  DrawLogo(cx, cy, 130, 1.0);
  // Later checks override earlier ones; states not listed keep "Connecting".
  const char* title = "Connecting";
  if (play_state_ == kPreparing) title = "Getting ready";
  if (play_state_ == kWaking) title = "Waking up";
  if (play_state_ == kEnding) title = "See you soon";
  kit_.Text(kHeading, title, cx, 600, palette::kText, Align::kCentre);
  kit_.Text(kBody, status_, cx, 690, palette::kMuted, Align::kCentre);
  const std::string who =
      (target_.name.empty() ? std::string("PlayStation 5") : target_.name) + "  ·  " + target_.address;
  kit_.Text(kSmall, who, cx, 740, palette::kPlaceholder, Align::kCentre);
  // Cancel is hidden while the session is ending and when another dialog has input. The Back
  // action cancels as well.
  if (play_state_ != kEnding && interactive) {
    if (kit_.Button("session.cancel", {cx - 110, 820, 220, 60}, "Cancel", ButtonStyle::kSecondary) || kit_.TakeBack())
      EndSession("");
  }
}

// Draws a centred 560×680 panel over a dimmed stream, with live figures and the stream controls.
// Each toggle that reports a change sets settings_dirty_.
void Screens::DrawMenu() {
  kit_.VerticalGradient({0, 0, kit_.width(), kit_.height()}, Rgb(0x05, 0x06, 0x0F, 170), Rgb(0x05, 0x06, 0x0F, 170));
  const float w = 560, h = 680;
  const Rect p{(kit_.width() - w) / 2, (kit_.height() - h) / 2, w, h};
  kit_.FillRoundRect(p, 32, Fade(palette::kPanel, 0.96));
  kit_.RoundOutline(p, 32, 1.5f, palette::kHairline);
  DrawLogo(p.x + 70, p.y + 66, 56, 1.0);
  kit_.Text(kTitle, target_.name.empty() ? "PlayStation 5" : target_.name, p.x + 116, p.y + 40, palette::kText);
  const StreamFigures& f = advisor_.figures();
  char line[96];
  // The round-trip time is stored in microseconds and shown in milliseconds.
  std::snprintf(line, sizeof(line), "%.0f fps  ·  %.1f ms  ·  %.1f Mbps", f.fps, f.rtt_us / 1000.0, f.mbps);
  kit_.Text(kSmall, line, p.x + 118, p.y + 84, palette::kMuted);
  DrawConnectionLine(p.x + 40, p.y + 124);
  const float x = p.x + 40, bw = w - 80;
  float y = p.y + 160;
  const bool resume = kit_.Button("menu.resume", {x, y, bw, 64}, "Resume", ButtonStyle::kPrimary);
  y += 84;
  if (kit_.Toggle("menu.stats", {x, y, bw, 60}, "Stream stats", env_.settings->show_stats)) settings_dirty_ = true;
  y += 72;
  if (kit_.Toggle("menu.smooth", {x, y, bw, 60}, "Smooth motion", env_.settings->smooth_motion)) {
    settings_dirty_ = true;
    OnSmoothMotionToggled();
  }
  y += 72;
  if (kit_.Toggle("menu.full", {x, y, bw, 60}, "Full screen", env_.settings->fullscreen)) {
    settings_dirty_ = true;
    ApplyFullscreen();
  }
  y += 84;
  // Asks for a new keyframe and closes the menu so the picture can be checked.
  if (kit_.Button("menu.keyframe", {x, y, bw, 60}, "Fix picture (new keyframe)", ButtonStyle::kSecondary)) {
    SendEmpty(Msg::KeyframeRequest);
    menu_open_ = false;
  }
  y += 76;
  if (kit_.Button("menu.end", {x, y, bw, 60}, "End session", ButtonStyle::kDanger)) {
    menu_open_ = false;
    EndSession("");
    // Returns here so the Resume and Back handling below does not run after the session has ended.
    return;
  }
  if (resume || kit_.TakeBack()) menu_open_ = false;
}

// Sends the PIN only while the prompt is open. In every case the caller's string is wiped
// afterwards.
void Screens::SubmitPin(std::string& pin) {
  if (!pin_open_) {
    Wipe(pin);
    return;
  }
  // The message is built before wiping, because it is made from the PIN text.
  OutgoingMessage m = ostrel::build_text_message(Msg::LoginPin, pin);
  Send(m);
  Wipe(pin);
  Wipe(pin_);
  pin_open_ = false;
}

void Screens::DrawPin() {
  kit_.VerticalGradient({0, 0, kit_.width(), kit_.height()}, Rgb(0x05, 0x06, 0x0F, 170), Rgb(0x05, 0x06, 0x0F, 170));
  const float w = 560, h = 400;
  const Rect p{(kit_.width() - w) / 2, (kit_.height() - h) / 2, w, h};
  kit_.FillRoundRect(p, 32, Fade(palette::kPanel, 0.96));
  kit_.Text(kTitle, "PS5 sign-in PIN", p.x + 40, p.y + 40, palette::kText);
  kit_.Text(kBody, pin_was_wrong_ ? "That PIN was wrong. Try again." : "This PS5 asks for its login PIN.", p.x + 40,
            p.y + 100, pin_was_wrong_ ? palette::kError : palette::kMuted);
  // Pressing the field's submit or Continue submits; an empty PIN is never sent.
  bool ok = kit_.TextField("pin.field", {p.x + 40, p.y + 160, w - 80, 64}, pin_, "PIN", true, 12) && !pin_.empty();
  ok |= kit_.Button("pin.ok", {p.x + 40, p.y + 270, 220, 64}, "Continue", ButtonStyle::kPrimary, !pin_.empty());
  if (ok && !pin_.empty()) {
    SubmitPin(pin_);
    return;
  }
  // Cancel wipes the typed PIN, closes the prompt and clears end_error_ before ending the session
  // with a message.
  if (kit_.Button("pin.cancel", {p.x + w - 260, p.y + 270, 220, 64}, "Cancel", ButtonStyle::kSecondary)) {
    Wipe(pin_);
    pin_open_ = false;
    end_error_ = false;
    EndSession("Session cancelled.");
  }
}

void Screens::DrawStream() {
  // Until the first picture the connecting screen stays, so that a decoder
  // that never shows one leaves the user with a status and a way out.
  const bool picture = play_state_ == kStreaming && svc_.media->DrawVideo();
  // The connecting screen takes input only when neither the menu nor the PIN prompt is open, so
  // Back goes to one place only.
  if (!picture) DrawConnecting(!menu_open_ && !pin_open_);
  if (play_state_ == kStreaming) {
    // With stats turned off, a badge fades in and out instead; its opacity is advanced by
    // frame_dt_ each frame and drawn only while above zero.
    if (env_.settings->show_stats) {
      // Once pictures are shown: over the connecting screen it would hide the way out.
      if (picture) DrawStatsOverlay();
    } else {
      const double opacity =
          advisor_.StepBadge(advisor_.BadgeActive(static_cast<double>(NowMs()), menu_open_), frame_dt_);
      if (opacity > 0) DrawWeakBadge(opacity);
    }
  }
  // The PIN prompt takes precedence over the menu, and the menu is drawn only while streaming.
  if (pin_open_)
    DrawPin();
  else if (menu_open_ && play_state_ == kStreaming)
    DrawMenu();
}

}  // namespace corvane
