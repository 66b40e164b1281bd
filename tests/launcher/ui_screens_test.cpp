// Screen rules that need no engine: linking's checks, the quality choice,
// back on each screen, and the card list.
#include <SDL_image.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console_list.h"
#include "kit.h"
#include "screens.h"
#include "ui_test_support.h"

using namespace corvane;
using ui_test::Key;
using ui_test::Typed;

namespace {

// Fixture with an offscreen renderer and no engine or services, so any action that needs the
// engine gets as far as the engine step and stops there with a message.
class UiScreens : public testing::Test {
 protected:
  void SetUp() override {
    // When the offscreen renderer could not be made, the test is skipped rather than failed, and
    // the kit is never started.
    if (!screen_.get()) GTEST_SKIP() << "no software renderer";
    ASSERT_TRUE(kit_.Start());
    ScreensEnv env;
    env.settings = &settings_;
    env.links = &links_;
    env.owner_offered = true;
    // An empty ScreensServices means no account or media service, and env names no engine.
    screens_ = std::make_unique<Screens>(kit_, std::move(env), ScreensServices{});
  }

  // All events are handed in before the first of the n frames, each frame advancing 1/60 s; unlike
  // RunFramesUntil, no engine messages are pumped.
  void Frames(int n, const std::vector<SDL_Event>& events = {}) {
    for (const auto& e : events) screens_->HandleEvent(e);
    for (int i = 0; i < n; i++) screens_->Frame(1.0 / 60);
  }

  // A console at rest whose key and console_id hold the same value.
  ConsoleEntry Console() {
    ConsoleEntry c;
    c.key = c.console_id = "AABBCCDDEEFF";
    c.name = "Station 2";
    c.address = "127.0.0.2";
    c.state = kStateRest;
    return c;
  }

  // Declaration order matters: kit_ takes screen_'s renderer, so screen_ comes first, and screens_
  // is declared last so it is destroyed first, before the kit, settings and links it points to.
  ui_test::OffscreenRenderer screen_{480, 270};
  ui::Kit kit_{screen_.get(), nullptr};
  LauncherSettings settings_;
  LinkStore links_;
  std::unique_ptr<Screens> screens_;
};

TEST_F(UiScreens, LinkChecksTheAccountIdAndTheCodeBeforeSending) {
  struct Case {
    const char* account;
    const char* code;
    const char* status;
  };
  const Case cases[] = {
      {"AAAAAAAAAAA", "12345678", "The Account ID is 12 characters and ends with \"=\"."},
      {"", "12345678", "Enter your PSN Account ID."},
      {"AAAAAAAAAAA=", "1234567a", "The code shown on the PS5 is exactly 8 digits."},
      {"AAAAAAAAAAA=", "1234567", "The code shown on the PS5 is exactly 8 digits."},
      // Both checks pass: the request goes to the engine, which is not there.
      {"AAAAAAAAAAA=", "12345678", "Could not talk to the streaming engine."},
  };
  // The link screen is reopened for each case, and after two frames focus starts on the account
  // field; every case, including the one that passes both checks, must leave the user on kLink
  // with the expected status.
  for (const auto& c : cases) {
    screens_->OpenLink(Console(), 0);
    Frames(2);
    EXPECT_EQ(kit_.focused(), "link.account");
    Frames(1, {Typed(c.account)});
    kit_.FocusNext("link.code");
    Frames(1);
    Frames(1, {Typed(c.code)});
    kit_.FocusNext("link.go");
    Frames(2);
    Frames(1, {Key(SDLK_RETURN)});
    EXPECT_EQ(screens_->link_status(), c.status) << c.account << " / " << c.code;
    EXPECT_EQ(screens_->screen(), kLink);
  }
}

// The test expects a padded 12-character ID to decode to bytes whose first is 1 and eighth is 8; a
// missing "=" or a last character with stray low bits is refused.
TEST_F(UiScreens, AccountIdDecoding) {
  EXPECT_TRUE(DecodeAccountId("AAAAAAAAAAA="));
  const auto id = DecodeAccountId("AQIDBAUGBwg=");
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)[0], 1);
  EXPECT_EQ((*id)[7], 8);
  EXPECT_FALSE(DecodeAccountId("AQIDBAUGBwgA"));  // no padding
  EXPECT_FALSE(DecodeAccountId("AQIDBAUGBw*="));  // not Base64
  EXPECT_FALSE(DecodeAccountId("AQIDBAUGBwh="));  // stray low bits
}

// Index 2 stores a fixed bitrate of 15000 with auto off, and index 0 stores auto with bitrate 0; a
// bitrate that is not one of the listed rates maps back to index 0.
TEST_F(UiScreens, QualityChoiceStoresAutoOrABitrate) {
  LauncherSettings s;
  ApplyQualityIndex(s, 2);
  EXPECT_FALSE(s.auto_quality);
  EXPECT_EQ(s.bitrate, 15000);
  EXPECT_EQ(QualityIndex(s), 2);
  ApplyQualityIndex(s, 0);
  EXPECT_TRUE(s.auto_quality);
  EXPECT_EQ(s.bitrate, 0);
  s.auto_quality = false;
  s.bitrate = 12000;  // none of the listed rates
  EXPECT_EQ(QualityIndex(s), 0);
}

// Each screen gets two frames before Escape; only sign-in turns Escape into a quit request instead
// of going home.
TEST_F(UiScreens, BackQuitsOnSignInAndReturnsHomeElsewhere) {
  for (Screen s : {kSettings, kRemote, kPsn, kLink}) {
    screens_->SetScreen(s);
    Frames(2);
    Frames(1, {Key(SDLK_ESCAPE)});
    EXPECT_EQ(screens_->screen(), kHome) << "screen " << s;
  }
  screens_->SetScreen(kSignIn);
  Frames(2);
  EXPECT_FALSE(screens_->quit_requested());
  Frames(1, {Key(SDLK_ESCAPE)});
  EXPECT_TRUE(screens_->quit_requested());
}

// An account service whose state the test sets.
class SetAccount : public AccountService {
 public:
  // The test writes this field between frames, and the screens read it through State() on their
  // next frame.
  AccountState state;
  AccountState State() const override { return state; }
};

// An 8 x 8 PNG made in memory.
std::shared_ptr<const std::vector<std::uint8_t>> PngPicture() {
  // An 8 x 8 surface of one colour is encoded as PNG into a 64 KiB buffer; the buffer is then cut
  // to the bytes written (SDL_RWtell), or to zero if saving failed.
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, 8, 8, 32, SDL_PIXELFORMAT_ABGR8888);
  SDL_FillRect(s, nullptr, 0xFF3399FF);
  std::vector<std::uint8_t> buffer(64 * 1024);
  SDL_RWops* out = SDL_RWFromMem(buffer.data(), static_cast<int>(buffer.size()));
  const bool saved = IMG_SavePNG_RW(s, out, 0) == 0;
  buffer.resize(saved ? static_cast<std::size_t>(SDL_RWtell(out)) : 0);
  SDL_RWclose(out);
  SDL_FreeSurface(s);
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(buffer));
}

// The fixture's screens are replaced by ones that have this account service; this env leaves
// owner_offered unset.
TEST_F(UiScreens, WelcomeAndAccountPanelNameTheUserInWholeCharacters) {
  auto account = std::make_unique<SetAccount>();
  SetAccount* acct = account.get();
  ScreensEnv env;
  env.settings = &settings_;
  env.links = &links_;
  ScreensServices services;
  services.account = std::move(account);
  screens_ = std::make_unique<Screens>(kit_, std::move(env), std::move(services));
  struct Case {
    const char* display_name;
    const char* email;
    const char* toast;
    const char* initial;
  };
  const Case cases[] = {
      {"Émile Zola", "emile@example.org", "Welcome, Émile Zola.", "É"},
      {"", "ana@example.org", "Welcome, ana.", "a"},
      {"", "@example.org", "Welcome, @example.org.", "@"},  // nothing before "@": the whole e-mail
      {"عمر", "omar@example.org", "Welcome, عمر.", "ع"},
  };
  // Each case starts signed out, opens sign-in, then signs in; two frames later the screens must
  // be home. The initial drawn is the first whole UTF-8 character, so "É" and "ع" are kept as
  // multi-byte characters; with no display name, the part of the e-mail before "@" is used.
  for (const Case& c : cases) {
    acct->state = AccountState{};
    Frames(1);
    screens_->SetScreen(kSignIn);
    acct->state.signed_in = true;
    acct->state.display_name = c.display_name;
    acct->state.email = c.email;
    Frames(2);
    EXPECT_EQ(screens_->screen(), kHome);
    EXPECT_EQ(kit_.toast_text(), c.toast);
    EXPECT_TRUE(kit_.TextDrawn(ui::kTitle, c.initial)) << c.toast;
    EXPECT_TRUE(kit_.TextDrawn(ui::kBold, "Add picture"));
  }

  // A picture takes the initial's place and the button's label changes;
  // bytes the image library cannot read leave the initial.
  acct->state.picture = PngPicture();
  // After the loop the state still holds the last case, so "ع" is the initial the picture must
  // hide.
  ASSERT_FALSE(acct->state.picture->empty());
  Frames(1);
  EXPECT_TRUE(kit_.TextDrawn(ui::kBold, "Picture"));
  EXPECT_FALSE(kit_.TextDrawn(ui::kTitle, "ع"));
  // Three bytes no image decoder accepts, so the initial and "Add picture" come back.
  acct->state.picture = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  Frames(1);
  EXPECT_TRUE(kit_.TextDrawn(ui::kBold, "Add picture"));
  EXPECT_TRUE(kit_.TextDrawn(ui::kTitle, "ع"));
}

// With no engine, Play answers at once with a toast and never leaves kIdle.
TEST_F(UiScreens, PlayWithoutAnEngineSaysSoAndStaysHome) {
  screens_->SetScreen(kHome);
  screens_->Play(Console());
  EXPECT_EQ(kit_.toast_text(), "The streaming engine is not running.");
  EXPECT_EQ(screens_->play_state(), kIdle);
}

// Numbers are written as 4 bytes, least significant first: u32(1) pushes 01 00 00 00. Strings are
// written as a u32 length followed by the raw bytes.
std::vector<std::uint8_t> Found(std::uint8_t state, const std::string& name, const std::string& address,
                                const std::string& id) {
  std::vector<std::uint8_t> p;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; i++) p.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto str = [&](const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    p.insert(p.end(), s.begin(), s.end());
  };
  u32(1);
  p.push_back(state);
  str(name);
  str(address);
  str(id);
  str("1.0");
  str("");
  p.push_back(1);
  u32(1000100);
  return p;
}

// Every Merge is stamped at 1000 ms; the third payload carries the remote console's address, so it
// updates that remote card instead of adding a new one.
TEST(UiConsoleList, CardsAgeOffTakeRemoteKeysAndSortLocalFirst) {
  FoundConsoles found;
  LinkStore links;
  std::vector<RemoteConsole> remotes = {{"127.0.0.9", "AABBCCDDEE01", "Away"}};
  ASSERT_TRUE(found.Merge(Found(1, "Zed", "127.0.0.5", "AABBCCDDEE05"), remotes, 1000));
  ASSERT_TRUE(found.Merge(Found(2, "Alpha", "127.0.0.6", "AABBCCDDEE06"), remotes, 1000));
  // A console answering at a remote console's address is that remote card.
  ASSERT_TRUE(found.Merge(Found(1, "", "127.0.0.9", "AABBCCDDEE01"), remotes, 1000));
  EXPECT_FALSE(found.Merge(std::vector<std::uint8_t>{1, 0, 0}, remotes, 1000));  // truncated

  CardListInput in;
  in.owner_mode = true;
  // One millisecond inside the seen window, all three answers are still fresh: the local cards
  // Alpha and Zed come first, then the remote card keyed "remote:" plus its address.
  in.now_ms = 1000 + kSeenWindowMs - 1;
  auto cards = BuildCards(in, found, links, remotes);
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].name, "Alpha");
  EXPECT_EQ(cards[1].name, "Zed");
  EXPECT_EQ(cards[2].key, "remote:127.0.0.9");
  EXPECT_EQ(cards[2].state, kStateReady);

  // Exactly at the window's end the local cards are gone, and the remote card stays with its state
  // unknown.
  in.now_ms = 1000 + kSeenWindowMs;  // 20 s without an answer
  cards = BuildCards(in, found, links, remotes);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].key, "remote:127.0.0.9");
  EXPECT_EQ(cards[0].state, kStateUnknown);

  in.owner_mode = false;  // a service user sees the one cloud card
  cards = BuildCards(in, found, links, remotes);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_TRUE(cards[0].cloud);
}

}  // namespace
