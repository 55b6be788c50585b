// The lanternweir-launcher program end to end: installed from the release
// server stand-in, the stand-in app started, a link handed over, the
// restart asked with status 42 honoured under a terminal.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "identity/identity.h"
#include "launcher/src/core/testdata/release_rig.h"

namespace fs = std::filesystem;
using launcher::testing::ReleaseRig;

namespace {

const std::string kSrc = LW_SOURCE_DIR;
const std::string kBin = LW_LAUNCHER_BIN;

class LauncherProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    LW_REQUIRE_PEER(testutil::Have("openssl") && testutil::Have("python3") && testutil::Have("script"),
                    "openssl, python3 and script (util-linux)");
    ASSERT_TRUE(rig.ok);
    port = launcher::testing::FreePort();
    install = rig.dir / "app";
    data = rig.dir / "data";
    config = rig.dir / "config.yaml";
    rec = rig.dir / "rec";
    ASSERT_TRUE(base::AtomicWrite(config, rig.ConfigYAML(install, data, port), 0644));
    std::string file = fs::path(rig.TarGz("app.tar.gz", {{"bin/lanternweir", ReleaseRig::AppScript(kSrc, "1.0.0")}})).filename();
    rig.Publish({{.version = "1.0.0", .file = file}});
  }
  // The launcher's environment: the test CA, a temporary home, the stand-in
  // app's settings.
  std::string Env(const std::string& extra = "") const {
    return "HOME=" + rig.dir.path + " XDG_DATA_HOME=" + rig.dir.path + "/xdg LANTERNWEIR_EXTRA_CA=" + rig.ca +
           " STUB_RECORD=" + rec + " STUB_PORT=" + std::to_string(port) + " STUB_DATA=" + data + " LANTERNWEIR_HAS_TERMINAL=1 " + extra + " ";
  }
  std::vector<base::Json> Records(const char* kind) const {
    std::vector<base::Json> out;
    std::string text = base::ReadFile(rec).value_or("");
    for (size_t s = 0, e; (e = text.find('\n', s)) != std::string::npos; s = e + 1) {
      auto j = base::ParseJson(text.substr(s, e - s));
      if (j && j->contains(kind)) out.push_back(*j);
    }
    return out;
  }
  // Runs under a pseudo terminal, so the launcher waits for the app.
  testutil::Output InTerminal(const std::string& cmd) const {
    std::string script = rig.dir / "interm.sh";
    (void)base::AtomicWrite(script, cmd + "\n", 0755);  // a missing script fails the run below
    return testutil::Run("script -qfec 'sh " + script + "' /dev/null");
  }

  ReleaseRig rig{kSrc};
  int port = 0;
  std::string install, data, config, rec;
};

TEST_F(LauncherProgram, InstallsStartsTheAppAndHandsItTheLink) {
  auto o = testutil::Run(Env() + kBin + " -config " + config + " 'lanternweir://h.example?t=1' </dev/null 2>&1");
  ASSERT_EQ(o.status, 0) << o.out;
  ASSERT_TRUE(testutil::Eventually([&] { return !Records("line").empty(); }));
  auto runs = Records("argv");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], base::Json::array());
  EXPECT_EQ(runs[0]["cwd"], install + "/current/bin");
  auto line = base::ParseJson(Records("line")[0]["line"].get<std::string>());
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["mapped"]["args"], base::Json({"join", "--host=h.example"}));
  // The first install registered the scheme under the temporary home.
  EXPECT_TRUE(fs::exists(rig.dir / "xdg/applications/net.lanternweir.lanternweir.desktop")) << o.out;

  // A running app gets the link; no second app starts. The first app
  // lingers a moment after its link, and the next one needs its port.
  auto answers = [&] {
    return testutil::Run("python3 -c 'import socket;socket.create_connection((\"127.0.0.1\"," + std::to_string(port) +
                         "),1)' 2>/dev/null").status == 0;
  };
  ASSERT_TRUE(testutil::Eventually([&] { return !answers(); }));
  testutil::Process app(Env("STUB_LINGER=30") + "exec python3 " + kSrc + "/launcher/src/core/testdata/stub_app.py");
  ASSERT_TRUE(testutil::Eventually([&] { return Records("argv").size() == 2; }));
  ASSERT_TRUE(testutil::Eventually(answers));
  o = testutil::Run(Env() + kBin + " -config " + config + " 'lanternweir://other.example' </dev/null 2>&1");
  EXPECT_EQ(o.status, 0) << o.out;
  ASSERT_TRUE(testutil::Eventually([&] {
    for (const auto& r : Records("line")) {
      if (r["line"].get<std::string>().find("other.example") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(Records("argv").size(), 2u);
}

TEST_F(LauncherProgram, RestartOn42WithTheIdentityTheAppNamed) {
  // An identity's IPC port lies in the range the system also hands out for
  // outgoing connections: take one whose port nothing holds right now, so the
  // stand-in app can listen there while other tests run.
  auto id = identity::Generate();
  for (int i = 0; id && i < 64 && !testutil::PortFree(identity::IPCPort(id->Ed25519Public)); i++)
    id = identity::Generate();
  ASSERT_TRUE(id);
  std::string fp = identity::Fingerprint(id->Ed25519Public);
  ASSERT_TRUE(base::MkdirAll(identity::IdentityDir(data, fp), 0700));
  ASSERT_TRUE(id->Save(identity::IdentityDir(data, fp)));
  int idPort = identity::IPCPort(id->Ed25519Public);
  // The identity named by the restart file is taken without asking.
  auto named = [&] { ASSERT_TRUE(base::AtomicWrite(data + "/restart-identity", fp + "\n", 0644)); };
  named();
  auto o = InTerminal(Env("STUB_EXITS=42,0 STUB_LINGER=0.3 STUB_RESTART=" + fp + " STUB_ID_PORT=" +
                          std::to_string(idPort)) + kBin + " -config " + config);
  EXPECT_EQ(o.status, 0) << o.out;
  auto runs = Records("argv");
  ASSERT_EQ(runs.size(), 2u) << o.out;
  EXPECT_EQ(runs[0]["argv"], base::Json({"--identity", fp}));
  EXPECT_EQ(runs[1]["argv"], base::Json({"--identity", fp}));
  EXPECT_FALSE(fs::exists(data + "/restart-identity"));

  // An app that quits before the launcher ever saw it listening (it may live
  // less than one probe interval) is restarted all the same, not timed out.
  fs::remove(rec);
  named();
  o = InTerminal(Env("STUB_EXITS=42,0 STUB_SILENT_RUNS=1 STUB_LINGER=0.3 STUB_RESTART=" + fp + " STUB_ID_PORT=" +
                     std::to_string(idPort)) + kBin + " -config " + config);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(Records("argv").size(), 2u) << o.out;
  // Without a terminal nobody waits on it: its early end is the failure.
  fs::remove(rec);
  o = testutil::Run(Env("STUB_EXITS=0 STUB_SILENT_RUNS=1") + kBin + " -config " + config + " </dev/null 2>&1");
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.out.find("error during launch/wait: the app ended with status 0 before it listened on"), std::string::npos)
      << o.out;

  // The app's own status comes back; -dev turns the restart loop off.
  fs::remove(rec);
  named();
  o = InTerminal(Env("STUB_EXITS=3 STUB_LINGER=0.3 STUB_ID_PORT=" + std::to_string(idPort)) + kBin + " -config " + config);
  EXPECT_EQ(o.status, 3) << o.out;
  fs::remove(rec);
  named();
  o = InTerminal(Env("STUB_EXITS=42 STUB_LINGER=0.3 STUB_ID_PORT=" + std::to_string(idPort)) + kBin + " -config " + config + " -dev " + install +
                 "/current/bin/lanternweir");
  EXPECT_EQ(o.status, 42) << o.out;
  EXPECT_EQ(Records("argv").size(), 1u);
}

TEST_F(LauncherProgram, OneShotOptionsAndFatalSteps) {
  std::string broken = rig.dir / "broken.yaml";
  ASSERT_TRUE(base::AtomicWrite(broken, "ipc_port: [\n", 0644));
  struct Case {
    const char* name;
    std::string args;
    int status;
    std::string out;  // a prefix of the combined output
  };
  std::vector<Case> cases = {
      {"version before config", "-config " + broken + " -version", 0, "0.3.0-beta.1\n"},
      {"parsing stops at the link", "-config " + broken + " lanternweir://x -version", 1, "error during load config: "},
      {"uninstall", "--uninstall", 2, "Uninstall requested. Placeholder: not implemented yet.\n"},
      {"unknown option", "-nope", 2, "flag provided but not defined: -nope\n"},
      {"print paths", "-config=" + config + " -print-paths", 0,
       "{\"install_dir\":\"" + install + "\",\"data_dir\":\"" + data + "\"}\n"},
      {"dev binary missing", "-config " + config + " -dev /nonexistent/app", 1,
       "error during dev install: open dev binary: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = testutil::Run(Env() + kBin + " " + c.args + " </dev/null 2>&1");
    EXPECT_EQ(o.status, c.status) << o.out;
    EXPECT_TRUE(o.out.starts_with(c.out)) << o.out;
  }
  // An unsigned manifest with nothing installed: fatal, nothing installed.
  fs::remove(rig.root + "/manifest.sig.b64");
  auto o = testutil::Run(Env() + kBin + " -config " + config + " </dev/null 2>&1");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.out.starts_with("error during update check: manifest signature: ")) << o.out;
  EXPECT_FALSE(fs::exists(install + "/current/bin/lanternweir"));
}

}  // namespace
