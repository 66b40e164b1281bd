// The nine font slots and the cache of rendered text textures.
//
// Threads: main thread only.
#pragma once

#include <SDL.h>
#include <SDL_ttf.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::ui {

inline constexpr int kFontSlots = 9;
enum FontSlot : int {
  kSmall = 0,
  kBody = 1,
  kBold = 2,
  kLabel = 3,
  kTitle = 4,
  kHeading = 5,
  kHuge = 6,
  kArabicLarge = 7,
  kArabic = 8,
};

// The family a slot asks for (the first installed one of its list is used).
struct SlotFont {
  const char* families[2];
  bool bold;
  float size;  // design units
};
const SlotFont& SlotFontOf(int slot);

// Pixel size of a slot at a scale: size x scale rounded to nearest, at least 8.
int FontPixelSize(int slot, float scale);

// True when the UTF-8 text holds a byte of the Arabic block's lead bytes.
bool HasArabic(std::string_view utf8);

struct TtfFontDeleter {
  void operator()(TTF_Font* f) const { TTF_CloseFont(f); }
};
using TtfFont = std::unique_ptr<TTF_Font, TtfFontDeleter>;

// Renders white, blended text; Arabic runs right to left with the "Arab"
// script for this one rendering. Null when it cannot be rendered.
SDL_Surface* RenderTextSurface(TTF_Font* font, std::string_view text);

class TextCache {
 public:
  struct Entry {
    SDL_Texture* texture = nullptr;
    int w = 0;
    int h = 0;
    std::uint64_t last_frame = 0;
  };

  explicit TextCache(SDL_Renderer* renderer) : renderer_(renderer) {}
  TextCache(const TextCache&) = delete;
  TextCache& operator=(const TextCache&) = delete;
  ~TextCache();

  // Opens all slots at this scale; false when slot 0 has no font.
  bool Open(float scale);
  // Reopens when the scale moved by more than 0.001 since the last opening.
  void Rescale(float scale);
  float opened_scale() const { return opened_scale_; }
  TTF_Font* font(int slot) const { return slot >= 0 && slot < kFontSlots ? fonts_[slot].get() : nullptr; }
  const std::string& font_file(int slot) const { return files_[slot]; }

  // The cached texture of the text (rendered on a miss); null when it cannot
  // be drawn.
  const Entry* Get(int slot, std::string_view text, std::uint64_t frame);
  // The cached entry of the text, without rendering; null when there is none.
  const Entry* Find(int slot, std::string_view text) const;
  // Every 300 frames, drops textures unused in the last 600 frames.
  void Evict(std::uint64_t frame);
  std::size_t size() const { return entries_.size(); }

 private:
  void Clear();
  static std::string Key(int slot, std::string_view text);

  SDL_Renderer* renderer_;
  std::array<TtfFont, kFontSlots> fonts_;
  std::array<std::string, kFontSlots> files_;
  bool files_found_ = false;
  float opened_scale_ = 0;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace corvane::ui
