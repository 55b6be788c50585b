// The downstream registry against its file: the address plan, the time-stamp
// rule, the file's form after every change, loading damaged or hand-edited
// files, and a writer killed mid-save.
#include "chain/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "tests/testutil.h"

namespace {

chain::Prefix Net(const std::string& cidr) { return *chain::Prefix::Parse(cidr); }

std::string Key(int n) {
  // A distinct 44-character key text per n (the registry stores keys as sent).
  std::string k = fmt::format("{:043d}", n);
  return k + "=";
}

std::string Slurp(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? *t : "<" + t.error().Text() + ">";
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class RegistryTest : public ::testing::Test {
 protected:
  testutil::TempDir dir{"registry"};
  std::string path = dir / "data/chain/peers.json";

  std::shared_ptr<chain::Registry> Open(const std::string& cidr = "10.201.0.0/24") {
    auto r = chain::LoadRegistry(path, Net(cidr), [this](const std::string& l) { log.push_back(l); });
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : nullptr;
  }
  void WriteFile(const std::string& text) {
    std::filesystem::create_directories(base::DirOf(path));
    std::ofstream(path, std::ios::binary) << text;
  }
  // The file decoded again, in its order.
  std::vector<chain::Entry> OnDisk() {
    auto e = chain::DecodeEntries(Slurp(path));
    EXPECT_TRUE(e) << e.error().Text();
    return e ? *e : std::vector<chain::Entry>{};
  }
  std::vector<std::string> log;
};

// Which address each new domain gets, as domains come and go.
TEST_F(RegistryTest, AddressPlan) {
  struct Step {
    std::string op;  // "+" adds, "-" removes
    std::string domain;
    std::string want;  // the address given, or the error
  };
  struct Case {
    std::string net;
    std::vector<Step> steps;
  } cases[] = {
      {"10.201.0.0/24",
       {{"+", "a.example", "10.201.0.2"},
        {"+", "b.example", "10.201.0.3"},
        {"-", "a.example", ""},
        {"+", "c.example", "10.201.0.2"},  // the lowest free again, while .3 stays taken
        {"+", "d.example", "10.201.0.4"}}},
      {"10.201.0.9/24", {{"+", "a.example", "10.201.0.2"}}},  // host bits set: masked first
      {"10.201.0.0/30",
       {{"+", "a.example", "10.201.0.2"},
        {"+", "b.example", "no free address in 10.201.0.0/30"},  // .3 is the broadcast address
        {"-", "a.example", ""},
        {"+", "b.example", "10.201.0.2"}}},
      {"10.201.0.0/31", {{"+", "a.example", "no free address in 10.201.0.0/31"}}},
      {"fd00:201::/126",
       {{"+", "a.example", "fd00:201::2"},
        {"+", "b.example", "fd00:201::3"},  // IPv6 holds no broadcast address back
        {"+", "c.example", "no free address in fd00:201::/126"}}},
      {"255.255.255.252/30", {{"+", "a.example", "255.255.255.254"}, {"+", "b.example", "no free address in 255.255.255.252/30"}}},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127",
       {{"+", "a.example", "no free address in ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"}}},  // past the end of the family
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir.path + "/data");
    auto reg = Open(c.net);
    ASSERT_TRUE(reg);
    int64_t ts = 1000;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(c.net + " " + s.op + s.domain);
      if (s.op == "-") {
        EXPECT_TRUE(reg->Remove(s.domain));
        continue;
      }
      auto up = reg->Upsert(s.domain, Key(1), Key(2), ++ts);
      if (up) {
        EXPECT_EQ(up->entry.IP, s.want);
      } else {
        EXPECT_EQ(up.error().Text(), s.want);
        EXPECT_FALSE(reg->Get(s.domain)) << "a refused domain is not stored";
      }
    }
  }
}

// A full /24 holds 253 downstreams, .2 to .254; the 254th is refused.
TEST_F(RegistryTest, FullNetwork) {
  std::vector<chain::Entry> entries;
  for (int i = 2; i <= 254; i++) {
    if (i == 77) continue;  // one hole, which the next domain fills
    entries.push_back({fmt::format("d{:03d}.example", i), Key(i), Key(i), fmt::format("10.201.0.{}", i), 1, {}});
  }
  WriteFile(chain::EncodeEntries(entries));
  auto reg = Open();
  ASSERT_EQ(reg->All().size(), 252u);
  auto up = reg->Upsert("new.example", Key(1), Key(1), 5);
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->entry.IP, "10.201.0.77");
  auto full = reg->Upsert("more.example", Key(1), Key(1), 5);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "no free address in 10.201.0.0/24");
  EXPECT_EQ(OnDisk().size(), 253u) << "the refused domain reached the file";
}

// Only a newer time stamp replaces an entry; a key change hands back the old
// key while the address and the first registration time stay.
TEST_F(RegistryTest, TimeStampsAndKeyChanges) {
  auto reg = Open();
  auto first = reg->Upsert("a.example", Key(1), Key(10), 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->previousWGPubkey, "");
  struct {
    std::string name;
    std::string idKey, wgKey;
    int64_t ts;
    std::string err;       // empty: accepted
    std::string previous;  // the key handed back
  } cases[] = {
      {"same ts", Key(1), Key(10), 100, "replayed", ""},
      {"older ts", Key(1), Key(11), 99, "replayed", ""},
      {"renewal", Key(1), Key(10), 101, "", ""},
      {"new wg key", Key(1), Key(11), 102, "", Key(10)},
      {"new identity key, same wg key", Key(2), Key(11), 103, "", ""},
      {"replay of an earlier accepted one", Key(1), Key(10), 101, "replayed", ""},
  };
  for (const auto& c : cases) {
    auto before = reg->Get("a.example");
    std::string fileBefore = Slurp(path);
    auto up = reg->Upsert("a.example", c.idKey, c.wgKey, c.ts);
    if (!c.err.empty()) {
      ASSERT_FALSE(up) << c.name;
      EXPECT_EQ(up.error().Text(), c.err) << c.name;
      EXPECT_EQ(reg->Get("a.example"), before) << c.name;
      EXPECT_EQ(Slurp(path), fileBefore) << c.name;
      continue;
    }
    ASSERT_TRUE(up) << c.name << ": " << up.error().Text();
    EXPECT_EQ(up->previousWGPubkey, c.previous) << c.name;
    EXPECT_EQ(up->entry.IP, first->entry.IP) << c.name;
    EXPECT_EQ(up->entry.RegisteredAt, first->entry.RegisteredAt) << c.name;
    EXPECT_EQ(up->entry.IDPubkey, c.idKey) << c.name;
    EXPECT_EQ(up->entry.WGPubkey, c.wgKey) << c.name;
    EXPECT_EQ(up->entry.LastTS, c.ts) << c.name;
    EXPECT_EQ(OnDisk(), std::vector<chain::Entry>{up->entry}) << c.name;
  }
}

// After every change the file is the whole registry: sorted by domain, two
// spaces, no final newline, mode 0600 in a 0700 folder, no temp file left.
TEST_F(RegistryTest, FileAfterEveryChange) {
  auto reg = Open();
  EXPECT_FALSE(std::filesystem::exists(base::DirOf(path))) << "opening alone wrote something";
  ASSERT_TRUE(reg->Upsert("b.example", Key(1), Key(2), 7));
  ASSERT_TRUE(reg->Upsert("a.example", Key(3), Key(4), 8));
  auto a = *reg->Get("a.example");
  auto b = *reg->Get("b.example");
  std::string want = "[\n  {\n    \"domain\": \"a.example\",\n    \"id_pubkey\": \"" + Key(3) +
                     "\",\n    \"wg_pubkey\": \"" + Key(4) +
                     "\",\n    \"ip\": \"10.201.0.3\",\n    \"last_ts\": 8,\n    \"registered_at\": \"" +
                     base::FormatRFC3339(a.RegisteredAt) + "\"\n  },\n  {\n    \"domain\": \"b.example\",\n" +
                     "    \"id_pubkey\": \"" + Key(1) + "\",\n    \"wg_pubkey\": \"" + Key(2) +
                     "\",\n    \"ip\": \"10.201.0.2\",\n    \"last_ts\": 7,\n    \"registered_at\": \"" +
                     base::FormatRFC3339(b.RegisteredAt) + "\"\n  }\n]";
  EXPECT_EQ(Slurp(path), want);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(base::DirOf(path)), 0700u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // The times keep their nanoseconds.
  EXPECT_EQ(OnDisk(), reg->All());
  // jq reads it as any other program would.
  LW_REQUIRE_PEER(testutil::Have("jq"), "jq");
  auto out = testutil::Run("jq -r '.[].domain' " + path);
  EXPECT_EQ(out.out, "a.example\nb.example\n");
}

// Removing rewrites the file; removing what is not there writes nothing.
TEST_F(RegistryTest, FileAfterRemovals) {
  auto reg = Open();
  ASSERT_TRUE(reg->Upsert("b.example", Key(1), Key(2), 7));
  ASSERT_TRUE(reg->Upsert("a.example", Key(3), Key(4), 8));
  EXPECT_TRUE(reg->Remove("a.example"));
  EXPECT_EQ(OnDisk(), reg->All());
  EXPECT_TRUE(reg->Remove("b.example"));
  EXPECT_EQ(Slurp(path), "[]");
  // Removing what is not there writes nothing.
  std::filesystem::remove(path);
  EXPECT_FALSE(reg->Remove("b.example"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A stale temp file from an interrupted save is replaced by the next save.
TEST_F(RegistryTest, StaleTempFileIsReplaced) {
  std::filesystem::create_directories(base::DirOf(path));
  std::ofstream(path + ".tmp") << "garbage from a crash, longer than what comes next ...........................";
  ::chmod((path + ".tmp").c_str(), 0644);
  auto reg = Open();
  ASSERT_TRUE(reg->Upsert("a.example", Key(1), Key(2), 1));
  EXPECT_EQ(OnDisk(), reg->All());
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// A save that fails is reported; the change holds in memory and the next
// save writes it.
TEST_F(RegistryTest, FailedSaveKeepsTheChange) {
  auto reg = Open();
  std::filesystem::create_directories(dir / "data");
  std::ofstream(base::DirOf(path)) << "a file where the folder should be";
  auto up = reg->Upsert("a.example", Key(1), Key(2), 1);
  ASSERT_FALSE(up);
  EXPECT_NE(up.error().Text().find("not a directory"), std::string::npos) << up.error().Text();
  EXPECT_TRUE(reg->Get("a.example"));
  std::filesystem::remove(base::DirOf(path));
  ASSERT_TRUE(reg->Upsert("b.example", Key(3), Key(4), 1));
  auto disk = OnDisk();
  ASSERT_EQ(disk.size(), 2u);
  EXPECT_EQ(disk[0].Domain, "a.example");
  EXPECT_EQ(disk[1].Domain, "b.example");
}

// What a file holds when it is loaded.
TEST_F(RegistryTest, Loading) {
  chain::Entry e{"a.example", Key(1), Key(2), "10.201.0.5", 42, base::Now()};
  auto one = [&](chain::Entry x) { return chain::EncodeEntries({x}); };
  struct {
    std::string name;
    std::string text;  // "<none>": no file
    std::vector<std::string> want;  // domain=ip of every entry
  } cases[] = {
      {"no file", "<none>", {}},
      {"empty list", "[]", {}},
      {"one entry", one(e), {"a.example=10.201.0.5"}},
      {"later entry of a domain wins",
       "[" + one(e).substr(1, one(e).size() - 2) + "," +
           one({"a.example", Key(1), Key(2), "10.201.0.9", 43, {}}).substr(1),
       {"a.example=10.201.0.9"}},
      {"unknown keys and null entries",
       R"([null,{"domain":"b.example","ip":"10.201.0.3","last_ts":1,"extra":true}])", {"b.example=10.201.0.3"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir.path + "/data");
    if (c.text != "<none>") WriteFile(c.text);
    auto reg = Open();
    ASSERT_TRUE(reg) << c.name;
    std::vector<std::string> got;
    for (const auto& x : reg->All()) got.push_back(x.Domain + "=" + x.IP);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(log.empty()) << c.name << ": " << log[0];
  }
  // The times survive a round trip to the nanosecond.
  WriteFile(one(e));
  EXPECT_EQ(Open()->Get("a.example"), e);
}

// Hand-edited addresses in another notation are put in canonical form, so
// they count as taken and the same address is never handed out twice.
TEST_F(RegistryTest, AddressesCanonicalOnLoad) {
  struct {
    std::string net, ip, canonical, next;
  } cases[] = {
      {"10.201.0.0/24", "::ffff:10.201.0.2", "10.201.0.2", "10.201.0.3"},
      {"fd00:201::/120", "FD00:0201:0000::0002", "fd00:201::2", "fd00:201::3"},
      {"fd00:201::/120", "fd00:201:0:0:0:0:0:2", "fd00:201::2", "fd00:201::3"},
      {"10.201.0.0/24", "not an address", "not an address", "10.201.0.2"},  // kept for the eye, takes nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    WriteFile(chain::EncodeEntries({{"old.example", Key(1), Key(2), c.ip, 1, {}}}));
    auto reg = Open(c.net);
    EXPECT_EQ(reg->Get("old.example")->IP, c.canonical);
    auto up = reg->Upsert("new.example", Key(3), Key(4), 1);
    ASSERT_TRUE(up) << up.error().Text();
    EXPECT_EQ(up->entry.IP, c.next);
    EXPECT_EQ(OnDisk()[1].IP, c.canonical) << "the canonical form is what is saved";
  }
}

// A file that can't be used is moved aside, never overwritten, and said so;
// the registry starts empty and the next save writes a fresh file.
TEST_F(RegistryTest, DamagedFileIsMovedAside) {
  struct {
    std::string name, text;
  } cases[] = {
      {"zero bytes", ""},
      {"cut short", R"([{"domain":"a.example","ip":"10.2)"},
      {"not a list", R"({"domain":"a.example"})"},
      {"wrong type", R"([{"domain":"a.example","last_ts":"soon"}])"},
      {"bad time", R"([{"domain":"a.example","registered_at":"yesterday"}])"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir.path + "/data");
    log.clear();
    WriteFile(c.text);
    auto reg = Open();
    ASSERT_TRUE(reg) << c.name;
    EXPECT_TRUE(reg->All().empty()) << c.name;
    ASSERT_EQ(log.size(), 1u) << c.name;
    // The line names the file and where it went.
    EXPECT_NE(log[0].find(path + ": "), std::string::npos) << log[0];
    auto at = log[0].find("moved it to ");
    ASSERT_NE(at, std::string::npos) << log[0];
    std::string aside = log[0].substr(at + 12, log[0].find(' ', at + 12) - at - 12);
    EXPECT_EQ(Slurp(aside), c.text) << c.name;
    ASSERT_TRUE(reg->Upsert("b.example", Key(1), Key(2), 1));
    EXPECT_EQ(Slurp(aside), c.text) << c.name << ": the damaged file was overwritten";
    EXPECT_EQ(OnDisk().size(), 1u);
  }
  // Something unreadable in its place (a folder) goes aside too.
  std::filesystem::remove_all(dir.path + "/data");
  std::filesystem::create_directories(path);
  log.clear();
  auto reg = Open();
  ASSERT_TRUE(reg);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_TRUE(reg->Upsert("b.example", Key(1), Key(2), 1));
}

// When the damaged file can't be moved, nothing is opened: starting empty
// would save over it.
TEST(RegistryLoad, DamagedFileThatCannotMoveStopsTheLoad) {
  // A file of a read-only file system: not a registry, and no rename there.
  std::vector<std::string> log;
  auto reg = chain::LoadRegistry("/proc/self/comm", Net("10.201.0.0/24"),
                                 [&](const std::string& l) { log.push_back(l); });
  ASSERT_FALSE(reg);
  EXPECT_NE(reg.error().Text().find("must not be saved over"), std::string::npos) << reg.error().Text();
  EXPECT_TRUE(log.empty());
}

// Concurrent registrations of one domain are strictly ordered: the newest
// time stamp ends up stored whatever the arrival order, every other one is
// either accepted in turn or refused as replayed, and the file agrees.
TEST_F(RegistryTest, ConcurrentUpsertsOfOneDomain) {
  auto reg = Open();
  std::atomic<int> accepted{0}, replayed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        auto up = reg->Upsert("a.example", Key(1), Key(t), 1 + i * 4 + t);
        if (up) {
          accepted++;
        } else if (up.error().Text() == "replayed") {
          replayed++;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(accepted + replayed, 100);
  EXPECT_EQ(reg->Get("a.example")->LastTS, 100);
  EXPECT_EQ(OnDisk(), reg->All());
}

// RemoveIf judges the entry as it is under the lock, and runs the follow-up
// with the entry it removed.
TEST_F(RegistryTest, RemoveIfJudgesTheCurrentEntry) {
  auto reg = Open();
  ASSERT_TRUE(reg->Upsert("a.example", Key(1), Key(10), 1));
  auto seen = *reg->Get("a.example");
  ASSERT_TRUE(reg->Upsert("a.example", Key(1), Key(11), 2));  // a handoff after the copy
  std::vector<std::string> removedKeys;
  auto apply = [&](const chain::Entry& e) { removedKeys.push_back(e.WGPubkey); };
  EXPECT_FALSE(reg->RemoveIf("a.example", [&](const chain::Entry& e) { return e == seen; }, apply));
  EXPECT_TRUE(reg->Get("a.example"));
  EXPECT_TRUE(removedKeys.empty());
  auto gone = reg->RemoveIf("a.example", [&](const chain::Entry& e) { return e.IDPubkey == seen.IDPubkey; }, apply);
  ASSERT_TRUE(gone);
  EXPECT_EQ(removedKeys, std::vector<std::string>{Key(11)}) << "the follow-up saw an old key";
  EXPECT_EQ(Slurp(path), "[]");
  EXPECT_FALSE(reg->RemoveIf("a.example", [](const chain::Entry&) { return true; }, apply));
}

// A writer killed at any moment leaves a file that loads whole: the last
// completed save or the one in flight, never a torn one.
TEST_F(RegistryTest, KilledMidWriteLeavesAWholeFile) {
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(dir.path + "/data");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto reg = chain::LoadRegistry(path, Net("10.201.0.0/16"));
      if (!reg) ::_exit(2);
      for (int i = 0;; i++) {
        // New domains and renewals, so the file keeps growing and changing.
        (void)(*reg)->Upsert(fmt::format("d{}.example", i % 500), Key(i), Key(i), 1 + i);
      }
    }
    // Let it get some way, a different way each round, then kill it.
    size_t want = 20 + size_t(round) * 37;
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          auto e = chain::DecodeEntries(Slurp(path));
          return e && e->size() >= want;
        },
        std::chrono::seconds(30)));
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st));
    auto reg = Open("10.201.0.0/16");
    ASSERT_TRUE(reg);
    EXPECT_TRUE(log.empty()) << log[0];
    EXPECT_GE(reg->All().size(), want);
    EXPECT_EQ(Mode(path), 0600u);
    // And it goes on from there.
    ASSERT_TRUE(reg->Upsert("after.example", Key(1), Key(1), 1));
  }
}

}  // namespace
