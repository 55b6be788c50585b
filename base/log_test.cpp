/*
 * Sends the logger's output through a pipe to check the prefix and the line ends.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

TEST(Logger, PrefixAndOneLinePerCall) {
  EXPECT_EQ(base::Logger::Prefix(base::FromUnix(0), true), "1970/01/01 00:00:00 ");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  base::Logger log(fds[1], true);
  log.Printf("hello {}", 42);
  log.Print("already ended\n");
  ::close(fds[1]);
  char buf[256];
  ssize_t n = ::read(fds[0], buf, sizeof(buf));
  ::close(fds[0]);
  std::string s(buf, size_t(n));
  // Two 20-byte prefixes plus 9 and 14 bytes of text: 63, so no second newline was added.
  ASSERT_EQ(s.size(), 2 * 20 + 9 + 14u);
  EXPECT_EQ(s.substr(20, 9), "hello 42\n");
  EXPECT_EQ(s.substr(49), "already ended\n");
  EXPECT_EQ(s[4], '/');
}
