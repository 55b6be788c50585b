/*
 * Exercises the file pool against real folders and a real object store: publishing a host folder
 * into a manifest, syncing it into a joined folder, forking, pattern matching and opening paths.
 * The pool cases lay out files with put, call the pool, then compare inode numbers, modes and
 * contents, because a file that shares its inode with a store object is a hard link to it and one
 * that does not is a copy. The PoolTest fixture keeps the store and the data folder under one
 * temporary directory, as hard links need a common file system.
 */
#include "filepool/pool.h"

#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

struct TempDir : testutil::TempDir {
  TempDir() : testutil::TempDir("pool") {}
};

// Gives the hex digest under which the store files an object, so a test can work out st.Path from
// the content alone.
std::string sha(std::string_view s) {
  auto d = base::SHA256(s);
  return base::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

// ASSERT_TRUE returns from this helper only: a failed write marks the test as failed, but the
// calling test body runs on.
void put(const std::string& p, std::string_view data, mode_t mode = 0644) {
  fs::create_directories(fs::path(p).parent_path());
  ASSERT_TRUE(base::AtomicWrite(p, data, mode));
}
// An unreadable file becomes a marker text, so a comparison with the expected content fails with a
// clear message instead of reading an empty result.
std::string get(const std::string& p) { return base::ReadFile(p).value_or("<unreadable>"); }
struct stat statOf(const std::string& p) {
  // The struct starts zeroed and the result of stat is dropped, so a path that does not exist
  // shows inode 0 and mode 0. stat follows symbolic links; a test that wants the link itself must
  // call lstat.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

class PoolTest : public testing::Test {
 protected:
  TempDir dir;
  store::Store st;
  std::string data;
  // Runs before each test body. A fatal failure here makes GoogleTest skip the body, so the tests
  // use st without checking it again.
  void SetUp() override {
    data = dir.path + "/data";
    auto s = store::New(dir.path + "/store");
    ASSERT_TRUE(s);
    st = *s;
  }
  std::vector<std::string> paths(const filepool::Manifest& m) {
    std::vector<std::string> out;
    for (auto& e : m.Entries) out.push_back(e.Path);
    return out;
  }
};

// Dots, colons and slashes in a host turn into dashes, which keeps the name a single path
// component, while underscores and letter case survive: "a/b_C" with channel 1 becomes a-b_C-1.
TEST(PoolDirs, FolderNames) {
  EXPECT_EQ(filepool::HostedDir("/d", 7), "/d/hosted/7");
  EXPECT_EQ(filepool::JoinedDir("/d", "play.example.com:8443", 65535), "/d/joined/play-example-com-8443-65535");
  EXPECT_EQ(filepool::JoinedDir("/d", "a/b_C", 1), "/d/joined/a-b_C-1");
  EXPECT_EQ(filepool::FilesDir("/d/hosted/7"), "/d/hosted/7/files");
  TempDir d;
  auto h = filepool::InitJoined(d.path, "ex.com", 3);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, d.path + "/joined/ex-com-3");
  // The mask drops the file type bits, which st_mode carries beside the permissions.
  EXPECT_EQ(statOf(*h + "/files").st_mode & 0777, 0755u);
}

TEST(PoolPatterns, ShellStyleMatching) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // Some rows differ from a shell: []a] and [-a] do not match "a" here. The row [é] needs matching
  // by character, since é is two bytes in UTF-8 and a class that took one byte would leave the
  // second unmatched.
  Case cases[] = {
      {"*.log", "a.log", true},
      {"*.log", "d/a.log", false},  // "*" never crosses "/"
      {"docs/*", "docs/a", true},
      {"docs/*", "docs/sub/a", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[!a]x", "!x", true},  // "!" is not a negation here
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"[\\]]", "]", true},
      {"é?", "éa", true},
      {"[é]", "é", true},
      {"[abc", "a", false},  // unclosed: matches nothing
      {"[abc", "[abc", false},
      {"x\\", "x\\", false},  // trailing backslash
      {"[]a]", "a", false},
      {"[-a]", "a", false},
      {"*", "", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*.txt", ".txt", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(filepool::matchPattern(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

// The three rule files, one table: each row writes one rule file and checks
// what publishing (".lwignore", ".lwtemplate") or syncing twice with a member
// edit in between (".lwlocal") does to one file.
TEST_F(PoolTest, RuleFiles) {
  struct Case {
    const char* rule;
    const char* patterns;
    const char* path;
    // The meaning depends on the rule file: left out of the manifest for .lwignore, marked as a
    // template for .lwtemplate, and the member's edit kept for .lwlocal.
    bool matched;
  };
  Case cases[] = {
      {".lwignore", "*.log\n", "a.log", true},
      {".lwignore", "*.log\n", "deep/er/b.log", true},  // base name at any depth
      {".lwignore", "logs/*.log\n", "logs/c.log", true},
      {".lwignore", "logs/*.log\n", "logs/old/c.log", false},  // not in subfolders
      {".lwignore", "logs\n", "logs/c.log", false},            // a folder name matches nothing inside
      {".lwignore", "# *.log\n", "a.log", false},              // comment line
      {".lwignore", "  *.log  \n\n", "a.log", true},           // trimmed
      {".lwignore", "[abc.log\n", "[abc.log", false},          // malformed
      {".lwignore", "nothing\n", "a.log", false},
      {".lwtemplate", "config/*.cfg\n", "config/server.cfg", true},
      {".lwtemplate", "*.cfg\n", "x/y.cfg", true},
      {".lwtemplate", "*.cfg\n", "x/y.cfg.bak", false},
      {".lwlocal", "saves/*\n", "saves/slot1", true},
      {".lwlocal", "*.ini\n", "cfg/game.ini", true},
      {".lwlocal", "*.ini\n", "cfg/game.txt", false},
      {".lwlocal", "#*.ini\n", "cfg/game.ini", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " " + c.patterns + " " + c.path);
    ++n;
    // Numbered folders keep one row's rule files and manifest away from the next row. The store is
    // shared by the rows.
    std::string host = dir.path + "/host" + std::to_string(n);
    put(host + "/files/" + c.path, "content of " + std::string(c.path));
    put(host + "/files/other.bin", "other");
    std::string rule = c.rule;
    // .lwlocal is a rule of the joined side, so it is written there further down and not into the
    // host folder.
    if (rule != ".lwlocal") put(host + "/" + rule, c.patterns);
    auto m = filepool::Publish(host, st);
    ASSERT_TRUE(m) << m.error().Text();
    auto it = std::ranges::find(m->Entries, std::string(c.path), &filepool::ManifestEntry::Path);
    // A link count of 1 means the file has only its own name. A published file has at least two,
    // its own and the object's, and more when an earlier row published the same content, as
    // several a.log rows do; hence the test against 1 and not against 2.
    if (rule == ".lwignore") {
      EXPECT_EQ(it == m->Entries.end(), c.matched);
      // An ignored file stays as it was: not a link to an object.
      EXPECT_EQ(statOf(host + "/files/" + c.path).st_nlink == 1, c.matched);
      continue;
    }
    ASSERT_NE(it, m->Entries.end());
    if (rule == ".lwtemplate") {
      EXPECT_EQ(it->Template, c.matched);
      continue;
    }
    std::string joined = dir.path + "/joined" + std::to_string(n);
    put(joined + "/.lwlocal", c.patterns);
    // The first sync places the published content, the put below plays the member's edit, and the
    // second sync decides: the edit stays if the pattern matches and is replaced if it does not.
    ASSERT_TRUE(filepool::Sync(joined, *m, st));
    put(joined + "/files/" + c.path, "edited by member");
    ASSERT_TRUE(filepool::Sync(joined, *m, st));
    EXPECT_EQ(get(joined + "/files/" + c.path) == "edited by member", c.matched);
  }
}

TEST_F(PoolTest, PublishTwiceLeavesFilesUntouchedAndWritesTheSameManifest) {
  std::string host = *filepool::InitHosted(data, 5);
  // These names pin the listing order. B (0x42) precedes a (0x61) in byte order, and the folder a
  // precedes a.txt because names are compared level by level; sorting whole paths would put a.txt
  // first, since '.' (0x2E) is below '/' (0x2F).
  put(host + "/files/b.txt", "bee");
  put(host + "/files/a/x", "ex");
  put(host + "/files/a.txt", "ay");
  put(host + "/files/B", "capital");
  put(host + "/files/run.sh", "#!/bin/sh\n", 0755);
  put(host + "/files/a/x.cfg", "cfg");
  put(host + "/.lwtemplate", "*.cfg\n");
  ASSERT_EQ(::symlink("b.txt", (host + "/files/link").c_str()), 0);
  ASSERT_EQ(::symlink("a", (host + "/files/dirlink").c_str()), 0);
  // The expected list has no entry for this name: a leftover temporary file must not be published
  // as content.
  put(host + "/files/a/.lw-publish-0123.tmp", "left by a crash");

  auto m1 = filepool::Publish(host, st);
  ASSERT_TRUE(m1) << m1.error().Text();
  // Depth first, byte order; the link to a folder is left out.
  EXPECT_EQ(paths(*m1), (std::vector<std::string>{"B", "a/x", "a/x.cfg", "a.txt", "b.txt", "link", "run.sh"}));
  std::string text1 = get(host + "/manifest.json");
  EXPECT_EQ(statOf(host + "/manifest.json").st_mode & 0777, 0600u);
  for (const auto& e : m1->Entries) {
    auto f = statOf(host + "/files/" + e.Path);
    auto o = statOf(st.Path(e.Hash));
    // Equal inodes show that publish turned the user's file into a hard link of its object. For
    // "link", stat goes through to b.txt, whose inode is the object's.
    EXPECT_EQ(f.st_ino, o.st_ino) << e.Path;
    EXPECT_EQ(e.Hash, sha(get(host + "/files/" + e.Path)));
    EXPECT_EQ(e.Size, int64_t(f.st_size));
    EXPECT_EQ(e.Template, e.Path == "a/x.cfg");
  }
  EXPECT_EQ(statOf(st.Path(sha("#!/bin/sh\n"))).st_mode & 0777, 0755u);
  // A symbolic link counts as the file it points to, here already a link of
  // its object, so it stays as it is.
  struct stat l {};
  ::lstat((host + "/files/link").c_str(), &l);
  EXPECT_TRUE(S_ISLNK(l.st_mode));

  std::map<std::string, struct stat> before;
  for (const auto& e : m1->Entries) before[e.Path] = statOf(host + "/files/" + e.Path);
  auto m2 = filepool::Publish(host, st);
  ASSERT_TRUE(m2);
  EXPECT_EQ(*m1, *m2);
  EXPECT_EQ(get(host + "/manifest.json"), text1);
  for (const auto& e : m2->Entries) {
    auto now = statOf(host + "/files/" + e.Path);
    EXPECT_EQ(now.st_ino, before[e.Path].st_ino);
    // The change time moves when a link is added or the mode is set, so it reveals a file that was
    // linked again to the same object, which the inode number alone would not.
    EXPECT_EQ(now.st_ctim.tv_nsec, before[e.Path].st_ctim.tv_nsec) << e.Path;
  }
  // The first 40 bytes reach exactly to the end of the first path line and fix the indentation and
  // the order of the keys.
  EXPECT_EQ(text1.substr(0, 40), "{\n  \"files\": [\n    {\n      \"path\": \"B\",\n");
  EXPECT_THAT(text1, HasSubstr("\"template\": true"));
  EXPECT_EQ(std::count(text1.begin(), text1.end(), 't') > 0, true);
  auto loaded = filepool::LoadManifest(host);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *m1);
  EXPECT_TRUE(filepool::Missing(*m1, st).empty());
}

TEST_F(PoolTest, EmptyAndMissingPools) {
  std::string host = *filepool::InitHosted(data, 1);
  auto m = filepool::Publish(host, st);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Entries.empty());
  // An empty list is written as null, not as [], and the text ends without a newline.
  EXPECT_EQ(get(host + "/manifest.json"), "{\n  \"files\": null\n}");
  // A folder without a manifest reads as an empty pool, whereas the cut-off JSON at the end of
  // this test must be an error.
  auto empty = filepool::LoadManifest(dir.path + "/nowhere");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Entries.empty());

  // With files/ gone, publish has to fail. Treating the missing folder as empty would replace the
  // last manifest with one that lists nothing.
  fs::remove_all(host + "/files");
  put(host + "/manifest.json", "old");
  auto bad = filepool::Publish(host, st);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("No such file"));
  EXPECT_EQ(get(host + "/manifest.json"), "old");  // the previous manifest stays in force

  put(host + "/manifest.json", "{\"files\": [");
  EXPECT_FALSE(filepool::LoadManifest(host));
}

TEST_F(PoolTest, SyncKeepsMemberTemplatesAndRelinksTheRest) {
  std::string host = *filepool::InitHosted(data, 2);
  put(host + "/files/game.bin", "binary v1");
  put(host + "/files/server.cfg", "port=1");
  put(host + "/files/tool", "#!/bin/sh\n", 0700);
  put(host + "/.lwtemplate", "*.cfg\n");
  auto m = filepool::Publish(host, st);
  ASSERT_TRUE(m);

  std::string joined = *filepool::InitJoined(data, "host.example", 2);
  ASSERT_TRUE(filepool::Sync(joined, *m, st));
  std::string jf = joined + "/files/";
  EXPECT_EQ(statOf(jf + "game.bin").st_ino, statOf(st.Path(sha("binary v1"))).st_ino);
  // A template is a copy of its own, with the object's mode.
  EXPECT_NE(statOf(jf + "server.cfg").st_ino, statOf(st.Path(sha("port=1"))).st_ino);
  EXPECT_EQ(statOf(jf + "server.cfg").st_mode & 0777, 0644u);
  // The host's file had mode 0700; the joined one has 0755, so the source's exact permission bits
  // are not carried over, only that it is executable.
  EXPECT_EQ(statOf(jf + "tool").st_mode & 0777, 0755u);

  put(jf + "server.cfg", "port=2 (member)");
  // Removing the name first ensures that the altered text goes into a new file and not into the
  // store object that game.bin was linked to.
  ASSERT_EQ(::unlink((jf + "game.bin").c_str()), 0);
  put(jf + "game.bin", "tampered");
  // The manifest does not name this file, and sync must leave such files alone.
  put(jf + "extra", "mine");
  ASSERT_TRUE(filepool::Sync(joined, *m, st));
  EXPECT_EQ(get(jf + "server.cfg"), "port=2 (member)");
  EXPECT_EQ(get(jf + "game.bin"), "binary v1");
  EXPECT_EQ(statOf(jf + "game.bin").st_ino, statOf(st.Path(sha("binary v1"))).st_ino);
  EXPECT_EQ(get(jf + "extra"), "mine");
}

// A manifest that cannot be laid out whole changes nothing: the files an
// earlier sync placed stay as they were.
TEST_F(PoolTest, SyncStopsAtAnObjectTheStoreLacks) {
  std::string joined = *filepool::InitJoined(data, "h", 1);
  std::string have = "have";
  // The reader hands out the content on its first call and returns 0, the end of input, on the
  // next; the flag lives in the mutable lambda.
  ASSERT_TRUE(st.AddFromReader(
      [&, done = false](std::span<uint8_t> b) mutable -> base::Result<size_t> {
        if (done) return 0;
        done = true;
        std::copy(have.begin(), have.end(), b.begin());
        return have.size();
      },
      sha(have)));
  std::string lacking = sha("lacking");
  // The lacking object stands between two present ones. A sync that placed files as it went would
  // already have replaced "first" by the time it reached the second entry.
  filepool::Manifest m{
      {{"first", sha(have), 4, false}, {"dir/second", lacking, 7, false}, {"third", sha(have), 4, false}}};
  EXPECT_EQ(filepool::Missing(m, st), std::vector<filepool::ManifestEntry>{m.Entries[1]});
  put(joined + "/files/first", "earlier sync", 0644);
  auto r = filepool::Sync(joined, m, st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sync: hash " + lacking.substr(0, 12) + " not in store (file dir/second)");
  EXPECT_EQ(get(joined + "/files/first"), "earlier sync");
  EXPECT_FALSE(fs::exists(joined + "/files/third"));
  // The iterator reports folders too, so a list holding just "first" also shows that no folder
  // "dir" was created for dir/second.
  std::vector<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(joined + "/files")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"first"}) << "no temporary file stays behind";
}

TEST_F(PoolTest, ManifestPathsOutsideFilesAreRefused) {
  std::string joined = *filepool::InitJoined(data, "h", 1);
  std::string h = sha("x");
  ASSERT_TRUE(st.AddFromReader(
      [done = false](std::span<uint8_t> b) mutable -> base::Result<size_t> {
        if (done) return 0;
        done = true;
        b[0] = 'x';
        return 1;
      },
      h));
  put(dir.path + "/victim", "keep");
  put(joined + "/files/keep", "keep");
  // Some of these climb out of files/, while others, such as "a/..", clean to files/ itself, where
  // a file would take the folder's place. The explicit length 3 keeps the zero byte inside the
  // last string, which would otherwise end after "a".
  for (std::string bad : std::vector<std::string>{"../../victim", "/tmp/abs", "", ".", "./", "a/..", "a/../..",
                                                  "a/../../x", std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    filepool::Manifest m{{{bad, h, 1, false}}};
    auto r = filepool::Sync(joined, m, st);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr("sync: refusing path"));
    // Templates are copied and other files are linked, so the refusal is checked for both ways of
    // placing a file.
    m.Entries[0].Template = true;
    EXPECT_FALSE(filepool::Sync(joined, m, st));
    auto f = filepool::ForkHosted(data, 9, joined, st);
    (void)f;
  }
  EXPECT_EQ(get(dir.path + "/victim"), "keep");
  EXPECT_TRUE(fs::is_directory(joined + "/files"));
  EXPECT_EQ(get(joined + "/files/keep"), "keep");
  // A path that cleans to a place inside files/ is fine.
  filepool::Manifest ok{{{"a/../b/./c", h, 1, false}}};
  // "a/.." cancels out and the single dot drops away, which leaves b/c; the folder a need not
  // exist.
  ASSERT_TRUE(filepool::Sync(joined, ok, st));
  EXPECT_EQ(get(joined + "/files/b/c"), "x");
}

TEST_F(PoolTest, ForkFromJoinedChannelLinksObjectsAndCopiesFourSideFiles) {
  std::string host = *filepool::InitHosted(data, 1);
  put(host + "/files/a", "aaa");
  put(host + "/files/t.cfg", "ttt");
  put(host + "/.lwtemplate", "*.cfg\n");
  auto m = filepool::Publish(host, st);
  ASSERT_TRUE(m);
  std::string joined = *filepool::InitJoined(data, "h.example", 1);
  ASSERT_TRUE(filepool::Sync(joined, *m, st));
  // ForkHosted receives the joined folder and not the manifest, so the manifest is saved in that
  // folder before the call.
  ASSERT_TRUE(base::AtomicWrite(joined + "/manifest.json", filepool::EncodeManifest(*m), 0600));
  for (const char* f :
       {".lwignore", ".lwtemplate", "shortcuts.json", "commands.json", ".lwlocal", "shortcuts.local.json"})
    put(joined + "/" + f, std::string("side ") + f);

  auto fork = filepool::ForkHosted(data, 42, joined, st);
  ASSERT_TRUE(fork) << fork.error().Text();
  EXPECT_EQ(*fork, data + "/hosted/42");
  // This covers t.cfg as well: sync gave the joined folder a separate copy of it as a template,
  // but the fork links it to the object like the other file.
  for (const auto& e : m->Entries)
    EXPECT_EQ(statOf(*fork + "/files/" + e.Path).st_ino, statOf(st.Path(e.Hash)).st_ino) << e.Path;
  // The sources were written with mode 0644; the copies must come out as 0600.
  for (const char* f : {".lwignore", ".lwtemplate", "shortcuts.json", "commands.json"}) {
    EXPECT_EQ(get(*fork + "/" + f), std::string("side ") + f);
    EXPECT_EQ(statOf(*fork + "/" + f).st_mode & 0777, 0600u);
  }
  for (const char* f : {".lwlocal", "shortcuts.local.json", "manifest.json"})
    EXPECT_FALSE(fs::exists(*fork + "/" + f)) << f;
}

// A publish that cannot place the link keeps the user's file as it was.
TEST_F(PoolTest, FailedLinkNeverLosesTheUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user with a read-only folder";
  // The child gives up root below and then has to create its own tree in this directory.
  ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports each failing step by its own exit code, as assertions made in it would not
  // reach the parent's results. _exit also skips destructors, so the child does not run the one of
  // dir, which the parent still uses.
  if (child == 0) {
    // The group has to change first: once the user is no longer root, setgid would be refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    std::string base = dir.path + "/nobody";
    auto s = store::New(base + "/store");
    if (!s) ::_exit(11);
    std::string host = base + "/hosted/1";
    if (!base::MkdirAll(host + "/files/ro", 0755)) ::_exit(12);
    if (!base::AtomicWrite(host + "/files/ro/precious", "only copy", 0644)) ::_exit(13);
    // Mode 0555 still allows listing the folder and reading the file, but no name can be added or
    // removed in it, so putting a link in place of "precious" must fail.
    if (::chmod((host + "/files/ro").c_str(), 0555) != 0) ::_exit(14);
    auto m = filepool::Publish(host, *s);
    if (m) ::_exit(15);
    // Comparing the position with 0 requires the message to begin with this text; a text found
    // later, or not at all, fails too.
    if (m.error().Text().find("linking ro/precious into files/: ") != 0) ::_exit(16);
    if (base::ReadFile(host + "/files/ro/precious").value_or("") != "only copy") ::_exit(17);
    if (fs::exists(host + "/manifest.json")) ::_exit(18);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PoolOpen, PassesOneArgumentToTheOpenerAndRefusesOptions) {
  TempDir d;
  // The stub writes each argument in its own brackets, so one line "[/path with spaces/x]" proves
  // a single unsplit argument; a split one would show several pairs.
  std::string stub = d.path + "/opener";
  std::string log = d.path + "/log";
  // One append per run, so that two openers running at once cannot interleave.
  put(stub, "#!/bin/sh\nline=\nfor a in \"$@\"; do line=\"$line[$a]\"; done\nprintf '%s\\n' \"$line\" >> " + log + "\n",
      0755);
  ASSERT_TRUE(filepool::Open("/path with spaces/x", stub));
  ASSERT_TRUE(filepool::Open("https://example.test/?a=1&b=2", stub));
  auto lines = [&] {
    std::string t = get(log);
    return std::count(t.begin(), t.end(), '\n');
  };
  ASSERT_TRUE(testutil::Eventually([&] { return lines() >= 2; })) << get(log);  // the openers run on their own
  std::string text = get(log);
  EXPECT_THAT(text, HasSubstr("[/path with spaces/x]\n"));
  EXPECT_THAT(text, HasSubstr("[https://example.test/?a=1&b=2]\n"));

  // An opener would take a leading dash for an option, so such a target is refused before anything
  // is started.
  auto r = filepool::Open("--help", stub);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().As<desktop::Refused>());
  EXPECT_THAT(r.error().Text(), HasSubstr("\"--help\""));
  EXPECT_FALSE(filepool::Open("", stub));
  // The opener failing to start is not reported.
  EXPECT_TRUE(filepool::Open("/x", d.path + "/no-such-opener"));
  // Gives an opener started by mistake time to write its line. The count must still be 2, from the
  // two accepted calls that had a working opener.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(lines(), 2);
}

}  // namespace
