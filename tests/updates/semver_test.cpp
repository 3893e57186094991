/*
 * Checks the version parser and the comparison used to rank releases. Texts are either parsed into
 * numbers, pre-release identifiers and build metadata, or refused as a whole. The comparison works
 * on parsed versions, so its test parses both sides first and then compares them in both
 * directions.
 */
#include <gtest/gtest.h>

#include "updates/semver.hpp"

namespace farwick {
namespace {

TEST(Semver, ParsesOnlyStrictVersions) {
  struct Case {
    const char* text;
    bool valid;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value that fits, and one more must be refused
  // rather than wrap to 0. Hyphens are ordinary identifier characters, so `x-y-z.--` is two
  // identifiers, `x-y-z` and `--`.
  const Case cases[] = {
      {"0.1.0", true},
      {"1.2.3-alpha.1+build.5", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0+20130313144700", true},
      {"18446744073709551615.0.0", true},
      {"18446744073709551616.0.0", false},  // does not fit 64 bits
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.2.3-01", false},  // numeric pre-release identifiers have no leading zero
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-a..b", false},
      {"1.2.3-a_b", false},
      {"v1.2.3", false},  // the manifest reader strips the "v", not the parser
      {" 1.2.3", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.valid) << c.text;
}

TEST(Semver, KeepsParts) {
  auto v = parse_semver("1.20.300-rc.1+linux");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 300u);
  // Pre-release identifiers are split at the dots and kept as text, even `1`; the build part stays
  // one string.
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "linux");
}

// Reduces a comparison result to -1, 0 or 1, so the tests rely on its sign and not its size: 5
// gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
int sign_of(int x) { return (x > 0) - (x < 0); }

TEST(Semver, ComparesByPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // The three numbers decide first, so `0.1.1-alpha` ranks above `0.1.0` although it is a
  // pre-release. Only when they are equal does a pre-release rank below the plain version. Numeric
  // identifiers compare as numbers, which puts `beta.11` above `beta.2`.
  const Case cases[] = {
      {"0.1.0", "0.1.0", 0},
      {"0.2.0", "0.1.0", 1},
      {"1.10.0", "1.9.0", 1},  // numbers, not text
      {"0.1.1", "0.1.0", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.0.0", "1.0.0-rc.1", 1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0-beta.11", "1.0.0-beta.2", 1},
      {"1.0.0-beta.2", "1.0.0-beta", 1},
      {"1.0.0-beta", "1.0.0-alpha.beta", 1},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},  // alphanumeric ranks above numeric
      {"1.0.0-alpha.1", "1.0.0-alpha", 1},       // more identifiers rank higher
      {"0.1.1-alpha", "0.1.0", 1},
      {"0.1.0-beta", "0.1.0", -1},
      {"1.0.0+build.1", "1.0.0+build.2", 0},  // build metadata has no precedence
      {"1.0.0-rc.1+x", "1.0.0-rc.1", 0},
  };
  for (auto& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(sign_of(compare_semver(*a, *b)), c.expected) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign, which catches a rule applied to only one of the two
    // arguments.
    EXPECT_EQ(sign_of(compare_semver(*b, *a)), -c.expected) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace farwick
