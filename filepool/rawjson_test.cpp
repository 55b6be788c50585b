#include "filepool/rawjson.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "filepool/shortcuts.h"

namespace {

using filepool::kMaxRawJsonDepth;
using filepool::ParseRawJson;
using filepool::RawJson;
using testing::HasSubstr;

// Every value's raw text lies inside `text` (a view, not a copy) and is the
// value exactly as written there.
void ExpectViewsInto(const RawJson& v, std::string_view text) {
  ASSERT_GE(v.raw.data(), text.data());
  ASSERT_LE(v.raw.data() + v.raw.size(), text.data() + text.size());
  for (const auto& it : v.items) ExpectViewsInto(it, text);
  for (const auto& [_, m] : v.members) ExpectViewsInto(m, text);
}

// Nested arrays and objects around `leaf`, `depth` values deep in all.
std::string Nest(int depth, std::string_view leaf, bool objects) {
  std::string s;
  for (int i = 1; i < depth; i++) s += objects ? "{\"k\": " : "[ ";
  s += leaf;
  for (int i = 1; i < depth; i++) s += objects ? "}" : "]";
  return s;
}

TEST(RawJson, RawTextIsTheSourceAsWritten) {
  const std::string text = R"( {"a": [1,  2.50, "x\u0041"], "b": {"c" : null}, "a": true} )";
  auto v = ParseRawJson(text);
  ASSERT_TRUE(v) << v.error().Text();
  ExpectViewsInto(*v, text);
  EXPECT_EQ(v->raw, base::TrimSpace(text));
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].second.raw, R"([1,  2.50, "x\u0041"])");
  EXPECT_EQ(v->members[0].second.items[1].raw, "2.50");
  EXPECT_EQ(v->members[0].second.items[2].str, "xA");
  EXPECT_EQ(v->members[1].second.raw, R"({"c" : null})");
  EXPECT_EQ(v->Find("a")->raw, "true");  // the last of a repeated key
}

// A large value deep inside a document: each level's raw text is a view,
// so parsing costs the document's size once, not once per level.
TEST(RawJson, DeepLargeValueIsNotCopiedPerLevel) {
  const std::string big = "\"" + std::string(500 * 1024, 'x') + "\"";
  for (bool objects : {false, true}) {
    const std::string text = Nest(kMaxRawJsonDepth, big, objects);
    auto v = ParseRawJson(text);
    ASSERT_TRUE(v) << v.error().Text();
    ExpectViewsInto(*v, text);
    const RawJson* leaf = &*v;
    for (int i = 1; i < kMaxRawJsonDepth; i++) leaf = objects ? leaf->Find("k") : &leaf->items.at(0);
    EXPECT_EQ(leaf->str.size(), 500u * 1024);
  }
}

TEST(RawJson, DepthIsBounded) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {Nest(kMaxRawJsonDepth, "1", false), true},
      {Nest(kMaxRawJsonDepth, "1", true), true},
      {Nest(kMaxRawJsonDepth, "[]", false), true},
      {Nest(kMaxRawJsonDepth + 1, "1", false), false},
      {Nest(kMaxRawJsonDepth + 1, "1", true), false},
      {Nest(kMaxRawJsonDepth, "[1]", false), false},
      // Far deeper than any stack allows when each level recursed: refused
      // at the bound, not a crash.
      {std::string(1 << 20, '['), false},
      {Nest(200000, "0", true), false},
  };
  for (const auto& c : cases) {
    auto v = ParseRawJson(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text.substr(0, 40);
    if (!c.ok && !v) {
      EXPECT_THAT(v.error().Text(), HasSubstr("nesting too deep"));
    }
  }
}

// Shortcuts come from hosts: a parameter default nested too deep is an
// error of the file, and one within the bound is kept as written.
TEST(RawJson, ShortcutDefaultsFromHosts) {
  auto record = [](const std::string& dflt) {
    return R"([{"name": "x", "type": "url", "url": "https://a.test", "params": [{"key": "p", "default": )" + dflt +
           "}]}]";
  };
  const int room = kMaxRawJsonDepth - 4;  // list, shortcut, params, param
  auto ok = filepool::DecodeShortcuts(record(Nest(room, "7", false)));
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 1u);
  ASSERT_EQ((*ok)[0].Params.size(), 1u);
  EXPECT_EQ((*ok)[0].Params[0].Default, Nest(room, "7", false));
  auto deep = filepool::DecodeShortcuts(record(Nest(100000, "7", false)));
  ASSERT_FALSE(deep);
  EXPECT_THAT(deep.error().Text(), HasSubstr("nesting too deep"));
}

}  // namespace
