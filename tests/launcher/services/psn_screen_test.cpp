// The PlayStation Network screen on the real sign-in with a scripted token
// endpoint: the browser hand-over, the pasted address (Ctrl+V), each state's
// texts, sign-out; and the console list asked of the engine with each new
// token, its reply taken only for the latest request.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit.h"
#include "ostrel/psn_messages.h"
#include "platform/secret_vault.h"
#include "psn_sign_in.h"
#include "screens.h"
#include "scripted_transport.h"
#include "test_env.h"
#include "test_vault.h"
#include "ui_test_support.h"

using namespace corvane;
using services_test::LogLines;
using services_test::ScriptedTransport;
using ui_test::Key;

namespace {

const PsnOAuthConfig kConfig{"auth.psn.test", "redirect.psn.test", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                             "Sec0Ret1Sec2Ret3"};
const std::string kTokenUrl = "https://auth.psn.test/2.0/oauth/token";
const std::string kRedirect = "https://redirect.psn.test/remoteplay/redirect?code=C0DE&cid=1";

class PsnScreen : public testing::Test {
 protected:
  void SetUp() override {
    if (!screen_.get()) GTEST_SKIP() << "no software renderer";
    ASSERT_TRUE(kit_.Start());
  }

  void Build(PsnOAuthConfig oauth = kConfig) {
    ScreensEnv env;
    env.settings = &settings_;
    env.links = &links_;
    ScreensServices services;
    PsnSeams seams{net_.transport(), [] { return std::int64_t{1000000}; }, log_.sink(),
                   [this](const std::string& address) {
                     opened_ = address;
                     return browser_works_;
                   },
                   false};
    auto psn = std::make_unique<PsnSignIn>(
        std::make_unique<PsnClient>(PsnConfig{std::move(oauth), dir_ / "psn.dat", &vault_}, std::move(seams)),
        log_.sink());
    psn_ = psn.get();
    services.psn = std::move(psn);
    screens_ = std::make_unique<Screens>(kit_, std::move(env), std::move(services));
    screens_->SetClockForTest(1000);
    psn_->client().Start();
    screens_->SetScreen(kPsn);
    Frames(2);
  }
  void Frames(int n, const std::vector<SDL_Event>& events = {}) {
    for (const auto& e : events) screens_->HandleEvent(e);
    for (int i = 0; i < n; i++) screens_->Frame(1.0 / 60);
  }
  void Press(const std::string& id) {
    kit_.FocusNext(id);
    Frames(1);
    Frames(1, {Key(SDLK_RETURN)});
  }

  ui_test::OffscreenRenderer screen_{480, 270};
  ui::Kit kit_{screen_.get(), nullptr};
  test_env::TempDir dir_;
  platform::SecretVault vault_{services_test::FileOnlyVault(dir_ / "protect.key")};
  ScriptedTransport net_;
  LogLines log_;
  LauncherSettings settings_;
  LinkStore links_;
  std::string opened_;
  bool browser_works_ = true;
  PsnSignIn* psn_ = nullptr;
  std::unique_ptr<Screens> screens_;
};

TEST_F(PsnScreen, SignInByPastingTheAddressThenSignOut) {
  Build();
  EXPECT_EQ(psn_->State().error, "");
  Press("psn.open");
  EXPECT_TRUE(opened_.starts_with("https://auth.psn.test/2.0/oauth/authorize?")) << opened_;

  // A pasted address without a code: the screen says so and nothing is sent.
  kit_.SetClipboardSource([] { return std::string("https://redirect.psn.test/remoteplay/redirect?error=x"); });
  kit_.FocusNext("psn.address");
  Frames(1);
  Frames(1, {Key(SDLK_v, KMOD_LCTRL)});
  Press("psn.connect");
  EXPECT_EQ(psn_->State().error, "That address has no sign-in code. Copy the whole address after signing in.");
  EXPECT_FALSE(psn_->client().Step());

  net_.Answer("POST", kTokenUrl, 200, R"({"access_token":"acc","refresh_token":"ref","expires_in":3600})");
  kit_.SetClipboardSource([] { return kRedirect; });
  kit_.FocusNext("psn.address");
  Frames(1);
  Frames(1, {Key(SDLK_v, KMOD_LCTRL)});
  Press("psn.connect");
  EXPECT_EQ(psn_->State().phase, PsnState::kSigningIn);
  Frames(1);
  ASSERT_TRUE(psn_->client().Step());
  EXPECT_TRUE(net_.requests().back().body.starts_with("grant_type=authorization_code&code=C0DE&"));
  Frames(1);
  EXPECT_EQ(psn_->State().phase, PsnState::kSignedIn);
  EXPECT_FALSE(psn_->State().list_arrived);
  EXPECT_EQ(psn_->State().token, "acc");

  Press("psn.signout");
  EXPECT_EQ(kit_.toast_text(), "Signed out of PlayStation Network.");
  EXPECT_EQ(psn_->State().phase, PsnState::kSignedOut);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "psn.dat"));
  Press("psn.cancel");
  EXPECT_EQ(screens_->screen(), kHome);
}

TEST_F(PsnScreen, MissingValuesAndABrowserThatDoesNotStartAreSaid) {
  PsnOAuthConfig missing = kConfig;
  missing.auth_host.clear();
  Build(missing);
  EXPECT_EQ(psn_->State().error,
            "Signing in to PlayStation Network needs its sign-in host (psn_auth_host in config.ini).");
  EXPECT_EQ(psn_->AddressPlaceholder(), "https://redirect.psn.test/remoteplay/redirect?code=...");
  Press("psn.open");
  EXPECT_EQ(kit_.toast_text(), psn_->State().error);
  EXPECT_EQ(opened_, "");

  Build();
  browser_works_ = false;
  Press("psn.open");
  EXPECT_EQ(kit_.toast_text(), "Could not open the browser.");
}

// The console list through PsnSignIn alone, with the engine's side captured.
TEST_F(PsnScreen, ConsoleListIsAskedForWithEachNewTokenAndOnlyTheLatestReplyCounts) {
  Build();
  std::vector<ostrel::PsnDeviceList> sent;
  const auto send = [&](ostrel::MessageBuilder& m) {
    const auto bytes = m.finish();
    sent.push_back(ostrel::read_psn_device_list(std::span(bytes).subspan(6)));
    return true;
  };
  psn_->Frame(true, send);
  EXPECT_TRUE(sent.empty()) << "signed out: nothing to ask";

  net_.Answer("POST", kTokenUrl, 200, R"({"access_token":"acc-1","refresh_token":"ref","expires_in":3600})");
  std::string pasted = kRedirect;
  psn_->client().SubmitPasted(pasted);
  psn_->client().Step();
  psn_->Frame(false, send);
  EXPECT_TRUE(sent.empty()) << "not before the engine is ready";
  psn_->Frame(true, send);
  psn_->Frame(true, send);
  ASSERT_EQ(sent.size(), 1u) << "once per token";
  EXPECT_EQ(sent[0].request, 1u);
  EXPECT_EQ(sent[0].token, "acc-1");

  auto reply = [](std::uint32_t request, std::vector<ostrel::PsnDevice> devices, std::string error = {}) {
    ostrel::MessageBuilder m = ostrel::build_psn_device_list_reply({request, std::move(error), std::move(devices)});
    const auto bytes = m.finish();
    return EngineMessage(ostrel::msg_type(ostrel::Msg::PsnDeviceListReply),
                         std::vector<std::uint8_t>(bytes.begin() + 6, bytes.end()));
  };
  // A new token asks again; the answer to the first request is stale.
  net_.Answer("POST", kTokenUrl, 200, R"({"access_token":"acc-2","refresh_token":"ref","expires_in":3600})");
  pasted = kRedirect;
  psn_->client().SubmitPasted(pasted);
  psn_->client().Step();
  psn_->Frame(true, send);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].request, 2u);
  psn_->OnConsoleList(reply(1, {{"Old", {}, true, true}}));
  EXPECT_FALSE(psn_->State().list_arrived);

  psn_->OnConsoleList(reply(2, {{"Den", {1}, true, true}, {"Attic", {2}, true, false}}));
  const PsnState s = psn_->State();
  EXPECT_TRUE(s.list_arrived);
  ASSERT_EQ(s.consoles.size(), 2u);
  EXPECT_EQ(s.consoles[1].name, "Attic");
  EXPECT_FALSE(s.consoles[1].remote_play);
  EXPECT_EQ(s.consoles[0].id[0], 1);
  psn_->OnConsoleList(reply(2, {}, "PSN device list failed: Timeout"));
  const auto lines = log_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "PSN: 2 PS5 on the account [Den] [Attic, Remote Play off]"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "PSN: 0 PS5 on the account (PSN device list failed: Timeout)"),
            lines.end());

  // Signed out, the list is forgotten.
  psn_->client().SignOut();
  psn_->Frame(true, send);
  EXPECT_FALSE(psn_->State().list_arrived);
  EXPECT_TRUE(psn_->State().consoles.empty());
}

}  // namespace
