/*
 * Runs the port-rule parser over a table of texts and compares either the complete rule list or
 * the exact error text. An empty err marks a text that must parse, so rules is compared only in
 * those cases.
 */
#include "chain/pass.h"

#include <gtest/gtest.h>

namespace {

TEST(ParsePass, Table) {
  using R = std::vector<chain::PassRule>;
  struct Case {
    std::string text;
    R rules;
    std::string err;  // empty: parses
  };
  // The port cases sit on both sides of the range: 65535 parses, while 0 and 65536 give the same
  // error as a port that is not a number.
  const Case cases[] = {
      {"", {}, ""},
      {" , ,", {}, ""},
      {" 25:proxy+tempfail , 80:acme ,", {{25, "proxy+tempfail"}, {80, "acme"}}, ""},
      {"65535 : acme", {{65535, "acme"}}, ""},
      {"25", {}, "pass \"25\": want port:mode"},
      {"0:acme", {}, "pass \"0:acme\": port must be 1-65535"},
      {"65536:acme", {}, "pass \"65536:acme\": port must be 1-65535"},
      {"smtp:acme", {}, "pass \"smtp:acme\": port must be 1-65535"},
      {":acme", {}, "pass \":acme\": port must be 1-65535"},
      {"80:ACME", {}, "pass \"80:ACME\": mode must be proxy+tempfail or acme"},
      {"80:", {}, "pass \"80:\": mode must be proxy+tempfail or acme"},
      {"25:acme,25:acme", {}, "pass \"25:acme\": port 25 given twice"},
      {"25:acme, 25:proxy+tempfail", {}, "pass \"25:proxy+tempfail\": port 25 given twice"},
      // The mode is checked before the repeat.
      {"25:acme,25:bogus", {}, "pass \"25:bogus\": mode must be proxy+tempfail or acme"},
      // An error stops at the first bad item, whatever follows.
      {"25:acme,x,0:y", {}, "pass \"x\": want port:mode"},
  };
  for (const auto& c : cases) {
    auto r = chain::ParsePass(c.text);
    if (c.err.empty()) {
      // ASSERT ends the test on failure, because *r below may be read only after a successful
      // parse.
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
      EXPECT_EQ(*r, c.rules) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Text(), c.err) << c.text;
    }
  }
}

}  // namespace
