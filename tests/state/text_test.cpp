/*
 * Checks the UTF-8 helpers at their edges: cutting by character count, trimming Unicode white
 * space, and replacing or rejecting malformed bytes.
 */
#include <gtest/gtest.h>

#include "platform/text.hpp"

namespace farwick {
namespace {

TEST(Text, PrefixCountsCharactersNotBytes) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  };
  const Case cases[] = {
      {"hello", 50, "hello"},
      {std::string(60, 'a'), 50, std::string(50, 'a')},
      {"ééé", 2, "éé"},
      {"日本語テキスト", 3, "日本語"},
      {"a😀b", 2, "a😀"},
      {"line\nbreak", 6, "line\nb"},
  };
  // The input is printed on failure, so the failing row can be told apart.
  for (auto& c : cases) EXPECT_EQ(utf8_prefix(c.in, c.n), c.out) << c.in;
}

TEST(Text, TrimRemovesUnicodeSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_unicode_space("\n\n  answer  line \t\r\n"), "answer  line");
  // These spaces take two or three bytes each, so trimming has to remove whole characters.
  EXPECT_EQ(trim_unicode_space("\u00a0\u2003x\u3000"), "x");
  EXPECT_EQ(trim_unicode_space(" \n\t "), "");
  EXPECT_EQ(trim_unicode_space("é"), "é");
}

TEST(Text, LossyReplacesInvalidBytes) {
  EXPECT_EQ(utf8_lossy("host\xff" "name"), "host\uFFFDname");
  EXPECT_EQ(utf8_lossy("ok ü"), "ok ü");
  // C3 announces one continuation byte that never comes.
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_TRUE(is_valid_utf8("plain"));
}

}  // namespace
}  // namespace farwick
