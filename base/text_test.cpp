/*
 * Checks the text helpers against fixed inputs, mostly rows of a local table walked by one loop,
 * with many rows at the edges: invalid bytes, 64-bit limits, missing parts. The two tests that
 * format local times switch the process-wide TZ variable, so they must not run beside threads that
 * read local time or the environment. Both clear TZ at the end, which leaves later tests on the
 * system's default zone.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

using namespace std::chrono_literals;

// U+0085 arrives as two valid bytes and is escaped as one code point, while a lone 0xFF is not
// UTF-8 and is escaped as a byte.
TEST(Quote, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // printable UTF-8 kept
      {"\xff", R"("\xff")"},               // invalid byte
      {"\xC2\x85", R"("\u0085")"},         // C1 control
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.want) << c.in;
}

// The last row has no positive counterpart in 64 bits, so plain negation would overflow. Its size,
// 2^63 ns, is 9223372036.854775808 s: 2562047 h take 9223369200 s, 47 m another 2820 s, and
// 16.854775808 s remain.
TEST(FormatDuration, Table) {
  struct {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {61s, "1m1s"},
      {-61s, "-1m1s"},
      {3600s, "1h0m0s"},
      {90min + 500ms, "1h30m0.5s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (auto& c : cases) EXPECT_EQ(base::FormatDuration(c.d), c.want);
}

TEST(RFC3339, FormatsTrimmedFractionAndOffset) {
  setenv("TZ", "UTC", 1);
  // The C library may keep the old zone until tzset rereads TZ, so each change of the variable is
  // followed by this call.
  tzset();
  auto t = base::FromUnix(1700000000, 120000000);
  EXPECT_EQ(base::FormatRFC3339(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(base::FormatRFC3339(base::FromUnix(1700000000)), "2023-11-14T22:13:20Z");
  EXPECT_EQ(base::FormatRFC3339(base::FromUnix(1700000000, 1)), "2023-11-14T22:13:20.000000001Z");
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(base::FormatRFC3339(t), "2023-11-14T17:13:20.12-05:00");
  EXPECT_EQ(base::FormatRFC3339(t, true), "2023-11-14T22:13:20.12Z");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // 22:13:20 plus 5:30 passes midnight, so the date must move to the 15th along with the hour.
  EXPECT_EQ(base::FormatRFC3339(t), "2023-11-15T03:43:20.12+05:30");
  unsetenv("TZ");
  tzset();
}

TEST(RFC3339, ParseRoundTripsToTheNanosecond) {
  for (const char* tz : {"UTC", "America/New_York", "Asia/Kolkata"}) {
    setenv("TZ", tz, 1);
    tzset();
    for (int64_t ns : {0LL, 1LL, 999999999LL, 123456789LL, 500000000LL}) {
      auto t = base::FromUnix(1234567890, ns);
      auto back = base::ParseRFC3339(base::FormatRFC3339(t));
      ASSERT_TRUE(back) << back.error().Text();
      // Compares instants, not text, so an offset dropped or applied with the wrong sign fails in
      // the two zones away from UTC.
      EXPECT_EQ(*back, t) << tz << " " << ns;
    }
  }
  unsetenv("TZ");
  tzset();
}

TEST(RFC3339, ParseRejectsMalformed) {
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z", "2023-13-14T22:13:20Z",
                          "2023-11-14T22:13:20+0500", "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(base::ParseRFC3339(bad)) << bad;
  }
  // 01:00 at +01:00 is midnight UTC, hence 0; adding the offset instead of subtracting it would
  // give 7200.
  auto t = base::ParseRFC3339("1970-01-01T01:00:00+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(base::UnixSeconds(*t), 0);
}

TEST(HostPort, SplitAndJoin) {
  struct {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"example.com:80", true, "example.com", "80"},
      {"[::1]:443", true, "::1", "443"},
      {":8080", true, "", "8080"},
      {"::1:443", false, "", ""},  // unbracketed IPv6 does not split
      {"example.com", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]443", false, "", ""},
      {"[::1]:80:90", false, "", ""},  // the port is never "80:90"
  };
  for (auto& c : cases) {
    auto r = base::SplitHostPort(c.in);
    // ASSERT rather than EXPECT: it leaves the test before a failed result could be dereferenced
    // below.
    ASSERT_EQ(bool(r), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
  EXPECT_EQ(base::JoinHostPort("fd00::1", uint16_t(51820)), "[fd00::1]:51820");
  EXPECT_EQ(base::JoinHostPort("10.0.0.1", uint16_t(80)), "10.0.0.1:80");
}

TEST(ParseUint, Bounds) {
  EXPECT_EQ(base::ParseUint("65535", 65535), 65535u);
  EXPECT_FALSE(base::ParseUint("65536", 65535));
  // Leading zeros are decimal padding, not an octal prefix.
  EXPECT_EQ(base::ParseUint("0080", 65535), 80u);
  EXPECT_FALSE(base::ParseUint("+1"));
  EXPECT_FALSE(base::ParseUint(""));
  // This is 2^64, one above the default limit, so the parser must notice overflow and not wrap to
  // 0.
  EXPECT_FALSE(base::ParseUint("18446744073709551616"));
}

TEST(SafeText, ControlsReplaced) {
  // The literal is split because "\x9bc" would be read as one hex escape. Only the ESC byte of the
  // colour sequence is replaced, so "[31m" stays; 0x07, 0x7F and the two-byte U+009B give one
  // space each, three in all.
  EXPECT_EQ(base::SafeText("a\x1b[31mb\x07\x7f\xC2\x9b"
                           "c"),
            "a [31mb   c");
  EXPECT_EQ(base::SafeText("ok \xE2\x9C\x93"), "ok \xE2\x9C\x93");
  EXPECT_EQ(base::SafeText("\xff"), "\xEF\xBF\xBD");
}

// Outside input carries Unix times (created_at, join history, handshake
// times): past 2262 they must not wrap into the distant past.
TEST(FromUnix, SaturatesBeyondRange) {
  // A SysTime counts nanoseconds in 64 bits, so the limits are 9223372036.854775807 s and
  // -9223372036.854775808 s; the rows sit on each limit and just past it.
  struct {
    int64_t sec, nsec;
    int want;  // -1 min, 0 exact, 1 max
  } cases[] = {
      {9223372036, 854775807, 0},  // the last representable nanosecond
      {9223372036, 854775808, 1},   {9223372037, 0, 1},   {INT64_MAX, 0, 1},
      {-9223372036, -854775808, 0}, {-9223372037, 0, -1}, {INT64_MIN, 0, -1},
  };
  for (auto& c : cases) {
    auto t = base::FromUnix(c.sec, c.nsec);
    if (c.want > 0) {
      EXPECT_EQ(t, base::SysTime::max()) << c.sec;
    } else if (c.want < 0) {
      EXPECT_EQ(t, base::SysTime::min()) << c.sec;
    } else {
      // UnixSeconds rounds down, not toward zero: -9223372036.85 s becomes -9223372037, one less
      // than the seconds passed in.
      EXPECT_EQ(base::UnixSeconds(t), c.sec + (c.nsec < 0 ? -1 : 0)) << c.sec;
    }
  }
  EXPECT_GT(base::FromUnix(20000000000), base::FromUnix(1700000000));
  // Unlike FromUnix, the parser refuses a date outside the range instead of clamping it.
  EXPECT_FALSE(base::ParseRFC3339("2300-01-01T00:00:00Z"));
  EXPECT_FALSE(base::ParseRFC3339("1600-01-01T00:00:00Z"));
  EXPECT_TRUE(base::ParseRFC3339("2262-01-01T00:00:00Z"));
}

TEST(ToLowerAndEqualFold, ASCIIOnly) {
  EXPECT_EQ(base::ToLower("Example.COM:8443"), "example.com:8443");
  EXPECT_EQ(base::ToLower("ÄÖ"), "ÄÖ");  // bytes beyond ASCII untouched
  EXPECT_EQ(base::ToLower(""), "");
  // The last two rows hold bytes that differ only by 0x20, as ASCII letter cases do (0x84 and
  // 0xA4, "[" 0x5B and "{" 0x7B), so folding that bit without a letter check would fail here.
  struct {
    std::string a, b;
    bool eq;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"chunked", "CHUNKED", true},
      {"", "", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"\xc3\x84", "\xc3\xa4", false},
      {"[", "{", false},
  };
  for (auto& c : cases) EXPECT_EQ(base::EqualFold(c.a, c.b), c.eq) << c.a << " vs " << c.b;
}

TEST(ParseInt, Table) {
  // The magnitude 2^63 is valid only with a minus sign, so the two limits need separate checks.
  struct {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"-1", -1},
      {"+42", 42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"--1", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(base::ParseInt(c.in), c.want) << c.in;
}

// A slash at index 0 is itself the folder, so "/c.json" gives "/" and not an empty string.
TEST(DirOf, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"/a/b/c.json", "/a/b"}, {"c.json", "."}, {"/c.json", "/"}, {"a/b", "a"}, {"/", "/"},
  };
  for (auto& c : cases) EXPECT_EQ(base::DirOf(c.in), c.want) << c.in;
}
