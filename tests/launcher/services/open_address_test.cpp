// The browser hand-over: the address reaches xdg-open as its one argument,
// and a desktop without xdg-open is told apart.
#include "platform/open_address.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "test_env.h"

namespace {

TEST(OpenAddress, TheAddressIsXdgOpensOnlyArgument) {
  test_env::TempDir dir;
  const std::string opener = dir / "xdg-open";
  // The stand-in writes its arguments, one a line, where the test reads them.
  test_env::WriteText(opener,
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\" && /bin/mv \"$0.args.tmp\" \"$0.args\"\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  test_env::ScopedEnv path("PATH", dir.str().c_str());

  const std::string address = "https://web.test/auth?mode=signup&x=a b";
  ASSERT_TRUE(platform::open_address(address));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(opener + ".args") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(test_env::ReadText(opener + ".args"), address + "\n");

  std::filesystem::remove(opener);
  EXPECT_FALSE(platform::open_address(address));
}

}  // namespace
