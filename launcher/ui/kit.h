// The immediate-mode drawing kit every screen is written with: design units,
// shapes from triangles, cached text, widgets by string id, one focus model
// for mouse, keyboard and controller, hover animation and the toast line.
//
// Threads: main thread only (it owns the renderer's textures).
#pragma once

#include <SDL.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "palette.h"
#include "text_cache.h"

namespace corvane::ui {

enum class ButtonStyle { kPrimary = 0, kSecondary = 1, kQuiet = 2, kDanger = 3 };
enum class Align { kLeft = 0, kCentre = 1, kRight = 2 };

struct Point {
  float x = 0, y = 0;
};

// What the events of one frame asked for; cleared at each frame's end.
struct FrameInput {
  Point pointer;
  bool pressed = false;
  bool held = false;
  bool released = false;
  bool activate = false;
  bool back = false;
  int nav_x = 0;
  int nav_y = 0;
  bool tab = false;
  bool backspace = false;
  bool paste = false;
  std::string typed;
  bool any = false;
};

class Kit {
 public:
  // window may be null (an off-screen renderer): the pointer then maps 1:1.
  Kit(SDL_Renderer* renderer, SDL_Window* window);
  Kit(const Kit&) = delete;
  Kit& operator=(const Kit&) = delete;

  // False when slot 0 has no font (the launcher then refuses to start).
  bool Start() { return text_.Open(scale_); }

  void HandleEvent(const SDL_Event& e);
  void BeginFrame(double dt);
  void EndFrame();

  // Layout.
  float scale() const { return scale_; }
  float width() const { return width_; }
  float height() const { return kDesignHeight; }
  double clock() const { return clock_; }
  double dt() const { return dt_; }
  std::uint64_t frame() const { return frame_; }
  SDL_Renderer* renderer() const { return renderer_; }

  // Shapes (design units).
  void FillRoundRect(const Rect& r, float radius, Color c);
  void GradientRoundRect(const Rect& r, float radius, Color left, Color right);
  void VerticalGradient(const Rect& r, Color top, Color bottom);
  void RoundOutline(const Rect& r, float radius, float width, Color c);
  void Glow(const Rect& r, float radius, float spread, Color c);
  void Circle(float cx, float cy, float radius, Color c);
  void Arc(float cx, float cy, float radius, float thickness, float start_turns, float sweep_turns, Color c);
  void SoftBand(std::span<const Point> points, float half_width, Color c, bool additive);
  void Image(SDL_Texture* texture, const Rect& r, double opacity);
  // The picture cut to a circle (its centred square fills it).
  void CircleImage(SDL_Texture* texture, float cx, float cy, float radius);
  void Backdrop(bool dimmed);

  // Text.
  void Text(int slot, std::string_view text, float x, float y, Color c, Align align = Align::kLeft);
  float TextWidth(int slot, std::string_view text);
  float LineHeight(int slot);
  // Whether the text was drawn in this slot in the current (or just ended) frame.
  bool TextDrawn(int slot, std::string_view text) const {
    const TextCache::Entry* e = text_.Find(slot, text);
    return e && e->last_frame == frame_;
  }

  // Widgets; each id is unique within a frame.
  bool Button(const std::string& id, const Rect& r, std::string_view label, ButtonStyle style, bool enabled = true);
  bool Toggle(const std::string& id, const Rect& r, std::string_view label, bool& value);
  bool Choice(const std::string& id, const Rect& r, std::string_view label, int& index,
              std::span<const std::string> options);
  bool TextField(const std::string& id, const Rect& r, std::string& text, std::string_view placeholder, bool masked,
                 std::size_t limit);
  bool HitArea(const std::string& id, const Rect& r, bool enabled = true);
  // For widgets a screen draws itself around a hit area: released over it
  // after pressing it, or focused when activate was pressed.
  bool Activated(const std::string& id, bool hovered) const;

  // Focus.
  const std::string& focused() const { return focused_; }
  void FocusNext(const std::string& id) { pending_focus_ = id; }
  void ClearFocus() {
    focused_.clear();
    pending_focus_.clear();
  }
  bool controller_mode() const { return controller_mode_; }
  float Highlight(const std::string& id) const;
  // The focusable widgets of the previous frame, in drawing order.
  struct Focusable {
    std::string id;
    Rect rect;
  };
  const std::vector<Focusable>& previous_widgets() const { return previous_; }

  // Input the screens read (and may consume).
  FrameInput& input() { return in_; }
  bool TakeBack() {
    const bool b = in_.back;
    in_.back = false;
    return b;
  }
  bool any_input() const { return in_.any; }
  bool text_field_focused() const { return field_had_focus_; }

  // The toast line: replaces the current toast, shows it 5 s, logs "[toast] ".
  void ShowToast(const std::string& text, Color c);
  void DrawToast();
  const std::string& toast_text() const { return toast_text_; }
  Color toast_color() const { return toast_color_; }

  // A fixed hour of the day for the backdrop (snapshot references); negative: the local clock.
  void SetFixedTimeOfDay(float hours) { fixed_hours_ = hours; }

  // Clipboard source for paste; SDL's clipboard by default.
  void SetClipboardSource(std::function<std::string()> source) { clipboard_ = std::move(source); }

 private:
  struct Vertex {
    float x, y;
    Color c;
  };
  void Submit(const std::vector<Vertex>& verts, const std::vector<int>& indices, SDL_BlendMode mode);
  void FillPolygon(const std::vector<Point>& poly, const std::vector<Color>& colors);
  int CornerSegments(const Rect& r, float radius) const;
  std::vector<Point> RoundRectPolygon(const Rect& r, float radius, int seg = -1) const;
  bool Register(const std::string& id, const Rect& r, bool enabled, bool& hovered, bool& pressed_inside);
  float Animate(const std::string& key, float target, float rate);
  void FocusRing(const Rect& r, float outside, float radius, float width);
  void Navigate();
  void SetPointerFromWindow(int x, int y);

  SDL_Renderer* renderer_;
  SDL_Window* window_;
  TextCache text_;
  float scale_ = 1.0f;
  float width_ = 1920.0f;
  double clock_ = 0;
  double dt_ = 0;
  std::uint64_t frame_ = 0;

  FrameInput in_;
  std::string focused_;
  std::string pending_focus_;
  std::string pressed_;
  bool controller_mode_ = false;
  std::vector<Focusable> current_;
  std::vector<Focusable> previous_;
  std::unordered_map<std::string, float> anim_;
  bool field_had_focus_ = false;
  bool text_input_on_ = false;
  std::function<std::string()> clipboard_;

  float fixed_hours_ = -1;
  std::string toast_text_;
  Color toast_color_ = palette::kAccent;
  double toast_end_ = -1;
};

}  // namespace corvane::ui
