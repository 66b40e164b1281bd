/*
 * Creates a new temporary folder and has the test-vectors tool write a key file into it, returning
 * that path, or an empty string if either step fails.
 */
#include "test_keys.h"

#include <stdlib.h>

namespace testing_support {

std::string make_test_keys() {
  char dir[] = "/tmp/corvane-keys-XXXXXX";
  if (!::mkdtemp(dir)) return {};
  const std::string path = std::string(dir) + "/quorin-keys.txt";
  const std::string cmd = std::string("'") + CORVANE_TEST_VECTORS + "' make-keys '" + path + "' >/dev/null";
  return std::system(cmd.c_str()) == 0 ? path : std::string();
}

}  // namespace testing_support
