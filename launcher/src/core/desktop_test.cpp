// Desktop integration with real xdg-utils on a temporary home, the macOS
// bundle writer with a stub registrar, and the terminal wrapper, each with
// programs that record the arguments they receive.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "launcher/src/core/desktop.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

// Arguments that break naive quoting.
const std::vector<std::string> kHardArgs = {"'", "\"", "\\", "$x", "`id`", "a b", "line\nbreak", "é", ""};

// A program that appends its arguments as one JSON array line to `rec`.
std::string Recorder(const std::string& path, const std::string& rec) {
  (void)base::MkdirAll(base::DirOf(path), 0755);  // checked by the write below
  std::string py = "#!/usr/bin/env python3\nimport json, os, sys\nwith open(" + base::JsonCompact(base::Json(rec)) +
                   ", 'a') as f:\n  f.write(json.dumps({'argv': sys.argv[1:], 'marker': os.environ.get("
                   "'LANTERNWEIR_HAS_TERMINAL')}) + '\\n')\n";
  EXPECT_TRUE(base::AtomicWrite(path, py, 0755));
  return path;
}

base::Json LastRecord(const std::string& rec) {
  std::string text = base::ReadFile(rec).value_or("");
  if (text.empty()) return nullptr;
  text.pop_back();
  auto j = base::ParseJson(text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1));
  return j ? *j : base::Json(nullptr);
}

TEST(Desktop, LinuxSchemeRegistrationOpensTheLauncherWithTheLink) {
  LW_REQUIRE_PEER(testutil::Have("xdg-mime") && testutil::Have("xdg-open") && testutil::Have("desktop-file-validate"),
                  "xdg-utils and desktop-file-utils");
  testutil::TempDir t("xdg");
  ::setenv("HOME", t.path.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (t / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (t / "config").c_str(), 1);
  ::unsetenv("XDG_DATA_DIRS");
  ::unsetenv("BROWSER");
  std::string rec = t / "rec";
  std::string stub = Recorder(t / "bin/launcher", rec);
  launcher::SchemeTarget target{stub, t.path, "xdg-mime", t / "data"};
  ASSERT_TRUE(base::MkdirAll(t / "config", 0755));
  auto st = launcher::RegisterURLSchemeLinux(target, "lanternweir", "LanternWeir");
  ASSERT_TRUE(st) << st.error().Text();
  std::string file = t / "data/applications/net.lanternweir.lanternweir.desktop";
  auto v = testutil::Run("desktop-file-validate '" + file + "' 2>&1");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "") << base::ReadFile(file).value_or("");
  EXPECT_EQ(testutil::Run("xdg-mime query default x-scheme-handler/lanternweir").out, "net.lanternweir.lanternweir.desktop\n");

  // xdg-open consults scheme handlers only when it sees a display; none is
  // needed here, so a name that no server answers is enough.
  auto o = testutil::Run("env -u WAYLAND_DISPLAY XDG_CURRENT_DESKTOP= DISPLAY=:lw-none xdg-open 'lanternweir://h.example?ch=1&t=X' 2>&1");
  EXPECT_EQ(o.status, 0) << o.out;
  ASSERT_TRUE(testutil::Eventually([&] { return !LastRecord(rec).is_null(); })) << o.out;
  EXPECT_EQ(LastRecord(rec)["argv"], base::Json({"lanternweir://h.example?ch=1&t=X"}));

  // A launcher path with reserved characters is quoted by the entry rules
  // and the file still validates.
  std::string odd = Recorder(t / "bin dir/la'unch$er\\x%", rec);
  ASSERT_TRUE(launcher::RegisterURLSchemeLinux({odd, t.path, "xdg-mime", t / "data"}, "lanternweir", "LanternWeir"));
  std::string entry = base::ReadFile(file).value_or("");
  EXPECT_NE(entry.find("Exec=\"" + t.path + "/bin dir/la'unch\\\\$er\\\\\\\\x%%\" %u\n"), std::string::npos) << entry;
  v = testutil::Run("desktop-file-validate '" + file + "' 2>&1");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "") << entry;

  // A registrar that fails is reported after the file was written.
  std::string bad = t / "bad-registrar";
  ASSERT_TRUE(base::AtomicWrite(bad, "#!/bin/sh\nexit 1\n", 0755));
  fs::remove(file);
  st = launcher::RegisterURLSchemeLinux({stub, t.path, bad, t / "data"}, "lanternweir", "LanternWeir");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "xdg-mime: exit status 1");
  EXPECT_TRUE(fs::exists(file));
}

TEST(Desktop, MacBundleQuotesTheWrapperAndEscapesInfoPlist) {
  LW_REQUIRE_PEER(testutil::Have("xmllint") && testutil::Have("python3"), "xmllint (libxml2-utils) and python3");
  testutil::TempDir t("bundle");
  std::string rec = t / "rec";
  std::string launcherPath = Recorder(t / "it's a \"launcher\" $HOME\\x", rec);
  std::string regRec = t / "reg";
  std::string registrar = Recorder(t / "lsregister", regRec);
  const std::string app = "My App & <Co>";
  auto st = launcher::RegisterURLSchemeDarwin({launcherPath, t.path, registrar}, "lanternweir", app);
  ASSERT_TRUE(st) << st.error().Text();
  std::string bundle = t / ("Applications/" + app + ".app");
  EXPECT_EQ(LastRecord(regRec)["argv"], base::Json({"-f", bundle}));
  std::string plist = bundle + "/Contents/Info.plist";
  EXPECT_EQ(testutil::Run("xmllint --noout --nonet '" + plist + "' 2>&1").status, 0);
  auto names = testutil::Run("python3 -c 'import plistlib,sys;p=plistlib.load(open(sys.argv[1],\"rb\"));"
                             "print(p[\"CFBundleName\"]);print(p[\"CFBundleIdentifier\"]);"
                             "print(p[\"CFBundleURLTypes\"][0][\"CFBundleURLSchemes\"][0])' '" + plist + "'");
  EXPECT_EQ(names.out, app + "\nnet.lanternweir.my-app-&-<co>\nlanternweir\n");

  // The wrapper script runs the launcher with every argument unchanged.
  std::string cmd = "'" + bundle + "/Contents/MacOS/" + app + "'";
  for (const auto& a : kHardArgs) cmd += " " + launcher::ShQuote(a);
  EXPECT_EQ(testutil::Run(cmd).status, 0);
  EXPECT_EQ(LastRecord(rec)["argv"], base::Json(kHardArgs));

  // A failing registrar: "lsregister: ..." after both files exist.
  std::string bad = t / "bad";
  ASSERT_TRUE(base::AtomicWrite(bad, "#!/bin/sh\nexit 1\n", 0755));
  fs::remove_all(t / "Applications");
  st = launcher::RegisterURLSchemeDarwin({launcherPath, t.path, bad}, "lanternweir", app);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "lsregister: exit status 1");
  EXPECT_TRUE(fs::exists(plist));
  EXPECT_TRUE(fs::exists(bundle + "/Contents/MacOS/" + app));
}

TEST(Desktop, TerminalWrapperPassesArgumentsUnchangedAndDropsTheMarker) {
  testutil::TempDir t("term");
  std::string rec = t / "rec";
  std::string target = Recorder(t / "app's dir/app", rec);
  // A stand-in terminal emulator: runs what follows "-e", as the real one
  // does in its new window, with the marker set in its own environment.
  std::string term = t / "x-terminal-emulator";
  ASSERT_TRUE(base::AtomicWrite(term, "#!/bin/sh\n[ \"$1\" = -e ] || exit 9\nshift\nexec \"$@\"\n", 0755));
  auto c = launcher::WrapInTerminalLinux(term, target, kHardArgs);
  ASSERT_TRUE(c);
  std::string cmd = "LANTERNWEIR_HAS_TERMINAL=1 " + launcher::ShQuote(c->program);
  for (const auto& a : c->args) cmd += " " + launcher::ShQuote(a);
  EXPECT_EQ(testutil::Run(cmd).status, 0);
  auto r = LastRecord(rec);
  EXPECT_EQ(r["argv"], base::Json(kHardArgs));
  EXPECT_TRUE(r["marker"].is_null());
  EXPECT_FALSE(launcher::WrapInTerminalLinux("", target, {}));

  auto mac = launcher::WrapInTerminalDarwin("/A \"b\"\\c", {"it's"});
  EXPECT_EQ(mac.program, "/usr/bin/osascript");
  EXPECT_EQ(mac.args, (std::vector<std::string>{
                          "-e", R"(tell application "Terminal" to do script "'/A \"b\"\\c' 'it'\"'\"'s'")"}));
}

}  // namespace
