/*
 * Runs the file helpers against a real folder under the temp directory and checks content, mode
 * bits, inode and leftover files. The fixture gives each test an empty folder and removes it
 * afterwards. Some tests set the umask, which belongs to the whole process and outlives the test
 * that set it.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>
#include <filesystem>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs out of each other's folder.
    dir = fs::temp_directory_path() / ("lw-file-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An aborted run with the same id may have left files, which would upset the file count.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(FileTest, AtomicWriteSetsModeAndLeavesNoTemp) {
  std::string p = dir / "x.json";
  ::umask(022);
  ASSERT_TRUE(base::AtomicWrite(p, "one", 0600));
  ASSERT_TRUE(base::AtomicWrite(p, "two", 0600));
  EXPECT_EQ(*base::ReadFile(p), "two");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int n = 0;
  for (auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  EXPECT_EQ(n, 1);
  // A wider mode is applied exactly, whatever the umask.
  ::umask(077);
  // Under umask 077 open alone would create the file as 0600, so 0644 shows that fchmod took
  // effect.
  ASSERT_TRUE(base::AtomicWrite(p, "three", 0644));
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::umask(022);
}

TEST_F(FileTest, FixedTempNameIsUsedAndRenamed) {
  std::string p = dir / "public.json";
  ASSERT_TRUE(base::AtomicWrite(p, "{}", 0644, p + ".tmp"));
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  EXPECT_EQ(*base::ReadFile(p), "{}");
}

TEST_F(FileTest, ConcurrentWritersNeverTear) {
  std::string p = dir / "c";
  // Contents of one repeated letter make any mix of two writers visible, and 100000 bytes exceed
  // ReadFile's 65536-byte buffer, so a full read takes more than one call.
  std::string a(100000, 'a'), b(100000, 'b');
  std::atomic<bool> stop{false};
  std::vector<std::thread> ws;
  for (int i = 0; i < 4; ++i)
    ws.emplace_back([&, i] {
      for (int k = 0; k < 30; ++k) ASSERT_TRUE(base::AtomicWrite(p, i % 2 ? a : b, 0600));
    });
  std::thread reader([&] {
    while (!stop) {
      auto r = base::ReadFile(p);
      // The reader may run before the first rename, when the file does not exist yet, so a failed
      // read is passed over.
      if (r) {
        ASSERT_TRUE(*r == a || *r == b) << "torn read of size " << r->size();
      }
    }
  });
  for (auto& t : ws) t.join();
  // Set only after the writers are joined, so the reader keeps checking as long as they write.
  stop = true;
  reader.join();
}

TEST_F(FileTest, ReadFileTellsMissingFromUnreadable) {
  auto r = base::ReadFile(dir / "none");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().As<base::FileNotFound>());
  // Opening a directory for reading works and the read then fails, so the error comes from the
  // branch that attaches no payload.
  auto d = base::ReadFile(dir);  // a directory: unreadable, not missing
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().As<base::FileNotFound>());
}

TEST_F(FileTest, MkdirAllCreatesParentsWithMode) {
  std::string p = dir / "a/b/c";
  ASSERT_TRUE(base::MkdirAll(p, 0700));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(base::MkdirAll(p, 0700));
  // A regular file in the way is an error, unlike the existing folder above.
  ASSERT_TRUE(base::AtomicWrite(dir / "f", "x", 0600));
  EXPECT_FALSE(base::MkdirAll(dir / "f", 0700));
}

TEST_F(FileTest, MoveAsideNeverReplacesAnything) {
  std::string path = (dir / "x.json").string();
  std::vector<std::string> moved;
  for (int i = 0; i < 3; ++i) {  // within one second: each gets a name of its own
    ASSERT_TRUE(base::AtomicWrite(path, "bad" + std::to_string(i), 0600));
    auto to = base::MoveAside(path);
    ASSERT_TRUE(to) << to.error().Text();
    EXPECT_TRUE(to->starts_with(path + ".bad-")) << *to;
    EXPECT_FALSE(fs::exists(path));
    moved.push_back(*to);
  }
  // Checked after all the moves, so a later move that replaced an earlier file would show.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*base::ReadFile(moved[i]), "bad" + std::to_string(i));

  // The last move took the file away, so the rename has nothing to act on.
  auto missing = base::MoveAside(path);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("move " + path + " aside: "), std::string::npos) << missing.error().Text();
}

// Records written in place keep the file (its mode, its inode) and replace
// all of its content, even when the new text is shorter.
TEST_F(FileTest, WriteInPlaceKeepsTheFileAndReplacesItsContent) {
  std::string p = dir / "channels.json";
  ::umask(022);
  ASSERT_TRUE(base::WriteInPlace(p, "a longer first text", 0600));
  struct stat before, after;
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  ASSERT_TRUE(base::WriteInPlace(p, "short", 0644));
  ASSERT_EQ(::stat(p.c_str(), &after), 0);
  EXPECT_EQ(*base::ReadFile(p), "short");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u);  // the mode is for a new file only
  // O_CREAT makes the file but not its missing parent folder.
  EXPECT_FALSE(base::WriteInPlace((dir / "missing" / "x").string(), "x", 0600));
}
