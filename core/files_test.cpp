// Channel files end to end on loopback: a real host App publishes, joiner
// Apps sync over HTTPS through the host's hub (verified against a test CA)
// and over "file:" data channels of our own peer connection to a real hub;
// shortcuts, commands and folders launch real programs and a recording
// stub opener. Plus the text helpers the notices and launches rely on.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/hub.h"
#include "api/messages.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "channel/invite.h"
#include "core/files_launch.h"
#include "core/files_sync.h"
#include "core/files_testing.h"
#include "core/test_host.h"
#include "filepool/pool.h"
#include "identity/identity.h"
#include "platform/http/testing.h"
#include "platform/http/websocket.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::Host;

std::string Sha(std::string_view s) { return base::HexEncode(base::SHA256(s)); }
void Put(const std::string& path, std::string_view data, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(base::AtomicWrite(path, data, mode));
}
std::string Get(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<missing>";
}
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds d = 30s) {
  return ::testutil::Eventually(std::move(cond), d);
}
// Relative path to content hash of every file under `dir`.
std::map<std::string, std::string> Hashes(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = Sha(Get(e.path()));
  }
  return out;
}

// ---- text helpers ----

TEST(FilesText, FormatBytes) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {{0, "0 B"},          {1023, "1023 B"},      {1024, "1.0 KB"},      {1536, "1.5 KB"},
               {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {-5, "-5 B"},
               {int64_t(5) << 40, "5120.0 GB"}};
  for (auto& c : cases) EXPECT_EQ(files::FormatBytes(c.n), c.want) << c.n;
}

TEST(FilesText, SanitizeFilename) {
  struct Case {
    std::string in, want;
  } cases[] = {{"My Game!", "My_Game_"},      {"", "shortcut"},        {"a.b_c-d", "a.b_c-d"},
               {"!!!", "___"},                {"h\xC3\xA9llo", "h_llo"}, {"\xF0\x9F\x8E\xAE", "_"},
               {"\xFF\xFE", "__"},            {"../x", ".._x"},       {"\xE2\x82", "__"}};
  for (auto& c : cases) EXPECT_EQ(files::SanitizeFilename(c.in), c.want) << c.in;
}

TEST(FilesText, SubstituteVarsIsOnePass) {
  files::LaunchVars v{{"files_dir", "/f"}, {"param.level", "{files_dir}"}, {"proxy_port", "8080"}};
  EXPECT_EQ(files::SubstituteVars("{files_dir}/run --port={proxy_port}", v), "/f/run --port=8080");
  EXPECT_EQ(files::SubstituteVars("{param.levl} {param.level}", v), "{param.levl} {files_dir}");
  EXPECT_EQ(files::SubstituteVars("{{files_dir}}", v), "{/f}");
  EXPECT_EQ(files::SubstituteVars("{unclosed", v), "{unclosed");
  EXPECT_EQ(files::PortOnly("localhost:0"), "0");
  EXPECT_EQ(files::PortOnly(""), "");
}

TEST(FilesText, ForceFileTransferSetting) {
  struct Case {
    const char* v;
    bool on;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"false", false},
               {"1", true},      {"FALSE", true}, {"no", true}, {" 0", true}};
  for (auto& c : cases) {
    if (c.v) ::setenv(files::kForceFileTransferEnv, c.v, 1);
    else ::unsetenv(files::kForceFileTransferEnv);
    EXPECT_EQ(files::ForceFileTransfer(), c.on) << (c.v ? c.v : "unset");
  }
  ::unsetenv(files::kForceFileTransferEnv);
}

// A joined channel's programs and folders stay inside its files/; a hosted
// channel's paths are the host's own.
TEST(FilesLaunch, PathsOfAJoinedChannelStayInItsFiles) {
  ::testutil::TempDir d{"files-path"};
  const std::string files = d.path + "/files";
  fs::create_directories(files + "/bin");
  fs::create_symlink("/etc", files + "/escape");
  struct Case {
    std::string path;
    bool confined;
    std::string want;  // empty: refused
  } cases[] = {
      {"bin/game", true, files + "/bin/game"},
      {files + "/bin/game", true, files + "/bin/game"},
      {".", true, files},
      {"bin/../bin/game", true, files + "/bin/game"},
      {"../manifest.json", true, ""},
      {"bin/../../x", true, ""},
      {"/usr/bin/id", true, ""},
      {files + "/../x", true, ""},
      {files + "x/y", true, ""},
      {"escape/passwd", true, ""},
      {"", true, ""},
      {"/usr/bin/id", false, "/usr/bin/id"},
      {"bin/game", false, files + "/bin/game"},
  };
  for (auto& c : cases) {
    auto r = files::LaunchPath(files, c.path, c.confined);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.path << " gave " << *r;
      EXPECT_NE(r.error().Text().find("refusing path"), std::string::npos) << r.error().Text();
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.path;
    }
  }
}

TEST(FilesLaunch, OnlyHttpAndHttpsAddressesOpen) {
  for (std::string ok : {"http://localhost:8080/", "HTTPS://example.test/a?b=c", "https://x"})
    EXPECT_TRUE(files::CheckURL(ok)) << ok;
  for (std::string bad : {"file:///etc/passwd", "javascript:alert(1)", "-a", "https://", "smb://h/s", "httpx://h",
                          "/usr/bin/id", ""})
    EXPECT_FALSE(files::CheckURL(bad)) << bad;
}

// ---- a host and its joiners ----

constexpr uint16_t kCh = 7;

// An App of its own identity over a shared base folder (so joiners can
// share one content store).
struct Member {
  identity::Identity id = *identity::Generate();
  Host h;
  std::string dataDir;
  explicit Member(const std::string& base, const std::string& name) {
    dataDir = base + "/identities/" + name;
    fs::create_directories(dataDir);
    EXPECT_TRUE(id.Save(dataDir));
    h.unsub();
    h.app = App::New(dataDir, base, "127.0.0.1:0");
    AppTestAccess::SetTimings(*h.app, testutil::FastTimings());
    std::tie(h.events, h.unsub) = h.app->Subscribe();
  }
  std::string Joined(const std::string& domain) const { return filepool::JoinedDir(dataDir, domain, kCh); }
  // The sync's notices and its result.
  struct Synced {
    std::optional<EvSyncDone> done;
    std::vector<std::string> notices;
    int Fetches(std::string_view method) const {
      int n = 0;
      for (auto& t : notices) n += t.starts_with("  fetch ") && t.ends_with(fmt::format("[{}]", method));
      return n;
    }
  };
  // The wait is long for a machine under load or a sanitizer build: a
  // sync that reports returns at once.
  Synced Sync(const std::string& domain, std::chrono::milliseconds wait = 600s) {
    h.app->Dispatch(CmdSync{kCh, domain});
    Synced s;
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto ev = h.Next(5s);
      if (!ev) continue;
      if (auto* l = std::get_if<EvLogLine>(ev.get()); l && l->ChannelID == kCh) {
        EXPECT_EQ(l->Domain, domain) << l->Text;
        s.notices.push_back(l->Text);
      }
      if (auto* d = std::get_if<EvSyncDone>(ev.get())) {
        s.done = *d;
        break;
      }
    }
    return s;
  }
};

// A host App with an identity and channel 7, its hub served over HTTPS for
// "localhost" under a test CA that the joiners trust. Its file endpoint can
// be made to answer 503 as a stopped host would, and counts file requests.
struct HostSide {
  identity::Identity id = *identity::Generate();
  Host h{[this](const std::string& d) { ASSERT_TRUE(id.Save(d)); }};
  http::testing::TestCA ca;
  api::HubPtr hub;
  std::unique_ptr<http::testing::LiveServer> srv;
  std::atomic<int> fileRequests{0};
  std::atomic<int> stopAfter{-1};  // answer 503 once this many files were served

  explicit HostSide(std::vector<base::Bytes> members) {
    channel::Channel c;
    c.ID = kCh;
    c.Name = "games";
    c.LocalAddr = "127.0.0.1:25565";
    c.Members = std::move(members);
    AppTestAccess::SetChannels(*h.app, {c});
    h.Start();
    api::HubOptions o;
    o.stun_servers = {};
    hub = *api::Hub::New("", "ui-token-for-tests-000000000000", o);
    auto front = http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
      if (r.path.starts_with("/lanternweir/files/")) {
        int n = fileRequests++;
        if (stopAfter >= 0 && n >= stopAfter) return http::Error(w, "host stopped", 503);
      }
      hub->ServeHTTP(w, r);
    });
    srv = std::make_unique<http::testing::LiveServer>(front, http::ServerOptions{},
                                                      http::testing::TLSFor(ca.Cert("localhost"), {"http/1.1"}));
    auto tok = std::make_shared<InfraToken>();
    tok->Domain = "localhost";
    AppTestAccess::ServeHub(*h.app, hub, tok);
    ::setenv("LANTERNWEIR_EXTRA_CA", ca.caFile().c_str(), 1);
  }
  ~HostSide() {
    h.Stop();
    hub->Close();
    srv.reset();
    ::unsetenv("LANTERNWEIR_EXTRA_CA");
  }
  std::string Domain() const { return "localhost:" + std::to_string(srv->port); }
  std::string Dir() const { return filepool::HostedDir(h.dir.path, kCh); }
  std::string Files() const { return filepool::FilesDir(Dir()); }
  const EvPublishDone* Publish() {
    h.app->Dispatch(CmdPublish{kCh});
    return h.WaitFor<EvPublishDone>(nullptr, 300s);
  }
  // Hands the host's manifest to a joiner, as the join session does.
  void Deliver(const Member& m) {
    fs::create_directories(filepool::FilesDir(m.Joined(Domain())));
    Put(m.Joined(Domain()) + "/manifest.json", Get(Dir() + "/manifest.json"), 0600);
  }
};

// 1,000 files published, synced by one joiner over HTTPS and then by a
// second identity over the same store without a second copy; one changed
// file re-published syncs alone.
TEST(FilesSync, HostPublishesAndJoinersSyncOverHTTPS) {
  ::testutil::TempDir jbase{"files-joiners"};
  Member ann(jbase.path, "ann"), bob(jbase.path, "bob");
  HostSide host({ann.id.Ed25519Public, bob.id.Ed25519Public});
  for (int i = 0; i < 1000; ++i) Put(fmt::format("{}/d{}/f{}.txt", host.Files(), i % 10, i), fmt::format("file {}\n", i));
  Put(host.Files() + "/big.bin", std::string(3 << 20, 'x') + "end");
  auto pub = host.Publish();
  ASSERT_TRUE(pub);
  ASSERT_FALSE(pub->Err) << pub->Err->Text();
  EXPECT_EQ(pub->FileCount, 1001);
  const auto want = Hashes(host.Files());

  ann.h.Start();
  host.Deliver(ann);
  auto s = ann.Sync(host.Domain());
  ASSERT_TRUE(s.done);
  ASSERT_FALSE(s.done->Err) << s.done->Err->Text();
  EXPECT_EQ(s.done->FileCount, 1001);
  EXPECT_EQ(Hashes(filepool::FilesDir(ann.Joined(host.Domain()))), want);
  EXPECT_EQ(host.fileRequests, 1001);
  EXPECT_EQ(s.notices.front(), "* fetching 1001 file(s) via HTTPS");

  // The second identity finds every object in the shared store: no fetch,
  // and its files are the same inodes as the first's.
  bob.h.Start();
  host.Deliver(bob);
  auto s2 = bob.Sync(host.Domain());
  ASSERT_TRUE(s2.done);
  ASSERT_FALSE(s2.done->Err) << s2.done->Err->Text();
  EXPECT_EQ(s2.done->FileCount, 1001);
  EXPECT_TRUE(s2.notices.empty()) << s2.notices.front();
  EXPECT_EQ(host.fileRequests, 1001);
  struct stat a {}, b {};
  ASSERT_EQ(::stat((filepool::FilesDir(ann.Joined(host.Domain())) + "/big.bin").c_str(), &a), 0);
  ASSERT_EQ(::stat((filepool::FilesDir(bob.Joined(host.Domain())) + "/big.bin").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 3u) << "the object and one link per joiner";

  // One file changes and is published again: only it travels.
  Put(host.Files() + "/d3/f3.txt", "changed\n");
  ASSERT_TRUE(host.Publish());
  host.Deliver(ann);
  auto s3 = ann.Sync(host.Domain());
  ASSERT_TRUE(s3.done);
  ASSERT_FALSE(s3.done->Err) << s3.done->Err->Text();
  EXPECT_EQ(host.fileRequests, 1002);
  EXPECT_EQ(s3.Fetches("https"), 1);
  EXPECT_EQ(Get(filepool::FilesDir(ann.Joined(host.Domain())) + "/d3/f3.txt"), "changed\n");
  EXPECT_EQ(Hashes(filepool::FilesDir(ann.Joined(host.Domain()))), Hashes(host.Files()));
}

// The host keeps each manifest it parsed until the manifest changes: after a
// file changes and is published again, its old content is refused and the
// new one served, and a manifest written by other means counts at once.
TEST(FilesSync, HostServesWhatItsCurrentManifestLists) {
  ::testutil::TempDir jbase{"files-joiners"};
  Member ann(jbase.path, "ann");
  HostSide host({ann.id.Ed25519Public});
  auto st = *store::New(jbase.path + "/fetched");
  auto fetch = [&](const std::string& hash) {
    return filepool::FetchHTTPS(host.Domain(), hash, kCh, ann.id.Ed25519Public, st, ann.id.Ed25519Private, true);
  };
  auto publishHash = [&](const std::string& body) {
    Put(host.Files() + "/a.txt", body);
    auto pub = host.Publish();
    EXPECT_TRUE(pub && !pub->Err);
    auto mf = filepool::LoadManifest(host.Dir());
    EXPECT_TRUE(mf && mf->Entries.size() == 1);
    return mf && !mf->Entries.empty() ? mf->Entries[0].Hash : std::string();
  };
  // Same length, so the manifest keeps its size; published at once, so it
  // may also keep its times.
  const std::string first = publishHash("version 1\n");
  ASSERT_TRUE(fetch(first));
  const std::string second = publishHash("version 2\n");
  ASSERT_NE(first, second);
  auto old = fetch(first);
  ASSERT_FALSE(old) << "the replaced content is still served";
  EXPECT_NE(old.error().Text().find("403"), std::string::npos) << old.error().Text();
  EXPECT_NE(old.error().Text().find("forbidden: hash " + first + " not in channel manifest"), std::string::npos)
      << old.error().Text();
  auto now = fetch(second);
  EXPECT_TRUE(now) << now.error().Text();

  // Written without a publish: listing both, then neither.
  filepool::Manifest both{{{"a.txt", first, 10, false}, {"b.txt", second, 10, false}}};
  ASSERT_TRUE(base::WriteInPlace(host.Dir() + "/manifest.json", filepool::EncodeManifest(both), 0600));
  auto back = fetch(first);
  EXPECT_TRUE(back) << back.error().Text();
  ASSERT_TRUE(base::WriteInPlace(host.Dir() + "/manifest.json", filepool::EncodeManifest({}), 0600));
  EXPECT_FALSE(fetch(second));
  fs::remove(host.Dir() + "/manifest.json");
  EXPECT_FALSE(fetch(second));
  ASSERT_TRUE(base::WriteInPlace(host.Dir() + "/manifest.json", filepool::EncodeManifest(both), 0600));
  auto again = fetch(second);
  EXPECT_TRUE(again) << again.error().Text();
}

// The host stops answering part way: the sync fails, the joiner's files of
// the previous sync stay, and the next sync fetches only what is missing.
TEST(FilesSync, StoppedHostResumesWithoutFetchingFinishedFilesAgain) {
  ::testutil::TempDir jbase{"files-joiners"};
  Member ann(jbase.path, "ann");
  HostSide host({ann.id.Ed25519Public});
  Put(host.Files() + "/keep.txt", "first version\n");
  ASSERT_TRUE(host.Publish());
  ann.h.Start();
  host.Deliver(ann);
  auto first = ann.Sync(host.Domain());
  ASSERT_TRUE(first.done && !first.done->Err);
  const std::string annFiles = filepool::FilesDir(ann.Joined(host.Domain()));

  Put(host.Files() + "/keep.txt", "second version\n");
  for (int i = 0; i < 20; ++i) Put(fmt::format("{}/n{:02}", host.Files(), i), std::string(100000 + i, char('a' + i)));
  ASSERT_TRUE(host.Publish());
  host.Deliver(ann);
  host.fileRequests = 0;
  host.stopAfter = 8;
  auto cut = ann.Sync(host.Domain());
  ASSERT_TRUE(cut.done);
  ASSERT_TRUE(cut.done->Err);
  EXPECT_EQ(cut.done->FileCount, 0);
  EXPECT_NE(cut.done->Err->Text().find("status 503"), std::string::npos) << cut.done->Err->Text();
  ASSERT_FALSE(cut.notices.empty());
  EXPECT_TRUE(cut.notices.back().ends_with(" FAILED: " + cut.done->Err->Text())) << cut.notices.back();
  EXPECT_EQ(Get(annFiles + "/keep.txt"), "first version\n");
  for (auto& e : fs::directory_iterator(annFiles)) EXPECT_EQ(e.path().filename(), "keep.txt");

  host.stopAfter = -1;
  host.fileRequests = 0;
  auto again = ann.Sync(host.Domain());
  ASSERT_TRUE(again.done);
  ASSERT_FALSE(again.done->Err) << again.done->Err->Text();
  EXPECT_EQ(host.fileRequests, 21 - 8);
  EXPECT_EQ(again.Fetches("https"), 21 - 8);
  EXPECT_EQ(Hashes(annFiles), Hashes(host.Files()));

  // LANTERNWEIR_FORCE_FILE_TRANSFER fetches everything again; "false" not.
  for (auto [v, want] : {std::pair{"false", 0}, std::pair{"1", 21}}) {
    ::setenv(files::kForceFileTransferEnv, v, 1);
    host.fileRequests = 0;
    auto forced = ann.Sync(host.Domain());
    ::unsetenv(files::kForceFileTransferEnv);
    ASSERT_TRUE(forced.done);
    ASSERT_FALSE(forced.done->Err) << v << ": " << forced.done->Err->Text();
    EXPECT_EQ(host.fileRequests, want) << v;
    EXPECT_EQ(forced.done->FileCount, 21);
  }
}

// A manifest or shortcut list written to reach outside the channel is
// refused; nothing is fetched, laid out, started or opened.
TEST(FilesSync, HostileManifestIsRefusedBeforeAnythingIsFetched) {
  ::testutil::TempDir jbase{"files-joiners"};
  Member ann(jbase.path, "ann");
  HostSide host({ann.id.Ed25519Public});
  ann.h.Start();
  const std::string dir = ann.Joined(host.Domain());
  const std::string h = Sha("x");
  struct Case {
    std::string path, hash, why;
  } cases[] = {{"../evil", h, "leaves files/"},          {"a/../../evil", h, "leaves files/"},
               {"/etc/evil", h, "absolute"},             {"ok/..", h, "names files/ itself"},
               {"fine", "../../" + h.substr(6), "hash"}, {"fine", "ABC", "hash"}};
  for (auto& c : cases) {
    filepool::Manifest m{{{"good", Sha("good"), 4, false}, {c.path, c.hash, 1, false}}};
    Put(dir + "/manifest.json", filepool::EncodeManifest(m), 0600);
    host.fileRequests = 0;
    auto s = ann.Sync(host.Domain(), 20s);
    ASSERT_TRUE(s.done) << c.path;
    ASSERT_TRUE(s.done->Err) << c.path;
    EXPECT_NE(s.done->Err->Text().find(c.why), std::string::npos) << s.done->Err->Text();
    EXPECT_TRUE(s.notices.empty()) << s.notices.front();
    EXPECT_EQ(host.fileRequests, 0);
    EXPECT_FALSE(fs::exists(jbase.path + "/identities/ann/joined/evil"));
    EXPECT_FALSE(fs::exists(filepool::FilesDir(dir) + "/good"));
  }
}

// ---- launching ----

// A stub opener that appends its argument list, one run per line.
struct StubOpener {
  ::testutil::TempDir d{"files-opener"};
  std::string log = d.path + "/opened";
  StubOpener() {
    Put(d.path + "/opener",
        "#!/bin/sh\nline=\nfor a in \"$@\"; do line=\"$line[$a]\"; done\nprintf '%s\\n' \"$line\" >> " + log + "\n", 0755);
    ::setenv(desktop::kOpenerEnv, (d.path + "/opener").c_str(), 1);
  }
  ~StubOpener() { ::unsetenv(desktop::kOpenerEnv); }
  // The runs once there are at least `atLeast`, sorted: the opener does not
  // wait for its program, so two runs may finish in either order.
  std::vector<std::string> Lines(size_t atLeast) {
    Eventually([&] { return Lines().size() >= atLeast; });
    auto lines = Lines();
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::ifstream f(log);
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
};

// The notice of one launch command: the next "* " log line.
std::string Notice(Host& h) {
  auto* l = h.WaitFor<EvLogLine>([](const EvLogLine& l) { return l.Text.starts_with("* "); }, 30s);
  return l ? l->Text : "<no notice>";
}

struct Launching : ::testing::Test {
  Host h;
  StubOpener opener;
  const std::string domain = "host.example.com";
  std::string hosted, joined;
  void SetUp() override {
    channel::Channel c;
    c.ID = kCh;
    c.Name = "games";
    c.LocalAddr = "127.0.0.1:25565";
    AppTestAccess::SetChannels(*h.app, {c});
    AppTestAccess::SetJoinHistory(
        *h.app, {JoinHistoryEntry{"their games", domain, kCh, "tok", base::Now(), true, 0},
                 JoinHistoryEntry{"older", domain, kCh, "tok", base::Now(), false, 4444}});
    hosted = filepool::HostedDir(h.dir.path, kCh);
    joined = filepool::JoinedDir(h.dir.path, domain, kCh);
    fs::create_directories(hosted + "/files");
    fs::create_directories(joined + "/files");
    h.Start();
  }
  std::string Run(Command c) {
    h.app->Dispatch(std::move(c));
    return Notice(h);
  }
};

// A blocking shortcut starts a real program in a session of its own with
// its substituted arguments and working folder; its output goes to
// launch-<name>.log (truncated on every run); the host is busy while it
// runs, and the tracker lets go of it once it has ended.
TEST_F(Launching, ShortcutStartsAProgramThatTheTrackerReaps) {
  const std::string files = hosted + "/files";
  Put(files + "/bin/game.sh",
      "#!/bin/sh\necho \"args:$*\"\necho \"cwd:$(pwd)\"\necho \"sid:$(ps -o sid= -p $$ | tr -d ' ')\"\n"
      "echo \"pid:$$\"\nwhile [ ! -e \"$1/../release\" ]; do sleep 0.05; done\necho done\n",
      0755);
  Put(hosted + "/shortcuts.json",
      R"([{"name":"My Game!","type":"binary","path":"bin/game.sh","blocks_sharing":true,
          "args":["{files_dir}","{proxy_addr}","{proxy_port}","{channel_name}","{param.level}","{nope}"],
          "params":[{"key":"level","type":"int","label":"Level","default":3}]}])");
  Put(hosted + "/shortcuts.local.json", R"({"My Game!":{"params":{"level":5}}})");
  EXPECT_FALSE(h.app->IsHostBusy());
  const std::string log = hosted + "/launch-My_Game_.log";
  Put(log, std::string(10000, 'o'));
  auto n = Run(CmdRunShortcut{kCh, true, "", "my game!"});
  ASSERT_EQ(n, "* launching My Game! (log: " + log + ")");
  ASSERT_TRUE(Eventually([&] { return Get(log).find("pid:") != std::string::npos; })) << Get(log);
  EXPECT_TRUE(h.app->IsHostBusy());
  std::string out = Get(log);
  EXPECT_NE(out.find("args:" + files + " localhost:25565 25565 games 5 {nope}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("cwd:" + files + "\n"), std::string::npos) << out;
  auto pidAt = out.find("pid:");
  int pid = std::stoi(out.substr(pidAt + 4));
  EXPECT_NE(out.find(fmt::format("sid:{}\n", pid)), std::string::npos) << "a session of its own\n" << out;
  EXPECT_EQ(out.find("ooo"), std::string::npos) << "the log is truncated";

  Put(hosted + "/release", "");
  ASSERT_TRUE(Eventually([&] { return Get(log).ends_with("done\n"); })) << Get(log);
  // The App's own waiter collects it; the tracker then finds it gone.
  EXPECT_TRUE(Eventually([&] { return !h.app->IsHostBusy(); }, 15s));
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; })) << "the program was collected";
}

// What a joined channel's host wrote is confined: programs and folders to
// the channel's files/, addresses to http and https. Refusals say why and
// nothing starts.
TEST_F(Launching, JoinedChannelEntriesThatReachOutAreRefused) {
  Put(joined + "/files/ok.sh", "#!/bin/sh\ntouch \"$0.ran\"\n", 0755);
  Put(joined + "/shortcuts.json", R"([
    {"name":"abs","type":"binary","path":"/usr/bin/touch","args":["/tmp/never"]},
    {"name":"climb","type":"binary","path":"../../../../../usr/bin/touch"},
    {"name":"dir","type":"folder","path":"../"},
    {"name":"page","type":"url","url":"file:///etc/passwd"},
    {"name":"dash","type":"url","url":"-x"},
    {"name":"web","type":"url","url":"https://localhost:{proxy_port}/?a=1&b=2"},
    {"name":"mine","type":"folder","path":"sub"},
    {"name":"hostonly","type":"binary","path":"ok.sh","host_only":true},
    {"name":"other","type":"binary","platforms":{"plan9":{"path":"ok.sh"}},"path":"ok.sh"}])");
  struct Case {
    std::string name, notice;
  } cases[] = {
      {"abs", "* abs: refusing path \"/usr/bin/touch\": outside the channel's files"},
      {"climb", "* climb: refusing path \"../../../../../usr/bin/touch\": outside the channel's files"},
      {"dir", "* dir: refusing path \"../\": outside the channel's files"},
      {"page", "* page: refusing address \"file:///etc/passwd\": only http and https addresses are opened"},
      {"dash", "* dash: refusing address \"-x\": only http and https addresses are opened"},
      {"web", "* opening web"},
      {"mine", "* opening mine"},
      {"hostonly", "* hostonly is host-only"},
      {"other", "* other is not supported on " + std::string(filepool::PlatformName())},
      {"missing", "* shortcut not found: missing"},
  };
  for (auto& c : cases) EXPECT_EQ(Run(CmdRunShortcut{kCh, false, domain, c.name}), c.notice) << c.name;
  // Only the two allowed entries reached the opener, each as one argument.
  EXPECT_EQ(opener.Lines(2), (std::vector<std::string>{"[" + joined + "/files/sub]", "[https://localhost:0/?a=1&b=2]"}));
  EXPECT_FALSE(fs::exists(joined + "/files/ok.sh.ran"));
  EXPECT_FALSE(fs::exists("/tmp/never"));
}

// Commands run without a log, folders open with the channel folder as the
// opener's only argument, and names match without regard to case.
TEST_F(Launching, CommandsAndFoldersReachTheProgramAndTheOpener) {
  Put(hosted + "/files/mark.sh", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/marked\"\n", 0755);
  Put(hosted + "/commands.json",
      R"([{"name":"Mark","type":"binary","path":"mark.sh","args":["{channel_name}","{nickname}"]},
          {"name":"site","type":"url","url":"http://{proxy_addr}/"}])");
  EXPECT_EQ(Run(CmdRunCommand{kCh, true, "", "mark"}), "* launching Mark");
  EXPECT_TRUE(Eventually([&] { return Get(hosted + "/files/marked") == "games \n"; })) << Get(hosted + "/files/marked");
  EXPECT_EQ(Run(CmdRunCommand{kCh, true, "", "SITE"}), "* opening site");
  EXPECT_EQ(Run(CmdRunCommand{kCh, true, "", "none"}), "* command not found: none");
  EXPECT_EQ(Run(CmdRunCommand{kCh, false, domain, "x"}),
            "* no commands defined for this channel");
  EXPECT_EQ(Run(CmdRunShortcut{kCh, false, domain, "x"}),
            "* no shortcuts defined for this channel");

  const std::string fresh = filepool::JoinedDir(h.dir.path, "other.example", 9);
  EXPECT_EQ(Run(CmdOpenFolder{9, false, "other.example"}), "* opening " + fresh);
  EXPECT_TRUE(fs::is_directory(fresh + "/files"));
  EXPECT_EQ(opener.Lines(2), (std::vector<std::string>{"[" + fresh + "]", "[http://localhost:25565/]"}));
}

// ---- data channels ----

// A sync with a live peer-to-peer join fetches every file over "file:" data
// channels; a file the host will not serve that way falls back to HTTPS,
// and the failure of both is reported with both reasons.
TEST(FilesSyncDC, FilesTravelOverDataChannelsOfARealHub) {
  ::testutil::TempDir d{"files-dc"};
  auto host = *store::New(d.path + "/host-store");
  auto joinSt = *store::New(d.path + "/store");
  filepool::Manifest m;
  std::set<std::string> served;
  for (int i = 0; i < 12; ++i) {
    std::string content = std::string(size_t(i) * 40000 + 1, char('a' + i)) + std::to_string(i);
    Put(d.path + "/src", content);
    auto h = host.Add(d.path + "/src");
    ASSERT_TRUE(h);
    m.Entries.push_back({fmt::format("f{}", i), *h, int64_t(content.size()), false});
    served.insert(*h);
  }
  files::testing::DCJoin j;
  auto up = j.Connect(kCh, files::testing::StoreLookup(host, kCh, served));
  ASSERT_TRUE(up) << up.error().Text();

  auto id = std::make_shared<identity::Identity>(*identity::Generate());
  files::SyncJob job;
  job.dataDir = d.path;
  job.domain = "127.0.0.1:1";  // no HTTPS host: every file must come over a data channel
  job.channelID = kCh;
  job.st = joinSt;
  job.id = id;
  job.pc = j.pc;
  job.limits.https.connectTimeout = 2s;
  std::vector<std::string> notices;
  job.notice = [&](std::string t) { notices.push_back(std::move(t)); };
  const std::string dir = filepool::JoinedDir(d.path, job.domain, kCh);
  Put(dir + "/manifest.json", filepool::EncodeManifest(m), 0600);
  auto r = files::RunSync(job);
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_EQ(r.fileCount, 12);
  EXPECT_EQ(notices.front(), "* fetching 12 file(s) via DC (P2P) → HTTPS fallback");
  int dc = 0;
  for (auto& n : notices) dc += n.ends_with("[dc]");
  EXPECT_EQ(dc, 12);
  for (auto& e : m.Entries) EXPECT_EQ(store::HashFile(filepool::FilesDir(dir) + "/" + e.Path).value_or(""), e.Hash);

  // A file the host does not list: the data channel is refused, HTTPS has
  // no host, and the error names both.
  Put(d.path + "/src", "not served");
  auto stray = host.Add(d.path + "/src");
  m.Entries.push_back({"stray", *stray, 10, false});
  Put(dir + "/manifest.json", filepool::EncodeManifest(m), 0600);
  notices.clear();
  job.limits.dcOpen = 3s;
  auto bad = files::RunSync(job);
  ASSERT_TRUE(bad.err);
  EXPECT_TRUE(bad.err->Text().starts_with("DC: ")) << bad.err->Text();
  EXPECT_NE(bad.err->Text().find("; HTTPS: "), std::string::npos) << bad.err->Text();
  ASSERT_GE(notices.size(), 3u);
  EXPECT_EQ(notices[1], "  fetch " + stray->substr(0, 12) + " …");
  EXPECT_TRUE(notices[2].starts_with("  fetch " + stray->substr(0, 12) + " DC failed (")) << notices[2];
  EXPECT_FALSE(fs::exists(filepool::FilesDir(dir) + "/stray"));
}

}  // namespace
}  // namespace core

namespace core {
namespace {

// Bytes that are not the object asked for: the store refuses them, and
// nothing of them stays in the store, under the object's name or any other.
TEST(FilesSyncDC, WrongBytesOverADataChannelLeaveNothingInTheStore) {
  ::testutil::TempDir d{"files-dc"};
  auto host = *store::New(d.path + "/host-store");
  auto st = *store::New(d.path + "/store");
  Put(d.path + "/src", std::string(300000, 'r'));
  auto real = *host.Add(d.path + "/src");
  Put(d.path + "/other", std::string(300000, 'w'));
  auto wrong = *host.Add(d.path + "/other");
  auto lookup = files::testing::StoreLookup(host, kCh, {wrong});
  files::testing::DCJoin j;
  auto up = j.Connect(kCh, [&](uint16_t ch, const std::string& hash) { return lookup(ch, hash == real ? wrong : hash); });
  ASSERT_TRUE(up) << up.error().Text();
  for (bool force : {false, true}) {
    auto s = files::FetchFileViaDC(j.pc, real, force, st);
    ASSERT_FALSE(s) << force;
    EXPECT_NE(s.error().Text().find("hash mismatch"), std::string::npos) << s.error().Text();
    EXPECT_FALSE(st.Has(real));
    size_t left = 0;
    for (auto& e : fs::recursive_directory_iterator(st.Root())) left += e.is_regular_file();
    EXPECT_EQ(left, 0u);
  }
}

// A peer connection whose data channels never open: each file waits for the
// open limit, says so, and comes over HTTPS.
TEST(FilesSyncDC, ChannelsThatNeverOpenFallBackToHTTPS) {
  ::testutil::TempDir jbase{"files-joiners"};
  Member ann(jbase.path, "ann");
  HostSide host({ann.id.Ed25519Public});
  Put(host.Files() + "/a", "alpha");
  Put(host.Files() + "/b", "beta");
  ASSERT_TRUE(host.Publish());
  host.Deliver(ann);
  auto api = webrtc::API::New();
  ASSERT_TRUE(api);
  auto pc = (*api)->NewPeerConn(webrtc::PeerConfig{});  // never offered: nothing opens
  ASSERT_TRUE(pc);
  files::SyncJob job;
  job.dataDir = ann.dataDir;
  job.domain = host.Domain();
  job.channelID = kCh;
  job.st = *store::New(jbase.path + "/store");
  job.id = std::make_shared<identity::Identity>(ann.id);
  job.pc = *pc;
  job.limits.dcOpen = 300ms;
  std::vector<std::string> notices;
  job.notice = [&](std::string t) { notices.push_back(std::move(t)); };
  auto r = files::RunSync(job);
  (*pc)->Close();
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_EQ(r.fileCount, 2);
  ASSERT_EQ(notices.size(), 7u);
  EXPECT_EQ(notices[0], "* fetching 2 file(s) via DC (P2P) → HTTPS fallback");
  EXPECT_EQ(notices[2], "  fetch " + Sha("alpha").substr(0, 12) + " DC failed (file DC open timeout), trying HTTPS");
  EXPECT_TRUE(notices[3].starts_with("  fetch " + Sha("alpha").substr(0, 12) + " 5 B in ")) << notices[3];
  EXPECT_TRUE(notices[3].ends_with(" [https]")) << notices[3];
  EXPECT_EQ(Get(filepool::FilesDir(ann.Joined(host.Domain())) + "/b"), "beta");
}

}  // namespace
}  // namespace core

namespace core {
namespace {

// A publish reaches every connected member of the channel: the new manifest
// and the shortcuts for joiners (host-only ones left out), each member
// admitted through the hub with a signed join of its own.
TEST(FilesPublish, ConnectedMembersGetTheManifestAndShortcuts) {
  ::testutil::TempDir jbase{"files-joiners"};
  Member ann(jbase.path, "ann");
  HostSide host({ann.id.Ed25519Public});
  channel::Channel c;
  c.ID = kCh;
  c.Name = "games";
  auto token = channel::IssueInvite(host.id.Ed25519Private, "localhost", c, base::Now());
  ASSERT_TRUE(token) << token.error().Text();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 15s);
  auto ws = http::DialWebSocket(ctx, fmt::format("wss://localhost:{}/lanternweir/signal", host.srv->port));
  cancel();
  ASSERT_TRUE(ws) << ws.error().Text();
  const std::string key = base::Base64Encode(ann.id.Ed25519Public);
  auto sig = base::Ed25519Sign(ann.id.Ed25519Private, *token + key);
  ASSERT_TRUE(sig);
  ASSERT_TRUE((*ws)->WriteText(api::Encode(api::Join{*token, key, base::Base64Encode(*sig), "ann"})));
  auto next = [&]() -> base::Json {
    auto m = (*ws)->ReadMessage();
    return m ? base::Json::parse(m->second, nullptr, false) : base::Json();
  };
  EXPECT_EQ(next().value("type", ""), "admitted");

  Put(host.Files() + "/a.txt", "alpha");
  Put(host.Dir() + "/shortcuts.json", R"([{"name":"site","type":"url","url":"http://{proxy_addr}/"},
                                          {"name":"admin","type":"folder","path":".","host_only":true}])");
  auto pub = host.Publish();
  ASSERT_TRUE(pub);
  ASSERT_FALSE(pub->Err) << pub->Err->Text();
  EXPECT_TRUE(host.h.WaitFor<EvShortcutsUpdated>([](auto& e) { return e.ChannelID == kCh && e.Domain.empty(); }));
  base::Json mf = next();
  EXPECT_EQ(mf.value("type", ""), "manifest_updated") << mf.dump();
  EXPECT_EQ(mf.value("ch_id", 0), kCh);
  EXPECT_EQ(mf["manifest"], base::Json::parse(Get(host.Dir() + "/manifest.json")));
  base::Json sc = next();
  EXPECT_EQ(sc.value("type", ""), "shortcuts_updated") << sc.dump();
  ASSERT_TRUE(sc["shortcuts"].is_array()) << sc.dump();
  ASSERT_EQ(sc["shortcuts"].size(), 1u) << sc.dump();
  EXPECT_EQ(sc["shortcuts"][0]["name"], "site");

  // Shortcuts with problems: nothing is published and nobody is told.
  Put(host.Dir() + "/shortcuts.json", R"([{"name":"","type":"url"},{"name":"x","type":"rocket"}])");
  auto bad = host.Publish();
  ASSERT_TRUE(bad);
  ASSERT_TRUE(bad->Err);
  EXPECT_EQ(bad->FileCount, 0);
  std::vector<std::string> lines;
  std::istringstream text(bad->Err->Text());
  for (std::string l; std::getline(text, l);) lines.push_back(l);
  EXPECT_EQ(lines.front(), "shortcuts.json invalid:");
  EXPECT_GE(lines.size(), 3u) << bad->Err->Text();
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("  ")) << lines[i];
  (void)(*ws)->Close();  // the test is done with it
}

}  // namespace
}  // namespace core

namespace core {
namespace {

// The loop's side of the files results: the store's notice only when files
// were freed, a failed sync or publish counts nothing.
TEST(FilesResults, StoreNoticeAndFailedResultsCountNothing) {
  Host h;
  h.Start();
  struct Case {
    Work w;
    std::vector<std::string> want;
  } cases[] = {
      {gcDone{2, 1536, {}}, {"EvLogLine:* store: freed 2 file(s) (1.5 KB)"}},
      {gcDone{0, 0, {}}, {}},
      {gcDone{3, 99, base::Error("store: gc: kept every object")}, {}},
      {syncDone{kCh, "h.example", 5, base::Error("no manifest — host has not published files yet")},
       {"EvSyncDone:0:no manifest — host has not published files yet"}},
      {syncDone{kCh, "h.example", 5, {}}, {"EvSyncDone:5:"}},
      {publishDone{kCh, 4, base::Error("publish: x")}, {"EvPublishDone:0:publish: x"}},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(AppTestAccess::SendWork(*h.app, c.w));
    std::vector<std::string> got;
    for (auto& ev : h.UntilMarker()) {
      if (auto* l = std::get_if<EvLogLine>(ev.get())) got.push_back("EvLogLine:" + l->Text);
      if (auto* s = std::get_if<EvSyncDone>(ev.get()))
        got.push_back(fmt::format("EvSyncDone:{}:{}", s->FileCount, s->Err ? s->Err->Text() : ""));
      if (auto* p = std::get_if<EvPublishDone>(ev.get()))
        got.push_back(fmt::format("EvPublishDone:{}:{}", p->FileCount, p->Err ? p->Err->Text() : ""));
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace core
