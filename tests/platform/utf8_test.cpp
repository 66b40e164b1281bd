// Cutting UTF-8 at a byte limit: never inside a character.
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, CutsBackToTheStartOfTheCharacterTheLimitSplits) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::size_t cut;
  };
  const Case cases[] = {
      {"abc", 8, 3},
      {"abc", 3, 3},
      {"ab\xC3\xA9", 3, 2},         // "abé": the limit falls inside "é"
      {"a\xE2\x82\xAC", 3, 1},      // "a€"
      {"\xF0\x9F\x8E\xAEx", 3, 0},  // a game controller emoji
      {"\xF0\x9F\x8E\xAEx", 4, 4},
      {"a\x80\x80\x80\x80\x80", 5, 5},  // not UTF-8: cut at the limit
  };
  for (const Case& c : cases) EXPECT_EQ(platform::utf8_cut(c.text, c.limit), c.cut) << c.text << " " << c.limit;
}

TEST(Utf8, FirstCharacterIsWhole) {
  EXPECT_EQ(platform::utf8_first("\xC3\x89mile"), "\xC3\x89");
  EXPECT_EQ(platform::utf8_first("\xD8\xB9\xD9\x85\xD8\xB1"), "\xD8\xB9");
  EXPECT_EQ(platform::utf8_first("x"), "x");
  EXPECT_EQ(platform::utf8_first(""), "");
}

}  // namespace
