// Typed SSH targets, the remotes file, and the ssh command line.
#include "launcher/src/app/remotes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "tests/testutil.h"

namespace launcher {
namespace {

// Each row gives either a host and port or an exact error text. A successful parse must also use
// the host as the name, since nothing else has been typed yet.
TEST(ParseRemote, TargetsAndTheirFailures) {
  struct Case {
    const char* in;
    const char* host;  // null: the parse fails with `err`
    int port;
    const char* err;
  };
  // The ports 0 and 65536 sit just outside the accepted range. Errors quote the trimmed text, so "
  // box: " is reported as "box:".
  const Case cases[] = {
      {"box", "box", 22, nullptr},
      {"alice@box:2222", "alice@box", 2222, nullptr},
      {"alice@box", "alice@box", 22, nullptr},
      {"  box:22 ", "box", 22, nullptr},
      {"a@b@box:23", "a@b@box", 23, nullptr},
      {"[::1]:2222", "[::1]:2222", 22, nullptr},
      {"box:0", nullptr, 0, "port in \"box:0\""},
      {"box:65536", nullptr, 0, "port in \"box:65536\""},
      {"box:ssh", nullptr, 0, "port in \"box:ssh\""},
      {" box: ", nullptr, 0, "port in \"box:\""},
      {"alice@", nullptr, 0, "no host"},
      {"@", nullptr, 0, "no host"},
      {"   ", nullptr, 0, "empty target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseRemote(c.in);
    if (!c.host) {
      // An ASSERT here, as error() is only meaningful on a failed result.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Host, c.host);
    EXPECT_EQ(r->Name, c.host);
    EXPECT_EQ(r->Port, c.port);
  }
}

TEST(Remote, AddrAndDisplay) {
  EXPECT_EQ((Remote{"n", "alice@box", 2222}.Addr()), "box:2222");
  // Without the brackets the port would read as one more group of the IPv6 address.
  EXPECT_EQ((Remote{"n", "u@fe80::1", 22}.Addr()), "[fe80::1]:22");
  EXPECT_EQ((Remote{"n", "a@b@box", 22}.HostOnly()), "box");
  EXPECT_EQ((Remote{"n", "alice@box", 22}.Display()), "alice@box");
  EXPECT_EQ((Remote{"n", "alice@box", 2222}.Display()), "alice@box:2222");
}

TEST(RemotesFile, SortedOnLoadAndSavedWhole) {
  testutil::TempDir d("remotes");
  auto none = LoadRemotes(d.path);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The folder "sub" does not exist yet, so this also proves that SaveRemotes creates it. An empty
  // list must be written as "[]" and not as null.
  ASSERT_TRUE(SaveRemotes(d / "sub", {}));
  EXPECT_EQ(base::ReadFile(d / "sub/remotes.json").value_or(""), "[]");
  struct stat st {};
  ASSERT_EQ(::stat((d / "sub/remotes.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two remotes share the name "b": h1 must stay ahead of h3 after the load, while "a" moves to
  // the front.
  std::vector<Remote> list = {{"b", "h1", 22}, {"a", "h2", 2222}, {"b", "h3", 22}};
  ASSERT_TRUE(SaveRemotes(d.path, list));
  auto got = LoadRemotes(d.path);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<Remote>{{"a", "h2", 2222}, {"b", "h1", 22}, {"b", "h3", 22}}));

  // Replaces the good list with text that does not parse; the error must carry the file's name.
  ASSERT_TRUE(base::AtomicWrite(d / "remotes.json", "{broken", 0600));
  auto bad = LoadRemotes(d.path);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("remotes.json: ")) << bad.error().Text();
}

// A script named ssh, first on PATH, writes its arguments one per line, so the exact command line
// can be compared without a network.
TEST(OpenRemote, AttachedRunsSshWithItsArguments) {
  testutil::TempDir d("ssh");
  std::string rec = d / "args";
  // 255 is the status ssh uses for its own errors, so this covers the hardest case for an attached
  // run.
  ASSERT_TRUE(base::AtomicWrite(d / "ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + rec + "\nexit 255\n", 0755));
  // Kept so that PATH is put back before each ASSERT; a failed one leaves the test at once and
  // would hand the changed PATH to later tests.
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (d.path + ":" + old).c_str(), 1);
  auto st = OpenRemote(Remote{"dev", "alice@box", 2222}, true);
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(st) << st.error().Text();  // ssh's own status is not a failure
  EXPECT_EQ(base::ReadFile(rec).value_or(""), "-t\n-p\n2222\nalice@box\n");

  ::setenv("PATH", (d / "empty").c_str(), 1);
  // The folder "empty" was never created, so the search finds nothing and the call ends before a
  // child is started.
  auto missing = OpenRemote(Remote{"dev", "box", 22}, true);
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no ssh client on PATH");
}

}  // namespace
}  // namespace launcher
