// The account client over real HTTPS against service-sim: sign-in with the
// profile and picture, the saved session, fresh tokens after the service
// ended the old one, and each refusal and fault as the user reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account_client.h"
#include "platform/secret_vault.h"
#include "secret_files.h"
#include "service_sim_fixture.h"
#include "test_env.h"
#include "test_vault.h"

using namespace corvane;
using testing_support::ServiceSim;

namespace {

const std::string kUserId = "7d1c9a52-0000-4000-8000-000000000001";
const std::string kUser = kUserId + ",ann@example.test,secret," + "Ann Example," + kUserId + "/face.png";
const std::vector<std::uint8_t> kPngSignature = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a};

// True once no thread of this process has that name (or after 10 s).
bool NoThreadNamed(const std::string& name) {
  for (int i = 0; i < 1000; ++i) {
    bool found = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string line;
      found = found || (std::getline(comm, line) && line == name);
    }
    if (!found) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class AccountAgainstServiceSim : public testing::Test {
 protected:
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--user", kUser};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<ServiceSim>(args);
    ASSERT_TRUE(sim_->ready());
  }
  std::unique_ptr<AccountClient> Client(const std::string& base = {}) {
    AccountConfig config{base.empty() ? sim_->url("/") : base, sim_->apikey(), session_path_, &vault_};
    AccountSeams seams;
    seams.now_ms = [this] { return now_ms_.load(); };
    seams.log = [this](std::string_view line) { log_.emplace_back(line); };
    return std::make_unique<AccountClient>(std::move(config), std::move(seams));
  }
  AccountState SignIn(AccountClient& client, const std::string& password = "secret") {
    EXPECT_EQ(client.SignIn("ann@example.test", password), "");
    client.Join();
    return client.State();
  }
  std::string SavedSession() { return LoadSecretString(session_path_, kSessionFile.description, vault_); }
  // Whether the service has printed a request line containing text so far.
  bool Served(const std::string& text) {
    sim_->Control("clear no-such-fault", "clear");  // a round trip: earlier lines are in
    const auto& lines = sim_->lines().lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }

  std::unique_ptr<ServiceSim> sim_;
  test_env::TempDir dir_;
  std::string session_path_ = dir_ / "session.dat";
  platform::SecretVault vault_{services_test::FileOnlyVault(dir_ / "protect.key")};
  std::vector<std::string> log_;
  std::atomic<std::int64_t> now_ms_{1000000};
};

TEST_F(AccountAgainstServiceSim, PasswordSignInLoadsProfileAndPictureAndRestoreNeedsNoPassword) {
  Start();
  {
    auto client = Client();
    const AccountState s = SignIn(*client);
    EXPECT_TRUE(s.signed_in) << s.error;
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.user_id, kUserId);
    EXPECT_EQ(s.email, "ann@example.test");
    EXPECT_EQ(s.display_name, "Ann Example");
    ASSERT_TRUE(s.picture);
    ASSERT_GE(s.picture->size(), kPngSignature.size());
    EXPECT_TRUE(std::equal(kPngSignature.begin(), kPngSignature.end(), s.picture->begin()));
    EXPECT_NE(SavedSession(), "");
  }
  // A new run: the saved refresh token alone signs in, and the next one is kept.
  const std::string first = SavedSession();
  auto client = Client();
  ASSERT_TRUE(client->Restore());
  client->Join();
  const AccountState s = client->State();
  EXPECT_TRUE(s.signed_in) << s.error;
  EXPECT_EQ(s.display_name, "Ann Example");
  EXPECT_TRUE(s.picture);
  EXPECT_NE(SavedSession(), first);
  EXPECT_NE(SavedSession(), "");

  // Sign-out forgets the session here and ends it at the service.
  client->SignOut();
  EXPECT_FALSE(client->State().signed_in);
  EXPECT_FALSE(std::filesystem::exists(session_path_));
  EXPECT_TRUE(sim_->lines().wait_line("POST /auth/v1/logout -> 204"));
  // Nobody waits for the logout's thread; the test does, so that its TLS
  // state is freed before the leak check runs at exit.
  EXPECT_TRUE(NoThreadNamed("account-logout"));
}

TEST_F(AccountAgainstServiceSim, EndedTokenFailsTheProfileUntilAFreshOneIsTaken) {
  Start();
  auto client = Client();
  ASSERT_TRUE(SignIn(*client).signed_in);
  const std::string before = client->FreshAccessToken();
  ASSERT_TRUE(sim_->Control("expire", "expire"));

  // The client still believes in its token: the profile is refused.
  ASSERT_TRUE(client->Refresh());
  client->Join();
  EXPECT_EQ(client->State().error, "Your sign-in expired. Sign in again.");

  // Five minutes before its end the token is renewed, and the service takes it.
  now_ms_ += 3600 * 1000 - 299 * 1000;
  const std::string fresh = client->FreshAccessToken();
  EXPECT_NE(fresh, before);
  EXPECT_NE(fresh, "");
  ASSERT_TRUE(client->Refresh());
  client->Join();
  EXPECT_EQ(client->State().error, "");
  EXPECT_TRUE(client->State().signed_in);
}

TEST_F(AccountAgainstServiceSim, RefusalsAndFaultsGiveTheirTexts) {
  Start();
  struct Case {
    const char* fault;
    const char* text;
  } cases[] = {
      {"signin=invalid_credentials", "Wrong email or password."},
      {"signin=invalid_grant", "Wrong email or password."},
      {"signin=email_not_confirmed", "Confirm your email first (check your inbox)."},
      {"signin=user_banned", "This account is suspended. Contact CORVANE."},
      {"signin=msg", "Signups are closed for maintenance"},
      {"signin=error_description", "Password sign-in is turned off"},
      {"signin=bare", "Sign-in failed (503)."},
      {"not-json", "The CORVANE server sent an unreadable answer."},
      {"profile-401", "Your sign-in expired. Sign in again."},
      {"wrong-host", "No internet connection to the CORVANE server."},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(sim_->SetFault(c.fault));
    auto client = Client();
    const AccountState s = SignIn(*client);
    EXPECT_FALSE(s.signed_in) << c.fault;
    EXPECT_FALSE(s.busy) << c.fault;
    EXPECT_EQ(s.error, c.text) << c.fault;
    EXPECT_FALSE(std::filesystem::exists(session_path_)) << c.fault;
    ASSERT_TRUE(sim_->Control("clear", "clear"));
  }
  // The wrong password itself, with no fault.
  auto client = Client();
  EXPECT_EQ(SignIn(*client, "wrong").error, "Wrong email or password.");
}

TEST_F(AccountAgainstServiceSim, NoServiceListeningIsNoConnection) {
  Start();
  // A loopback port just released by the service: nobody answers there.
  const std::string base = sim_->url("/");
  sim_.reset();
  ServiceSim other;  // only for a trusted authority; its port is not used
  ASSERT_TRUE(other.ready());
  AccountConfig config{base, "k", session_path_, &vault_};
  AccountClient client(std::move(config));
  EXPECT_EQ(client.SignIn("ann@example.test", "secret"), "");
  client.Join();
  EXPECT_EQ(client.State().error, "No internet connection to the CORVANE server.");
}

TEST_F(AccountAgainstServiceSim, RefusedRestoreDeletesTheSessionWithoutAWord) {
  Start();
  {
    auto client = Client();
    ASSERT_TRUE(SignIn(*client).signed_in);
  }
  ASSERT_TRUE(std::filesystem::exists(session_path_));
  ASSERT_TRUE(sim_->SetFault("restore-400"));
  auto client = Client();
  ASSERT_TRUE(client->Restore());
  client->Join();
  const AccountState s = client->State();
  EXPECT_FALSE(s.signed_in);
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.error, "");
  EXPECT_FALSE(std::filesystem::exists(session_path_));
}

TEST_F(AccountAgainstServiceSim, PicturesOutsideTheRulesAreNeitherFetchedNorShown) {
  Start();
  for (const char* fault : {"avatar-outside", "avatar-dotdot", "picture-5mib"}) {
    ASSERT_TRUE(sim_->SetFault(fault));
    auto client = Client();
    const AccountState s = SignIn(*client);
    EXPECT_TRUE(s.signed_in) << fault << ": " << s.error;
    EXPECT_EQ(s.display_name, "Ann Example") << fault;
    EXPECT_FALSE(s.picture) << fault;
    ASSERT_TRUE(sim_->Control("clear", "clear"));
  }
  // Neither path was even asked to be signed: the picture stays the user's own.
  EXPECT_FALSE(Served("00000000-0000-4000-8000-000000000000"));
  EXPECT_FALSE(Served("/../"));
}

}  // namespace
