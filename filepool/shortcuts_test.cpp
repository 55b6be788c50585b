/*
 * Feeds hand-written JSON and Shortcut values built in code through the loaders, encoders,
 * parameter resolver, validator and platform picker, and compares the results with exact text.
 * Tests that need files write them to a temporary folder of their own and pass its path as the
 * channel folder, so they share no state. Raw JSON text links the stages: loading keeps the
 * spelling of a default, encoding gives it back unchanged, and resolving turns it into plain text.
 * Validator messages are compared in full, so rewording one fails here.
 */
#include "filepool/shortcuts.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::UnorderedElementsAreArray;

namespace {

struct TempDir : testutil::TempDir {
  TempDir() : testutil::TempDir("sc") {}
};

// ASSERT_TRUE needs a void function and returns only from this helper. After a failed write the
// calling test is marked failed but runs on without the file.
void put(const std::string& p, std::string_view data) { ASSERT_TRUE(base::AtomicWrite(p, data, 0644)); }

// The "//" inside a URL, after an escaped quote and after an escaped backslash must survive
// comment stripping. The defaults use spellings that parsing and printing would alter: 2.50, two
// spaces in [1,  2], an escaped A, and 1e400, which no double can hold.
constexpr const char* kShortcutsWithComments = R"(// shortcuts of the channel
[
  {
    "name": "Docs", // trailing comment
    "type": "url",
    "url": "https://docs.example.test//path//x" // the "//" inside stays
  },
  // a line of its own
  {
    "name": "Play \"quoted\" // not a comment",
    "type": "binary",
    "platforms": {"linux": {"path": "bin/game"}, "darwin": {"path": "Game.app"}},
    "args": ["--port", "{param.port}", "\\//"],
    "params": [
      {"key": "port", "type": "int", "label": "Port", "default": 2.50, "min": 1, "max": 65535},
      {"key": "list", "type": "string", "default": [1,  2]},
      {"key": "esc", "type": "string", "default": "x\u0041y"},
      {"key": "big", "type": "string", "default": 1e400},
      {"key": "nul", "type": "string", "default": null},
      {"key": "mode", "type": "enum", "options": ["a", "b"]}
    ],
    "blocks_sharing": true,
    "host_only": true
  }
]
)";

TEST(ShortcutFiles, LineCommentsAllowedAndRawDefaultsKept) {
  TempDir d;
  put(d.path + "/shortcuts.json", kShortcutsWithComments);
  auto list = filepool::LoadShortcuts(d.path);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].URL, "https://docs.example.test//path//x");
  const auto& play = (*list)[1];
  EXPECT_EQ(play.Name, "Play \"quoted\" // not a comment");
  EXPECT_EQ(play.Args, (std::vector<std::string>{"--port", "{param.port}", "\\//"}));
  EXPECT_EQ(play.Platforms.at("darwin").Path, "Game.app");
  ASSERT_EQ(play.Params.size(), 6u);
  // Defaults are compared as source text, with quotes and escapes, while min has become a number.
  // An explicit null stays the text "null", which keeps it apart from the absent default of
  // "mode", an empty string.
  EXPECT_EQ(play.Params[0].Default, "2.50");
  EXPECT_EQ(play.Params[0].Min, 1.0);
  EXPECT_EQ(play.Params[1].Default, "[1,  2]");
  EXPECT_EQ(play.Params[2].Default, "\"x\\u0041y\"");
  EXPECT_EQ(play.Params[3].Default, "1e400");
  EXPECT_EQ(play.Params[4].Default, "null");
  EXPECT_EQ(play.Params[5].Default, "");
  EXPECT_TRUE(play.BlocksSharing);
  EXPECT_TRUE(play.HostOnly);

  // The stripped text is plain JSON for another reader too.
  put(d.path + "/stripped.json", filepool::stripJSONComments(kShortcutsWithComments));
  // With -e, jq exits non-zero when the filter gives false or null, and a comment left in the text
  // would already fail its parser.
  std::string cmd = "jq -e '.[1].params[0].default == 2.5' " + d.path + "/stripped.json >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);

  // What a joiner receives and stores keeps the raw values byte for byte.
  std::string wire = filepool::EncodeShortcuts(*list);
  // The encoder puts no spaces between its own tokens, yet the two spaces inside [1,  2] below
  // remain, because raw values are copied and not printed anew.
  EXPECT_THAT(wire, HasSubstr("\"default\":2.50,\"min\":1,\"max\":65535"));
  EXPECT_THAT(wire, HasSubstr("\"default\":[1,  2]"));
  EXPECT_THAT(wire, HasSubstr("\"default\":\"x\\u0041y\""));
  EXPECT_THAT(wire, HasSubstr("\"default\":1e400"));
  // Platforms is a std::map, so darwin is written before linux although the source text has them
  // the other way round.
  EXPECT_THAT(wire, HasSubstr("\"platforms\":{\"darwin\":{\"path\":\"Game.app\"},\"linux\":{\"path\":\"bin/game\"}}"));
  // These 77 characters hold the whole first object and the start of the second, so an empty path
  // or args, or a false flag, written out for "Docs" would show here.
  EXPECT_EQ(wire.substr(0, 77), R"([{"name":"Docs","type":"url","url":"https://docs.example.test//path//x"},{"na)");
  auto again = filepool::DecodeShortcuts(wire);
  ASSERT_TRUE(again) << again.error().Text();
  // The defaulted operator== compares every field, so a value lost on the way out or back in
  // breaks this.
  EXPECT_EQ(*again, *list);
  EXPECT_EQ(filepool::EncodeShortcuts(*again), wire);
}

TEST(ShortcutFiles, BlockCommentsAndCommentsInCommandsFail) {
  TempDir d;
  // Only line comments are stripped, so the block comment reaches the JSON parser and fails there.
  put(d.path + "/shortcuts.json", "[ /* no */ {\"name\": \"a\", \"type\": \"url\", \"url\": \"u\"}]");
  auto s = filepool::LoadShortcuts(d.path);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("json: "));

  // The newline ends the comment before the closing bracket, so this text would load if it were
  // stripped first. The failure therefore shows that commands.json gets no stripping.
  put(d.path + "/commands.json", "[{\"name\": \"a\", \"type\": \"url\", \"url\": \"u\"} // x\n]");
  auto c = filepool::LoadCommands(d.path);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), HasSubstr("json: "));

  // This replaces the broken file, and its text is already in the compact form, so encoding the
  // loaded list must give the same characters.
  put(d.path + "/commands.json", R"([{"name":"Logs","type":"folder","path":"logs","blocks_sharing":true}])");
  auto ok = filepool::LoadCommands(d.path);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].Path, "logs");
  EXPECT_EQ(filepool::EncodeCommands(*ok), R"([{"name":"Logs","type":"folder","path":"logs","blocks_sharing":true}])");

  // A name of the wrong JSON type fails the whole load and is not converted to text.
  put(d.path + "/shortcuts.json", R"([{"name": 5, "type": "url"}])");
  EXPECT_FALSE(filepool::LoadShortcuts(d.path));

  // Missing files and null are empty, not errors.
  TempDir e;
  // The folder is a fresh one, as the first already holds both files.
  EXPECT_TRUE(filepool::LoadShortcuts(e.path).value().empty());
  EXPECT_TRUE(filepool::LoadCommands(e.path).value().empty());
  EXPECT_TRUE(filepool::LoadShortcutOverrides(e.path).value().empty());
  put(e.path + "/shortcuts.json", "null");
  // The null is recognised only once the comment before it is gone, so stripping has to come first
  // for the override file too.
  put(e.path + "/shortcuts.local.json", "// mine\nnull");
  EXPECT_TRUE(filepool::LoadShortcuts(e.path).value().empty());
  EXPECT_TRUE(filepool::LoadShortcutOverrides(e.path).value().empty());
}

TEST(ShortcutParams, RawValuesAsText) {
  struct Case {
    const char* raw;
    const char* text;
  };
  // Numbers pass through a double: 9007199254740993 is 2^53+1 and comes out one lower, and -0.0
  // becomes 0. The fraction 1234567.5 takes exponent form while 123456.5 does not. 1e400 overflows
  // a double and is kept as written, as is text that is not JSON, with outer spaces trimmed.
  Case cases[] = {
      {"", ""},
      {"null", ""},
      {"true", "true"},
      {"false", "false"},
      {"3", "3"},
      {"-7", "-7"},
      {"2.50", "2.5"},
      {"8080.0", "8080"},
      {"8.08e3", "8080"},
      {"0.5", "0.5"},
      {"0.00001", "1e-05"},
      {"0.0001", "0.0001"},
      {"1234567.5", "1.2345675e+06"},
      {"123456.5", "123456.5"},
      {"9007199254740993", "9007199254740992"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"1e21", "1e+21"},
      {"-0.0", "0"},
      {"\"text\"", "text"},
      {"\"a\\\"b\\u00e9\"", "a\"b\xc3\xa9"},
      {" [1, 2] ", "[1, 2]"},
      {"{\"a\": 1}", "{\"a\": 1}"},
      {"1e400", "1e400"},
      {"not json", "not json"},
      {"  \"unterminated ", "\"unterminated"},
  };
  for (const auto& c : cases) EXPECT_EQ(filepool::rawToString(c.raw), c.text) << c.raw;
}

TEST(ShortcutParams, OverridesWinEvenWhenNull) {
  TempDir d;
  put(d.path + "/shortcuts.local.json", R"(// my settings
{
  "Play": {"params": {"port": null, "name": "me // too", "undeclared": 5}},
  "Other": {}
})");
  auto o = filepool::LoadShortcutOverrides(d.path);
  ASSERT_TRUE(o) << o.error().Text();
  ASSERT_TRUE(o->contains("Play"));
  // A null override is stored as raw text and not dropped, since the presence of the key is what
  // beats the default.
  EXPECT_EQ(o->at("Play").Params.at("port"), "null");
  filepool::Shortcut s{.Name = "Play",
                       .Type = "binary",
                       .Path = "p",
                       .Params = {{.Key = "port", .Type = "int", .Default = "3"},
                                  {.Key = "name", .Type = "string", .Default = "\"x\""},
                                  {.Key = "mode", .Type = "bool", .Default = "true"},
                                  {.Key = "none", .Type = "string"}}};
  auto v = filepool::ResolveParams(s, o->at("Play"));
  // Comparing the whole map also proves that "undeclared" is left out. "port" is empty and not 3
  // because null wins, "mode" falls back to its default, and "none" has neither value but still
  // gets an entry.
  EXPECT_EQ(v,
            (std::map<std::string, std::string>{{"port", ""}, {"name", "me // too"}, {"mode", "true"}, {"none", ""}}));
  auto defaults = filepool::ResolveParams(s);
  EXPECT_EQ(defaults.at("port"), "3");
  EXPECT_EQ(defaults.at("name"), "x");
}

TEST(ShortcutValidation, ReportsEveryProblem) {
  using filepool::Param;
  using filepool::Shortcut;
  struct Case {
    const char* what;
    std::vector<Shortcut> list;
    std::vector<std::string> errs;  // compared in any order
  };
  // A repeated name is reported at the later index only, and two empty names count as missing, not
  // as duplicates. One param can earn two messages, as param[2] does. The undeclared {param.dir}
  // occurs four times across path, platform and args but is reported once, and the unclosed
  // reference is ignored.
  std::vector<Case> cases = {
      {"valid",
       {{.Name = "a",
         .Type = "url",
         .URL = "https://x/{param.p}",
         .Params = {{.Key = "p", .Type = "enum", .Options = {"1"}}}}},
       {}},
      {"names",
       {{.Name = "dup", .Type = "url", .URL = "u"},
        {.Name = "dup", .Type = "url", .URL = "u"},
        {.Name = "", .Type = "url", .URL = "u"},
        {.Name = "", .Type = "url", .URL = "u"}},
       {"shortcut[1] (\"dup\"): duplicate name", "shortcut[2] (\"\"): missing name",
        "shortcut[3] (\"\"): missing name"}},
      {"types",
       {{.Name = "a"},
        {.Name = "b", .Type = "url"},
        {.Name = "c", .Type = "folder"},
        {.Name = "d", .Type = "binary"},
        {.Name = "e", .Type = "binary", .Platforms = {{"linux", {""}}, {"darwin", {""}}, {"windows", {"x"}}}},
        {.Name = "f\n", .Type = "app"}},
       {"shortcut[0] (\"a\"): missing type", "shortcut[1] (\"b\"): url type requires url field",
        "shortcut[2] (\"c\"): folder type requires path field",
        "shortcut[3] (\"d\"): binary requires either platforms map or path",
        "shortcut[4] (\"e\"): platforms[linux] missing path", "shortcut[4] (\"e\"): platforms[darwin] missing path",
        "shortcut[5] (\"f\\n\"): unknown type \"app\""}},
      {"params",
       {{.Name = "p",
         .Type = "folder",
         .Path = "x",
         .Params = {{.Key = "", .Type = "int"},
                    {.Key = "k", .Type = "string"},
                    {.Key = "k", .Type = ""},
                    {.Key = "e", .Type = "enum"},
                    {.Key = "z", .Type = "float"}}}},
       {"shortcut[0] (\"p\") param[0] (\"\"): missing key", "shortcut[0] (\"p\") param[2] (\"k\"): duplicate key",
        "shortcut[0] (\"p\") param[2] (\"k\"): missing type",
        "shortcut[0] (\"p\") param[3] (\"e\"): enum requires options",
        "shortcut[0] (\"p\") param[4] (\"z\"): unknown type \"float\""}},
      {"references",
       {{.Name = "r",
         .Type = "binary",
         .Path = "{param.dir}/{param.dir}/{param.ok}",
         .Platforms = {{"linux", {"{param.dir}/{param.plat}"}}},
         .Args = {"{param.dir}", "{param.arg}", "{param.unclosed"},
         .Params = {{.Key = "ok", .Type = "bool"}}}},
       {"shortcut[0] (\"r\"): references undeclared {param.dir}",
        "shortcut[0] (\"r\"): references undeclared {param.plat}",
        "shortcut[0] (\"r\"): references undeclared {param.arg}"}},
  };
  // The matcher pairs each message with exactly one expectation, so a repeated or extra message
  // fails as well as a missing one.
  for (const auto& c : cases)
    EXPECT_THAT(filepool::ValidateShortcuts(c.list), UnorderedElementsAreArray(c.errs)) << c.what;
  EXPECT_TRUE(filepool::extractParamRefs("a {param. b").empty());
  // A reference ends at the first closing brace, giving "a" and not "a}b", and an empty name still
  // counts as a reference.
  EXPECT_EQ(filepool::extractParamRefs("{param.}{param.a}b}"), (std::vector<std::string>{"", "a"}));
}

TEST(ShortcutPlatforms, ProgramForThisSystem) {
  // Keying the maps with the running system's own name keeps the expectations the same on every
  // platform.
  std::string me(filepool::PlatformName());
  using filepool::Shortcut;
  EXPECT_EQ(filepool::PickPlatform({.Type = "binary", .Path = "run"}), "run");
  EXPECT_EQ(filepool::PickPlatform({.Type = "binary"}), std::nullopt);
  EXPECT_EQ(filepool::PickPlatform({.Type = "url", .Path = "run"}), std::nullopt);
  // Path counts only while the platforms map is empty. Once the map has entries, a missing system
  // or an empty path for this one gives none, with no fallback to "run".
  EXPECT_EQ(filepool::PickPlatform({.Type = "binary", .Path = "run", .Platforms = {{"plan9", {"x"}}}}), std::nullopt);
  EXPECT_EQ(filepool::PickPlatform({.Type = "binary", .Path = "run", .Platforms = {{me, {""}}}}), std::nullopt);
  EXPECT_EQ(filepool::PickPlatform({.Type = "binary", .Path = "run", .Platforms = {{me, {"mine"}}}}), "mine");
}

}  // namespace
