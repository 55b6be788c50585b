/*
 * Runs the URL helpers over tables of accepted and rejected text. Accepted ParseURL rows compare
 * all seven fields, so a piece that lands in the wrong field fails even when the parse succeeds;
 * rejected rows check only that nothing comes back.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>

// Port "443" in a result comes from the default passed below, except that "[::1]:80" and
// "example.com:8443" must keep their own. Empty text is accepted and gives an empty host.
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

TEST(ParseURL, Table) {
  struct {
    std::string in;
    bool ok;
    std::string scheme, opaque, user, host, path, rawQuery, fragment;
  } cases[] = {
      {"https://example.com/a%20b?x=1&y=%41#frag%21", true, "https", "", "", "example.com", "/a b", "x=1&y=%41",
       "frag!"},
      {"HTTPS://Example.com:8443", true, "https", "", "", "Example.com:8443", "", "", ""},
      {"lanternweir://host.example/?ch=3&t=tok", true, "lanternweir", "", "", "host.example", "/", "ch=3&t=tok", ""},
      {"mailto:someone@example.com", true, "mailto", "someone@example.com", "", "", "", "", ""},
      {"ssh://user@[::1]:22/x", true, "ssh", "", "user", "[::1]:22", "/x", "", ""},
      {"/relative/path?q", true, "", "", "", "", "/relative/path", "q", ""},
      {"https://h/%zz", false, "", "", "", "", "", "", ""},     // bad escape
      {":nothing", false, "", "", "", "", "", "", ""},          // colon before any scheme letter
      {"https://h:port/", false, "", "", "", "", "", "", ""},   // invalid port
      {"https://h/a\x01b", false, "", "", "", "", "", "", ""},  // control character
      {"https://h/a\x7f", false, "", "", "", "", "", "", ""},
  };
  for (auto& c : cases) {
    auto u = base::ParseURL(c.in);
    // Stops the test on a mismatch, so u is not dereferenced when empty.
    ASSERT_EQ(bool(u), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
    EXPECT_EQ(u->user, c.user) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->rawQuery, c.rawQuery) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
  }
  // The pair with "%zz" is dropped alone: the others are still read, and "bad" then looks like a
  // missing key. The repeated "a" shows that the first value wins.
  auto q = base::ParseURL("https://h/?a=1&b=%20x+y&bad=%zz&a=2");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->QueryValue("a"), "1");
  EXPECT_EQ(q->QueryValue("b"), " x y");
  EXPECT_EQ(q->QueryValue("bad"), "");
  EXPECT_EQ(q->QueryValue("missing"), "");
}

// The "%00" row builds its string by count, because a literal "\0" converted to std::string would
// end at the NUL and be empty.
TEST(PathUnescape, Table) {
  struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"a%20b", "a b"}, {"a+b", "a+b"},      {"%2F%2f", "//"},     {"%00", std::string(1, '\0')},
      {"", ""},         {"%", std::nullopt}, {"%4", std::nullopt}, {"%g0", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(base::PathUnescape(c.in), c.want) << c.in;
}
