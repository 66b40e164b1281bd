// A child's environment: this process's own, with the given variables set on
// top of it.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/pipe_io.h"

namespace {

// The child's environment entries of the test's three names, as env(1)
// prints them (every entry, duplicates too), with env given to spawn.
std::vector<std::string> child_entries(const platform::EnvironmentOverrides& env) {
  const std::string program = platform::find_program("env");
  auto child = platform::ChildProcess::spawn(program, {}, "", 0, nullptr, env);
  if (!child) return {"(not started)"};
  child->input().reset();
  std::string out;
  std::uint8_t buf[4096];
  for (long n; (n = platform::read_some(child->output().get(), buf)) > 0;)
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  int code = -1;
  EXPECT_TRUE(child->wait_for(5000, &code));
  EXPECT_EQ(code, 0);
  std::vector<std::string> entries;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("HOST_A=") || line.starts_with("HOST_B=") || line.starts_with("KEPT="))
      entries.push_back(line);
  return entries;
}

TEST(ChildProcess, EnvironmentIsInheritedWithTheOverridesOnTop) {
  ASSERT_FALSE(platform::find_program("env").empty());
  ::setenv("HOST_A", "inherited-a", 1);
  ::setenv("KEPT", "kept", 1);
  ::unsetenv("HOST_B");
  using Entries = std::vector<std::string>;
  EXPECT_EQ(child_entries({}), (Entries{"HOST_A=inherited-a", "KEPT=kept"}));
  // A name set here replaces the inherited entry rather than joining it: a
  // reader that takes the first of two would see the old value.
  EXPECT_EQ(child_entries({{"HOST_A", "set-a"}, {"HOST_B", "set-b"}}),
            (Entries{"KEPT=kept", "HOST_A=set-a", "HOST_B=set-b"}));
  ::unsetenv("HOST_A");
  ::unsetenv("KEPT");
}

}  // namespace
