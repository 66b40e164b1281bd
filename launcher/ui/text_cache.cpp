/*
 * Maps nine font slots to installed font files and keeps every slot open at the current interface
 * scale, with slot 0's file standing in for any missing face. Rendered strings are cached as
 * textures on the constructor's renderer, keyed by slot and text. Get renders on a miss and stamps
 * the frame of each use, and Evict later destroys textures left unused. Open and Rescale clear the
 * whole cache, because cached textures were drawn at the previous pixel size; the cache owns and
 * destroys every texture it holds.
 */
#include "text_cache.h"

#include <cmath>

#include "log.h"
#include "platform/fonts.h"

namespace corvane::ui {

namespace {

// Debian's stand-ins for the interface's fonts: a plain sans, its bold, a
// condensed display face for headings and an Arabic calligraphic face.
constexpr SlotFont kSlots[kFontSlots] = {
    {{"Noto Sans", nullptr}, false, 20},
    {{"Noto Sans", nullptr}, false, 24},
    {{"Noto Sans", nullptr}, true, 24},
    {{"Noto Sans Display", "DejaVu Sans Condensed"}, false, 18},
    {{"Noto Sans", nullptr}, true, 34},
    {{"Noto Sans Display", "DejaVu Sans Condensed"}, false, 56},
    {{"Noto Sans Display", "DejaVu Sans Condensed"}, false, 92},
    {{"Amiri", "Noto Naskh Arabic"}, false, 92},
    {{"Amiri", "Noto Naskh Arabic"}, false, 46},
};

constexpr std::uint64_t kEvictEvery = 300;
constexpr std::uint64_t kMaxAge = 600;

// Tries the slot's families in order and skips null entries. It returns the first file found, or
// an empty string when none is installed.
std::string FindSlotFile(int slot) {
  for (const char* family : kSlots[slot].families) {
    if (!family) continue;
    std::string file = platform::find_font_file(family, kSlots[slot].bold);
    if (!file.empty()) return file;
  }
  return {};
}

}  // namespace

const SlotFont& SlotFontOf(int slot) {
  return kSlots[slot];
}

int FontPixelSize(int slot, float scale) {
  // Rounded to the nearest pixel, then floored at 8. For example, 20 at scale 1.5 gives 30, and 20
  // at 0.3 gives 6, which becomes 8.
  const int px = static_cast<int>(std::lround(kSlots[slot].size * scale));
  return px < 8 ? 8 : px;
}

bool HasArabic(std::string_view utf8) {
  for (unsigned char b : utf8)
    if (b >= 0xD8 && b <= 0xDB) return true;
  return false;
}

SDL_Surface* RenderTextSurface(TTF_Font* font, std::string_view text) {
  if (!font || text.empty()) return nullptr;
  // The copy gives TTF a NUL-terminated string, which a string_view does not guarantee.
  const std::string copy(text);
  const bool arabic = HasArabic(text);
  if (arabic) {
    TTF_SetFontDirection(font, TTF_DIRECTION_RTL);
    TTF_SetFontScriptName(font, "Arab");
  }
  SDL_Surface* s = TTF_RenderUTF8_Blended(font, copy.c_str(), SDL_Color{255, 255, 255, 255});
  // Restores left-to-right Latin shaping, because the same font object renders every other string
  // of its slot.
  if (arabic) {
    TTF_SetFontDirection(font, TTF_DIRECTION_LTR);
    TTF_SetFontScriptName(font, "Latn");
  }
  return s;
}

TextCache::~TextCache() {
  Clear();
}

void TextCache::Clear() {
  for (auto& [key, e] : entries_) SDL_DestroyTexture(e.texture);
  entries_.clear();
}

bool TextCache::Open(float scale) {
  // Font files are searched only on the first call; later calls reuse them at a new size.
  if (!files_found_) {
    for (int i = 0; i < kFontSlots; i++) files_[i] = FindSlotFile(i);
    files_found_ = true;
  }
  Clear();
  for (int i = 0; i < kFontSlots; i++) {
    const int px = FontPixelSize(i, scale);
    TtfFont f;
    if (!files_[i].empty()) f.reset(TTF_OpenFont(files_[i].c_str(), px));
    // A missing face falls back to the body face at the same size.
    if (!f && !files_[0].empty()) f.reset(TTF_OpenFont(files_[0].c_str(), px));
    if (f) TTF_SetFontHinting(f.get(), TTF_HINTING_LIGHT_SUBPIXEL);
    fonts_[i] = std::move(f);
  }
  opened_scale_ = scale;
  // Other slots may still be null when neither their own file nor slot 0's file opened.
  return fonts_[0] != nullptr;
}

void TextCache::Rescale(float scale) {
  // The tolerance keeps float noise from reopening every font and emptying the cache.
  if (std::fabs(scale - opened_scale_) > 0.001f) Open(scale);
}

std::string TextCache::Key(int slot, std::string_view text) {
  // Key layout is the slot number, a 0x1F separator, then the text. For example, slot 2 with
  // "Play" gives "2\x1FPlay".
  std::string key = std::to_string(slot);
  key.push_back('\x1F');
  key.append(text);
  return key;
}

const TextCache::Entry* TextCache::Find(int slot, std::string_view text) const {
  const auto it = entries_.find(Key(slot, text));
  return it == entries_.end() ? nullptr : &it->second;
}

const TextCache::Entry* TextCache::Get(int slot, std::string_view text, std::uint64_t frame) {
  if (text.empty() || !font(slot)) return nullptr;
  std::string key = Key(slot, text);
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.last_frame = frame;
    return &it->second;
  }
  SDL_Surface* surface = RenderTextSurface(font(slot), text);
  // Empty text, a slot with no font and a failed render are not cached, so a later call tries
  // again.
  if (!surface) return nullptr;
  SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer_, surface);
  Entry e;
  // The size is taken before the surface is freed.
  e.w = surface->w;
  e.h = surface->h;
  SDL_FreeSurface(surface);
  if (!texture) return nullptr;
  SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
  SDL_SetTextureScaleMode(texture, SDL_ScaleModeLinear);
  e.texture = texture;
  e.last_frame = frame;
  // The returned pointer stays valid until Evict or Clear removes the entry, because unordered_map
  // keeps element addresses across rehashing.
  return &entries_.emplace(std::move(key), e).first->second;
}

void TextCache::Evict(std::uint64_t frame) {
  // Runs on frames 0, 300, 600 and so on. At frame 900, an entry last used at 299 is dropped (601
  // > 600), and one used at 300 is kept.
  if (frame % kEvictEvery != 0) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (frame - it->second.last_frame > kMaxAge) {
      SDL_DestroyTexture(it->second.texture);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace corvane::ui
