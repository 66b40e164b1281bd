// The process's diagnostics record: what each writer leaves for the end of
// the session. The PSN-keys timeout has no local path to it yet (the wait for
// the keys belongs to the internet-play connection), so its writer is
// checked here directly. The simulated console makes the RP-Application-Reason
// and the registration's part non-zero (session and registration tests); a
// spurious wake-up it cannot cause here, since Linux hides a datagram dropped
// on its checksum from a blocking socket's wait, so the Takion test uses the
// self-test's simulated one.
#include <gtest/gtest.h>

#include "diagnostics_record.h"
#include "quorin/diagnostics.h"

namespace {

using namespace quorin;

TEST(Diagnostics, ARegistrationRunClearsOnlyItsOwnPartAndKeepsItsFirstStage) {
  diagnostics_reset();
  diagnostics_psn_keys_timeout(true);
  diagnostics_count_spurious_wakeup();
  diagnostics_regist_http(403, 0x80108b02);
  QuorinDiagnostics d = diagnostics_read();
  EXPECT_TRUE(d.psn_keys_timeout);
  EXPECT_EQ(d.spurious_wakeups, 1u);
  EXPECT_EQ(d.regist.http_code, 403u);
  // A refused registration is the reason a failed PSN link names.
  EXPECT_EQ(d.rp_application_reason, 0x80108b02u);
  EXPECT_EQ(regist_diagnostics().application_reason, 0x80108b02u);

  diagnostics_regist_clear();
  diagnostics_regist_stage(REGIST_STAGE_CONNECT);
  diagnostics_regist_stage(REGIST_STAGE_LATER);
  d = diagnostics_read();
  EXPECT_EQ(d.regist.stage, REGIST_STAGE_CONNECT);
  EXPECT_EQ(d.regist.http_code, 0u);
  EXPECT_TRUE(d.psn_keys_timeout);
  EXPECT_EQ(d.rp_application_reason, 0x80108b02u);

  diagnostics_reset();
  d = diagnostics_read();
  EXPECT_FALSE(d.psn_keys_timeout);
  EXPECT_EQ(d.spurious_wakeups, 0u);
  EXPECT_EQ(d.rp_application_reason, 0u);
  EXPECT_EQ(d.regist.stage, REGIST_STAGE_NONE);
}

}  // namespace
