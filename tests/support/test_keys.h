// Test helper: protocol key material made for one test.
#pragma once

#include <string>

namespace testing_support {

// A fresh key-material file from quorin-vectors make-keys, in a new temporary
// folder (the caller removes the folder); empty on failure.
std::string make_test_keys();

}  // namespace testing_support
