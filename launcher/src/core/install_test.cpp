// The install path against a release server stand-in: signed manifests and
// archives made here with openssl, served over loopback HTTPS with a test CA.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "launcher/src/core/flow.h"
#include "launcher/src/core/install.h"
#include "launcher/src/core/manifest.h"
#include "launcher/src/core/testdata/release_rig.h"

namespace fs = std::filesystem;
using launcher::testing::ReleaseRig;

namespace {

const std::string kSrc = LW_SOURCE_DIR;

// A fresh fixture is built for each test, so the rig, the install folder, the warnings and the
// scheme counter are not shared between tests. Most tests publish a release through the rig, call
// EnsureInstalled with cfg and opts, then judge the result by what lies on disk and by the
// collected warnings.
class InstallFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    LW_REQUIRE_PEER(testutil::Have("openssl") && testutil::Have("python3") && testutil::Have("tar"),
                    "openssl, python3 and tar");
    ASSERT_TRUE(rig.ok) << "release server stand-in did not start";
    install = rig.dir / "app";
    data = rig.dir / "data";
    auto c = launcher::LoadConfigBytes(rig.ConfigYAML(install, data, launcher::testing::FreePort()), "linux", {}, "/nonexistent");
    ASSERT_TRUE(c) << c.error().Text();
    cfg = *c;
    opts.system = "linux";
    opts.arch = "amd64";
    // A download folder of its own lets ExpectNoLeftovers demand that it is empty, which a shared
    // /tmp would not allow.
    opts.downloader.TempDir = rig.dir / "tmp";
    ASSERT_TRUE(base::MkdirAll(opts.downloader.TempDir, 0755));
    // Texts are appended, not replaced: a test that looks at the warnings of one call must clear
    // the string before that call.
    opts.warn = [this](const std::string& s) { warnings += s; };
    opts.registerScheme = [this] {
      ++registered;
      return base::Status{};
    };
  }
  // Packs an app archive and returns its bare file name, the form in which Publish gets it.
  // try_emplace adds the standard script only where `extra` has no bin/lanternweir of its own, so
  // a caller can add files such as bin/blob or replace the app.
  std::string Release(const std::string& version, std::map<std::string, std::string> extra = {}) {
    extra.try_emplace("bin/lanternweir", ReleaseRig::AppScript(kSrc, version));
    return fs::path(rig.TarGz("app-" + version + ".tar.gz", extra)).filename().string();
  }
  // An unreadable installed.json and a missing one both give the empty string, so a comparison
  // with a version fails in either case instead of dereferencing an error.
  std::string InstalledVersion() {
    auto m = launcher::LoadInstalledMeta(install);
    return m && m->found ? m->meta.Version : "";
  }
  std::string AppText() { return base::ReadFile(install + "/current/bin/lanternweir").value_or(""); }
  // Nothing half-done may stay behind: no stage folder, no downloaded file.
  void ExpectNoLeftovers() {
    // The iterator throws if the install folder does not exist, so this check belongs after a
    // successful install.
    for (auto& e : fs::directory_iterator(install)) EXPECT_FALSE(e.path().filename().string().starts_with("stage-")) << e.path();
    EXPECT_TRUE(fs::is_empty(opts.downloader.TempDir));
  }

  ReleaseRig rig{kSrc};
  std::string install, data, warnings;
  launcher::Config cfg;
  launcher::FlowOptions opts;
  int registered = 0;
};

TEST_F(InstallFlow, InstallsFromNothingThenUpdatesKeepingOnePrevious) {
  rig.Publish({{.version = "1.0.0", .file = Release("1.0.0")}});
  { auto est = launcher::EnsureInstalled(cfg, "127.0.0.1:1", opts); ASSERT_TRUE(est) << est.error().Text() << warnings; }
  EXPECT_EQ(InstalledVersion(), "1.0.0");
  EXPECT_NE(AppText().find("# 1.0.0"), std::string::npos);
  EXPECT_EQ(registered, 1) << "the first install registers the link scheme";
  struct stat st{};
  ASSERT_EQ(::stat((install + "/current/bin/lanternweir").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & 0100);

  // Same version again: nothing is fetched.
  size_t before = base::ReadFile(rig.dir / "requests.log").value_or("").size();
  { auto est = launcher::EnsureInstalled(cfg, "127.0.0.1:1", opts); ASSERT_TRUE(est) << est.error().Text() << warnings; }
  // The log grows across calls, so only the part past the old length belongs to the second call.
  // Asking for the manifest again is fine; asking for an archive is not.
  std::string log = base::ReadFile(rig.dir / "requests.log").value_or("").substr(before);
  EXPECT_EQ(log.find(".tar.gz"), std::string::npos) << log;

  rig.Publish({{.version = "1.0.0", .file = "app-1.0.0.tar.gz"}, {.version = "1.1.0", .file = Release("1.1.0")}});
  { auto est = launcher::EnsureInstalled(cfg, "127.0.0.1:1", opts); ASSERT_TRUE(est) << est.error().Text() << warnings; }
  EXPECT_EQ(InstalledVersion(), "1.1.0");
  EXPECT_NE(base::ReadFile(install + "/previous/bin/lanternweir").value_or("").find("# 1.0.0"), std::string::npos);
  // A third release shows that one old release is kept: previous/ goes from 1.0.0 to 1.1.0.
  rig.Publish({{.version = "1.2.0", .file = Release("1.2.0")}});
  { auto est = launcher::EnsureInstalled(cfg, "127.0.0.1:1", opts); ASSERT_TRUE(est) << est.error().Text() << warnings; }
  EXPECT_EQ(InstalledVersion(), "1.2.0");
  EXPECT_NE(base::ReadFile(install + "/previous/bin/lanternweir").value_or("").find("# 1.1.0"), std::string::npos);
  EXPECT_EQ(registered, 1);
  ExpectNoLeftovers();
}

// Every way an update can be refused leaves the installed release in place
// (and with nothing installed, the failure is fatal at step "install").
TEST_F(InstallFlow, RefusedUpdatesLeaveTheCurrentReleaseRunnable) {
  rig.Publish({{.version = "1.0.0", .file = Release("1.0.0")}});
  { auto est = launcher::EnsureInstalled(cfg, "127.0.0.1:1", opts); ASSERT_TRUE(est) << est.error().Text() << warnings; }
  // A valid key that cfg does not know: signatures made with it are well formed and have to fail
  // at verification, not for their size.
  std::string otherKey = rig.dir / "other.key";
  ASSERT_EQ(testutil::Run("openssl genpkey -algorithm ed25519 -out " + otherKey).status, 0);
  std::string good = Release("2.0.0");
  std::string goodPath = rig.root + "/" + good;
  std::string noApp = fs::path(rig.TarGz("noapp.tar.gz", {{"bin/other", "#!/bin/sh\n"}})).filename().string();
  std::string notExec = fs::path(rig.TarGz("notexec.tar.gz", {{"bin/lanternweir", "plain text\n"}})).filename().string();
  struct Case {
    const char* name;
    ReleaseRig::Rel rel;
    // Text that must follow "update failed: ". It is searched for, not compared whole, so it may
    // be just the start of the reason, as "download: " is.
    const char* want;
  };
  // Each case departs from a good release in one respect and names the step that must catch it.
  // The made-up hash has the 64 digits of a real SHA-256, so it is refused as a mismatch and not
  // for its form.
  std::vector<Case> cases = {
      {"wrong hash", {.version = "2.0.0", .file = good, .sha = std::string(64, 'a')}, "sha256: validate: sha256 mismatch"},
      {"signature by another key", {.version = "2.0.0", .file = good, .sig = rig.SignWith(otherKey, goodPath)},
       "signature: verify: ed25519 verification failed"},
      {"no signature", {.version = "2.0.0", .file = good, .sig = "AA=="}, "signature: verify: wrong signature size"},
      {"archive without the app", {.version = "2.0.0", .file = noApp}, "stage: bin/lanternweir is missing"},
      {"app not executable", {.version = "2.0.0", .file = notExec}, "stage: bin/lanternweir is missing or not an executable"},
      {"download always cut", {.version = "2.0.0", .file = good, .urlPrefix = "cut/"}, "download: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a message from an earlier case could satisfy the search below.
    warnings.clear();
    rig.Publish({c.rel});
    { auto est = launcher::EnsureInstalled(cfg, "127.0.0.1:1", opts); ASSERT_TRUE(est) << est.error().Text() << warnings; }
    EXPECT_NE(warnings.find(std::string("update failed: ") + c.want), std::string::npos) << warnings;
    EXPECT_EQ(InstalledVersion(), "1.0.0");
    EXPECT_NE(AppText().find("# 1.0.0"), std::string::npos);
    ExpectNoLeftovers();
  }
  // With nothing installed the same refusal is fatal, and nothing is installed.
  fs::remove_all(install);
  // The install folder is gone, so there is no release to fall back to; the bad hash now has to
  // end in an error and no longer in a warning.
  rig.Publish({{.version = "2.0.0", .file = good, .sha = std::string(64, 'b')}});
  auto st = launcher::EnsureInstalled(cfg, "127.0.0.1:1", opts);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().As<launcher::FatalStep>(), nullptr);
  EXPECT_EQ(st.error().As<launcher::FatalStep>()->step, "install");
  EXPECT_FALSE(fs::exists(install + "/current"));
}

TEST_F(InstallFlow, ADownloadCutHalfWayIsTriedAgain) {
  rig.Publish({{.version = "1.0.0", .file = Release("1.0.0", {{"bin/blob", std::string(3 << 20, 'x')}}), .urlPrefix = "cut-once/"}});
  { auto est = launcher::EnsureInstalled(cfg, "127.0.0.1:1", opts); ASSERT_TRUE(est) << est.error().Text() << warnings; }
  EXPECT_EQ(InstalledVersion(), "1.0.0");
  EXPECT_EQ(fs::file_size(install + "/current/bin/blob"), size_t(3 << 20));
  std::string log = base::ReadFile(rig.dir / "requests.log").value_or("");
  size_t n = 0;
  // Counts the matches: ++p moves one character past the start of a match, so find does not return
  // it again. The two requests are the cut one and its repeat.
  for (size_t p = 0; (p = log.find("/cut-once/", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 2u) << log;
  ExpectNoLeftovers();
}

TEST_F(InstallFlow, AServerThatStopsSendingEndsTheDownload) {
  launcher::Downloader d;
  d.TempDir = opts.downloader.TempDir;
  d.StallTimeout = std::chrono::milliseconds(500);
  std::string f = Release("1.0.0", {{"bin/blob", std::string(2 << 20, 'y')}});
  auto t0 = std::chrono::steady_clock::now();
  auto r = d.Fetch(base::Context::Background(), rig.URL("stall/" + f), nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("no data for"), std::string::npos) << r.error().Text();
  // The bound lies far above the 500 ms set here, to allow for a slow machine, but below the 60 s
  // default, so a Fetch that waited out the default would fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_TRUE(fs::is_empty(d.TempDir));
  EXPECT_EQ(launcher::Downloader{}.StallTimeout, std::chrono::seconds(60));
}

TEST_F(InstallFlow, ManifestMustBeSignedAndServedOverTLS) {
  rig.Publish({{.version = "1.0.0", .file = Release("1.0.0")}}, /*signManifest=*/false);
  auto m = launcher::FetchManifest(rig.URL("manifest.json"), rig.pubPEM);
  ASSERT_FALSE(m);
  // The text names the signature's address, not the manifest's: the manifest without its signature
  // is what gets refused.
  EXPECT_EQ(m.error().Text(), "manifest signature: " + rig.URL("manifest.sig.b64") + ": not found");
  // A missing signature with nothing installed is fatal at "update check".
  auto st = launcher::EnsureInstalled(cfg, "127.0.0.1:1", opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().As<launcher::FatalStep>()->step, "update check");

  rig.Publish({{.version = "1.0.0", .file = "app-1.0.0.tar.gz"}});
  EXPECT_TRUE(launcher::FetchManifest(rig.URL("manifest.json"), rig.pubPEM));
  // Signed by another key.
  std::string otherKey = rig.dir / "other.key";
  ASSERT_EQ(testutil::Run("openssl genpkey -algorithm ed25519 -out " + otherKey).status, 0);
  // Replaces the signature alone; the manifest stays as it was accepted above, so the key is the
  // one thing that differs.
  ASSERT_TRUE(base::AtomicWrite(rig.root + "/manifest.sig.b64", rig.SignWith(otherKey, rig.root + "/manifest.json"), 0644));
  m = launcher::FetchManifest(rig.URL("manifest.json"), rig.pubPEM);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "manifest signature: verify: ed25519 verification failed");

  // With the override off, loopback HTTP is refused just like a foreign host or another scheme.
  // The expected text is about the address, not about a failed connection, so nothing needs to
  // listen there.
  for (const char* u : {"http://127.0.0.1:1/manifest.json", "http://example.invalid/manifest.json", "ftp://x/m.json"}) {
    auto r = launcher::FetchManifest(u, rig.pubPEM, {.allowLoopbackHTTP = false});
    ASSERT_FALSE(r) << u;
    EXPECT_NE(r.error().Text().find("is not an https address"), std::string::npos) << r.error().Text();
  }
  // The override covers loopback alone: plain HTTP to another host stays refused.
  auto r = launcher::FetchManifest("http://example.invalid/manifest.json", rig.pubPEM, {.allowLoopbackHTTP = true});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("is not an https address"), std::string::npos);

  // A signature the server refuses to hand out (403) counts as missing.
  ASSERT_TRUE(base::AtomicWrite(rig.root + "/manifest.sig.b64.403", "", 0644));
  m = launcher::FetchManifest(rig.URL("manifest.json"), rig.pubPEM);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "manifest signature: " + rig.URL("manifest.sig.b64") + ": not found");
  std::filesystem::remove(rig.root + "/manifest.sig.b64.403");

  // The same files in the clear from a loopback server: taken only with the
  // test override.
  ASSERT_TRUE(base::AtomicWrite(rig.root + "/manifest.sig.b64", rig.Sign(rig.root + "/manifest.json"), 0644));
  {
    std::string portFile = rig.dir / "plain.port";
    // exec lets python take the shell's place, so the process held here is the server itself and
    // not a shell around it.
    testutil::Process plain("exec python3 " + kSrc +
                            "/launcher/src/core/testdata/release_server.py " + rig.root + " - - " + portFile);
    ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(portFile); }));
    const std::string url = "http://127.0.0.1:" + base::ReadFile(portFile).value_or("0") + "/manifest.json";
    auto clear = launcher::FetchManifest(url, rig.pubPEM, {.allowLoopbackHTTP = true});
    EXPECT_TRUE(clear) << clear.error().Text();
    EXPECT_FALSE(launcher::FetchManifest(url, rig.pubPEM, {.allowLoopbackHTTP = false}));
  }

  // A manifest with a key the records do not declare is refused.
  ASSERT_TRUE(base::AtomicWrite(rig.root + "/manifest.json",
                                R"({"manifest_version":1,"versions":[{"version":"1.0.0","channel":"stable",)"
                                R"("created_at":"2026-01-01T00:00:00Z","artifacts":[{"os":"linux","extra":1}]}]})",
                                0644));
  // The edited manifest gets a proper signature, so the refusal must come from the parser. The
  // unknown key sits inside an artifact, which shows that nested records are checked too.
  ASSERT_TRUE(base::AtomicWrite(rig.root + "/manifest.sig.b64", rig.Sign(rig.root + "/manifest.json"), 0644));
  m = launcher::FetchManifest(rig.URL("manifest.json"), rig.pubPEM);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "manifest parse: json: unknown field \"extra\"");
}

TEST_F(InstallFlow, UnreachableServerWithAReleaseInstalledOnlyWarns) {
  rig.Publish({{.version = "1.0.0", .file = Release("1.0.0")}});
  { auto est = launcher::EnsureInstalled(cfg, "127.0.0.1:1", opts); ASSERT_TRUE(est) << est.error().Text() << warnings; }
  rig.server.reset();
  warnings.clear();
  { auto est = launcher::EnsureInstalled(cfg, "127.0.0.1:1", opts); ASSERT_TRUE(est) << est.error().Text() << warnings; }
  EXPECT_TRUE(warnings.starts_with("update check skipped: manifest: ")) << warnings;
  EXPECT_EQ(InstalledVersion(), "1.0.0");
}

// ---- extraction: nothing may be written outside the stage ----

struct Entry {
  // Goes into a single-quoted Python string unescaped, as does `content`, so neither may hold a
  // quote, a backslash or a line break.
  std::string name;
  char type;  // 'f' file, 'd' folder, 'l' symlink (content = target)
  std::string content;
};

// Builds an archive with exact member names through python's tarfile/zipfile.
std::string MakeArchive(const std::string& dir, const std::string& format, const std::vector<Entry>& entries) {
  std::string py = "import io,sys,tarfile,zipfile,stat\n";
  std::string out = dir + "/a." + (format == "zip" ? "zip" : "tgz");
  if (format == "zip") {
    py += "z=zipfile.ZipFile(sys.argv[1],'w')\n";
    for (const auto& e : entries) {
      // Zip has no link type of its own: an entry counts as a symlink through its Unix mode, kept
      // in the upper 16 bits of external_attr, with create_system 3 (Unix) saying how to read
      // them. The link's target is the entry's data.
      if (e.type == 'l') {
        py += "i=zipfile.ZipInfo('" + e.name + "');i.create_system=3;i.external_attr=(stat.S_IFLNK|0o777)<<16\n"
              "z.writestr(i,'" + e.content + "')\n";
      } else if (e.type == 'd') {
        // zipfile takes an entry for a folder only if its name ends in a slash, so a 'd' entry for
        // a zip must be named that way.
        py += "z.writestr(zipfile.ZipInfo('" + e.name + "'),'')\n";
      } else {
        py += "i=zipfile.ZipInfo('" + e.name + "');i.external_attr=0o644<<16;z.writestr(i,'" + e.content + "')\n";
      }
    }
    py += "z.close()\n";
  } else {
    py += "t=tarfile.open(sys.argv[1],'w:gz')\n";
    for (const auto& e : entries) {
      py += "i=tarfile.TarInfo('" + e.name + "');";
      // A link keeps its target in the header and a folder has no data, so both are added without
      // a stream. A file needs its size set first, as addfile copies that many bytes and a size of
      // 0 would store it empty.
      if (e.type == 'l') py += "i.type=tarfile.SYMTYPE;i.linkname='" + e.content + "';t.addfile(i)\n";
      else if (e.type == 'd') py += "i.type=tarfile.DIRTYPE;i.mode=0o755;t.addfile(i)\n";
      else py += "d=b'" + e.content + "';i.size=len(d);i.mode=0o644;t.addfile(i,io.BytesIO(d))\n";
    }
    py += "t.close()\n";
  }
  std::string script = dir + "/mk.py";
  (void)base::AtomicWrite(script, py, 0644);  // a missing script fails the archive check below
  testutil::Run("python3 " + script + " " + out);
  return out;
}

TEST(Extract, EntriesAreRefusedPlacedInsideOrSkippedNeverOutside) {
  LW_REQUIRE_PEER(testutil::Have("python3"), "python3");
  struct Case {
    const char* name;
    std::string format;
    std::vector<Entry> entries;
    std::string wantErr;                 // empty: extraction succeeds
    std::map<std::string, std::string> inside;  // files expected in the stage (content)
    std::vector<std::string> absent;     // paths expected missing in the stage
  };
  // Names are judged after cleaning: "bin/../bin/app" becomes bin/app and is accepted, while "./"
  // becomes the stage itself, which is not strictly inside, and fails. An absolute name is placed
  // below the stage, so /abs/file ends up as abs/file there.
  std::vector<Case> cases = {
      {"tar ../", "tar.gz", {{"bin/ok", 'f', "1"}, {"../../x", 'f', "evil"}}, "archive: illegal path \"../../x\"", {}, {}},
      {"zip ../", "zip", {{"../x", 'f', "evil"}}, "archive: illegal path \"../x\"", {}, {}},
      {"tar ./ root entry", "tar.gz", {{"./", 'd', ""}, {"bin/app", 'f', "1"}}, "archive: illegal path \"./\"", {}, {}},
      {"tar inner ../ that stays inside", "tar.gz", {{"bin/../bin/app", 'f', "in"}}, "", {{"bin/app", "in"}}, {}},
      {"tar absolute name lands inside", "tar.gz", {{"/abs/file", 'f', "A"}}, "", {{"abs/file", "A"}}, {}},
      {"zip absolute name lands inside", "zip", {{"/abs/z", 'f', "Z"}}, "", {{"abs/z", "Z"}}, {}},
      {"tar symlink out is skipped", "tar.gz", {{"bin/link", 'l', "../../../outside"}, {"bin/f", 'f', "F"}}, "",
       {{"bin/f", "F"}}, {"bin/link"}},
      {"zip link becomes a small file", "zip", {{"bin/zl", 'l', "/etc/passwd"}}, "", {{"bin/zl", "/etc/passwd"}}, {}},
      {"file without its folder entry", "tar.gz", {{"deep/er/f", 'f', "D"}}, "", {{"deep/er/f", "D"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir t("extract");
    // With the stage two levels down, an escape by "../../x" would land at t.path/x and one by
    // "../x" in outer/, both within the tree scanned below.
    std::string stage = t / "outer/stage";
    ASSERT_TRUE(base::MkdirAll(stage, 0755));
    std::string arc = MakeArchive(t.path, c.format, c.entries);
    ASSERT_TRUE(fs::exists(arc));
    auto st = launcher::ExtractArchive(arc, c.format, stage, nullptr);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.wantErr);
    }
    for (const auto& [p, content] : c.inside) {
      EXPECT_EQ(base::ReadFile(stage + "/" + p).value_or("<missing>"), content) << p;
      // Reading goes through a symlink, so matching content alone does not prove that a regular
      // file was written.
      EXPECT_FALSE(fs::is_symlink(stage + "/" + p)) << p;
    }
    // symlink_status looks at the link itself. A plain exists would follow bin/link to a target
    // that is not there and report it missing even if the link had been created.
    for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(stage + "/" + p))) << p;
    // Nothing beside the stage: only the archive, its script and the stage.
    for (auto& e : fs::recursive_directory_iterator(t.path)) {
      std::string p = e.path().string();
      bool ok = p.starts_with(stage) || p == arc || p == t / "mk.py" || p == t / "outer";
      EXPECT_TRUE(ok) << "written outside the stage: " << p;
    }
  }
  testutil::TempDir t("extract");
  // The archive does not exist either, yet the error must be about the format and not about the
  // file.
  auto st = launcher::ExtractArchive(t / "none", "rar", t.path, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "archive: unsupported format \"rar\"");
}

TEST(AtomicInstall, AFailedSwapPutsTheOldReleaseBack) {
  testutil::TempDir t("swap");
  std::string inst = t / "app";
  ASSERT_TRUE(base::MkdirAll(inst + "/current/bin", 0755));
  ASSERT_TRUE(base::AtomicWrite(inst + "/current/bin/lanternweir", "old", 0755));
  // A rename cannot replace a folder that is not empty, so this existing previous/ must be out of
  // the way before current/ can take its name.
  ASSERT_TRUE(base::MkdirAll(inst + "/previous/bin", 0755));
  // The stage vanished before the last rename: the swap fails half-way.
  auto st = launcher::AtomicInstall(inst, inst + "/stage-gone");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("atomic: rename stage->current: ")) << st.error().Text();
  EXPECT_EQ(base::ReadFile(inst + "/current/bin/lanternweir").value_or(""), "old");

  ASSERT_TRUE(base::MkdirAll(inst + "/stage-1/bin", 0755));
  ASSERT_TRUE(base::AtomicWrite(inst + "/stage-1/bin/lanternweir", "new", 0755));
  ASSERT_TRUE(launcher::AtomicInstall(inst, inst + "/stage-1"));
  EXPECT_EQ(base::ReadFile(inst + "/current/bin/lanternweir").value_or(""), "new");
  EXPECT_EQ(base::ReadFile(inst + "/previous/bin/lanternweir").value_or(""), "old");
  // An empty install folder must be refused: joined with "/current" it would point below the root
  // folder.
  EXPECT_EQ(launcher::AtomicInstall("", "x").error().Text(), "atomic: empty path");
}

TEST(InstalledMeta, RoundTripsAndToleratesExtraKeys) {
  testutil::TempDir t("meta");
  // A folder without installed.json is no error: the result is a success with `found` false, which
  // keeps it apart from the broken file at the end.
  auto none = launcher::LoadInstalledMeta(t.path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  // Save takes the folder that gets the file, Load the install folder above it. current/ does not
  // exist yet, so Save has to create it. The empty last field is the zero install time.
  ASSERT_TRUE(launcher::SaveInstalledMeta(t / "current", {"1.2.3", "beta", base::FromUnix(1700000000), {}}));
  std::string text = base::ReadFile(t / "current/installed.json").value_or("");
  EXPECT_NE(text.find("\n  \"version\": \"1.2.3\""), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  auto m = launcher::LoadInstalledMeta(t.path);
  ASSERT_TRUE(m && m->found);
  EXPECT_EQ(m->meta.Version, "1.2.3");
  EXPECT_NE(m->meta.Installed, base::SysTime{}) << "a zero install time becomes now";
  // The case of a key is ignored and an unknown key is skipped, unlike in the manifest, where an
  // unknown key is refused.
  ASSERT_TRUE(base::AtomicWrite(t / "current/installed.json", R"({"VERSION":"9.9.9","extra":[1]})", 0644));
  m = launcher::LoadInstalledMeta(t.path);
  ASSERT_TRUE(m && m->found);
  EXPECT_EQ(m->meta.Version, "9.9.9");
  ASSERT_TRUE(base::AtomicWrite(t / "current/installed.json", "{nope", 0644));
  EXPECT_FALSE(launcher::LoadInstalledMeta(t.path));
}

TEST(ValidateSHA256, IgnoresCaseAndBlanks) {
  // Spaces, tab and line break are dropped and case is folded: "AB cd\n\tEF" counts as "abcdef" in
  // the comparison.
  EXPECT_TRUE(launcher::ValidateSHA256("AB cd\n\tEF", "abcdef"));
  // An empty expected value fails with its own message, so a missing hash is not taken for a
  // match.
  EXPECT_EQ(launcher::ValidateSHA256("", "ab").error().Text(), "validate: expected sha256 is empty");
  EXPECT_EQ(launcher::ValidateSHA256("AB", "ac").error().Text(), "validate: sha256 mismatch: expected AB got ac");
}

}  // namespace
