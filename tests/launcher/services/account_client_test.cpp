// The account client against a scripted backend: the exchanges as sent,
// every error text, token lifetimes on a stepped clock, the saved session,
// the picture's rules and sign-out.
#include "account_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret_vault.h"
#include "scripted_transport.h"
#include "secret_files.h"
#include "test_env.h"
#include "test_vault.h"

using namespace corvane;
using services_test::LogLines;
using services_test::ScriptedTransport;

namespace {

// The scripted transport answers only at these addresses, so the client must build exactly these
// from the base address.
const std::string kBase = "https://accounts.test";
const std::string kPasswordUrl = kBase + "/auth/v1/token?grant_type=password";
const std::string kRefreshUrl = kBase + "/auth/v1/token?grant_type=refresh_token";
// The profile query filters on uid-1, the user id TokenAnswer returns.
const std::string kProfileUrl = kBase + "/rest/v1/profiles?select=display_name,avatar_url&id=eq.uid-1";

// expires is spliced in raw, so tests can pass numbers, "null" or a value as large as "1e300".
std::string TokenAnswer(const std::string& access, const std::string& refresh, const std::string& expires = "3600") {
  return R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"(","expires_in":)" + expires +
         R"(,"token_type":"bearer","user":{"id":"uid-1","email":"rana@mail.test"}})";
}

// An empty avatar_url leads to no picture requests.
std::string ProfileAnswer(const std::string& avatar) {
  return R"([{"display_name":"Rana Haddad","avatar_url":")" + avatar + R"("}])";
}

class AccountClientTest : public testing::Test {
 protected:
  // The default base ends in two slashes, which the requests show stripped. The seams give the
  // client the scripted transport, the test clock and the log sink.
  std::unique_ptr<AccountClient> Client(const std::string& base = kBase + "//", const std::string& key = "test-key") {
    AccountConfig config{base, key, session_path_, &vault_};
    AccountSeams seams{net_.transport(), [this] { return now_ms_.load(); }, log_.sink()};
    return std::make_unique<AccountClient>(std::move(config), std::move(seams));
  }

  // Reads the saved refresh token back through the same vault; the tests expect "" when nothing
  // was saved.
  std::string SavedSession() { return LoadSecretString(session_path_, kSessionFile.description, vault_); }
  void SaveSession(const std::string& token) {
    ASSERT_TRUE(SaveSecretString(session_path_, kSessionFile.description, token, vault_));
  }

  // Signed in with a token living expires_in seconds from now.
  std::unique_ptr<AccountClient> SignedIn(const std::string& expires = "3600") {
    // Two requests follow, token then profile, with no avatar, so later request counts start from
    // two.
    net_.Answer("POST", kPasswordUrl, 200, TokenAnswer("access-1", "refresh-1", expires));
    net_.Answer("GET", kProfileUrl, 200, ProfileAnswer(""));
    auto client = Client();
    EXPECT_EQ(client->SignIn("rana@mail.test", "pw"), "");
    // Join waits for the client's background work, after which State is settled.
    client->Join();
    EXPECT_TRUE(client->State().signed_in);
    return client;
  }

  // Counts requests by the "METHOD url" string that urls() returns.
  std::size_t Count(const std::string& what) {
    const auto urls = net_.urls();
    return std::count(urls.begin(), urls.end(), what);
  }

  // Declared first, so session_path_ and vault_, which are built from it, are initialised after
  // it.
  test_env::TempDir dir_;
  std::string session_path_ = dir_ / "session.dat";
  platform::SecretVault vault_{services_test::FileOnlyVault(dir_ / "protect.key")};
  ScriptedTransport net_;
  LogLines log_;
  // Atomic so test threads and the client's clock seam can read it while the test steps it.
  std::atomic<std::int64_t> now_ms_{1000000};
};

TEST_F(AccountClientTest, PasswordSignInSendsTheExchangesAsWrittenAndSavesTheSession) {
  net_.Answer("POST", kPasswordUrl, 200, TokenAnswer("access-1", "refresh-1"));
  net_.Answer("GET", kProfileUrl, 200, ProfileAnswer("uid-1/face.png"));
  net_.Answer("POST", kBase + "/storage/v1/object/sign/avatars/uid-1/face.png", 200,
              R"({"signedURL":"/object/sign/avatars/uid-1/face.png?token=t"})");
  net_.Answer("GET", kBase + "/storage/v1/object/sign/avatars/uid-1/face.png?token=t", 200, "PNGBYTES");
  auto client = Client();
  // Captured to check that version moves more than once during sign-in.
  const std::uint64_t before = client->State().version;
  EXPECT_EQ(client->SignIn("rana@mail.test", "secret pw"), "");
  // SignIn returns at once; the work may still be running or may already be done.
  EXPECT_TRUE(client->State().busy || client->State().signed_in);
  client->Join();

  const auto r = net_.requests();
  // Four requests: password token, profile, picture link signing, picture download.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[0].url, kPasswordUrl);  // trailing "/" of the address removed
  EXPECT_EQ(r[0].headers, (std::vector<std::string>{"apikey: test-key", "Content-Type: application/json"}));
  EXPECT_EQ(r[0].body, R"({"email":"rana@mail.test","password":"secret pw"})");
  EXPECT_EQ(r[1].method, "GET");
  EXPECT_EQ(r[1].headers, (std::vector<std::string>{"apikey: test-key", "Authorization: Bearer access-1",
                                                    "Accept: application/json"}));
  EXPECT_EQ(r[1].body, "");
  // The signed link is asked for with a 600 second lifetime.
  EXPECT_EQ(r[2].body, R"({"expiresIn":600})");
  EXPECT_EQ(r[2].headers, (std::vector<std::string>{"apikey: test-key", "Authorization: Bearer access-1",
                                                    "Accept: application/json", "Content-Type: application/json"}));

  const AccountState s = client->State();
  EXPECT_TRUE(s.signed_in);
  EXPECT_FALSE(s.busy);
  // More than one step: both the busy state and the finished state bump the version.
  EXPECT_GT(s.version, before + 1);
  EXPECT_EQ(s.user_id, "uid-1");
  EXPECT_EQ(s.email, "rana@mail.test");
  EXPECT_EQ(s.display_name, "Rana Haddad");
  ASSERT_TRUE(s.picture);
  EXPECT_EQ(std::string(s.picture->begin(), s.picture->end()), "PNGBYTES");
  // The refresh token, not the access token, is what gets saved.
  EXPECT_EQ(SavedSession(), "refresh-1");
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"Signed in to CORVANE AL-SAHIL."});
}

TEST_F(AccountClientTest, TokenRefusalsGiveTheirTexts) {
  struct Case {
    int status;
    const char* body;
    const char* text;
  };
  // Status 0 models no connection. Known error codes map to fixed texts. Otherwise msg is shown,
  // or else error_description. Other statuses fall back to "Sign-in failed (status)", and a 200
  // that is not JSON is unreadable.
  const Case cases[] = {
      {0, "", "No internet connection to the CORVANE server."},
      {400, R"({"error_code":"invalid_credentials","msg":"x"})", "Wrong email or password."},
      {400, R"({"error":"invalid_grant","error_description":"x"})", "Wrong email or password."},
      {400, R"({"error_code":"email_not_confirmed"})", "Confirm your email first (check your inbox)."},
      {403, R"({"error_code":"user_banned"})", "This account is suspended. Contact CORVANE."},
      {429, R"({"msg":"Too many requests","error_description":"later"})", "Too many requests"},
      {400, R"({"error":"other","error_description":"Signups not allowed"})", "Signups not allowed"},
      {500, "", "Sign-in failed (500)."},
      {502, "<html>bad gateway</html>", "Sign-in failed (502)."},
      {200, "not json", "The CORVANE server sent an unreadable answer."},
  };
  for (const auto& c : cases) {
    // A new transport per row, copied over net_, so Client() sees only this row's answers.
    ScriptedTransport net;
    net_ = net;
    net_.Answer("POST", kPasswordUrl, c.status, c.body);
    auto client = Client();
    client->SignIn("rana@mail.test", "pw");
    client->Join();
    const AccountState s = client->State();
    EXPECT_EQ(s.error, c.text) << c.status << " " << c.body;
    EXPECT_FALSE(s.signed_in);
    EXPECT_FALSE(s.busy);
    // A refused token means no profile request is made.
    EXPECT_EQ(net_.requests().size(), 1u) << "no profile load after a refusal";
    EXPECT_EQ(SavedSession(), "");
  }
}

TEST_F(AccountClientTest, ProfileFailuresStopTheSignIn) {
  struct Case {
    int status;
    const char* text;
  };
  // A 401 profile answer reads as an expired sign-in. A token alone does not sign in, and nothing
  // is saved.
  const Case cases[] = {
      {401, "Your sign-in expired. Sign in again."},
      {0, "No internet connection to the CORVANE server."},
      {503, "Could not load your account (503)."},
  };
  for (const auto& c : cases) {
    ScriptedTransport net;
    net_ = net;
    net_.Answer("POST", kPasswordUrl, 200, TokenAnswer("a", "r"));
    net_.Answer("GET", kProfileUrl, c.status, "{}");
    auto client = Client();
    client->SignIn("rana@mail.test", "pw");
    client->Join();
    EXPECT_EQ(client->State().error, c.text);
    EXPECT_FALSE(client->State().signed_in);
    EXPECT_EQ(SavedSession(), "");
  }
}

TEST_F(AccountClientTest, FreshTokenFollowsTheLifetimeRules) {
  struct Case {
    const char* expires_in;
    std::int64_t left_ms;  // what is left of the lifetime when asked
    std::int64_t lifetime_ms;
    bool refreshed;
  };
  // With a 3600 s lifetime, 6 min or 300001 ms left keeps access-1, and 4 min or exactly 300000 ms
  // left refreshes. 60 s or less, or null, counts as an hour. 61 s is kept, but 61000 ms left is
  // already within 300000, so it refreshes at once. 1e300 is capped at a year: 31,536,000,000 ms.
  const Case cases[] = {
      {"3600", 6 * 60000, 3600000, false},
      {"3600", 4 * 60000, 3600000, true},
      {"3600", 300001, 3600000, false},
      {"3600", 300000, 3600000, true},
      // Too short a lifetime, or none, counts as one hour.
      {"30", 6 * 60000, 3600000, false},
      {"30", 4 * 60000, 3600000, true},
      {"60", 6 * 60000, 3600000, false},
      {"null", 6 * 60000, 3600000, false},
      {"61", 61000, 61000, true},  // 61 s is taken as it is: stale at once
      {"7200", 6 * 60000, 7200000, false},
      {"1e300", 6 * 60000, 365LL * 24 * 3600000, false},  // capped, not overflowing
  };
  for (const auto& c : cases) {
    ScriptedTransport net;
    net_ = net;
    now_ms_ = 1000000;
    auto client = SignedIn(c.expires_in);
    net_.Answer("POST", kRefreshUrl, 200, TokenAnswer("access-2", "refresh-2"));
    // Steps the clock to where left_ms remains; for 3600 with 4 minutes left, that is 3,600,000 −
    // 240,000 = 3,360,000 ms on.
    now_ms_ += c.lifetime_ms - c.left_ms;
    const std::string token = client->FreshAccessToken();
    EXPECT_EQ(token, c.refreshed ? "access-2" : "access-1") << c.expires_in << " " << c.left_ms;
    EXPECT_EQ(Count("POST " + kRefreshUrl), c.refreshed ? 1u : 0u);
    if (c.refreshed) {
      // The refresh sends the saved refresh token and saves the one it gets back.
      EXPECT_EQ(net_.requests().back().body, R"({"refresh_token":"refresh-1"})");
      EXPECT_EQ(SavedSession(), "refresh-2");
    }
  }
}

TEST_F(AccountClientTest, FailedRefreshReturnsTheOldToken) {
  auto client = SignedIn();
  // An hour on, the token is stale. With no connection, the client hands back the old token and
  // keeps the saved session.
  net_.Answer("POST", kRefreshUrl, 0);
  now_ms_ += 3600000;
  EXPECT_EQ(client->FreshAccessToken(), "access-1");
  EXPECT_EQ(SavedSession(), "refresh-1");
}

TEST_F(AccountClientTest, ConcurrentCallersTriggerOneRefresh) {
  auto client = SignedIn();
  net_.Answer("POST", kRefreshUrl, 200, TokenAnswer("access-2", "refresh-2"));
  now_ms_ += 3600000;
  // Hold keeps answers back until Release, so a's refresh stays in flight.
  net_.Hold();
  std::string first, second;
  std::thread a([&] { first = client->FreshAccessToken(); });
  // The third request is a's refresh, after SignedIn's token and profile requests.
  ASSERT_TRUE(net_.WaitForRequests(3));  // a's refresh is in flight
  std::thread b([&] { second = client->FreshAccessToken(); });
  // Gives b time to reach the client while a's refresh is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  net_.Release();
  a.join();
  b.join();
  EXPECT_EQ(first, "access-2");
  EXPECT_EQ(second, "access-2");
  // b waited for a's refresh instead of sending its own.
  EXPECT_EQ(Count("POST " + kRefreshUrl), 1u);
}

TEST_F(AccountClientTest, RestoreAtStart) {
  struct Case {
    int status;
    const char* error;
    bool kept;  // session.dat afterwards
    bool signed_in;
  };
  // A 400 or 401 deletes session.dat without an error. No connection keeps the file and shows the
  // error.
  const Case cases[] = {
      {200, "", true, true},
      {400, "", false, false},  // refused: forgotten without a word
      {401, "", false, false},
      {0, "No internet connection to the CORVANE server.", true, false},
  };
  for (const auto& c : cases) {
    ScriptedTransport net;
    net_ = net;
    SaveSession("saved-refresh");
    net_.Answer("POST", kRefreshUrl, c.status, c.status == 200 ? TokenAnswer("a", "saved-refresh") : "{}");
    net_.Answer("GET", kProfileUrl, 200, ProfileAnswer(""));
    // Held answers let the test see the restoring, busy state before the refresh returns.
    net_.Hold();
    auto client = Client();
    // Restore returns true once it has started work on a saved session.
    ASSERT_TRUE(client->Restore());
    EXPECT_TRUE(client->State().restoring);  // "Signing you in..."
    EXPECT_TRUE(client->State().busy);
    net_.Release();
    client->Join();
    const AccountState s = client->State();
    EXPECT_EQ(net_.requests().front().body, R"({"refresh_token":"saved-refresh"})");
    EXPECT_EQ(s.error, c.error) << c.status;
    EXPECT_EQ(s.signed_in, c.signed_in) << c.status;
    EXPECT_FALSE(s.restoring);
    EXPECT_EQ(std::filesystem::exists(session_path_), c.kept) << c.status;
  }
}

TEST_F(AccountClientTest, RefusedRestoreWhileSignedInSignsOut) {
  auto client = SignedIn();
  // Replaces the saved token behind the back of the signed-in client.
  SaveSession("handed-over");  // as a later start's website sign-in leaves it
  net_.Answer("POST", kRefreshUrl, 400, R"({"error":"invalid_grant"})");
  ASSERT_TRUE(client->Restore());
  client->Join();
  EXPECT_FALSE(client->State().signed_in);
  EXPECT_EQ(client->State().error, "");
  // The refusal also drops the token held in memory.
  EXPECT_EQ(client->FreshAccessToken(), "");
  EXPECT_FALSE(std::filesystem::exists(session_path_));
}

TEST_F(AccountClientTest, NothingStartsWithoutWorkOrConfiguration) {
  auto client = Client();
  // With no saved session, Restore starts nothing, and Refresh needs a signed-in client.
  EXPECT_FALSE(client->Restore()) << "no session.dat";
  EXPECT_FALSE(client->Refresh()) << "not signed in";

  SaveSession("saved-refresh");
  // With an empty base address, sign-in returns kNoAccountServer, and restore starts nothing even
  // though a session is saved.
  auto no_server = Client("", "test-key");
  EXPECT_EQ(no_server->SignIn("rana@mail.test", "pw"), kNoAccountServer);
  EXPECT_FALSE(no_server->Restore());
  auto no_key = Client(kBase, "");
  EXPECT_EQ(no_key->SignIn("rana@mail.test", "pw"), kNoAccountKey);
  std::string code = "abc";
  // The code is cleared even though it is refused.
  EXPECT_FALSE(no_key->SignInWithCode(code));
  EXPECT_EQ(code, "");
  // None of these calls sent a request, and only the missing-key text was logged.
  EXPECT_TRUE(net_.requests().empty());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{kNoAccountKey});
}

TEST_F(AccountClientTest, OneOperationAtATime) {
  net_.Answer("POST", kPasswordUrl, 200, TokenAnswer("a", "r"));
  net_.Hold();
  auto client = Client();
  EXPECT_EQ(client->SignIn("rana@mail.test", "pw"), "");
  ASSERT_TRUE(net_.WaitForRequests(1));
  // A second sign-in while one is held returns "" and sends nothing; Restore is refused too.
  EXPECT_EQ(client->SignIn("rana@mail.test", "pw"), "");  // refused quietly: busy
  SaveSession("saved-refresh");
  EXPECT_FALSE(client->Restore());
  net_.Release();
  client->Join();
  EXPECT_EQ(Count("POST " + kPasswordUrl), 1u);
  EXPECT_EQ(Count("POST " + kRefreshUrl), 0u);
}

TEST_F(AccountClientTest, RefreshReloadsTheProfile) {
  auto client = SignedIn();
  // A null avatar_url is accepted.
  net_.Answer("GET", kProfileUrl, 200, R"([{"display_name":"Rana H.","avatar_url":null}])");
  ASSERT_TRUE(client->Refresh());
  client->Join();
  EXPECT_EQ(client->State().display_name, "Rana H.");
  // While the token is fresh, Refresh reloads only the profile.
  EXPECT_EQ(Count("POST " + kRefreshUrl), 0u) << "the token was still fresh";

  net_.Answer("GET", kProfileUrl, 500, "");
  ASSERT_TRUE(client->Refresh());
  client->Join();
  // A failed profile reload reports the error but keeps the user signed in.
  EXPECT_EQ(client->State().error, "Could not load your account (500).");
  EXPECT_TRUE(client->State().signed_in);
}

TEST_F(AccountClientTest, PictureRules) {
  // Prefix of the storage signing request for an avatar path.
  const std::string sign = "POST " + kBase + "/storage/v1/object/sign/avatars/";
  struct Case {
    std::string avatar;
    int sign_status;
    std::string signed_url;
    std::size_t size;
    std::vector<std::string> after_profile;  // requests after the profile load
    bool shown;
    std::string log;
  };
  // 4194304 is 4 × 1024 × 1024; the rows keep a download one byte below it and refuse one at it.
  const std::size_t small = 1000, limit = 4194304;
  // A full https URL is fetched directly. A path inside uid-1/ is signed first, and the signed URL
  // is fetched under /storage/v1. A path of another user, one with no folder slash, or one
  // containing ".." sends nothing. A failed signing, or a signed URL without a leading "/", logs
  // the status. Downloads at or over the limit log a failure.
  const Case cases[] = {
      {"https://cdn.test/face.png", 0, "", small, {"GET https://cdn.test/face.png"}, true, ""},
      {"uid-1/face.png",
       200,
       "/object/sign/avatars/uid-1/face.png?t=1",
       small,
       {sign + "uid-1/face.png", "GET " + kBase + "/storage/v1/object/sign/avatars/uid-1/face.png?t=1"},
       true,
       ""},
      {"uid-2/face.png", 0, "", small, {}, false, ""},
      {"uid-1face.png", 0, "", small, {}, false, ""},
      {"uid-1/../uid-2/face.png", 0, "", small, {}, false, ""},
      {"uid-1/face.png",
       500,
       "",
       small,
       {sign + "uid-1/face.png"},
       false,
       "Profile picture: no link from storage (500)."},
      {"uid-1/face.png",
       200,
       "object/no-slash",
       small,
       {sign + "uid-1/face.png"},
       false,
       "Profile picture: no link from storage (200)."},
      {"https://cdn.test/face.png", 0, "", limit - 1, {"GET https://cdn.test/face.png"}, true, ""},
      {"https://cdn.test/face.png",
       0,
       "",
       limit,
       {"GET https://cdn.test/face.png"},
       false,
       "Profile picture: download failed (200)."},
      {"https://cdn.test/face.png",
       0,
       "",
       5 * 1024 * 1024,
       {"GET https://cdn.test/face.png"},
       false,
       "Profile picture: download failed (200)."},
  };
  for (const auto& c : cases) {
    ScriptedTransport net;
    net_ = net;
    LogLines log;
    log_ = log;
    net_.Answer("POST", kPasswordUrl, 200, TokenAnswer("a", "r"));
    net_.Answer("GET", kProfileUrl, 200, ProfileAnswer(c.avatar));
    // Signing and download answers are registered in every row, so after_profile shows which of
    // them were actually asked for.
    net_.Answer("POST", kBase + "/storage/v1/object/sign/avatars/" + c.avatar, c.sign_status,
                R"({"signedURL":")" + c.signed_url + R"("})");
    net_.Answer("GET", c.avatar.starts_with("https://") ? c.avatar : kBase + "/storage/v1" + c.signed_url, 200,
                std::string(c.size, 'p'));
    auto client = Client();
    client->SignIn("rana@mail.test", "pw");
    client->Join();
    const AccountState s = client->State();
    EXPECT_TRUE(s.signed_in) << "a picture never fails the sign-in: " << c.avatar;
    EXPECT_EQ(s.avatar_url, c.avatar);
    const auto urls = net_.urls();
    // Skips the token and profile requests.
    EXPECT_EQ(std::vector<std::string>(urls.begin() + 2, urls.end()), c.after_profile) << c.avatar;
    EXPECT_EQ(static_cast<bool>(s.picture), c.shown) << c.avatar << " " << c.size;
    std::vector<std::string> expected_log;
    // Any picture line comes before the sign-in line.
    if (!c.log.empty()) expected_log.push_back(c.log);
    expected_log.push_back("Signed in to CORVANE AL-SAHIL.");
    EXPECT_EQ(log_.lines(), expected_log) << c.avatar;
  }
}

TEST_F(AccountClientTest, SignOutForgetsTheSessionAndLogsOutInTheBackground) {
  auto client = SignedIn();
  const std::uint64_t version = client->State().version;
  // The logout request cannot finish while held, yet SignOut returns and local state is already
  // cleared.
  net_.Hold();  // a slow logout does not hold up signing out
  client->SignOut();
  const AccountState s = client->State();
  EXPECT_FALSE(s.signed_in);
  EXPECT_EQ(s.email, "");
  EXPECT_GT(s.version, version);
  EXPECT_FALSE(std::filesystem::exists(session_path_));
  // The third request, after SignedIn's token and profile, is the logout.
  ASSERT_TRUE(net_.WaitForRequests(3));
  net_.Release();
  const HttpRequest logout = net_.requests().back();
  EXPECT_EQ(logout.method + " " + logout.url, "POST " + kBase + "/auth/v1/logout");
  // The logout carries the access token, with no body and no content type.
  EXPECT_EQ(logout.headers, (std::vector<std::string>{"apikey: test-key", "Authorization: Bearer access-1"}));
  EXPECT_EQ(logout.body, "");
  EXPECT_EQ(client->FreshAccessToken(), "") << "no token survives sign-out";
  EXPECT_FALSE(client->Refresh());
}

TEST_F(AccountClientTest, WebsiteCodeSavesTheSession) {
  const std::string verify = kBase + "/auth/v1/verify";
  net_.Answer("POST", verify, 200, TokenAnswer("a", "refresh-web"));
  auto client = Client();
  // A code with mixed case, digits, "_" and "-" is sent unchanged.
  std::string code = "Code_42-x";
  EXPECT_TRUE(client->SignInWithCode(code));
  // The code string is cleared after use.
  EXPECT_EQ(code, "");
  const HttpRequest r = net_.requests().at(0);
  EXPECT_EQ(r.body, R"({"token_hash":"Code_42-x","type":"magiclink"})");
  EXPECT_EQ(r.headers, (std::vector<std::string>{"apikey: test-key", "Content-Type: application/json"}));
  EXPECT_EQ(SavedSession(), "refresh-web");
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"Signed in from the website link."});

  // The saved session is what the next restore signs in with.
  net_.Answer("POST", kRefreshUrl, 200, TokenAnswer("a2", "r2"));
  net_.Answer("GET", kProfileUrl, 200, ProfileAnswer(""));
  ASSERT_TRUE(client->Restore());
  client->Join();
  EXPECT_TRUE(client->State().signed_in);
  // Request 0 was the verify; request 1 is the restore's refresh, using the token the code saved.
  EXPECT_EQ(net_.requests().at(1).body, R"({"refresh_token":"refresh-web"})");
}

TEST_F(AccountClientTest, RefusedWebsiteCodeIsLogged) {
  const std::string verify = kBase + "/auth/v1/verify";
  // Both a refusal (403) and no connection (0) are logged with their status and leave no session
  // file.
  for (const int status : {403, 0}) {
    ScriptedTransport net;
    net_ = net;
    LogLines log;
    log_ = log;
    net_.Answer("POST", verify, status, R"({"msg":"Token has expired or is invalid"})");
    std::string code = "abc";
    EXPECT_FALSE(Client()->SignInWithCode(code));
    EXPECT_EQ(log_.lines(),
              std::vector<std::string>{"The website sign-in link was refused (" + std::to_string(status) + ")."});
    EXPECT_FALSE(std::filesystem::exists(session_path_));
  }
}

}  // namespace
