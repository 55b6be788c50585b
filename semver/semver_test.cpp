/*
 * Checks the ordering and the parsing of version texts through tables of cases. The first test
 * compares pairs, the second sorts texts into valid and invalid and then looks at the parsed
 * fields. Cases are independent, and a failed expectation prints its text and lets the rest run.
 */
#include "semver/semver.h"

#include <gtest/gtest.h>

namespace {

TEST(Semver, OrderTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"0.4.0", "v0.5.0", -1},
      {"0.4.0-beta.1", "0.4.0", -1},
      {"1.0.0-rc.9", "1.0.0-rc.10", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-beta", "1.0.0-alpha", 1},
      {"1.0.0-1", "1.0.0-alpha", -1},
      {"01.02.03", "1.2.3", 0},
      {"1.0.0-rc.01", "1.0.0-rc.1", 0},
      {"dev", "0.0.1", -1},
      {"dev", "also-not-a-version", 0},
      {"0.4.0", "0.4.0-beta.1+exp", 1},
      // beyond the table: numbers compare as integers, not text
      {"0.10.0", "0.9.0", 1},
      {"2.0.0", "10.0.0", -1},
      {"1.0.0-a..b", "1.0.0-a.0.b", -1},  // an empty identifier is text: "" below "0"
      {"1.0.0-x.1", "1.0.0-x.1", 0},
      {"dev-abc123", "0.0.0", -1},
      {"1.0.0-Beta", "1.0.0-beta", -1},  // bytes: upper case first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(semver::Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign, which also holds ties to 0 both ways.
    EXPECT_EQ(semver::Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Semver, Validity) {
  for (const char* bad : {"1.2", "1.2.3.4", "1.-2.3", "1.2.3-", "1.2.3+build", "V1.2.3", "", "dev", "1..3", "1.2.x",
                          "v", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(semver::IsVersion(bad)) << bad;
  }
  // A plus after the dash is plain identifier text, whereas in "1.2.3+build" it spoils the third
  // number.
  for (const char* good : {"v1.2.3", " 1.2.3 \t", "1.2.3-beta", "+1.2.3", "1.2.3-beta.1+exp", "0.0.0"}) {
    EXPECT_TRUE(semver::IsVersion(good)) << good;
  }
  auto p = semver::parse(" v1.2.3-a..b ");
  ASSERT_TRUE(p.valid);
  EXPECT_EQ(p.major, 1u);
  EXPECT_EQ(p.minor, 2u);
  EXPECT_EQ(p.patch, 3u);
  EXPECT_EQ(p.pre, (std::vector<std::string>{"a", "", "b"}));
  // A refused text returns a fresh Parsed, with no identifiers left in it.
  EXPECT_TRUE(semver::parse("1.2").pre.empty());
}

}  // namespace
