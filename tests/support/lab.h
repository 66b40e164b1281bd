// The network lab (scripts/lab) for a test: built with a prefix of its own
// in SetUp and torn down whatever happened; skipped with its reason where
// namespaces cannot be made. Library calls run inside one of its networks
// on a thread that has entered that namespace.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace testing_support {

class Lab : public ::testing::Test {
 protected:
  // Router kinds: "preserving", "random", "upnp".
  void Up(const std::string& pc_router, const std::string& console_router);
  void TearDown() override;

  // "pc", "con" (the console), "inet", "pcr" (the PC's router), "conr" (the console's router).
  std::string Namespace(const std::string& which) const { return prefix_ + "-" + which; }
  // Runs fn on a new thread inside the namespace and waits for it; false
  // when the namespace could not be entered.
  bool RunIn(const std::string& which, const std::function<void()>& fn) const;
  // A shell command inside the namespace, its output.
  std::string CommandIn(const std::string& which, const std::string& command, int* status = nullptr) const;

 private:
  std::string prefix_;
  bool up_ = false;
};

}  // namespace testing_support
