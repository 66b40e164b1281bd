/*
 * Tests how launch input is read. `ParseLink` splits a link into an action number and an optional
 * sign-in code. `ParseCommandLine` fills `LaunchOptions`, taking a `--url` value through the same
 * link parsing. `IsAcceptedLinkWord` decides which words a running instance takes from another.
 * The cases pin the edges: which prefixes give action 2, when a code is kept, and what happens to
 * unknown options or options missing their value.
 */
#include <gtest/gtest.h>

#include "launch_options.h"

using corvane::LaunchOptions;
using corvane::ParseCommandLine;
using corvane::ParseLink;

TEST(ParseLink, ActionAndCode) {
  struct Case {
    const char* link;
    std::uint8_t action;
    const char* code;
  };
  const std::string code256(256, 'a');
  const std::string code257(257, 'a');
  const std::string link256 = "corvane://play?code=" + code256;
  const std::string link257 = "corvane://play?code=" + code257;
  const Case cases[] = {
      {"corvane://play?code=abc", 2, "abc"},
      // The prefix test ignores case, the code keeps it.
      {"CORVANE://PLAY?CODE=ABC", 2, ""},
      {"CORVANE://PLAY?code=ABC", 2, "ABC"},
      {"corvane://open", 1, ""},
      {"corvane://pla", 1, ""},
      {"corvane://playground", 2, ""},
      {"corvane://open?x=1&code=A-b_9&code=zz", 1, "A-b_9"},
      {"corvane://open?xcode=1", 1, ""},
      {link256.c_str(), 2, code256.c_str()},
      // Too long, or characters outside letters, digits, "-" and "_": no code, the action stays.
      {link257.c_str(), 2, ""},
      {"corvane://play?code=a.b", 2, ""},
      {"corvane://play?code=a+b", 2, ""},
      {"corvane://play?code=", 2, ""},
      // Only the first "code=" parameter counts, even when it is invalid.
      {"corvane://play?code=a.b&code=ok", 2, ""},
      {"", 1, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseLink(c.link);
    EXPECT_EQ(parsed.action, c.action) << c.link;
    EXPECT_EQ(parsed.code, c.code) << c.link;
  }
}

TEST(ParseCommandLine, OptionsAreExactAndValuesRequired) {
  // "--OWNER" and "--bogus" are skipped without stopping the parse. The `--url` link yields action
  // 2 and code "Zq". "--snapshot", coming last with no value after it, is ignored.
  LaunchOptions o = ParseCommandLine({"--verbose", "--OWNER", "--engine", "/x/e", "--home", "wss://a", "--home-token",
                                      "t", "--bogus", "--url", "corvane://play?code=Zq", "--snapshot"});
  EXPECT_TRUE(o.verbose);
  EXPECT_FALSE(o.owner);  // arguments are case-sensitive
  EXPECT_EQ(o.engine_path, "/x/e");
  EXPECT_TRUE(o.engine_explicit);
  EXPECT_EQ(o.agent_address, "wss://a");
  EXPECT_EQ(o.agent_token, "t");
  EXPECT_EQ(o.link_action, 2);
  EXPECT_EQ(o.sign_in_code, "Zq");
  EXPECT_EQ(o.snapshot_folder, "");  // the last argument has no value: ignored

  EXPECT_EQ(o.play_target, "");

  // "--engine" is last here with no value, so `engine_explicit` stays false. With no `--url`,
  // `link_action` is 0, unlike the 1 that `ParseLink` gives an empty link.
  o = ParseCommandLine({"--play", "Living Room", "--owner", "--console", "--snapshot", "/shots", "--engine"});
  EXPECT_EQ(o.play_target, "Living Room");
  EXPECT_TRUE(o.owner);
  EXPECT_TRUE(o.console);
  EXPECT_EQ(o.snapshot_folder, "/shots");
  EXPECT_FALSE(o.engine_explicit);
  EXPECT_EQ(o.link_action, 0);
}

TEST(LinkWord, OnlyTheFourWordsAreAccepted) {
  // The low byte must be 1 or 2, with 0x100 as the only other bit allowed. So 0x103 fails on its
  // low byte, and 0x200 and 0x201 fail on their high bits.
  for (std::uint32_t w : {1u, 2u, 0x101u, 0x102u}) EXPECT_TRUE(corvane::IsAcceptedLinkWord(w)) << w;
  for (std::uint32_t w : {0u, 3u, 0x100u, 0x103u, 0x200u, 0x201u, 0xffffffffu})
    EXPECT_FALSE(corvane::IsAcceptedLinkWord(w)) << w;
}
