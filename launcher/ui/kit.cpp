/*
 * Immediate-mode widgets drawn with the SDL renderer. HandleEvent gathers one frame's keyboard,
 * mouse and controller input. Between BeginFrame and EndFrame, each widget call registers its
 * rectangle, reads that input, draws and reports activation. EndFrame moves the focus for arrows,
 * turns text input on or off and clears the input. Positions are logical units, which are the
 * output's pixels divided by a scale chosen from its height. Focus, the pressed widget and the
 * animation values persist across frames by widget id.
 */
#include "kit.h"

#include <algorithm>
#include <cmath>

#include "log.h"
#include "platform/utf8.h"
#include "wipe.h"

namespace corvane::ui {

namespace {

constexpr double kToastSeconds = 5.0;
// Navigation skips widgets 4 units or less ahead and weighs the sideways offset 2.5 times the
// distance ahead.
constexpr float kNavMinPrimary = 4.0f;
constexpr float kNavSecondaryWeight = 2.5f;

float Clamp01(double v) {
  return static_cast<float>(v < 0 ? 0 : (v > 1 ? 1 : v));
}

// Keeps only bytes above 31: a field never takes control characters. What
// does not fit ends on a whole character, so the field stays valid UTF-8.
void AppendPrintable(std::string& text, std::string_view add, std::size_t limit) {
  // The limit is in bytes: with 10 bytes held and a limit of 12, at most 2 more bytes are taken.
  if (text.size() >= limit) return;
  std::string printable;
  printable.reserve(add.size());  // no reallocation leaves a copy of a password behind
  for (unsigned char c : add)
    if (c > 31) printable.push_back(static_cast<char>(c));
  text.append(printable, 0, platform::utf8_cut(printable, limit - text.size()));
  Wipe(printable);
}

void PopUtf8(std::string& text) {
  // Pops continuation bytes until a lead or ASCII byte has gone, so a two-byte "é" leaves in one
  // call.
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((c & 0xC0) != 0x80) break;
  }
}

// Counts characters by skipping continuation bytes.
std::size_t Utf8Length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

}  // namespace

Kit::Kit(SDL_Renderer* renderer, SDL_Window* window) : renderer_(renderer), window_(window), text_(renderer) {
  clipboard_ = [] {
    std::string out;
    if (char* c = SDL_GetClipboardText()) {
      out = c;
      SDL_free(c);
    }
    return out;
  };
  int w = 0, h = 0;
  SDL_GetRendererOutputSize(renderer_, &w, &h);
  // Example: a 1920-pixel output at scale 1.5 is 1280 units wide.
  scale_ = ScaleForHeight(h);
  width_ = static_cast<float>(w) / scale_;
}

void Kit::SetPointerFromWindow(int x, int y) {
  int ow = 0, oh = 0, ww = 0, wh = 0;
  SDL_GetRendererOutputSize(renderer_, &ow, &oh);
  if (window_) SDL_GetWindowSize(window_, &ww, &wh);
  // Window coordinates become output pixels, then units; both axes use the width ratio. A
  // 1280-wide window with a 2560-pixel output turns x=100 into 200 pixels.
  const float ratio = (window_ && ww > 0) ? static_cast<float>(ow) / static_cast<float>(ww) : 1.0f;
  in_.pointer = {static_cast<float>(x) * ratio / scale_, static_cast<float>(y) * ratio / scale_};
}

void Kit::HandleEvent(const SDL_Event& e) {
  switch (e.type) {
    case SDL_KEYDOWN: {
      in_.any = true;
      // Keys only set this frame's flags, which widgets read while drawing; a later arrow on the
      // same axis overrides an earlier one.
      const SDL_Keycode k = e.key.keysym.sym;
      if (k == SDLK_BACKSPACE) in_.backspace = true;
      if (k == SDLK_TAB) in_.tab = true;
      if (k == SDLK_RETURN || k == SDLK_KP_ENTER) in_.activate = true;
      if (k == SDLK_ESCAPE) in_.back = true;
      if (k == SDLK_v && (e.key.keysym.mod & KMOD_CTRL)) in_.paste = true;
      if (k == SDLK_LEFT) in_.nav_x = -1;
      if (k == SDLK_RIGHT) in_.nav_x = 1;
      if (k == SDLK_UP) in_.nav_y = -1;
      if (k == SDLK_DOWN) in_.nav_y = 1;
      break;
    }
    case SDL_TEXTINPUT:
      // Typed text gathers until EndFrame; only a focused text field takes it.
      in_.typed += e.text.text;
      in_.any = true;
      break;
    case SDL_MOUSEMOTION:
      SetPointerFromWindow(e.motion.x, e.motion.y);
      // The mouse leaves controller mode and a controller button enters it. Hover counts only
      // outside controller mode, the focus ring only inside it.
      controller_mode_ = false;
      SDL_ShowCursor(SDL_ENABLE);
      break;
    case SDL_MOUSEBUTTONDOWN:
      if (e.button.button != SDL_BUTTON_LEFT) break;
      SetPointerFromWindow(e.button.x, e.button.y);
      in_.pressed = in_.held = in_.any = true;
      controller_mode_ = false;
      SDL_ShowCursor(SDL_ENABLE);
      break;
    case SDL_MOUSEBUTTONUP:
      if (e.button.button != SDL_BUTTON_LEFT) break;
      // released marks this frame, so Activated can still see the click end over the widget.
      in_.held = false;
      in_.released = true;
      break;
    case SDL_CONTROLLERBUTTONDOWN:
      in_.any = true;
      controller_mode_ = true;
      SDL_ShowCursor(SDL_DISABLE);
      switch (e.cbutton.button) {
        case SDL_CONTROLLER_BUTTON_A: in_.activate = true; break;
        case SDL_CONTROLLER_BUTTON_B: in_.back = true; break;
        case SDL_CONTROLLER_BUTTON_DPAD_LEFT: in_.nav_x = -1; break;
        case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: in_.nav_x = 1; break;
        case SDL_CONTROLLER_BUTTON_DPAD_UP: in_.nav_y = -1; break;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN: in_.nav_y = 1; break;
        default: break;
      }
      break;
    default: break;
  }
}

void Kit::BeginFrame(double dt) {
  frame_++;
  dt_ = dt;
  clock_ += dt;
  int w = 0, h = 0;
  SDL_GetRendererOutputSize(renderer_, &w, &h);
  scale_ = ScaleForHeight(h);
  width_ = static_cast<float>(w) / scale_;
  text_.Rescale(scale_);
  // Last frame's complete focusable list stays available to Navigate.
  previous_ = std::move(current_);
  current_.clear();
  // Set again by any focused TextField drawn this frame.
  field_had_focus_ = false;
}

void Kit::EndFrame() {
  // Runs after every widget has drawn, so a focus move shows on the next frame.
  Navigate();
  if (field_had_focus_ && !text_input_on_) {
    SDL_StartTextInput();
    text_input_on_ = true;
  } else if (!field_had_focus_ && text_input_on_) {
    SDL_StopTextInput();
    text_input_on_ = false;
  }
  // The pressed widget is forgotten only after the release frame, so Activated still matches it
  // during that frame.
  if (in_.released) pressed_.clear();
  const bool held = in_.held;
  const Point pointer = in_.pointer;
  Wipe(in_.typed);
  // The hold and the pointer carry over, since no event repeats them while they last.
  in_ = FrameInput{};
  in_.held = held;
  in_.pointer = pointer;
  text_.Evict(frame_);
}

void Kit::Navigate() {
  const int sx = in_.nav_x;
  // Tab moves like Down; a horizontal arrow wins over a vertical one in the same frame.
  const int sy = in_.tab ? 1 : in_.nav_y;
  if (sx == 0 && sy == 0) return;
  // The previous frame's list is the one every widget of a finished frame
  // has had a chance to register in (this frame's may still be partial).
  const auto& list = previous_;
  if (list.empty()) return;
  auto it = std::find_if(list.begin(), list.end(), [&](const Focusable& f) { return f.id == focused_; });
  if (it == list.end()) {
    // With no known focus, the first registered widget takes it and the arrow does nothing more.
    focused_ = list.front().id;
    return;
  }
  const Rect from = it->rect;
  const Focusable* best = nullptr;
  float best_score = 0;
  for (const auto& f : list) {
    if (f.id == focused_) continue;
    const float dx = f.rect.cx() - from.cx(), dy = f.rect.cy() - from.cy();
    const float primary = sx != 0 ? static_cast<float>(sx) * dx : static_cast<float>(sy) * dy;
    const float secondary = sx != 0 ? dy : dx;
    if (primary <= kNavMinPrimary) continue;
    // Going right, a widget 100 ahead and 10 off scores 125, and one 60 ahead and 30 off scores
    // 135, so the first wins.
    const float score = std::fabs(secondary) * kNavSecondaryWeight + primary;
    if (!best || score < best_score) best = &f, best_score = score;
  }
  if (best) focused_ = best->id;
}

float Kit::Animate(const std::string& key, float target, float rate) {
  float& v = anim_[key];
  // Moves dt*rate of the way to the target, at most all of it: rate 14 at dt 0.02 moves 28% per
  // frame.
  v += (target - v) * Clamp01(dt_ * rate);
  return v;
}

float Kit::Highlight(const std::string& id) const {
  auto it = anim_.find(id);
  return it == anim_.end() ? 0.0f : it->second;
}

bool Kit::Register(const std::string& id, const Rect& r, bool enabled, bool& hovered, bool& pressed_inside) {
  hovered = pressed_inside = false;
  if (!enabled) {
    // Unregistered, a disabled widget cannot be reached by navigation, and its highlight fades
    // out.
    Animate(id, 0, 14);
    return false;
  }
  current_.push_back({id, r});
  // A requested focus waits until its widget registers.
  if (!pending_focus_.empty() && pending_focus_ == id) {
    focused_ = id;
    pending_focus_.clear();
  }
  hovered = !controller_mode_ && r.Contains(in_.pointer.x, in_.pointer.y);
  // A press over the widget makes it pressed and focused; pressed_inside also needs the button
  // still held over it.
  if (hovered && in_.pressed) {
    pressed_ = id;
    focused_ = id;
  }
  pressed_inside = hovered && in_.held && pressed_ == id;
  const bool highlighted = hovered || (focused_ == id && controller_mode_);
  Animate(id, highlighted ? 1.0f : 0.0f, 14);
  return true;
}

bool Kit::Activated(const std::string& id, bool hovered) const {
  // A click counts on release over the widget that took the press; activate counts for the focused
  // widget.
  return (in_.released && hovered && pressed_ == id) || (focused_ == id && in_.activate);
}

void Kit::FocusRing(const Rect& r, float outside, float radius, float width) {
  RoundOutline({r.x - outside, r.y - outside, r.w + 2 * outside, r.h + 2 * outside}, radius, width,
               palette::kFocusRing);
}

void Kit::Text(int slot, std::string_view text, float x, float y, Color c, Align align) {
  const TextCache::Entry* e = text_.Get(slot, text, frame_);
  if (!e) return;
  float px = x * scale_;
  if (align == Align::kCentre) px -= static_cast<float>(e->w) / 2;
  if (align == Align::kRight) px -= static_cast<float>(e->w);
  // The anchor is scaled to pixels, then moved by the texture's pixel width for centre or right
  // alignment.
  SDL_Rect dst{static_cast<int>(std::lround(px)), static_cast<int>(std::lround(y * scale_)), e->w, e->h};
  SDL_SetTextureColorMod(e->texture, Red(c), Green(c), Blue(c));
  SDL_SetTextureAlphaMod(e->texture, AlphaOf(c));
  SDL_RenderCopy(renderer_, e->texture, nullptr, &dst);
}

float Kit::TextWidth(int slot, std::string_view text) {
  const TextCache::Entry* e = text_.Get(slot, text, frame_);
  return e ? static_cast<float>(e->w) / scale_ : 0.0f;
}

float Kit::LineHeight(int slot) {
  TTF_Font* f = text_.font(slot);
  return f ? static_cast<float>(TTF_FontLineSkip(f)) / scale_ : 0.0f;
}

bool Kit::Button(const std::string& id, const Rect& rect, std::string_view label, ButtonStyle style, bool enabled) {
  bool hovered = false, held = false;
  Register(id, rect, enabled, hovered, held);
  const float hl = Highlight(id);
  const double op = enabled ? 1.0 : 0.4;
  // A held button draws 3 units smaller on each side, and its hit rectangle stays the full one.
  const Rect r = held ? rect.Inset(3) : rect;
  switch (style) {
    case ButtonStyle::kPrimary: {
      // A sine at 2.4 rad/s swings this from 0.25 to 0.45, plus 0.3 at full highlight, times the
      // opacity.
      const double pulse = ((std::sin(clock_ * 2.4) * 0.5 + 0.5) * 0.2 + 0.25 + hl * 0.3) * op;
      Glow(r.Inset(6), r.h / 2, 26 + 14 * hl, Fade(palette::kAccent2, pulse));
      GradientRoundRect(r, r.h / 2, Fade(Mix(palette::kAccent2, palette::kPink, 0.55), op),
                        Fade(Mix(palette::kAccent, palette::kAccent2, 0.15), op));
      const Rect sheen{r.x + 3, r.y + 3, r.w - 6, r.h * 0.45f - 3};
      FillRoundRect(sheen, sheen.h / 2, WithAlpha(palette::kWhite, (hl * 0.08 + 0.1) * op));
      break;
    }
    case ButtonStyle::kSecondary:
    case ButtonStyle::kDanger: {
      const Color edge = style == ButtonStyle::kDanger ? palette::kError : palette::kAccent;
      FillRoundRect(r, 16, Fade(Mix(palette::kPanel, palette::kPanelHover, hl), op));
      RoundOutline(r, 16, 1.5f, Fade(Mix(palette::kHairline, edge, hl), op));
      break;
    }
    case ButtonStyle::kQuiet:
      if (hl > 0.01f) FillRoundRect(r, 14, WithAlpha(palette::kWhite, 0.06 * hl * op));
      break;
  }
  Text(kBold, label, r.cx(), r.cy() - LineHeight(kBold) / 2, Fade(Mix(palette::kMuted, palette::kText, hl), op),
       Align::kCentre);
  if (controller_mode_ && enabled && focused_ == id)
    FocusRing(rect, 6, style == ButtonStyle::kPrimary ? rect.h / 2 + 6 : 22, 3);
  return enabled && Activated(id, hovered);
}

bool Kit::Toggle(const std::string& id, const Rect& r, std::string_view label, bool& value) {
  bool hovered = false, held = false;
  Register(id, r, true, hovered, held);
  const bool flip = Activated(id, hovered);
  // Flipping before drawing starts the knob moving in the same frame.
  if (flip) value = !value;
  const float hl = Highlight(id);
  const float knob = Animate(id + "#knob", value ? 1.0f : 0.0f, 16);
  FillRoundRect(r, 18, Mix(palette::kPanel, palette::kPanelHover, hl));
  Text(kBody, label, r.x + 20, r.cy() - LineHeight(kBody) / 2, Mix(palette::kMuted, palette::kText, hl));
  const Rect track{r.x + r.w - 24 - 68, r.cy() - 18, 68, 36};
  GradientRoundRect(track, 18, Mix(palette::kToggleOff, palette::kAccent2, knob),
                    Mix(palette::kToggleOff, palette::kAccent, knob));
  // The knob's centre goes from 18 to 50 units into the 68-unit track as knob goes from 0 to 1.
  Circle(track.x + 5 + 13 + 32 * knob, track.cy(), 13, palette::kText);
  if (controller_mode_ && focused_ == id) FocusRing(r, 4, 20, 3);
  return flip;
}

bool Kit::Choice(const std::string& id, const Rect& r, std::string_view label, int& index,
                 std::span<const std::string> options) {
  bool hovered = false, held = false;
  Register(id, r, true, hovered, held);
  const int n = static_cast<int>(options.size());
  const int before = index;
  // Clamping a stored index that is out of range also counts as a change in the returned result;
  // with no options the index becomes 0.
  index = n == 0 ? 0 : std::clamp(index, 0, n - 1);
  if (n > 0 && focused_ == id && in_.nav_x != 0) {
    // Wraps both ways: with 3 options, index 0 and Left give ((0-1)%3+3)%3 = 2.
    index = ((index + in_.nav_x) % n + n) % n;
    in_.nav_x = 0;  // consumed: the focus stays on the row
  }
  // A click or activate steps forward and wraps, cycling through the options.
  if (n > 0 && Activated(id, hovered)) index = (index + 1) % n;
  const float hl = Highlight(id);
  FillRoundRect(r, 18, Mix(palette::kPanel, palette::kPanelHover, hl));
  const float ty = r.cy() - LineHeight(kBody) / 2;
  Text(kBody, label, r.x + 20, ty, Mix(palette::kMuted, palette::kText, hl));
  if (n > 0) {
    const float right = r.x + r.w - 24;
    // Drawn right to left: the right arrow, the value 14 units left of it, then the left arrow 14
    // units left of the value.
    Text(kBold, "›", right, ty, palette::kAccent, Align::kRight);
    const float value_right = right - TextWidth(kBold, "›") - 14;
    Text(kBold, options[static_cast<std::size_t>(index)], value_right, ty, palette::kText, Align::kRight);
    Text(kBold, "‹", value_right - TextWidth(kBold, options[static_cast<std::size_t>(index)]) - 14, ty,
         palette::kAccent, Align::kRight);
  }
  if (controller_mode_ && focused_ == id) FocusRing(r, 4, 20, 3);
  return index != before;
}

bool Kit::TextField(const std::string& id, const Rect& r, std::string& text, std::string_view placeholder, bool masked,
                    std::size_t limit) {
  bool hovered = false, held = false;
  Register(id, r, true, hovered, held);
  const bool focused = focused_ == id;
  bool entered = false;
  if (focused) {
    field_had_focus_ = true;
    // Only the focused field takes typed or pasted text, and the pasted copy is wiped after use.
    AppendPrintable(text, in_.typed, limit);
    if (in_.paste) {
      std::string clip = clipboard_ ? clipboard_() : std::string();
      AppendPrintable(text, clip, limit);
      Wipe(clip);
    }
    if (in_.backspace) PopUtf8(text);
    entered = in_.activate;
    // Back is consumed, so widgets and screens that read the input later in the frame do not act
    // on it too.
    if (in_.back) {
      in_.back = false;
      focused_.clear();
    }
  }
  const float hl = Highlight(id);
  FillRoundRect(r, 18, Fade(palette::kField, 230.0 / 255));
  if (focused)
    RoundOutline(r, 18, 2, palette::kAccent);
  else
    RoundOutline(r, 18, 1.5f, Mix(palette::kHairline, Fade(palette::kAccent, 0.6), hl));
  const float ty = r.cy() - LineHeight(kBody) / 2;
  float caret_x = r.x + 22;
  if (text.empty()) {
    Text(kBody, placeholder, r.x + 22, ty, palette::kPlaceholder);
  } else if (masked) {
    std::string dots;
    // One dot per character: a two-byte "é" shows one dot.
    for (std::size_t i = 0; i < Utf8Length(text); i++) dots += "•";
    Text(kBody, dots, r.x + 22, ty, palette::kText);
    caret_x += TextWidth(kBody, dots);
    Wipe(dots);
  } else {
    Text(kBody, text, r.x + 22, ty, palette::kText);
    caret_x += TextWidth(kBody, text);
  }
  // The caret blinks on a one-second cycle and shows for the first 0.55 s.
  if (focused && std::fmod(clock_, 1.0) < 0.55) FillRoundRect({caret_x + 2, r.cy() - 15, 2, 30}, 1, palette::kAccent);
  return focused && entered;
}

bool Kit::HitArea(const std::string& id, const Rect& r, bool enabled) {
  bool hovered = false, held = false;
  Register(id, r, enabled, hovered, held);
  return hovered;
}

void Kit::ShowToast(const std::string& text, Color c) {
  toast_text_ = text;
  toast_color_ = c;
  toast_end_ = clock_ + kToastSeconds;
  LogLine("[toast] " + text);
}

void Kit::DrawToast() {
  const double remaining = toast_end_ - clock_;
  if (remaining <= 0 || toast_text_.empty()) return;
  // Fades in over 0.25 s and out over the last 0.4 s: op is 1 at 2 s remaining and 0.5 at 0.2 s.
  const double op = std::min((kToastSeconds - remaining) * 4, 1.0) * std::min(remaining / 0.4, 1.0);
  const float w = std::min(TextWidth(kBody, toast_text_) + 96, width_ - 80);
  // The box slides down from y 40 to 60 as it fades in.
  const Rect box{(width_ - w) / 2, static_cast<float>(60 - (1 - op) * 20), w, 64};
  Glow(box, 32, 24, Fade(toast_color_, 0.2 * op));
  FillRoundRect(box, 32, Fade(palette::kField, 0.94 * op));
  RoundOutline(box, 32, 1.5f, Fade(toast_color_, 0.8 * op));
  Circle(box.x + 34, box.cy(), 6, Fade(toast_color_, op));
  Text(kBody, toast_text_, box.x + 56, box.cy() - LineHeight(kBody) / 2, Fade(palette::kText, op));
}

}  // namespace corvane::ui
