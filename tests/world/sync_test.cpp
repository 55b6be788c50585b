// Channel files in the world: a host instance of the core publishes two
// channels of 1,000 files each and joiners in the joiner namespace sync
// them, one channel over "file:" data channels of a peer-to-peer join, the
// other over HTTPS to the host's name with its ACME certificate. Both ends
// are lw_world_peer processes driven through named pipes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "tests/world/world.h"

namespace worldtest {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 1000;
constexpr const char* kDomain = "host.world.test";

// One lw_world_peer: it reads its commands from a named pipe the test holds
// open for writing, and writes its lines to logs/NAME.log.
class SyncPeer {
 public:
  // NAME names its log; DATA is its data folder under the world's folder.
  SyncPeer(std::string name, std::string data, std::string pipe)
      : name_(std::move(name)), data_(std::move(data)), pipe_(std::move(pipe)) {
    ::unlink(pipe_.c_str());
    EXPECT_EQ(::mkfifo(pipe_.c_str(), 0600), 0);
    fd_ = ::open(pipe_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~SyncPeer() {
    proc_.reset();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(pipe_.c_str());
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(fd_, l.data(), l.size()), ssize_t(l.size()));
  }
  void Running(std::unique_ptr<testutil::Process> p) { proc_ = std::move(p); }
  void Kill() { proc_.reset(); }
  const std::string& name() const { return name_; }
  const std::string& data() const { return data_; }
  const std::string& pipe() const { return pipe_; }

 private:
  std::string name_, data_, pipe_;
  int fd_ = -1;
  std::unique_ptr<testutil::Process> proc_;
};

size_t Count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The rest of the last line of `log` that begins with `prefix`, or "".
std::string LastAfter(const std::string& log, const std::string& prefix) {
  std::string found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) found = line.substr(prefix.size());
  return found;
}

// Relative path → hex SHA-256 of every regular file under `root`.
std::map<std::string, std::string> Hashes(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::ifstream f(it->path(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    out[fs::relative(it->path(), root).string()] = base::HexEncode(base::SHA256(s.str()));
  }
  return out;
}

// `n` files in `files`, in a hundred folders; each `size` bytes that differ
// by channel and by file.
void MakeFiles(const std::string& files, int channel, int n, size_t size) {
  for (int i = 0; i < n; ++i) {
    fs::create_directories(fmt::format("{}/d{}", files, i % 100));
    std::ofstream f(fmt::format("{}/d{}/f{}.bin", files, i % 100, i), std::ios::binary);
    std::string line = fmt::format("channel {} file {}\n", channel, i);
    std::string body;
    while (body.size() < size) body += line;
    body.resize(size);
    f << body;
  }
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(World, HostPublishesAndAJoinerSyncsOverHTTPSAndDataChannels) {
  const std::string dir = dir_->path;
  const auto long_ = std::chrono::minutes(5);
  auto waitFor = [&](const std::string& name, const std::function<bool(const std::string&)>& cond) {
    return testutil::Eventually([&] { return cond(Log(name)); }, long_);
  };
  auto start = [&](SyncPeer& p, const std::string& who, const std::string& args) {
    p.Running(Start(who, p.name(),
                    fmt::format("exec {}/lw_world_peer {}/{} {} <{}", Bin(), dir, p.data(), args, Q(p.pipe()))));
  };
  const std::string hostArgs =
      fmt::format("{} --channel 1={} --channel 2={} --p2p 1", kDomain, env_["ECHO_ADDR"], env_["ECHO_ADDR"]);
  auto hostUp = [&] {
    return WaitLog("sync-host", "router up") && WaitLog("sync-host", "relay up");
  };
  // Joins channel `ch`; the host admits a newcomer's request (a member is
  // let in at once).
  auto join = [&](SyncPeer& host, SyncPeer& joiner, int ch, bool member) {
    const std::string inv = fmt::format("invite {} ", ch), req = fmt::format("request {} ", ch),
                      joined = fmt::format("joined {} ", ch);
    const size_t invites = Count(Log(host.name()), inv), asked = Count(Log(host.name()), req),
                 joins = Count(Log(joiner.name()), joined);
    host.Send(fmt::format("invite {}", ch));
    ASSERT_TRUE(waitFor(host.name(), [&](const std::string& l) { return Count(l, inv) > invites; }))
        << Log(host.name());
    joiner.Send("join " + LastAfter(Log(host.name()), inv));
    if (!member) {
      ASSERT_TRUE(waitFor(host.name(), [&](const std::string& l) { return Count(l, req) > asked; }))
          << Log(host.name()) << Log(joiner.name());
      host.Send(fmt::format("admit {} {}", ch, LastAfter(Log(host.name()), req)));
    }
    ASSERT_TRUE(waitFor(joiner.name(), [&](const std::string& l) { return Count(l, joined) > joins; }))
        << Log(joiner.name()) << Log(host.name());
  };
  // What `sync CH` printed since `from`, once its result line came.
  auto syncOnce = [&](SyncPeer& joiner, int ch) {
    const size_t from = Log(joiner.name()).size();
    joiner.Send(fmt::format("sync {} {}", ch, kDomain));
    const std::string done = fmt::format("synced {} ", ch);
    EXPECT_TRUE(waitFor(joiner.name(), [&](const std::string& l) { return l.find(done, from) != std::string::npos; }))
        << Log(joiner.name()).substr(from);
    return Log(joiner.name()).substr(from);
  };
  const std::string hosted1 = dir + "/sync-host/hosted/1/files", hosted2 = dir + "/sync-host/hosted/2/files";
  // The joiners' data folders sit where the app keeps an identity's, under
  // the base folder whose content store they share.
  const std::string base = dir + "/sync-base";
  const std::string joinerData = "sync-base/identities/joiner", secondData = "sync-base/identities/second";
  const std::string joined1 = dir + "/" + joinerData + "/joined/host-world-test-1/files";
  const std::string joined2 = dir + "/" + joinerData + "/joined/host-world-test-2/files";

  // Channel 1 allows peer-to-peer (its files travel over data channels),
  // channel 2 does not (HTTPS); 1,000 files each.
  MakeFiles(hosted1, 1, kFiles, 700);
  MakeFiles(hosted2, 2, kFiles, 64 << 10);
  Publish("host", "sync-host", kDomain);
  SyncPeer host("sync-host", "sync-host", dir + "/sync-host.cmd");
  start(host, "host", hostArgs);
  ASSERT_TRUE(hostUp()) << Log("sync-host");

  fs::create_directories(dir + "/" + joinerData);
  fs::create_directories(dir + "/" + secondData);
  ASSERT_EQ(Host("joiner", joinerData, "keygen").status, 0);
  SyncPeer joiner("sync-joiner", joinerData, dir + "/sync-joiner.cmd");
  start(joiner, "joiner", "--base " + base);
  ASSERT_NO_FATAL_FAILURE(join(host, joiner, 1, false));
  ASSERT_NO_FATAL_FAILURE(join(host, joiner, 2, false));
  ASSERT_TRUE(WaitLog("sync-host", "transport 1 p2p")) << Log("sync-host");

  host.Send("publish 1");
  host.Send("publish 2");
  ASSERT_TRUE(WaitLog("sync-host", fmt::format("published 1 {}\n", kFiles))) << Log("sync-host");
  ASSERT_TRUE(WaitLog("sync-host", fmt::format("published 2 {}\n", kFiles))) << Log("sync-host");
  auto manifestOf = [&](const std::string& joinedFiles) {
    auto m = base::ReadFile(fs::path(joinedFiles).parent_path().string() + "/manifest.json");
    return m ? *m : std::string();
  };
  ASSERT_TRUE(testutil::Eventually([&] { return !manifestOf(joined1).empty() && !manifestOf(joined2).empty(); },
                                   std::chrono::seconds(60)))
      << "the joiner never got the manifests\n" << Log("sync-joiner");

  // Over data channels, with HTTPS for any file whose channel fails.
  std::string out = syncOnce(joiner, 1);
  EXPECT_NE(out.find(fmt::format("fetching {} file(s) via DC (P2P) → HTTPS fallback", kFiles)), std::string::npos)
      << out;
  EXPECT_NE(out.find(fmt::format("synced 1 {}\n", kFiles)), std::string::npos) << out;
  const size_t dcFailed = Count(out, " DC failed (");
  EXPECT_EQ(Count(out, "[dc]\n") + Count(out, "[https]\n"), size_t(kFiles)) << out;
  EXPECT_EQ(Count(out, "[https]\n"), dcFailed) << "HTTPS only after a failed data channel";
  EXPECT_LT(dcFailed, size_t(kFiles) / 10) << out;
  RecordProperty("dc_failed_fell_back_to_https", int(dcFailed));
  std::printf("data-channel fetches that fell back to HTTPS: %zu of %d\n", dcFailed, kFiles);
  EXPECT_EQ(Hashes(joined1), Hashes(hosted1));

  // Over HTTPS, verified against the host's ACME certificate; the host is
  // stopped part way. The files that arrived stay; the rest come after its
  // restart, and only they.
  const size_t from = Log("sync-joiner").size();
  joiner.Send(fmt::format("sync 2 {}", kDomain));
  ASSERT_TRUE(testutil::Eventually(
      [&] { return Count(Log("sync-joiner").substr(from), "[https]\n") >= 100; }, long_))
      << Log("sync-joiner").substr(from);
  host.Kill();
  ASSERT_TRUE(waitFor("sync-joiner", [&](const std::string& l) { return l.find("synced 2 ", from) != std::string::npos; }))
      << Log("sync-joiner").substr(from);
  out = Log("sync-joiner").substr(from);
  ASSERT_NE(out.find("synced 2 0 "), std::string::npos) << "the sync did not fail with its host gone:\n" << out;
  const size_t arrived = Count(out, "[https]\n");
  ASSERT_LT(arrived, size_t(kFiles)) << "the host stopped too late to cut the sync";
  EXPECT_EQ(Hashes(joined2).size(), 0u) << "nothing is laid out after a failed sync";

  host.Kill();
  fs::remove(LogPath("sync-host"));  // so that only the new run's lines count
  start(host, "host", hostArgs + " --records keep");
  ASSERT_TRUE(hostUp()) << Log("sync-host");
  out = syncOnce(joiner, 2);
  EXPECT_NE(out.find(fmt::format("fetching {} file(s) via HTTPS", size_t(kFiles) - arrived)), std::string::npos)
      << "the resumed sync fetched other than the missing files:\n" << out;
  EXPECT_EQ(Count(out, "[https]\n"), size_t(kFiles) - arrived) << out;
  EXPECT_NE(out.find(fmt::format("synced 2 {}\n", kFiles)), std::string::npos) << out;
  EXPECT_EQ(Hashes(joined2), Hashes(hosted2));

  // A changed file, published again: the next sync fetches that file alone.
  ASSERT_NO_FATAL_FAILURE(join(host, joiner, 1, true));  // the restart ended the peer-to-peer session
  ASSERT_TRUE(WaitLog("sync-host", "transport 1 p2p")) << Log("sync-host");
  {
    std::ofstream f(hosted1 + "/d17/f17.bin", std::ios::binary);
    f << "changed on the host\n";
  }
  const std::string before = manifestOf(joined1);
  host.Send("publish 1");
  ASSERT_TRUE(testutil::Eventually([&] { return manifestOf(joined1) != before; }, std::chrono::seconds(60)))
      << Log("sync-host") << Log("sync-joiner");
  out = syncOnce(joiner, 1);
  EXPECT_NE(out.find("fetching 1 file(s)"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "[dc]\n") + Count(out, "[https]\n"), 1u) << out;
  EXPECT_NE(out.find(fmt::format("synced 1 {}\n", kFiles)), std::string::npos) << out;
  EXPECT_EQ(Hashes(joined1), Hashes(hosted1));

  // A second identity under the same base: its sync fetches nothing and its
  // files are the very objects of the shared store, not copies.
  ASSERT_EQ(Host("joiner", secondData, "keygen").status, 0);
  SyncPeer second("sync-joiner2", secondData, dir + "/sync-joiner2.cmd");
  start(second, "joiner", "--base " + base);
  ASSERT_NO_FATAL_FAILURE(join(host, second, 1, false));
  const std::string joinedSecond = dir + "/" + secondData + "/joined/host-world-test-1/files";
  ASSERT_TRUE(testutil::Eventually([&] { return !manifestOf(joinedSecond).empty(); }, std::chrono::seconds(60)))
      << Log("sync-joiner2");
  out = syncOnce(second, 1);
  EXPECT_EQ(out.find("fetching"), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format("synced 1 {}\n", kFiles)), std::string::npos) << out;
  auto hashes = Hashes(joinedSecond);
  EXPECT_EQ(hashes, Hashes(hosted1));
  size_t shared = 0;
  for (const auto& [rel, h] : hashes) {
    ino_t a = Inode(joinedSecond + "/" + rel);
    if (a != 0 && a == Inode(joined1 + "/" + rel) && a == Inode(base + "/store/" + h.substr(0, 2) + "/" + h)) ++shared;
  }
  EXPECT_EQ(shared, hashes.size()) << "files of the second identity copied instead of shared";

  second.Kill();
  joiner.Kill();
  host.Kill();
}

}  // namespace
}  // namespace worldtest
