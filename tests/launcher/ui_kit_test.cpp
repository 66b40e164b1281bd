// The drawing kit: scale, colours, Arabic text, focus and the widgets' input rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit.h"
#include "text_cache.h"
#include "ui_test_support.h"

using namespace corvane::ui;
using ui_test::Key;
using ui_test::Mouse;
using ui_test::OffscreenRenderer;
using ui_test::Pad;

namespace {

TEST(UiUnits, ScaleAndFontSizesFollowTheOutputHeight) {
  EXPECT_FLOAT_EQ(ScaleForHeight(540), 0.5f);
  EXPECT_EQ(FontPixelSize(kBody, ScaleForHeight(540)), 12);
  EXPECT_FLOAT_EQ(ScaleForHeight(200), 0.25f);
  EXPECT_EQ(FontPixelSize(kSmall, 0.25f), 8);  // 5 px rounds up to the floor of 8
  EXPECT_EQ(FontPixelSize(kHuge, 1.0f), 92);
}

TEST(UiUnits, MixRoundsEachByteAndFadeTouchesOnlyAlpha) {
  EXPECT_EQ(Mix(0xFF000000, 0xFF0000FF, 0.5), 0xFF000080u);  // 127.5 rounds to 128
  EXPECT_EQ(Mix(0x00000000, 0xFFFFFFFF, 2.0), 0xFFFFFFFFu);  // factor clamped
  EXPECT_EQ(Fade(palette::kAccent, 0.5), 0x80FFE500u);
  EXPECT_EQ(Fade(palette::kAccent, -1), 0x00FFE500u);
}

// The column of the topmost ink pixel of a white-on-transparent surface.
int TopInkColumn(SDL_Surface* s) {
  SDL_Surface* conv = SDL_ConvertSurfaceFormat(s, SDL_PIXELFORMAT_ABGR8888, 0);
  int col = -1;
  for (int y = 0; y < conv->h && col < 0; y++) {
    const auto* row = static_cast<const Uint8*>(conv->pixels) + y * conv->pitch;
    for (int x = 0; x < conv->w; x++)
      if (row[4 * x + 3] > 128) {
        col = x;
        break;
      }
  }
  SDL_FreeSurface(conv);
  return col;
}

bool SameImage(SDL_Surface* a, SDL_Surface* b) {
  if (a->w != b->w || a->h != b->h) return false;
  for (int y = 0; y < a->h; y++)
    if (memcmp(static_cast<Uint8*>(a->pixels) + y * a->pitch, static_cast<Uint8*>(b->pixels) + y * b->pitch,
               static_cast<std::size_t>(a->w) * 4) != 0)
      return false;
  return true;
}

class UiKit : public testing::Test {
 protected:
  void SetUp() override {
    if (!screen_.get()) GTEST_SKIP() << "no software renderer";
    ASSERT_TRUE(kit_.Start()) << "no font for slot 0";
  }

  template <typename Draw>
  void Frame(const std::vector<SDL_Event>& events, Draw draw) {
    for (const auto& e : events) kit_.HandleEvent(e);
    kit_.BeginFrame(1.0 / 60);
    draw();
    kit_.EndFrame();
  }

  // A 2 x 2 grid and one button below, offset to the right.
  void Grid() {
    kit_.Button("a", {100, 100, 200, 60}, "A", ButtonStyle::kSecondary);
    kit_.Button("b", {400, 100, 200, 60}, "B", ButtonStyle::kSecondary);
    kit_.Button("c", {100, 300, 200, 60}, "C", ButtonStyle::kSecondary);
    kit_.Button("d", {400, 300, 200, 60}, "D", ButtonStyle::kSecondary);
    kit_.Button("e", {280, 500, 200, 60}, "E", ButtonStyle::kSecondary);
  }

  OffscreenRenderer screen_{960, 540};
  Kit kit_{screen_.get(), nullptr};
};

TEST_F(UiKit, ArabicIsShapedAndRunsRightToLeft) {
  TextCache cache(screen_.get());
  ASSERT_TRUE(cache.Open(1.0f));
  TTF_Font* font = cache.font(kArabic);
  ASSERT_NE(font, nullptr);
  ASSERT_FALSE(cache.font_file(kArabic).empty()) << "no Arabic face installed";

  const char* word = "كورفان";
  SDL_Surface* shaped = RenderTextSurface(font, word);
  // The same letters as a left-to-right Latin run: no joining, no reordering.
  SDL_Surface* plain = TTF_RenderUTF8_Blended(font, word, SDL_Color{255, 255, 255, 255});
  ASSERT_TRUE(shaped && plain);
  EXPECT_FALSE(SameImage(shaped, plain));

  // Alef (tall) then beh (short): right to left puts the alef on the right.
  const char* pair = "ا ب";
  SDL_Surface* rtl = RenderTextSurface(font, pair);
  SDL_Surface* ltr = TTF_RenderUTF8_Blended(font, pair, SDL_Color{255, 255, 255, 255});
  ASSERT_TRUE(rtl && ltr);
  EXPECT_GT(TopInkColumn(rtl), rtl->w / 2);
  EXPECT_LT(TopInkColumn(ltr), ltr->w / 2);
  // The font is left as it was for the next (Latin) text.
  SDL_Surface* again = TTF_RenderUTF8_Blended(font, pair, SDL_Color{255, 255, 255, 255});
  EXPECT_TRUE(SameImage(ltr, again));
  for (SDL_Surface* s : {shaped, plain, rtl, ltr, again}) SDL_FreeSurface(s);
}

TEST_F(UiKit, FocusNavigationTable) {
  struct Case {
    const char* from;
    SDL_Event input;
    const char* kind;
    const char* to;
  };
  const Case cases[] = {
      {"a", Key(SDLK_RIGHT), "key", "b"},
      {"a", Key(SDLK_DOWN), "key", "c"},
      {"a", Key(SDLK_TAB), "tab", "c"},
      {"a", Key(SDLK_LEFT), "key", "a"},  // nothing to the left: the focus stays
      {"a", Key(SDLK_UP), "key", "a"},
      {"b", Key(SDLK_DOWN), "key", "d"},  // straight below beats diagonal
      {"b", Pad(SDL_CONTROLLER_BUTTON_DPAD_DOWN), "pad", "d"},
      {"b", Pad(SDL_CONTROLLER_BUTTON_DPAD_LEFT), "pad", "a"},
      {"c", Key(SDLK_RIGHT), "key", "d"},
      {"c", Pad(SDL_CONTROLLER_BUTTON_DPAD_DOWN), "pad", "e"},
      {"d", Key(SDLK_UP), "key", "b"},
      {"d", Key(SDLK_DOWN), "key", "e"},
      {"e", Key(SDLK_UP), "key", "d"},                          // the nearer column wins
      {"e", Pad(SDL_CONTROLLER_BUTTON_DPAD_LEFT), "pad", "c"},  // diagonal counts when nothing is level
      {"", Key(SDLK_DOWN), "key", "a"},                         // nothing focused: the first widget
  };
  for (const auto& c : cases) {
    kit_.ClearFocus();
    if (*c.from) kit_.FocusNext(c.from);
    Frame({}, [&] { Grid(); });
    Frame({}, [&] { Grid(); });
    Frame({c.input}, [&] { Grid(); });
    EXPECT_EQ(kit_.focused(), c.to) << "from " << c.from << " by " << c.kind;
  }
}

TEST_F(UiKit, ActivationByClickKeyAndPad) {
  int hits = 0;
  auto draw = [&] { hits += kit_.Button("b", {400, 100, 200, 60}, "B", ButtonStyle::kPrimary) ? 1 : 0; };
  // Pointer at design (500, 130) is pixel (250, 65) at scale 0.5.
  Frame({Mouse(SDL_MOUSEMOTION, 250, 65), Mouse(SDL_MOUSEBUTTONDOWN, 250, 65)}, draw);
  EXPECT_EQ(hits, 0);  // activation comes on release
  Frame({Mouse(SDL_MOUSEBUTTONUP, 250, 65)}, draw);
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(kit_.focused(), "b");
  Frame({Key(SDLK_RETURN)}, draw);
  Frame({Pad(SDL_CONTROLLER_BUTTON_A)}, draw);
  EXPECT_EQ(hits, 3);
  EXPECT_TRUE(kit_.controller_mode());
  // Moving the mouse after the controller hides the ring but keeps the focus.
  Frame({Mouse(SDL_MOUSEMOTION, 10, 10)}, draw);
  EXPECT_FALSE(kit_.controller_mode());
  EXPECT_EQ(kit_.focused(), "b");
  // A disabled button neither registers nor activates.
  int disabled_hits = 0;
  Frame({Key(SDLK_RETURN)}, [&] {
    disabled_hits += kit_.Button("b", {400, 100, 200, 60}, "B", ButtonStyle::kPrimary, false) ? 1 : 0;
  });
  EXPECT_EQ(disabled_hits, 0);
}

TEST_F(UiKit, ChoiceRowWrapsConsumesTheStepAndKeepsASingleOption) {
  const std::vector<std::string> three = {"x", "y", "z"};
  const std::vector<std::string> one = {"only"};
  int index = 0, single = 0;
  auto draw = [&] {
    kit_.Choice("row", {100, 100, 600, 60}, "Row", index, three);
    kit_.Choice("one", {100, 200, 600, 60}, "One", single, one);
    kit_.Button("below", {100, 300, 600, 60}, "Below", ButtonStyle::kSecondary);
  };
  kit_.FocusNext("row");
  Frame({}, draw);
  Frame({Key(SDLK_LEFT)}, draw);
  EXPECT_EQ(index, 2);  // wrapped
  EXPECT_EQ(kit_.focused(), "row");
  Frame({Key(SDLK_RETURN)}, draw);
  EXPECT_EQ(index, 0);
  kit_.FocusNext("one");
  Frame({}, draw);
  Frame({Key(SDLK_RIGHT)}, draw);
  Frame({Key(SDLK_RETURN)}, draw);
  EXPECT_EQ(single, 0);
  single = 7;  // out of range is clamped first
  Frame({}, draw);
  EXPECT_EQ(single, 0);
}

TEST_F(UiKit, TextFieldLimitsPasteDropsControlsAndErasesWholeCharacters) {
  std::string text;
  kit_.SetClipboardSource([] { return std::string("12\t34567890123"); });
  auto draw = [&] { kit_.TextField("f", {100, 100, 600, 60}, text, "", false, 8); };
  kit_.FocusNext("f");
  Frame({}, draw);
  EXPECT_TRUE(kit_.text_field_focused());
  Frame({Key(SDLK_v, KMOD_LCTRL)}, draw);
  EXPECT_EQ(text, "12345678");
  // A character that does not fit whole is left out, typed or pasted.
  text = "1234567";
  Frame({ui_test::Typed("\xC3\xA9")}, draw);  // "é"
  EXPECT_EQ(text, "1234567");
  text = "12345";
  kit_.SetClipboardSource([] {
    return std::string(
        "6\xE2\x82\xAC"
        "7");
  });  // "6€7"
  Frame({Key(SDLK_v, KMOD_LCTRL)}, draw);
  EXPECT_EQ(text, "123456");
  text = "ab\xC3\xA9";  // "abé"
  Frame({Key(SDLK_BACKSPACE)}, draw);
  EXPECT_EQ(text, "ab");
  // Escape leaves the field (consumed) rather than reaching the screen.
  Frame({Key(SDLK_ESCAPE)}, [&] {
    draw();
    EXPECT_FALSE(kit_.TakeBack());
  });
  EXPECT_EQ(kit_.focused(), "");
}

TEST_F(UiKit, TextCacheKeysBySlotAndEvictsByAge) {
  TextCache cache(screen_.get());
  ASSERT_TRUE(cache.Open(0.5f));
  ASSERT_NE(cache.Get(kSmall, "Hello", 1), nullptr);
  ASSERT_NE(cache.Get(kBody, "Hello", 1), nullptr);
  EXPECT_EQ(cache.size(), 2u);
  cache.Evict(600);  // 599 frames old: kept
  EXPECT_EQ(cache.size(), 2u);
  cache.Evict(900);  // checked every 300 frames: 899 frames old is gone
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.Get(kBody, "", 1), nullptr);
}

TEST_F(UiKit, ANewToastReplacesTheOldAndRestartsItsTime) {
  kit_.ShowToast("first", palette::kAccent);
  for (int i = 0; i < 240; i++) Frame({}, [] {});  // 4 s
  kit_.ShowToast("second", palette::kError);
  for (int i = 0; i < 240; i++) Frame({}, [&] { kit_.DrawToast(); });
  EXPECT_EQ(kit_.toast_text(), "second");
}

}  // namespace
