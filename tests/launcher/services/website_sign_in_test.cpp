// A link's website code, as a start completes it before any window: the
// settings it reads, the session it leaves for the restore, and the word a
// later start hands over.
#include "website_sign_in.h"

#include <gtest/gtest.h>

#include <fstream>

#include "data_folder.h"
#include "instance.h"
#include "launch_options.h"
#include "platform/secret_vault.h"
#include "scripted_transport.h"
#include "secret_files.h"
#include "test_env.h"

using namespace corvane;
using services_test::LogLines;
using services_test::ScriptedTransport;

namespace {

class WebsiteSignIn : public testing::Test {
 protected:
  void WriteConfig(const std::string& server, const std::string& key) {
    // Writes config.ini with the two settings that sign-in reads, the server and its key.
    std::ofstream(dir_ / "config.ini") << "account_server=" << server << "\naccount_key=" << key << "\n";
  }
  bool Complete(std::string code) {
    // Requests go to the scripted transport and log lines to log_; the middle seam is left empty.
    return CompleteWebsiteSignIn(dir_.str(), code, AccountSeams{net_.transport(), {}, log_.sink()});
  }
  std::string Session() {
    // Reads session.dat through the data folder's vault, giving empty when no session was saved.
    platform::SecretVault vault(DataVaultOptions(dir_.str()));
    return LoadSecretString(dir_ / "session.dat", kSessionFile.description, vault);
  }

  test_env::TempDir dir_;
  ScriptedTransport net_;
  LogLines log_;
};

TEST_F(WebsiteSignIn, CodeIsRedeemedWithTheConfiguredServerAndTheSessionSaved) {
  // The server ends in a slash but the answer is scripted for a single slash, so a doubled slash
  // would get no answer, with status 0.
  WriteConfig("https://accounts.test/", "key-1");
  net_.Answer("POST", "https://accounts.test/auth/v1/verify", 200,
              R"({"access_token":"a","refresh_token":"from-link","expires_in":3600})");
  EXPECT_TRUE(Complete("Zq-9_x"));
  const auto r = net_.requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].headers, (std::vector<std::string>{"apikey: key-1", "Content-Type: application/json"}));
  EXPECT_EQ(r[0].body, R"({"token_hash":"Zq-9_x","type":"magiclink"})");
  EXPECT_EQ(Session(), "from-link");
  EXPECT_EQ(HandOverWord(kLinkPlay, true), 0x102u);
  EXPECT_EQ(HandOverWord(kLinkNone, true), 0x101u);
}

TEST_F(WebsiteSignIn, RefusedOrUnconfiguredLeavesNoSession) {
  WriteConfig("https://accounts.test", "key-1");
  net_.Answer("POST", "https://accounts.test/auth/v1/verify", 401, R"({"msg":"expired"})");
  EXPECT_FALSE(Complete("abc"));
  // A code that is empty sends no request and logs nothing.
  EXPECT_FALSE(Complete(""));  // a link without a code sends nothing
  WriteConfig("", "");
  EXPECT_FALSE(Complete("abc"));
  // Only the first Complete reached the network.
  EXPECT_EQ(net_.requests().size(), 1u);
  // One line gives the refusal with its status; the other is for the missing server.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"The website sign-in link was refused (401).", kNoAccountServer}));
  EXPECT_EQ(Session(), "");
  EXPECT_EQ(HandOverWord(kLinkPlay, false), 0x2u);
  EXPECT_EQ(HandOverWord(kLinkNone, false), 0x1u);
}

}  // namespace
