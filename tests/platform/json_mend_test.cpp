// Mending the strings of a JSON text: only bad Unicode inside strings changes, nothing else.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json_mend.hpp"

namespace farwick {
namespace {

// An empty out stands for "same as in": the loop then wants not just equal text but the caller's
// own bytes back, uncopied.
TEST(JsonMend, RewritesOnlyBadUnicodeInsideStrings) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"valid text is given back", R"({"a":["\ud83d\ude00","\\u12","\"\ud83d\ude00"]})", ""},
      {"lone high surrogate", R"(["\ud800"])", R"(["\uFFFD"])"},
      {"lone low surrogate, upper case", R"(["x\uDFFFy"])", R"(["x\uFFFDy"])"},
      {"high surrogate at the end of a string", R"(["\uD83D","\uDE00"])", R"(["\uFFFD","\uFFFD"])"},
      {"high surrogate before a non-surrogate", R"(["\ud83d\u0041"])", R"(["\uFFFD\u0041"])"},
      {"escaped backslash then u", R"(["\\ud800"])", ""},
      {"escaped quote then surrogate", R"(["\"\ud800"])", R"(["\"\uFFFD"])"},
      {"stray byte", "[\"a\xff" "b\"]", "[\"a\uFFFDb\"]"},
      {"encoded surrogate", "[\"\xed\xa0\x80\"]", "[\"\uFFFD\uFFFD\uFFFD\"]"},
      {"overlong encoding", "[\"\xc0\xaf\"]", "[\"\uFFFD\uFFFD\"]"},
      {"bytes outside strings are left to the parser", "[1,\xff,\"\xff\"]", "[1,\xff,\"\uFFFD\"]"},
      {"surrogate escape outside strings is left", R"([\ud800,"\ud800"])", R"([\ud800,"\uFFFD"])"},
      {"short escape is left", R"(["\ud8"])", ""},
      {"unterminated string", "[\"\xff", "[\"\uFFFD"},
  };
  for (const auto& c : cases) {
    std::string storage;
    auto r = mend_json_strings(c.in, storage);
    ASSERT_TRUE(r.ok()) << c.name;
    const std::string expected = c.out.empty() ? c.in : c.out;
    EXPECT_EQ(std::string(r.value()), expected) << c.name;
    if (c.out.empty()) {
      // Comparing addresses, not text, is what catches a needless copy.
      EXPECT_EQ(r.value().data(), c.in.data()) << c.name << ": copied for nothing";
    }
  }
}

TEST(JsonMend, MendedTextParsesAndNulIsRefused) {
  std::string storage;
  auto r = mend_json_strings("{\"k\xfe\":\"\\udc00\xc3\",\"n\":[1]}", storage);
  ASSERT_TRUE(r.ok());
  auto doc = nlohmann::json::parse(r.value(), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["k\uFFFD"], "\uFFFD\uFFFD");
  EXPECT_EQ(doc["n"], nlohmann::json::array({1}));

  // The lengths are given because a plain C string would end at the NUL. It stands after a
  // complete document, inside a string, and alone.
  for (std::string nul : {std::string("{}\0x", 4), std::string("[\"a\0\"]", 6), std::string("\0", 1)}) {
    auto refused = mend_json_strings(nul, storage);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.kind(), ErrorKind::Invalid);
    EXPECT_TRUE(refused.error().starts_with("a NUL byte at byte ")) << refused.error();
  }
}

}  // namespace
}  // namespace farwick
