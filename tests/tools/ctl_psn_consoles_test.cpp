// The console list through the engine (PsnDeviceList 30, answered by 130 on
// its worker) as ostrel-ctl shows it, against service-sim's local PSN: the
// account's PS5 with the sign-in kept in psn.dat or a given token, PSN
// refusing the token, and a web API host that is not set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../launcher/test_env.h"
#include "line_child.h"
#include "local_psn.h"

using testing_support::LineChild;

namespace {

// Waits for each expected line in order, then for the exit code.
void expect_run(const std::vector<std::string>& args, const std::vector<std::string>& lines, int exit_code) {
  std::vector<std::string> all = {"--engine", CORVANE_TEST_ENGINE, "psn"};
  all.insert(all.end(), args.begin(), args.end());
  LineChild ctl(CORVANE_TEST_CTL, all);
  for (const std::string& line : lines) EXPECT_TRUE(ctl.wait_line(line, 30000)) << line;
  EXPECT_EQ(ctl.wait_exit(30000), exit_code);
}

}  // namespace

TEST(CtlPsnConsoles, ListedThroughTheEngineWithItsFailureTexts) {
  testing_support::LocalPsn psn;
  ASSERT_TRUE(psn.ready());
  const std::string ps5_id = [] {
    std::string id = testing_support::kPsnPs5Duid;
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
  }();

  {
    test_env::ScopedEnv host("OSE_PSN_API_HOST", psn.host().c_str());
    const std::vector<std::string> listed = {"1 console(s) on PSN",
                                             "  PS5 'Living Room' id " + ps5_id + ", Remote Play on"};
    // The sign-in ostrel-ctl keeps in a data folder's psn.dat.
    test_env::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    test_env::TempDir dir;
    test_env::WriteText(dir.str() + "/config.ini",
                        "psn_auth_host=" + psn.host() + "\npsn_redirect_host=redirect.psn.localhost\npsn_client_id=" +
                            testing_support::kPsnClientId + "\npsn_client_secret=" + testing_support::kPsnClientSecret +
                            "\n");
    const std::string back =
        testing_support::psn_test_redirect(psn.host(), std::getenv("CORVANE_CA_FILE"), testing_support::kPsnClientId,
                                           "https://redirect.psn.localhost/remoteplay/redirect");
    expect_run({"sign-in", "--redirect", back, "--folder", dir.str()}, {"signed in to PlayStation Network"}, 0);
    expect_run({"consoles", "--folder", dir.str()}, listed, 0);

    expect_run({"consoles", "--token", psn.token()}, listed, 0);
    ASSERT_TRUE(psn.sim().SetFault("psn-list=401"));
    expect_run({"consoles", "--token", psn.token()}, {"0 console(s) on PSN", "PSN device list failed: Unknown"}, 1);
  }
  test_env::ScopedEnv host("OSE_PSN_API_HOST", nullptr);
  expect_run({"consoles", "--token", psn.token()},
             {"0 console(s) on PSN",
              "PSN device list failed: the PSN web API host name is not set (OSE_PSN_API_HOST in the engine's "
              "environment)"},
             1);
}
