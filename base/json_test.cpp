/*
 * Pins the exact text the two JSON writers produce, and how the field readers treat range, wrong
 * kinds and missing keys.
 */
#include "base/json.h"

#include <gtest/gtest.h>

TEST(Json, IndentKeepsOrderAndEscapes) {
  base::Json j = base::Json::object();
  j["zeta"] = "<a href=\"x\">&</a>";
  j["alpha"] = base::Json::array({1, 2});
  j["empty"] = "";
  // These three bytes are U+2028 in UTF-8; the output must carry the escape, not the raw bytes.
  j["ls"] = "\xE2\x80\xA8";
  EXPECT_EQ(
      base::JsonIndent(j),
      "{\n  \"zeta\": \"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\n  \"alpha\": [\n    1,\n    2\n  "
      "],\n  \"empty\": \"\",\n  \"ls\": \"\\u2028\"\n}");
  EXPECT_EQ(base::JsonCompact(j),
            R"({"zeta":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","alpha":[1,2],"empty":"","ls":"\u2028"})");
}

TEST(Json, IntegersExactAndRangeChecked) {
  auto j =
      base::ParseJson(R"({"big": 18446744073709551615, "neg": -5, "frac": 1.5, "exp": 1e3, "s": "x", "port": 65536})");
  ASSERT_TRUE(j);
  auto big = base::JsonUint(*j, "big");
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, UINT64_MAX);
  // 2^64-1 fits the unsigned reader but lies above INT64_MAX.
  EXPECT_FALSE(base::JsonInt(*j, "big"));
  EXPECT_FALSE(base::JsonUint(*j, "neg"));
  EXPECT_EQ(*base::JsonInt(*j, "neg"), -5);
  EXPECT_FALSE(base::JsonInt(*j, "frac"));
  // 1e3 is a whole number, yet its exponent form alone gets it refused.
  EXPECT_FALSE(base::JsonInt(*j, "exp"));
  EXPECT_FALSE(base::JsonInt(*j, "s"));
  // One above the limit passed in, so the bound itself is what refuses it.
  EXPECT_FALSE(base::JsonUint(*j, "port", 65535));
  EXPECT_EQ(*base::JsonInt(*j, "missing"), 0);
  EXPECT_EQ(*base::JsonString(*j, "missing"), "");
  EXPECT_FALSE(base::JsonString(*j, "neg"));
}

TEST(Json, SyntaxErrorIsAnError) {
  EXPECT_FALSE(base::ParseJson("{"));
  EXPECT_FALSE(base::ParseJson(""));
  EXPECT_FALSE(base::ParseJson("{} trailing"));
}
