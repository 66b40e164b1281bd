// PSN sign-in: the addresses and bodies as written, the pasted address with
// its escapes, and the client on a stepped clock against a scripted token
// endpoint (refresh rules, the back-off, refusals, psn.dat).
#include "psn_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/secret_vault.h"
#include "psn_oauth.h"
#include "scripted_transport.h"
#include "secret_files.h"
#include "test_env.h"
#include "test_vault.h"

using namespace corvane;
using services_test::LogLines;
using services_test::ScriptedTransport;

namespace {

// Generated for the test; the shapes (a hyphenated UUID, 16 letters and
// digits) are those of the real credentials.
const PsnOAuthConfig kConfig{"auth.psn.test:9443", "redirect.psn.test", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                             "Sec0Ret1Sec2Ret3"};
const std::string kTokenUrl = "https://auth.psn.test:9443/2.0/oauth/token";
const std::string kEncodedScope =
    "psn%3Aclientapp%20referenceDataService%3AcountryConfig.read%20pushNotification%3AwebSocket.desktop.connect%20"
    "sessionManager%3AremotePlaySession.system.update";
const std::string kEncodedRedirect = "https%3A%2F%2Fredirect.psn.test%2Fremoteplay%2Fredirect";

std::string TokenAnswer(const std::string& access, const std::string& refresh, int expires_in = 3600) {
  return R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"(","expires_in":)" +
         std::to_string(expires_in) + R"(,"token_type":"bearer"})";
}

TEST(PsnOAuth, AuthorizeAddressIsBuiltInItsFixedOrder) {
  std::array<std::uint8_t, 16> random{};
  for (int i = 0; i < 16; i++) random[i] = static_cast<std::uint8_t>(i * 17);
  const std::string duid = PsnDeviceId(random);
  EXPECT_EQ(duid, "000000070041008000112233445566778899aabbccddeeff");
  EXPECT_EQ(PsnAuthorizeAddress(kConfig, duid),
            "https://auth.psn.test:9443/2.0/oauth/authorize?service_entity=urn:service-entity:psn&response_type=code"
            "&client_id=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d&redirect_uri=https://redirect.psn.test/remoteplay/redirect"
            "&scope=" +
                kEncodedScope +
                "&request_locale=en_US&ui=pr&service_logo=ps&layout_type=popup&smcid=remoteplay&prompt=always"
                "&PlatformPrivacyWs1=minimal&duid=000000070041008000112233445566778899aabbccddeeff&");
  // A new device id for every opening.
  const std::string a = PsnNewDeviceId(), b = PsnNewDeviceId();
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(PsnOAuth, EncodingKeepsOnlyTheUnreservedBytes) {
  EXPECT_EQ(PsnEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(PsnEncode(" +/:%&=?"), "%20%2B%2F%3A%25%26%3D%3F");
  EXPECT_EQ(PsnEncode("\xc3\xa9\x7f"), "%C3%A9%7F");
}

TEST(PsnOAuth, CodeFromThePastedText) {
  const std::string r = "https://redirect.psn.test/remoteplay/redirect";
  struct Case {
    std::string pasted;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {r + "?code=v3.AbC&cid=7", "v3.AbC"},
      {" \t" + r + "?code=v3.AbC\r\n", "v3.AbC"},  // trimmed
      {r + "?cid=7&code=tail", "tail"},            // to the end
      {r + "?code=a%2Bb%2fc", "a+b/c"},            // escapes in either case
      {r + "?code=a+b", "a b"},                    // a bare "+" is a space
      {"BareCode-123.x_~", "BareCode-123.x_~"},    // nothing address-like: the whole text
      {"  BareCode  ", "BareCode"},
      {r + "?code=a%2", std::nullopt},  // broken escapes
      {r + "?code=a%zzb", std::nullopt},
      {r + "?code=%", std::nullopt},
      {r + "?code=&cid=7", std::nullopt},
      {r + "?error=access_denied", std::nullopt},
      {"two words", std::nullopt},
      {"a=b", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PsnCodeFromPasted(c.pasted), c.code) << c.pasted;
}

TEST(PsnOAuth, MissingValuesAreNamedInTurn) {
  PsnOAuthConfig c = kConfig;
  EXPECT_EQ(PsnMissingConfiguration(c), "");
  c.client_secret.clear();
  EXPECT_NE(PsnMissingConfiguration(c).find("psn_client_secret in config.ini"), std::string::npos);
  c.client_id.clear();
  EXPECT_NE(PsnMissingConfiguration(c).find("psn_client_id in config.ini"), std::string::npos);
  c.redirect_host.clear();
  EXPECT_NE(PsnMissingConfiguration(c).find("psn_redirect_host in config.ini"), std::string::npos);
  c.auth_host.clear();
  EXPECT_EQ(PsnMissingConfiguration(c),
            "Signing in to PlayStation Network needs its sign-in host (psn_auth_host in config.ini).");
}

class PsnClientTest : public testing::Test {
 protected:
  std::unique_ptr<PsnClient> Client(PsnOAuthConfig oauth = kConfig, bool worker = false) {
    PsnSeams seams{net_.transport(), [this] { return now_ms_.load(); }, log_.sink(),
                   [this](const std::string& address) {
                     opened_ = address;
                     return browser_works_;
                   },
                   worker};
    return std::make_unique<PsnClient>(PsnConfig{std::move(oauth), psn_path_, &vault_}, std::move(seams));
  }
  std::string Stored() { return LoadSecretString(psn_path_, kPsnFile.description, vault_); }
  void Store(const std::string& plain) {
    ASSERT_TRUE(SaveSecretString(psn_path_, kPsnFile.description, plain, vault_));
  }
  bool Logged(const std::string& line) {
    for (const auto& l : log_.lines())
      if (l == line) return true;
    return false;
  }
  // Signed in by a pasted code; the token lives expires_in seconds.
  std::unique_ptr<PsnClient> SignedIn(int expires_in = 3600) {
    net_.Answer("POST", kTokenUrl, 200, TokenAnswer("access-1", "refresh-1", expires_in));
    auto client = Client();
    client->Start();
    std::string pasted = "https://redirect.psn.test/remoteplay/redirect?code=C0DE";
    EXPECT_TRUE(client->SubmitPasted(pasted));
    EXPECT_TRUE(client->Step());
    EXPECT_EQ(client->State(), kPsnSignedIn);
    return client;
  }

  test_env::TempDir dir_;
  std::string psn_path_ = dir_ / "psn.dat";
  platform::SecretVault vault_{services_test::FileOnlyVault(dir_ / "protect.key")};
  ScriptedTransport net_;
  LogLines log_;
  std::atomic<std::int64_t> now_ms_{5000000};
  std::string opened_;
  bool browser_works_ = true;
};

TEST_F(PsnClientTest, CodeIsExchangedAsWrittenAndTheRefreshTokenKeptWithItsPrefix) {
  auto client = SignedIn();
  const auto sent = net_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, kTokenUrl);
  EXPECT_EQ(sent[0].body, "grant_type=authorization_code&code=C0DE&scope=" + kEncodedScope +
                              "&redirect_uri=" + kEncodedRedirect + "&");
  // Base64 of "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d:Sec0Ret1Sec2Ret3".
  EXPECT_EQ(sent[0].headers,
            (std::vector<std::string>{
                "Authorization: Basic MGExYjJjM2QtNGU1Zi00YTZiLThjN2QtOWUwZjFhMmIzYzRkOlNlYzBSZXQxU2VjMlJldDM=",
                "Content-Type: application/x-www-form-urlencoded"}));
  EXPECT_EQ(client->AccessToken(), "access-1");
  EXPECT_EQ(client->TokenVersion(), 1u);
  EXPECT_EQ(client->ErrorText(), "");
  EXPECT_EQ(Stored(), "v2:refresh-1");
  EXPECT_TRUE(Logged("PSN: signed in (token valid for 60 min)"));
  EXPECT_FALSE(client->Step()) << "nothing is due with an hour left";
}

TEST_F(PsnClientTest, PlusSignsInThePastedCodeTravelBothWays) {
  net_.Answer("POST", kTokenUrl, 200, TokenAnswer("a", "r"));
  auto client = Client();
  client->Start();
  std::string escaped = "https://redirect.psn.test/remoteplay/redirect?code=x%2By";
  ASSERT_TRUE(client->SubmitPasted(escaped));
  EXPECT_EQ(escaped, "") << "the pasted text is wiped";
  client->Step();
  std::string bare = "https://redirect.psn.test/remoteplay/redirect?code=x+y";
  ASSERT_TRUE(client->SubmitPasted(bare));
  client->Step();
  const auto sent = net_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].body.starts_with("grant_type=authorization_code&code=x%2By&")) << sent[0].body;
  EXPECT_TRUE(sent[1].body.starts_with("grant_type=authorization_code&code=x%20y&")) << sent[1].body;
}

TEST_F(PsnClientTest, AnAddressWithoutCodeShowsTheMessageAndChangesNothingElse) {
  auto client = SignedIn();
  for (std::string pasted : {"https://redirect.psn.test/remoteplay/redirect?error=denied",
                             "https://redirect.psn.test/remoteplay/redirect?code=bad%escape"}) {
    EXPECT_FALSE(client->SubmitPasted(pasted));
    EXPECT_EQ(client->State(), kPsnFailed);
    EXPECT_EQ(client->ErrorText(), "That address has no sign-in code. Copy the whole address after signing in.");
    EXPECT_FALSE(client->Step()) << "no code is pending";
  }
  EXPECT_EQ(client->AccessToken(), "access-1");
  EXPECT_EQ(Stored(), "v2:refresh-1");
}

TEST_F(PsnClientTest, TokenIsHandedOutWithAMinuteLeftAndRefreshedFiveMinutesEarly) {
  auto client = SignedIn(3600);
  const std::int64_t signed_in_at = now_ms_;
  now_ms_ = signed_in_at + 3600000 - 300001;  // 5 min 1 ms left
  EXPECT_FALSE(client->Step());
  EXPECT_EQ(client->AccessToken(), "access-1");
  now_ms_ = signed_in_at + 3600000 - 60000;  // exactly a minute left
  EXPECT_EQ(client->AccessToken(), "access-1");
  now_ms_ = signed_in_at + 3600000 - 50000;  // 50 s left
  EXPECT_EQ(client->AccessToken(), "");

  net_.Answer("POST", kTokenUrl, 200, TokenAnswer("access-2", "refresh-1", 1800));
  EXPECT_TRUE(client->Step());
  const auto sent = net_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, "grant_type=refresh_token&refresh_token=refresh-1&scope=" + kEncodedScope +
                              "&redirect_uri=" + kEncodedRedirect + "&");
  EXPECT_EQ(client->AccessToken(), "access-2");
  EXPECT_EQ(client->TokenVersion(), 2u);
  EXPECT_TRUE(Logged("PSN: signed in (token valid for 30 min)"));
}

TEST_F(PsnClientTest, FailuresSayWhyKeepOrWipeTheRefreshTokenAndRetryAfterThirtySeconds) {
  struct Case {
    int status;
    const char* text;
    bool kept;
  };
  const Case cases[] = {
      {0, "No internet connection to PlayStation Network.", true},
      {400, "PlayStation Network did not accept the sign-in. Sign in again.", false},
      {401, "PlayStation Network did not accept the sign-in. Sign in again.", false},
      {503, "PlayStation Network answered 503.", true},
      {200, "PlayStation Network answered 200.", true},  // no access token in the answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Store("v2:refresh-0");
    net_.Answer("POST", kTokenUrl, c.status, c.status == 200 ? R"({"refresh_token":"x"})" : "{}");
    auto client = Client();
    client->Start();
    EXPECT_EQ(client->State(), kPsnSigningIn);
    const std::int64_t failed_at = now_ms_;
    ASSERT_TRUE(client->Step());
    EXPECT_EQ(client->State(), kPsnFailed);
    EXPECT_EQ(client->ErrorText(), c.text);
    EXPECT_EQ(client->AccessToken(), "");
    EXPECT_TRUE(Logged("PSN: token request failed (" + std::to_string(c.status) + ")"));
    EXPECT_EQ(Stored(), c.kept ? "v2:refresh-0" : "");
    EXPECT_EQ(std::filesystem::exists(psn_path_), c.kept);

    net_.Answer("POST", kTokenUrl, 200, TokenAnswer("access-1", "refresh-0"));
    now_ms_ = failed_at + 29999;
    EXPECT_FALSE(client->Step());
    now_ms_ = failed_at + 30000;
    EXPECT_EQ(client->Step(), c.kept) << "another attempt only while a refresh token is held";
    EXPECT_EQ(client->State(), c.kept ? kPsnSignedIn : kPsnFailed);
    // A new code is exchanged at once, whatever the back-off says.
    if (!c.kept) {
      std::string code = "NewCode";
      ASSERT_TRUE(client->SubmitPasted(code));
      EXPECT_TRUE(client->Step());
      EXPECT_EQ(client->State(), kPsnSignedIn);
    }
  }
}

TEST_F(PsnClientTest, StartReadsOnlyTheCurrentFileFormat) {
  Store("old-style-token");
  auto client = Client();
  client->Start();
  EXPECT_EQ(client->State(), kPsnSignedOut);
  EXPECT_TRUE(Logged("PSN: sign in again (the saved sign-in cannot be used for internet play)"));
  EXPECT_FALSE(client->Step());
  EXPECT_TRUE(net_.requests().empty());

  auto nothing = Client();
  std::filesystem::remove(psn_path_);
  nothing->Start();
  EXPECT_EQ(nothing->State(), kPsnSignedOut);
  EXPECT_FALSE(nothing->Step());
}

TEST_F(PsnClientTest, SignOutForgetsEverything) {
  auto client = SignedIn();
  client->SignOut();
  EXPECT_EQ(client->State(), kPsnSignedOut);
  EXPECT_EQ(client->AccessToken(), "");
  EXPECT_EQ(client->ErrorText(), "");
  EXPECT_FALSE(std::filesystem::exists(psn_path_));
  EXPECT_FALSE(client->Step());
}

TEST_F(PsnClientTest, SignInPageOpensInTheBrowserOnlyWhenConfigured) {
  auto client = Client();
  EXPECT_TRUE(client->OpenSignInPage());
  EXPECT_TRUE(opened_.starts_with("https://auth.psn.test:9443/2.0/oauth/authorize?service_entity=")) << opened_;
  browser_works_ = false;
  EXPECT_FALSE(client->OpenSignInPage());

  PsnOAuthConfig missing = kConfig;
  missing.client_id.clear();
  auto unconfigured = Client(missing);
  opened_.clear();
  browser_works_ = true;
  EXPECT_FALSE(unconfigured->OpenSignInPage());
  EXPECT_EQ(opened_, "");
  std::string code = "Code";
  EXPECT_FALSE(unconfigured->SubmitPasted(code));
  EXPECT_EQ(unconfigured->ErrorText(), unconfigured->MissingConfiguration());
}

TEST_F(PsnClientTest, WorkerRefreshesAtStartAndStops) {
  Store("v2:refresh-0");
  net_.Answer("POST", kTokenUrl, 200, TokenAnswer("access-1", "refresh-2"));
  auto client = Client(kConfig, true);
  client->Start();
  ASSERT_TRUE(net_.WaitForRequests(1));
  for (int i = 0; i < 500 && client->State() != kPsnSignedIn; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  client->Stop();
  EXPECT_EQ(client->State(), kPsnSignedIn);
  EXPECT_EQ(Stored(), "v2:refresh-2") << "a new refresh token replaces the saved one";
}

TEST_F(PsnClientTest, AnAnswerThatArrivesAfterSignOutIsDropped) {
  Store("v2:refresh-0");
  net_.Answer("POST", kTokenUrl, 200, TokenAnswer("access-1", "refresh-2"));
  net_.Hold();
  auto client = Client(kConfig, true);
  client->Start();
  ASSERT_TRUE(net_.WaitForRequests(1));
  client->SignOut();
  net_.Release();
  client->Stop();
  EXPECT_EQ(client->State(), kPsnSignedOut);
  EXPECT_EQ(client->AccessToken(), "");
  EXPECT_FALSE(std::filesystem::exists(psn_path_)) << "the worker must not save the token again";
}

}  // namespace
