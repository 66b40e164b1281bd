// ostrel-ctl psn against service-sim's PSN side over TLS: the sign-in page's
// address opened as a browser would (its redirect read, not followed), the
// redirect address pasted on the terminal or given with --redirect, psn.dat
// kept, status renewing the token, a refused code, sign-out.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "../launcher/test_env.h"
#include "line_child.h"
#include "platform/paths.h"
#include "service_sim_fixture.h"

using testing_support::command_output;
using testing_support::LineChild;
using testing_support::ServiceSim;

namespace {

// Made here, in the shapes of the real credentials.
std::string ClientId() {
  std::random_device r;
  char id[40];
  std::snprintf(id, sizeof id, "%08x-%04x-4%03x-8%03x-%08x%04x", r(), r() & 0xffff, r() & 0xfff, r() & 0xfff, r(),
                r() & 0xffff);
  return id;
}
constexpr const char* kSecret = "Ab12Cd34Ef56Gh78";

class CtlPsn : public testing::Test {
 protected:
  void SetUp() override {
    if (platform::find_program("curl").empty()) GTEST_SKIP() << "curl is not installed";
    sim_.emplace(std::vector<std::string>{"--psn-client", client_id_ + ":" + kSecret});
    ASSERT_TRUE(sim_->ready());
    ASSERT_FALSE(sim_->psn_api().empty());
    test_env::WriteText(dir_ / "config.ini", "psn_auth_host=" + sim_->psn_api() +
                                                 "\npsn_redirect_host=redirect.psn.localhost\npsn_client_id=" +
                                                 client_id_ + "\npsn_client_secret=" + kSecret + "\n");
  }
  // Where the sign-in page sends the browser: its Location, not followed.
  std::string Redirect(const std::string& authorize) {
    return command_output("curl -s -o /dev/null -w '%{redirect_url}' --cacert '" +
                          std::string(std::getenv("CORVANE_CA_FILE")) + "' '" + authorize + "'");
  }
  LineChild Ctl(std::vector<std::string> args) {
    args.insert(args.end(), {"--folder", dir_.str()});
    return LineChild(CORVANE_TEST_CTL, args);
  }
  std::string Psn() const { return dir_ / "psn.dat"; }
  // "ostrel-ctl psn " + args on this folder: what it printed on either stream.
  std::string Run(const std::string& args, int* status) {
    return command_output(std::string(CORVANE_TEST_CTL) + " psn " + args + " --folder '" + dir_.str() + "' 2>&1",
                          status);
  }

  test_env::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};  // the key file, never a keyring
  test_env::TempDir dir_;
  std::string client_id_ = ClientId();
  std::optional<ServiceSim> sim_;
};

TEST_F(CtlPsn, SignInByPastingStatusRefusalAndSignOut) {
  LineChild status_before = Ctl({"psn", "status"});
  EXPECT_EQ(status_before.wait_exit(10000), 1);

  LineChild sign_in = Ctl({"psn", "sign-in"});
  const auto page = sign_in.wait_line("https://" + sim_->psn_api() + "/2.0/oauth/authorize?", 10000);
  ASSERT_TRUE(page);
  const std::string redirect = Redirect(*page);
  ASSERT_TRUE(redirect.starts_with("https://redirect.psn.localhost/remoteplay/redirect?")) << redirect;
  ASSERT_TRUE(sign_in.send_line("  " + redirect + "  "));
  ASSERT_EQ(sign_in.wait_exit(20000), 0);
  EXPECT_TRUE(sign_in.wait_line("PSN: signed in (token valid for ", 5000));
  EXPECT_TRUE(sign_in.wait_line("signed in to PlayStation Network; the sign-in is kept in " + Psn(), 5000));
  EXPECT_TRUE(std::filesystem::exists(Psn()));

  // The kept refresh token is renewed (each is good once, so a second renewal
  // shows the new one was kept).
  for (int i = 0; i < 2; i++) {
    LineChild status = Ctl({"psn", "status"});
    EXPECT_EQ(status.wait_exit(20000), 0) << i;
  }

  // A code the token endpoint refuses: the refresh token is wiped with it.
  ASSERT_TRUE(sim_->SetFault("psn-token=400"));
  int status = -1;
  std::string said = Run("sign-in --redirect '" + Redirect(*page) + "'", &status);
  EXPECT_EQ(status, 1 << 8) << said;
  EXPECT_NE(said.find("PSN: token request failed (400)\n"), std::string::npos) << said;
  EXPECT_NE(said.find("PlayStation Network did not accept the sign-in. Sign in again.\n"), std::string::npos) << said;
  EXPECT_FALSE(std::filesystem::exists(Psn()));
  ASSERT_TRUE(sim_->Control("clear psn-token", "fault psn-token cleared"));

  said = Run("sign-in --redirect '" + Redirect(*page) + "'", &status);
  EXPECT_EQ(status, 0) << said;
  said = Run("sign-out", &status);
  EXPECT_EQ(status, 0) << said;
  EXPECT_FALSE(std::filesystem::exists(Psn()));

  said = Run("sign-in --redirect 'https://redirect.psn.localhost/remoteplay/redirect?x=1'", &status);
  EXPECT_EQ(status, 1 << 8);
  EXPECT_EQ(said, "That address has no sign-in code. Copy the whole address after signing in.\n");
}

}  // namespace
