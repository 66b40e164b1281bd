// The sign-in form and the account panel with the real account client on a
// scripted network: sign in by the keyboard, the welcome, the picture, the
// minute's refresh, sign out.
#include <SDL_image.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "account_client.h"
#include "kit.h"
#include "platform/secret_vault.h"
#include "screens.h"
#include "scripted_transport.h"
#include "secret_files.h"
#include "test_env.h"
#include "test_vault.h"
#include "ui_test_support.h"

using namespace corvane;
using services_test::ScriptedTransport;
using ui_test::Key;
using ui_test::Typed;

namespace {

// All scripted URLs are built on this base, so a request matches a scripted answer only if the
// client joins the configured server with these paths.
const std::string kBase = "https://accounts.test";
// The profile query for user id uid-1, the id the successful sign-in answer returns; the refresh
// check counts GETs of exactly this string.
const std::string kProfileUrl = kBase + "/rest/v1/profiles?select=display_name,avatar_url&id=eq.uid-1";

// A small PNG made here, so the panel has a real picture to decode.
std::string PngBytes() {
  // An 8×8 32-bit surface filled with one opaque colour, encoded as PNG into a 64 KiB memory
  // buffer, which is far more than such a picture needs.
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, 8, 8, 32, SDL_PIXELFORMAT_ABGR8888);
  SDL_FillRect(s, nullptr, SDL_MapRGBA(s->format, 200, 40, 40, 255));
  std::vector<char> buffer(64 * 1024);
  SDL_RWops* rw = SDL_RWFromMem(buffer.data(), static_cast<int>(buffer.size()));
  IMG_SavePNG_RW(s, rw, 0);
  // The stream position after the save is the encoded length; a negative or zero position yields
  // an empty string rather than a bad size.
  const auto size = SDL_RWtell(rw);
  SDL_RWclose(rw);
  SDL_FreeSurface(s);
  return std::string(buffer.data(), size > 0 ? static_cast<std::size_t>(size) : 0);
}

class AccountScreens : public testing::Test {
 protected:
  void SetUp() override {
    // Without an offscreen renderer, kit_ would have nothing to draw on, so the whole test is
    // skipped instead of failing.
    if (!screen_.get()) GTEST_SKIP() << "no software renderer";
    ASSERT_TRUE(kit_.Start());
    Build(kBase, "key-1");
  }

  // Builds a fresh AccountClient whose transport is net_, so every request it makes is recorded
  // and answered by the script. The client's raw pointer is kept before ownership moves into
  // Screens, so tests can Join it and read its State. A second call replaces the previous Screens,
  // as the no-server test does with an empty server and key.
  void Build(const std::string& server, const std::string& key) {
    ScreensEnv env;
    env.settings = &settings_;
    env.links = &links_;
    ScreensServices services;
    auto account = std::make_unique<AccountClient>(AccountConfig{server, key, session_path_, &vault_},
                                                   AccountSeams{net_.transport(), {}, {}});
    account_ = account.get();
    services.account = std::move(account);
    screens_ = std::make_unique<Screens>(kit_, std::move(env), std::move(services));
    // Fixing the clock at 1000 lets the refresh check step it to exactly 59999 and 60000 ms after
    // this point.
    screens_->SetClockForTest(1000);
  }

  // Events are handled before any frame runs, and each frame advances 1/60 s, so a key typed here
  // is seen by the next frame.
  void Frames(int n, const std::vector<SDL_Event>& events = {}) {
    for (const auto& e : events) screens_->HandleEvent(e);
    for (int i = 0; i < n; i++) screens_->Frame(1.0 / 60);
  }
  // Counts recorded requests whose "METHOD url" string equals what exactly.
  std::size_t Count(const std::string& what) {
    const auto urls = net_.urls();
    return std::count(urls.begin(), urls.end(), what);
  }

  // Members are initialised in declaration order: kit_ needs screen_.get(), and session_path_ and
  // vault_ need dir_, so this order must be kept.
  ui_test::OffscreenRenderer screen_{480, 270};
  ui::Kit kit_{screen_.get(), nullptr};
  test_env::TempDir dir_;
  std::string session_path_ = dir_ / "session.dat";
  platform::SecretVault vault_{services_test::FileOnlyVault(dir_ / "protect.key")};
  ScriptedTransport net_;
  LauncherSettings settings_;
  LinkStore links_;
  AccountClient* account_ = nullptr;
  std::unique_ptr<Screens> screens_;
};

TEST_F(AccountScreens, SignInShowsTheAccountAndSignOutReturnsToTheForm) {
  // The first sign-in is scripted to fail with invalid_credentials, which the client must turn
  // into the user-facing text checked below.
  net_.Answer("POST", kBase + "/auth/v1/token?grant_type=password", 400, R"({"error_code":"invalid_credentials"})");
  screens_->SetScreen(kSignIn);
  kit_.FocusNext("signin.user");
  Frames(2);
  Frames(1, {Typed("rana@mail.test")});
  // Return in the user field moves focus to the password field rather than submitting.
  Frames(1, {Key(SDLK_RETURN)});
  EXPECT_EQ(kit_.focused(), "signin.password");
  Frames(1, {Typed("wrong")});
  Frames(1, {Key(SDLK_RETURN)});
  // Join waits for the client's background sign-in; the two frames after it let the screen pick up
  // the result.
  account_->Join();
  Frames(2);
  EXPECT_EQ(screens_->screen(), kSignIn);
  EXPECT_EQ(account_->State().error, "Wrong email or password.");

  // The success path is scripted in full: tokens with user uid-1, a profile naming an avatar URL,
  // and real PNG bytes at that URL, so the welcome and the picture can appear.
  net_.Answer("POST", kBase + "/auth/v1/token?grant_type=password", 200,
              R"({"access_token":"a1","refresh_token":"r1","expires_in":3600,)"
              R"("user":{"id":"uid-1","email":"rana@mail.test"}})");
  net_.Answer("GET", kProfileUrl, 200, R"([{"display_name":"Rana Haddad","avatar_url":"https://cdn.test/r.png"}])");
  net_.Answer("GET", "https://cdn.test/r.png", 200, PngBytes());
  kit_.FocusNext("signin.password");
  Frames(1);
  Frames(1, {Typed("right")});
  Frames(1, {Key(SDLK_RETURN)});
  account_->Join();
  Frames(2);
  EXPECT_EQ(screens_->screen(), kHome);
  EXPECT_EQ(kit_.toast_text(), "Welcome, Rana Haddad.");
  EXPECT_TRUE(screens_->profile_picture_shown());
  // Request 0 was the refused sign-in, so request 1 is the second POST, and its body must carry
  // the re-entered password.
  EXPECT_EQ(net_.requests()[1].body, R"({"email":"rana@mail.test","password":"right"})");

  // The home screen refreshes the profile once a minute.
  const std::size_t profiles = Count("GET " + kProfileUrl);
  // One millisecond short of a minute after the clock was set, no profile GET may be added; at
  // exactly 60000 ms one more must appear.
  screens_->SetClockForTest(1000 + 59999);
  Frames(1);
  account_->Join();
  EXPECT_EQ(Count("GET " + kProfileUrl), profiles);
  screens_->SetClockForTest(1000 + 60000);
  Frames(1);
  account_->Join();
  EXPECT_EQ(Count("GET " + kProfileUrl), profiles + 1);

  kit_.FocusNext("acct.signout");
  Frames(2);
  Frames(1, {Key(SDLK_RETURN)});
  Frames(1);
  EXPECT_EQ(screens_->screen(), kSignIn);
  EXPECT_FALSE(account_->State().signed_in);
  EXPECT_FALSE(std::filesystem::exists(session_path_));
  // The logout request is sent in the background, so the test waits until the request count has
  // grown before reading the last URL.
  ASSERT_TRUE(net_.WaitForRequests(Count("GET " + kProfileUrl) + 4));
  EXPECT_EQ(net_.urls().back(), "POST " + kBase + "/auth/v1/logout");
}

TEST_F(AccountScreens, WithoutAServerTheFormSaysSoAndSendsNothing) {
  // An empty server and key replace the screens built in SetUp; the form must show
  // kNoAccountServer, and the transport must record nothing.
  Build("", "");
  screens_->SetScreen(kSignIn);
  kit_.FocusNext("signin.user");
  Frames(2);
  Frames(1, {Typed("rana@mail.test")});
  Frames(1, {Key(SDLK_RETURN)});
  Frames(1, {Typed("pw")});
  Frames(1, {Key(SDLK_RETURN)});
  EXPECT_EQ(kit_.toast_text(), kNoAccountServer);
  EXPECT_TRUE(net_.requests().empty());
}

}  // namespace
