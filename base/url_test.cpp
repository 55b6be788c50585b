#include "base/url.h"

#include <gtest/gtest.h>

TEST(SplitAuthority, Table) {
  struct {
    const char* in;
    bool ok;
    const char *host, *port;
  } cases[] = {
      {"example.com", true, "example.com", "443"},
      {"example.com:8443", true, "example.com", "8443"},
      {"[::1]", true, "::1", "443"},
      {"[::1]:80", true, "::1", "80"},
      {"::1", false, "", ""},
      {"", true, "", "443"},
  };
  for (auto& c : cases) {
    auto r = base::SplitAuthority(c.in, "443");
    ASSERT_EQ(bool(r), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    }
  }
}
