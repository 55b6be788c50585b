// Listing, creating and migrating the identities shared with the app.
#include "launcher/src/app/identities.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "tests/testutil.h"

namespace launcher {
namespace {
namespace fs = std::filesystem;

// Gives 0 when stat fails, so a missing file fails a comparison with a real mode.
mode_t Mode(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(Identities, ListSkipsBrokenFoldersAndCreateWritesItsOwn) {
  testutil::TempDir d("ids");
  // Nothing has created the identities folder yet, which must count as an empty list and not as an
  // error.
  auto empty = ListIdentities(d.path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto a = CreateIdentity(d.path, "alice", "cyan");
  auto b = CreateIdentity(d.path, "bob", "orange");
  ASSERT_TRUE(a && b);
  std::string fa = identity::Fingerprint(a->Ed25519Public);
  EXPECT_EQ(fa.size(), 16u);
  EXPECT_EQ(Mode(d / ("identities/" + fa)), 0700u);
  EXPECT_EQ(Mode(d / ("identities/" + fa + "/identity.json")), 0600u);
  // One folder has no identity.json and the other has text that does not parse, so both ways of
  // being skipped are covered.
  ASSERT_TRUE(base::MkdirAll(d / "identities/0000-empty", 0700));
  ASSERT_TRUE(base::MkdirAll(d / "identities/0001-junk", 0700));
  ASSERT_TRUE(base::AtomicWrite(d / "identities/0001-junk/identity.json", "not json", 0600));

  auto got = ListIdentities(d.path);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  // The keys are random, so which folder sorts first is only known at run time; comparing the
  // fingerprints repeats the order of the list.
  bool aFirst = fa < identity::Fingerprint(b->Ed25519Public);
  EXPECT_EQ((*got)[aFirst ? 0 : 1].Nickname, "alice");
  EXPECT_EQ((*got)[aFirst ? 0 : 1].Palette, "cyan");
  EXPECT_EQ((*got)[aFirst ? 1 : 0].Palette, "orange");
}

TEST(Identities, MigrationCopiesPlainFilesOnceAndRemovesNothing) {
  testutil::TempDir d("migrate");
  auto id = identity::Generate();
  ASSERT_TRUE(id);
  ASSERT_TRUE(id->Save(d.path));
  // Mode 0640 differs from the 0600 of the other files, so the check below shows that the mode is
  // taken from the source.
  ASSERT_TRUE(base::AtomicWrite(d / "records.json", "{}", 0640));
  ASSERT_TRUE(base::AtomicWrite(d / "app.log", "log", 0600));
  // A folder with a file in it, to show that subfolders stay behind.
  ASSERT_TRUE(base::MkdirAll(d / "store", 0755));
  ASSERT_TRUE(base::AtomicWrite(d / "store/blob", "x", 0600));
  std::string target = d / ("identities/" + identity::Fingerprint(id->Ed25519Public));

  MigrateBaseIdentity(d.path);
  // value_or turns a failed read into an empty text, which fails the comparison without touching a
  // missing value.
  EXPECT_EQ(base::ReadFile(target + "/records.json").value_or(""), "{}");
  EXPECT_EQ(Mode(target + "/records.json"), 0640u);
  EXPECT_EQ(base::ReadFile(target + "/app.log").value_or(""), "log");
  EXPECT_TRUE(fs::exists(target + "/identity.json"));
  EXPECT_FALSE(fs::exists(target + "/store"));
  EXPECT_TRUE(fs::exists(d / "identity.json"));
  EXPECT_TRUE(fs::exists(d / "records.json"));
  auto listed = ListIdentities(d.path);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Ed25519Public, id->Ed25519Public);

  // Once the folder holds identity.json, later starts copy nothing.
  ASSERT_TRUE(base::AtomicWrite(d / "app.log", "newer", 0600));
  // The target still says "log" afterwards, although the source now says "newer".
  MigrateBaseIdentity(d.path);
  EXPECT_EQ(base::ReadFile(target + "/app.log").value_or(""), "log");
}

TEST(Identities, UnparsableLegacyFileLeavesEverythingUntouched) {
  testutil::TempDir d("legacy");
  ASSERT_TRUE(base::AtomicWrite(d / "identity.json", "{not json", 0600));
  MigrateBaseIdentity(d.path);
  // Decoding fails before any folder is made, so not even an empty identities folder may appear.
  EXPECT_FALSE(fs::exists(d / "identities"));
}

}  // namespace
}  // namespace launcher
