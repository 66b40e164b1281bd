// The sign-in form's and the account panel's website buttons: the address
// each asks the browser for, and the toast for each outcome.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit.h"
#include "screens.h"
#include "ui_test_support.h"

using namespace corvane;
using ui_test::Key;

namespace {

// Always reports the same signed-in user, so the account panel's buttons are shown.
class SignedInAccount : public AccountService {
 public:
  AccountState State() const override {
    AccountState s;
    s.signed_in = true;
    s.user_id = "uid-1";
    s.email = "rana@mail.test";
    s.display_name = "Rana Haddad";
    s.version = 1;
    return s;
  }
};

class WebsitePages : public testing::Test {
 protected:
  void SetUp() override {
    // Without an offscreen renderer there is no screen, so the test is skipped rather than failed.
    if (!screen_.get()) GTEST_SKIP() << "no software renderer";
    ASSERT_TRUE(kit_.Start());
  }
  void Build(bool signed_in, bool opens) {
    ScreensEnv env;
    env.settings = &settings_;
    env.links = &links_;
    ScreensServices services;
    if (signed_in) services.account = std::make_unique<SignedInAccount>();
    // Records each requested address and reports `opens` as the browser's result, to act out
    // success or failure.
    services.open_address = [this, opens](const std::string& address) {
      opened_.push_back(address);
      return opens;
    };
    screens_ = std::make_unique<Screens>(kit_, std::move(env), std::move(services));
    // A fixed clock keeps the frames, and so the toast, the same from one run to the next.
    screens_->SetClockForTest(1000);
  }
  // Activates one button of a screen by the keyboard; the toast it left.
  std::string Press(Screen screen, const std::string& id) {
    screens_->SetScreen(screen);
    // Focus goes to the button by its id, so Enter activates that button alone.
    kit_.FocusNext(id);
    for (int i = 0; i < 2; i++) screens_->Frame(1.0 / 60);
    screens_->HandleEvent(Key(SDLK_RETURN));
    screens_->Frame(1.0 / 60);
    // The toast is read after one more frame that follows the key.
    return kit_.toast_text();
  }

  ui_test::OffscreenRenderer screen_{480, 270};
  ui::Kit kit_{screen_.get(), nullptr};
  LauncherSettings settings_;
  LinkStore links_;
  std::vector<std::string> opened_;
  std::unique_ptr<Screens> screens_;
};

TEST_F(WebsitePages, EachButtonOpensItsPageOnTheWebsiteSetting) {
  settings_.website = "https://web.test//";
  struct Case {
    bool signed_in;
    Screen screen;
    const char* id;
    const char* address;
  } cases[] = {
      {false, kSignIn, "signin.web", "https://web.test/app-signin"},
      {false, kSignIn, "signin.signup", "https://web.test/auth?mode=signup"},
      {false, kSignIn, "signin.forgot", "https://web.test/forgot-password"},
      {true, kHome, "acct.picture", "https://web.test/dashboard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Cleared for each case, so the check below sees only that button's address.
    opened_.clear();
    Build(c.signed_in, true);
    EXPECT_EQ(Press(c.screen, c.id), "Opened in your browser.");
    EXPECT_EQ(opened_, std::vector<std::string>{c.address});
  }
}

TEST_F(WebsitePages, ABrowserThatFailsOrNoWebsiteSettingIsSaid) {
  settings_.website = "https://web.test";
  Build(false, false);
  EXPECT_EQ(Press(kSignIn, "signin.forgot"), "Could not open the browser.");
  // A browser that fails was still asked once.
  EXPECT_EQ(opened_.size(), 1u);

  settings_.website = "";
  Build(true, true);
  EXPECT_EQ(Press(kHome, "acct.picture"), "Opening the website needs its address (website in config.ini).");
  // With no website setting no address is asked for, so the count stays at the one from the first
  // press.
  EXPECT_EQ(opened_.size(), 1u);
}

}  // namespace
