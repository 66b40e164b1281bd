/*
 * Holds the process's single SessionValues, created on first use, and zeroes all five of its
 * fields for a new session.
 */
#include "session_values.h"

namespace ostrel {

SessionValues& session_values() {
  static SessionValues values;
  return values;
}

void reset_session_values() {
  SessionValues& v = session_values();
  v.spurious_wakeups = 0;
  v.regist_stage = 0;
  v.regist_http_status = 0;
  v.rp_application_reason = 0;
  v.psn_keys_timeout = false;
}

}  // namespace ostrel
