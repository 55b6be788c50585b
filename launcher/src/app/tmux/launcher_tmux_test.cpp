// The real launcher in tmux, as a person meets it: the picker on its own
// terminal, the update screen during an install from the release stand-in,
// a remote opened through an `ssh` that records its arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/json.h"
#include "launcher/src/app/identities.h"
#include "launcher/src/app/remotes.h"
#include "launcher/src/core/deeplink.h"
#include "launcher/src/core/desktop.h"
#include "channel/invite.h"
#include "launcher/src/core/testdata/release_rig.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::testing::ReleaseRig;

const std::string kSrc = LW_SOURCE_DIR;
const std::string kBin = LW_LAUNCHER_BIN;

class LauncherTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    LW_REQUIRE_PEER(testutil::Have("tmux") && testutil::Have("openssl") && testutil::Have("python3"),
                    "tmux, openssl and python3");
    ASSERT_TRUE(rig.ok);
    sock = testutil::UniqueName("lwlaunch");
    port = launcher::testing::FreePort();
    install = rig.dir / "app";
    data = rig.dir / "data";
    config = rig.dir / "config.yaml";
    rec = rig.dir / "rec";
    ASSERT_TRUE(base::AtomicWrite(config, rig.ConfigYAML(install, data, port), 0644));
    ASSERT_TRUE(base::MkdirAll(rig.dir / "bin", 0755));
  }
  void TearDown() override {
    if (!sock.empty()) testutil::Run(tmux() + " kill-server 2>/dev/null");
  }
  std::string tmux() const { return "tmux -u -L " + sock + " -f /dev/null"; }

  // Publishes `version` of the stand-in app; `prefix` picks a server mode.
  void Release(const std::string& version, const std::string& prefix = "", const std::string& sha = "") {
    std::string file =
        fs::path(rig.TarGz("app-" + version + ".tar.gz", {{"bin/lanternweir", ReleaseRig::AppScript(kSrc, version)}}))
            .filename();
    rels.push_back({.version = version, .file = file, .sha = sha, .urlPrefix = prefix});
    rig.Publish(rels);
  }
  std::string Env(const std::string& extra = "") const {
    return "HOME=" + rig.dir.path + " XDG_DATA_HOME=" + rig.dir.path + "/xdg LANTERNWEIR_EXTRA_CA=" + rig.ca +
           " STUB_RECORD=" + rec + " STUB_PORT=" + std::to_string(port) + " STUB_DATA=" + data +
           " STUB_LINGER=0.3 PATH=" + (rig.dir / "bin") + ":$PATH LANG=C.UTF-8 " + extra + " ";
  }
  // Runs the launcher on the session's terminal; its status lands in rc.
  void Start(const std::string& args, const std::string& extraEnv = "") {
    std::string d = rig.dir.path;
    std::ofstream(d + "/run.sh") << "unset LANTERNWEIR_HAS_TERMINAL\n"
                                 << Env(extraEnv) << kBin << " -config " << config << " " << args << " 2> " << d
                                 << "/stderr\necho $? > " << d << "/rc.tmp; mv " << d << "/rc.tmp " << d
                                 << "/rc; sleep 600\n";
    testutil::Run("LANG=C.UTF-8 " + tmux() + " new-session -d -x 100 -y 30 'sh " + d + "/run.sh'");
  }
  std::string Screen() { return testutil::Run(tmux() + " capture-pane -p").out; }
  bool WaitFor(const std::string& text, std::chrono::milliseconds wait = 30s) {
    return testutil::Eventually([&] { return Screen().find(text) != std::string::npos; }, wait);
  }
  void Keys(const std::string& keys) { testutil::Run(tmux() + " send-keys " + keys); }
  std::string Rc() {
    testutil::Eventually([&] { return fs::exists(rig.dir / "rc"); }, 30s);
    return std::string(base::TrimSpace(base::ReadFile(rig.dir / "rc").value_or("")));
  }
  // A new identity whose IPC port nothing holds now: the port follows from
  // the key, and its range is shared with the outgoing connections of
  // everything running here, so a stand-in app could otherwise not listen.
  base::Result<identity::Identity> FreshIdentity(const std::string& nickname, const std::string& palette,
                                                 const std::string& base = "") {
    const std::string& dir = base.empty() ? data : base;
    for (int i = 0; i < 64; i++) {
      auto id = launcher::CreateIdentity(dir, nickname, palette);
      if (!id || testutil::PortFree(identity::IPCPort(id->Ed25519Public))) return id;
      fs::remove_all(identity::IdentityDir(dir, identity::Fingerprint(id->Ed25519Public)));
    }
    return launcher::CreateIdentity(dir, nickname, palette);
  }
  std::vector<base::Json> Runs() const {
    std::vector<base::Json> out;
    std::istringstream in(base::ReadFile(rec).value_or(""));
    for (std::string l; std::getline(in, l);) {
      auto j = base::ParseJson(l);
      if (j && j->contains("argv")) out.push_back((*j)["argv"]);
    }
    return out;
  }

  ReleaseRig rig{kSrc};
  std::vector<ReleaseRig::Rel> rels;
  std::string sock, install, data, config, rec;
  int port = 0;
};

TEST_F(LauncherTmux, PickerChoosesAnIdentityThenTheFirstInstallShowsProgress) {
  Release("1.0.0", "slow/");
  auto alice = FreshIdentity("alice", "cyan");
  auto bob = FreshIdentity("bob", "orange");
  ASSERT_TRUE(alice && bob);
  ASSERT_TRUE(launcher::SaveRemotes(data, {{"dev", "box", 2222}}));
  auto listed = launcher::ListIdentities(data);
  ASSERT_TRUE(listed);
  bool bobFirst = (*listed)[0].Nickname == "bob";
  std::string fp = identity::Fingerprint(bob->Ed25519Public);

  Start("", "STUB_ID_PORT=" + std::to_string(identity::IPCPort(bob->Ed25519Public)));
  ASSERT_TRUE(WaitFor("+ add remote")) << Screen();
  std::string s = Screen();
  EXPECT_NE(s.find("alice"), std::string::npos) << s;
  EXPECT_NE(s.find("orange"), std::string::npos) << s;
  EXPECT_NE(s.find("ssh box:2222"), std::string::npos) << s;
  Keys(bobFirst ? "Enter" : "j Enter");

  ASSERT_TRUE(WaitFor("Updating LanternWeir  →  v1.0.0")) << Screen();
  EXPECT_TRUE(WaitFor("Downloading")) << Screen();
  EXPECT_EQ(Rc(), "0") << base::ReadFile(rig.dir / "stderr").value_or("") << Screen();
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], base::Json({"--identity", fp}));
  EXPECT_TRUE(fs::exists(install + "/current/bin/lanternweir"));
}

TEST_F(LauncherTmux, AppAskingForAnotherIdentityIsStartedAgainWithIt) {
  Release("1.0.0");
  auto alice = FreshIdentity("alice", "cyan");
  auto bob = FreshIdentity("bob", "orange");
  ASSERT_TRUE(alice && bob);
  auto listed = launcher::ListIdentities(data);
  ASSERT_TRUE(listed);
  bool aliceFirst = (*listed)[0].Nickname == "alice";
  std::string fpA = identity::Fingerprint(alice->Ed25519Public), fpB = identity::Fingerprint(bob->Ed25519Public);

  // The first run exits 42 naming bob; the second ends normally.
  Start("", "STUB_EXITS=42,0 STUB_RESTART=" + fpB);
  ASSERT_TRUE(WaitFor("+ add remote")) << Screen();
  Keys(aliceFirst ? "Enter" : "j Enter");
  EXPECT_EQ(Rc(), "0") << base::ReadFile(rig.dir / "stderr").value_or("") << Screen();
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u) << Screen();
  EXPECT_EQ(runs[0], base::Json({"--identity", fpA}));
  EXPECT_EQ(runs[1], base::Json({"--identity", fpB}));
  EXPECT_FALSE(fs::exists(data + "/restart-identity"));
}

TEST_F(LauncherTmux, FailedUpdateShowsTheErrorAndTheInstalledReleaseStarts) {
  Release("1.0.0");
  auto first = testutil::Run(Env("LANTERNWEIR_HAS_TERMINAL=1") + kBin + " -config " + config + " -no-launch </dev/null 2>&1");
  ASSERT_EQ(first.status, 0) << first.out;
  Release("2.0.0", "", std::string(64, '0'));
  auto id = FreshIdentity("solo", "green");
  ASSERT_TRUE(id);

  Start("", "STUB_ID_PORT=" + std::to_string(identity::IPCPort(id->Ed25519Public)));
  ASSERT_TRUE(WaitFor("solo")) << Screen();
  Keys("Enter");
  ASSERT_TRUE(WaitFor("enter continue")) << Screen();
  std::string s = Screen();
  EXPECT_NE(s.find("Updating LanternWeir  →  v2.0.0"), std::string::npos) << s;
  EXPECT_NE(s.find("! sha256"), std::string::npos) << s;
  Keys("Enter");
  EXPECT_EQ(Rc(), "0") << base::ReadFile(rig.dir / "stderr").value_or("");
  EXPECT_EQ(Runs().size(), 1u);
  EXPECT_NE(base::ReadFile(install + "/current/bin/lanternweir").value_or("").find("# 1.0.0"), std::string::npos);
}

// The real app, packed into a release: the launcher installs and starts it;
// an invite link opened while it runs goes through a second launcher to the
// app's IPC port, and the app starts joining (a domain that never resolves).
TEST_F(LauncherTmux, RealAppInstalledThenAnInviteLinkReachesItAndStartsAJoin) {
  LW_REQUIRE_PEER(testutil::Have("strip"), "binutils");
  std::string stage = rig.dir / "src-real";
  ASSERT_TRUE(base::MkdirAll(stage + "/bin", 0755));
  // Without its debug sections: the same program, a tenth of the bytes to pack.
  ASSERT_EQ(testutil::Run("strip -o " + stage + "/bin/lanternweir " + LW_APP).status, 0);
  ASSERT_EQ(testutil::Run("tar -czf " + rig.root + "/real.tar.gz -C " + stage + " bin").status, 0);
  rels.push_back({.version = "1.0.0", .file = "real.tar.gz"});
  rig.Publish(rels);

  // The app keeps its data under XDG_STATE_HOME; the launcher looks there too.
  std::string state = rig.dir / "state";
  std::string appData = state + "/LanternWeir";
  ASSERT_TRUE(base::AtomicWrite(config, rig.ConfigYAML(install, appData, port), 0644));
  auto id = FreshIdentity("solo", "green", appData);
  ASSERT_TRUE(id);
  std::string fp = identity::Fingerprint(id->Ed25519Public);
  std::string idDir = identity::IdentityDir(appData, fp);
  std::string ipc = "127.0.0.1:" + std::to_string(identity::IPCPort(id->Ed25519Public));
  std::string env = "XDG_STATE_HOME=" + state + " TERM=xterm-256color";

  Start("", env);
  ASSERT_TRUE(WaitFor("solo")) << Screen();
  Keys("Enter");
  ASSERT_TRUE(WaitFor("tab/1-3 nav", 60s)) << Screen() << base::ReadFile(rig.dir / "stderr").value_or("");
  ASSERT_TRUE(testutil::Eventually([&] { return launcher::IsTCPListening(ipc, 200ms); }, 30s));
  EXPECT_NE(base::ReadFile(install + "/current/installed.json").value_or("").find("\"1.0.0\""), std::string::npos);

  // An invite of a channel on a domain that never resolves.
  auto host = identity::Generate();
  ASSERT_TRUE(host);
  std::string domain = testutil::UniqueName("lw-nowhere") + ".invalid";
  channel::Channel lobby;
  lobby.ID = 7;
  lobby.Name = "lobby";
  auto token = channel::IssueInvite(host->Ed25519Private, domain, lobby);
  ASSERT_TRUE(token);
  std::string link = channel::InviteDeeplink(*token);
  ASSERT_FALSE(link.empty());

  // The link opened as a desktop does it: a second launcher in a terminal of
  // its own, where the picker marks the identity that answers.
  std::string d = rig.dir.path;
  std::ofstream(d + "/run2.sh") << Env(env) << kBin << " -config " << config << " " << launcher::ShQuote(link) << " 2> "
                                << d << "/stderr2\necho $? > " << d << "/rc2.tmp; mv " << d << "/rc2.tmp " << d
                                << "/rc2; sleep 600\n";
  testutil::Run(tmux() + " new-window 'sh " + d + "/run2.sh'");
  ASSERT_TRUE(WaitFor("solo")) << Screen();
  Keys("Enter");
  ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(d + "/rc2"); }, 30s)) << Screen();
  EXPECT_EQ(base::TrimSpace(base::ReadFile(d + "/rc2").value_or("")), "0")
      << base::ReadFile(d + "/stderr2").value_or("");

  // The app logged the line it received and turned to joining that channel.
  ASSERT_TRUE(testutil::Eventually([&] {
    return base::ReadFile(idDir + "/messages.log").value_or("").find(*token) != std::string::npos;
  }, 30s)) << base::ReadFile(idDir + "/messages.log").value_or("");
  testutil::Run(tmux() + " select-window -t :0");
  EXPECT_TRUE(WaitFor("join denied: dial " + domain)) << Screen();
  EXPECT_EQ(Runs().size(), 0u);  // the stand-in app never ran

  // Quitting the real app asks for a restart (status 42, with the identity it
  // ran with written down); the launcher takes that note and starts the app
  // again with the same identity, without asking.
  Keys("C-q");
  ASSERT_TRUE(testutil::Eventually([&] {
    auto s = Screen();
    return s.find("join denied") == std::string::npos && s.find("tab/1-3 nav") != std::string::npos;
  }, 30s)) << Screen() << base::ReadFile(rig.dir / "stderr").value_or("");
  EXPECT_FALSE(fs::exists(appData + "/restart-identity")) << "the launcher left the app's note";
  EXPECT_TRUE(testutil::Eventually([&] { return launcher::IsTCPListening(ipc, 200ms); }, 30s))
      << "the app did not come back as the same identity";
}

// A manifest whose signature does not match: shown on the update screen.
// With a release installed the screen goes on by itself and that release
// starts; with nothing installed it waits for a key and the launcher fails.
TEST_F(LauncherTmux, FailedUpdateCheckIsShownThenTheInstalledReleaseStarts) {
  Release("1.0.0");
  auto id = FreshIdentity("solo", "green");
  ASSERT_TRUE(id);
  std::string idPort = "STUB_ID_PORT=" + std::to_string(identity::IPCPort(id->Ed25519Public));
  struct Case {
    bool installed;
    const char* hint;
    const char* rc;
    const char* err;  // how standard error begins
    size_t runs;
  };
  for (const Case& c : {Case{true, "enter continue", "0", "update check skipped: manifest signature", 1},
                        Case{false, "q quit", "1", "error during update check: manifest signature", 0}}) {
    SCOPED_TRACE(c.hint);
    testutil::Run(tmux() + " kill-server 2>/dev/null");
    fs::remove(rig.dir / "rc");
    fs::remove(rec);
    fs::remove_all(install);
    rig.Publish(rels);
    if (c.installed) {
      auto first =
          testutil::Run(Env("LANTERNWEIR_HAS_TERMINAL=1") + kBin + " -config " + config + " -no-launch </dev/null 2>&1");
      ASSERT_EQ(first.status, 0) << first.out;
    }
    // A well-formed signature, but of other bytes.
    ASSERT_TRUE(base::AtomicWrite(rig.root + "/manifest.sig.b64", rig.Sign(rig.root + "/" + rels[0].file) + "\n", 0644));

    Start("", idPort);
    ASSERT_TRUE(WaitFor("solo")) << Screen();
    Keys("Enter");
    ASSERT_TRUE(WaitFor("! manifest signature")) << Screen();
    std::string s = Screen();
    EXPECT_NE(s.find("Updating LanternWeir"), std::string::npos) << s;
    EXPECT_NE(s.find(c.hint), std::string::npos) << s;
    if (!c.installed) Keys("q");  // nothing can start: the screen waits
    EXPECT_EQ(Rc(), c.rc) << Screen();
    std::string err = base::ReadFile(rig.dir / "stderr").value_or("");
    EXPECT_TRUE(err.starts_with(c.err)) << err;
    EXPECT_EQ(Runs().size(), c.runs);
  }
}

TEST_F(LauncherTmux, RemoteAddedInThePickerOpensThroughSsh) {
  std::string args = rig.dir / "ssh-args";
  ASSERT_TRUE(base::AtomicWrite(rig.dir / "bin/ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + args + "\n", 0755));
  ASSERT_TRUE(launcher::SaveRemotes(data, {{"dev", "box", 2222}}));

  Start("");
  ASSERT_TRUE(WaitFor("ssh box:2222")) << Screen();
  Keys("r");
  ASSERT_TRUE(WaitFor("ssh target")) << Screen();
  Keys("-l 'bob@lab:2200'");
  Keys("Enter");
  ASSERT_TRUE(WaitFor("add remote (2/2)")) << Screen();
  Keys("-l lab");
  Keys("Enter");
  ASSERT_TRUE(WaitFor("ssh bob@lab:2200")) << Screen();
  Keys("Enter");  // the cursor is on the new remote
  ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(args); }, 30s)) << Screen();
  // After ssh ends the picker comes back; leaving it ends the launcher.
  ASSERT_TRUE(testutil::Eventually([&] {
    Keys("q");
    return fs::exists(rig.dir / "rc");
  }, 30s)) << Screen();
  EXPECT_EQ(Rc(), "0");
  EXPECT_EQ(base::ReadFile(args).value_or(""), "-t\n-p\n2200\nbob@lab\n");
  auto saved = launcher::LoadRemotes(data);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 2u);
  EXPECT_TRUE(Runs().empty());
}

TEST_F(LauncherTmux, RemoteOpensTheAppsOwnSshServerThroughOpenSSH) {
  LW_REQUIRE_PEER(testutil::Have("ssh") && testutil::Have("ssh-keygen"), "openssh-client");
  std::string key = rig.dir / "key";
  ASSERT_EQ(testutil::Run("ssh-keygen -q -t ed25519 -N '' -f " + key).status, 0);
  // The app runs headless in a home of its own, serving its interface over
  // SSH to the key in its data folder; its domain never resolves, so it
  // waits for DNS and serves meanwhile.
  std::string home = rig.dir / "served";
  std::string appData = home + "/state/LanternWeir";
  ASSERT_TRUE(base::MkdirAll(appData + "/ssh", 0700));
  ASSERT_TRUE(base::AtomicWrite(appData + "/ssh/authorized_keys", base::ReadFile(key + ".pub").value_or(""), 0600));
  std::string log = rig.dir / "app.log";
  // Its DNS lookups go to a closed loopback port: the test never leaves the machine.
  testutil::Process server("cd " + home + " && HOME=" + home + " XDG_STATE_HOME=" + home +
                           "/state LANTERNWEIR_DOH_PRIMARY=https://127.0.0.1:1 LANTERNWEIR_DOH_SECONDARY=https://127.0.0.1:1"
                           " LANTERNWEIR_STUN_SERVERS=stun:127.0.0.1:1 exec " +
                           std::string(LW_APP) + " --headless --ssh 127.0.0.1:0 --domain " +
                           testutil::UniqueName("lw-nowhere") + ".invalid >/dev/null 2>" + log);
  std::smatch m;
  std::regex re("ssh: tui on 127\\.0\\.0\\.1:(\\d+) ");
  std::string text;
  ASSERT_TRUE(testutil::Eventually([&] {
    text = base::ReadFile(log).value_or("");
    return std::regex_search(text, m, re);
  }, 20s)) << text;
  // The real client, kept away from the user's own keys and known hosts;
  // the launcher adds -t, -p and the target.
  std::string real = testutil::Run("command -v ssh").out;
  ASSERT_TRUE(base::AtomicWrite(rig.dir / "bin/ssh",
                                "#!/bin/sh\nexec " + std::string(base::TrimSpace(real)) + " -F /dev/null -i " + key +
                                    " -o IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                                    " -o BatchMode=yes -o LogLevel=ERROR \"$@\"\n",
                                0755));
  ASSERT_TRUE(launcher::SaveRemotes(data, {{"served", "someone@127.0.0.1", std::stoi(m[1])}}));

  Start("", "TERM=xterm-256color");
  ASSERT_TRUE(WaitFor("ssh someone@127.0.0.1:" + std::string(m[1]))) << Screen();
  Keys("Enter");
  ASSERT_TRUE(WaitFor("tab/1-3 nav")) << Screen();
  Keys("q");  // leaves the served interface; the picker comes back
  ASSERT_TRUE(testutil::Eventually([&] {
    Keys("q");
    return fs::exists(rig.dir / "rc");
  }, 30s)) << Screen();
  EXPECT_EQ(Rc(), "0") << base::ReadFile(rig.dir / "stderr").value_or("");
}

TEST_F(LauncherTmux, UninstallEndsWithStatusTwo) {
  Start("--uninstall");
  EXPECT_EQ(Rc(), "2");
  EXPECT_EQ(base::ReadFile(rig.dir / "stderr").value_or(""), "Uninstall requested. Placeholder: not implemented yet.\n");
}

}  // namespace
