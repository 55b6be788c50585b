/*
 * Checks how launcher configuration goes from YAML text to a validated record, and which install
 * and data folders come out for each system. The tests pass the system name, the environment map
 * and the home folder as arguments, so the expected paths do not depend on the machine that runs
 * them. Two of the tests are tables whose rows run through one loop, with SCOPED_TRACE naming the
 * row in a failure. No state is carried from one row to the next.
 */
#include <gtest/gtest.h>

#include "launcher/src/core/config.h"
#include "launcher/src/core/manifest.h"

namespace {

using launcher::EnvMap;

TEST(Config, BuiltInDocumentLoadsAndFollowsTheSystemRule) {
  // With an empty environment the linux folders fall back to .local/state and .local/share under
  // the home passed in.
  auto c = launcher::LoadConfigBytes(launcher::kEmbeddedConfig, "linux", {}, "/home/u");
  ASSERT_TRUE(c) << c.error().Text();
  // 59596 and beta differ from the defaults 59595 and stable, so these two checks show that the
  // values come from the document.
  EXPECT_EQ(c->IPCPort, 59596);
  EXPECT_EQ(c->UpdateChannel, "beta");
  EXPECT_EQ(c->DataDir, "/home/u/.local/state/LanternWeir");
  EXPECT_EQ(c->InstallDir, "/home/u/.local/share/LanternWeir/app");
  EXPECT_EQ(c->DeeplinkToArgs.ArgsTemplate.size(), 3u);
  EXPECT_TRUE(c->NeedsTerminal);
  EXPECT_TRUE(launcher::ParseEd25519PublicKeyPEM(c->PublicKeyPEM)) << "the built-in key is an Ed25519 key";
  auto mac = launcher::LoadConfigBytes(launcher::kEmbeddedConfig, "darwin", {}, "/Users/u");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->DataDir, "/Users/u/Library/Application Support/LanternWeir");
  EXPECT_EQ(mac->InstallDir, "/Users/u/Library/Application Support/LanternWeir/app");
}

TEST(Config, DocumentsAreDecodedDefaultedAndValidated) {
  // Holds just the five required keys, so a row that appends one line tests that key while
  // defaults fill the rest.
  const std::string base =
      "app_name: A\nurl_scheme: s\nmanifest_url: https://x/m.json\npublic_key_pem: k\nchild_binary_name: c\n";
  struct Case {
    const char* name;
    std::string doc;
    std::string err;  // empty: valid
    int64_t port = 0;
    std::string channel{};
  };
  // A row's port and channel are compared only when err is empty. A missing port becomes 59595,
  // but -1 and 70000 are refused, not replaced. A channel is lower-cased, and a blank one becomes
  // stable.
  std::vector<Case> cases = {
      {"empty document", "",
       "app_name is required; url_scheme is required and must start with a letter (RFC 3986-ish); manifest_url is "
       "required; public_key_pem is required; child_binary_name is required"},
      {"port absent", base, "", 59595, "stable"},
      {"port 70000", base + "ipc_port: 70000\n", "ipc_port must be between 1 and 65535"},
      {"port -1", base + "ipc_port: -1\n", "ipc_port must be between 1 and 65535"},
      {"port as text", base + "ipc_port: abc\n", "yaml: "},
      {"channel Beta", base + "update_channel: Beta\n", "", 59595, "beta"},
      {"channel blank", base + "update_channel: '  '\n", "", 59595, "stable"},
      {"scheme with blanks", "app_name: A\nurl_scheme: ' web+x '\nmanifest_url: u\npublic_key_pem: k\nchild_binary_name: c\n", "",
       59595, "stable"},
      {"scheme starting with a digit", "app_name: A\nurl_scheme: 9x\nmanifest_url: u\npublic_key_pem: k\nchild_binary_name: c\n",
       "url_scheme is required and must start with a letter (RFC 3986-ish)"},
      {"unknown keys ignored", base + "whatever: 1\n", "", 59595, "stable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = launcher::LoadConfigBytes(c.doc, "linux", {}, "/h");
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      // Comparing the start is enough: for a port given as text the row fixes "yaml: " and leaves
      // the parser's wording open.
      EXPECT_TRUE(r.error().Text().starts_with(c.err)) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->IPCPort, c.port);
    EXPECT_EQ(r->UpdateChannel, c.channel);
  }
}

TEST(Config, PathRulesForEachSystem) {
  struct Case {
    const char* name;
    std::string app, inst, data, sys;
    EnvMap env;
    std::string home, wantInst, wantData;
  };
  // An override replaces its own folder alone: with data set to /d, the install folder still
  // follows the home rule.
  std::vector<Case> cases = {
      {"darwin", "LanternWeir", "", "", "darwin", {}, "/Users/u/", "/Users/u/Library/Application Support/LanternWeir/app",
       "/Users/u/Library/Application Support/LanternWeir"},
      {"darwin data override keeps default install", "A", "", "/d", "macOS", {}, "/U", "/U/Library/Application Support/A/app",
       "/d"},
      {"slash and backslash in name", "a/b\\c", "", "", "linux", {}, "/h", "/h/.local/share/a-b-c/app",
       "/h/.local/state/a-b-c"},
      {"linux XDG", "A", "", "", "linux", {{"XDG_DATA_HOME", "/x/d"}, {"XDG_STATE_HOME", "/x/s"}}, "/h", "/x/d/A/app", "/x/s/A"},
      {"override kept untrimmed", "A", " /i ", "", "linux", {}, "/h", " /i ", "/h/.local/state/A"},
      {"windows home with slashes", "A", "", "", "windows", {}, "C:/Users/u/", "C:\\Users\\u\\AppData\\Local\\A\\app",
       "C:\\Users\\u\\AppData\\Local\\A"},
      {"windows lower-case LOCALAPPDATA", "A", "", "", "Windows", {{"localappdata", "D:\\L"}}, "C:\\u", "D:\\L\\A\\app",
       "D:\\L\\A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [i, d] = launcher::ResolvePaths(c.app, c.inst, c.data, c.sys, c.env, c.home);
    EXPECT_EQ(i, c.wantInst);
    EXPECT_EQ(d, c.wantData);
  }
  // Runs of separators collapse to one backslash across part borders, and the empty part adds
  // none.
  EXPECT_EQ(launcher::JoinWindows({"C:\\\\a\\", "", "/b//c"}), "C:\\a\\b\\c");
  // The split is at the first "=", so B keeps x=y, and the later A=2 replaces A=1.
  auto env = launcher::EnvToMap({"A=1", "=skip", "noeq", "B=x=y", "A=2"});
  EXPECT_EQ(env, (EnvMap{{"A", "2"}, {"B", "x=y"}}));
  EXPECT_EQ(launcher::GetEnv({{"Path", "p"}}, "PATH"), "p");
}

}  // namespace
