#include "base/fdlimit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Opens up to n descriptors; returns how many it got, and closes them.
int openMany(int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; i++) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
  return static_cast<int>(fds.size());
}

TEST(OpenFileLimit, RaisedToTheHardLimit) {
  rlimit orig{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &orig), 0);
  if (orig.rlim_max != RLIM_INFINITY && orig.rlim_max < 512) GTEST_SKIP() << "hard limit too low to show a raise";
  rlimit low = orig;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(base::OpenFileLimit(), 256u);
  EXPECT_LT(openMany(400), 256);  // the low soft limit is what stops a server today
  EXPECT_EQ(base::DefaultConnCap(), 64u);

  auto r = base::RaiseOpenFileLimit();
  ASSERT_TRUE(r) << r.error().Text();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  if (orig.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, orig.rlim_max);
  }
  EXPECT_EQ(*r, base::OpenFileLimit());
  EXPECT_EQ(openMany(400), 400);
  EXPECT_EQ(base::DefaultConnCap(), std::clamp<uint64_t>(*r / 4, 64, 10000));
  // Raising again changes nothing and still reports the limit.
  auto again = base::RaiseOpenFileLimit();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &orig), 0);
}

}  // namespace
