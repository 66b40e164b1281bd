// The console list through the engine (PsnDeviceList 30, answered by 130 on
// its worker) as ostrel-ctl shows it, against service-sim's local PSN: the
// account's PS5, PSN refusing the token, and a web API host that is not set.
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
void expect_run(const std::string& token, const std::vector<std::string>& lines, int exit_code) {
  LineChild ctl(CORVANE_TEST_CTL, {"--engine", CORVANE_TEST_ENGINE, "psn", "consoles", "--token", token});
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
    expect_run(psn.token(), {"1 console(s) on PSN", "  PS5 'Living Room' id " + ps5_id + ", Remote Play on"}, 0);
    ASSERT_TRUE(psn.sim().SetFault("psn-list=401"));
    expect_run(psn.token(), {"0 console(s) on PSN", "PSN device list failed: Unknown"}, 1);
  }
  test_env::ScopedEnv host("OSE_PSN_API_HOST", nullptr);
  expect_run(psn.token(),
             {"0 console(s) on PSN",
              "PSN device list failed: the PSN web API host name is not set (OSE_PSN_API_HOST in the engine's "
              "environment)"},
             1);
}
