// Test helper: engine tests against console-sim processes on loopback, with
// fresh key material and the network sandbox on.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "line_child.h"
#include "test_keys.h"

namespace testing_support {

class ConsoleFixture : public ::testing::Test {
 protected:
  static constexpr const char* kLinkPin = "24681357";

  void SetUp() override {
    keys_ = make_test_keys();
    ASSERT_FALSE(keys_.empty());
    dir_ = keys_.substr(0, keys_.find_last_of('/'));
    setenv("OSE_KEY_FILE", keys_.c_str(), 1);
    setenv("OSE_NET_SANDBOX", "1", 1);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A console showing kLinkPin for linking, keeping its link state in the test's folder.
  std::unique_ptr<LineChild> console(const std::string& address, bool ps5, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--kind",       ps5 ? "ps5" : "ps4",
                                     "--bind",       address,
                                     "--port",       ps5 ? "9302" : "987",
                                     "--keys",       keys_,
                                     "--pin",        kLinkPin,
                                     "--link-state", dir_ + "/" + address + ".state"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto sim = std::make_unique<LineChild>(CORVANE_TEST_CONSOLE_SIM, args);
    EXPECT_TRUE(sim->wait_line("listening on"));
    return sim;
  }

  std::string keys_, dir_;
};

}  // namespace testing_support
