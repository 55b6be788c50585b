/*
 * Pins the exact behaviour of the state files and text forms: bytes on disk, file modes, error
 * texts and what a damaged file loads as. Each file test has its own TempDir, fills it through the
 * save functions or plants raw text with writeAll, then checks the raw text, the loaded value or
 * both. Since many texts are compared in full, a changed message, key order or indentation fails
 * here even if loading still works.
 */
#include "core/statefiles.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "core/test_util.h"

namespace core {
namespace {

using testutil::exists;
using testutil::modeOf;
using testutil::readAll;
using testutil::TempDir;
using testutil::writeAll;

TEST(CoreParseForwards, Table) {
  struct Case {
    std::string in;
    Forwards want;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {"", {}, ""},
      {" , ,, ", {}, ""},
      {"25=8080", {{25, "127.0.0.1:8080"}}, ""},
      {" 25 = 10.0.0.2:25 , 80=[::1]:8080", {{25, "10.0.0.2:25"}, {80, "[::1]:8080"}}, ""},
      {"25=", {}, "forward :25: no target"},
      {"0=80", {}, "forward port 0: must be 1-65535"},
      {"70000=80", {}, "forward port 70000: must be 1-65535"},
      {"x=1", {}, "forward \"x=1\": port must be a number"},
      {"25", {}, "forward \"25\": want port=host:port"},
      {"25=1.2.3.4:25,25=5.6.7.8:25", {}, "forward \"25=5.6.7.8:25\": port 25 given twice"},
  };
  for (const auto& c : cases) {
    auto got = ParseForwards(c.in);
    if (c.err.empty()) {
      // ASSERT ends the test before *got is read from a failed result. The streamed text is built
      // only on failure, so error() is not called on a success.
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), c.err) << c.in;
    }
  }
}

TEST(CoreParseForwards, BadTargetWrapsTheTargetsError) {
  auto got = ParseForwards("25=host:port:x");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("forward :25: ")) << got.error().Text();
  ASSERT_NE(got.error().Cause(), nullptr);  // the target's own error stays the cause
}

TEST(CoreForwards, DescribeAndSame) {
  EXPECT_EQ(DescribeForwards({}), "none");
  EXPECT_EQ(DescribeForwards({{80, "a:80"}, {25, "b:25"}}), "25\u2192b:25 80\u2192a:80");
  EXPECT_TRUE(SameForwards({{1, "a:1"}}, {{1, "a:1"}}));
  EXPECT_FALSE(SameForwards({{1, "a:1"}}, {{1, "a:2"}}));
  // Each entry of the first map is in the second, so only the size comparison tells them apart.
  EXPECT_FALSE(SameForwards({{1, "a:1"}}, {{1, "a:1"}, {2, "b:2"}}));
  EXPECT_TRUE(SameForwards({}, {}));
}

// The ports 0 and 65536 sit just outside the range on either side. "localhost" is no literal
// address, so its refusal comes from ValidDomain. Spaces alone count as empty and mean no
// upstream, not an error.
TEST(CoreNormalizeUpstream, Table) {
  struct Case {
    std::string in, want, err;
  };
  const Case cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {"  Up.Example.COM:8443 ", "up.example.com:8443", ""},
      {"1.2.3.4:8443", "",
       "upstream \"1.2.3.4:8443\": host must be a domain name (its answers are checked against _lanternweir.<host>)"},
      {"[::1]:8443", "",
       "upstream \"[::1]:8443\": host must be a domain name (its answers are checked against _lanternweir.<host>)"},
      {"up.example.com", "", "upstream \"up.example.com\": want host:port"},
      {"up.example.com:0", "", "upstream \"up.example.com:0\": port must be 1-65535"},
      {"up.example.com:65536", "", "upstream \"up.example.com:65536\": port must be 1-65535"},
      {":8443", "", "upstream \":8443\": missing host"},
      {"localhost:8443", "",
       "upstream \"localhost:8443\": host must be a domain name (its answers are checked against _lanternweir.<host>)"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeUpstream(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(CoreDomainFile, RoundTripFormatAndMode) {
  TempDir d;
  ASSERT_TRUE(saveDomain(d.path, "example.com", "up.example.net:8443"));
  EXPECT_EQ(readAll(d / "domain.json"),
            "{\n  \"domain\": \"example.com\",\n  \"upstream\": \"up.example.net:8443\"\n}");
  EXPECT_EQ(modeOf(d / "domain.json"), 0600);
  EXPECT_FALSE(exists(d / "domain.json.tmp"));
  EXPECT_EQ(loadDomain(d.path), std::make_pair(std::string("example.com"), std::string("up.example.net:8443")));

  ASSERT_TRUE(saveDomain(d.path, "example.com", ""));
  EXPECT_EQ(readAll(d / "domain.json"), "{\n  \"domain\": \"example.com\"\n}");  // no empty upstream
}

// Walks through the fallbacks in one folder: no file at all, only a token, then a token beside an
// unusable domain.json. token.json stays in place once written, so each later step must return its
// domain.
TEST(CoreDomainFile, FallsBackToTheTokensDomain) {
  TempDir d;
  EXPECT_EQ(loadDomain(d.path), std::make_pair(std::string(), std::string()));
  writeAll(d / "token.json", R"({"token": "", "domain": "tok.example.com", "relay_port": 0})");
  EXPECT_EQ(loadDomain(d.path).first, "tok.example.com");
  // An empty domain in domain.json: the token's domain, and its upstream is not used.
  writeAll(d / "domain.json", R"({"domain": "", "upstream": "up.example.net:1"})");
  EXPECT_EQ(loadDomain(d.path), std::make_pair(std::string("tok.example.com"), std::string()));
  writeAll(d / "domain.json", "{not json");
  EXPECT_EQ(loadDomain(d.path).first, "tok.example.com");
}

TEST(CoreDomainFile, SaveErrorIsReturned) {
  TempDir d;
  EXPECT_FALSE(saveDomain(d / "missing-folder", "example.com", ""));
}

TEST(CoreForwardsFile, RoundTripFormatModeAndRemoval) {
  TempDir d;
  // 80 and 443 sort differently as numbers and as texts, so the expected file text would not match
  // if the keys went out in numeric order.
  Forwards fw{{80, "10.0.0.2:80"}, {25, "10.0.0.2:25"}, {443, "10.0.0.2:443"}, {8080, "127.0.0.1:8080"}};
  ASSERT_TRUE(saveForwards(d.path, fw));
  // Keys in text order: "25" < "443" < "80" < "8080".
  EXPECT_EQ(readAll(d / "forwards.json"),
            "{\n  \"25\": \"10.0.0.2:25\",\n  \"443\": \"10.0.0.2:443\",\n  \"80\": \"10.0.0.2:80\",\n"
            "  \"8080\": \"127.0.0.1:8080\"\n}");
  EXPECT_EQ(modeOf(d / "forwards.json"), 0600);
  EXPECT_EQ(loadForwards(d.path), fw);

  ASSERT_TRUE(saveForwards(d.path, {}));
  EXPECT_FALSE(exists(d / "forwards.json"));
  EXPECT_TRUE(saveForwards(d.path, {})) << "removing a file that is already gone is no error";
  EXPECT_EQ(loadForwards(d.path), std::nullopt);
}

TEST(CoreForwardsFile, LoadRules) {
  TempDir d;
  // 70000 fits an int, so it is not skipped as a key but fails the 1-65535 check, and the good
  // port 25 is lost with it.
  writeAll(d / "forwards.json", R"({"25": "8025", "70000": "x:1"})");
  EXPECT_EQ(loadForwards(d.path), std::nullopt) << "one bad entry loads nothing";
  writeAll(d / "forwards.json", R"({"smtp": "x:1", "25": "8025"})");
  EXPECT_EQ(loadForwards(d.path), (Forwards{{25, "127.0.0.1:8025"}})) << "a key of letters is skipped";
  writeAll(d / "forwards.json", R"([1,2])");
  EXPECT_EQ(loadForwards(d.path), std::nullopt);
}

// The texts are derived from the domain but differ per field, so swapped fields show up in a
// comparison. The half second in the time lets the round trip prove that fractions are kept.
JoinHistoryEntry entry(std::string domain, uint16_t id, bool active, uint16_t port) {
  JoinHistoryEntry e;
  e.ChannelName = "ch " + domain;
  e.Domain = domain;
  e.ChannelID = id;
  e.InviteToken = "tok-" + domain;
  e.LastJoinedAt = *base::ParseRFC3339("2026-12-17T01:02:03.5Z");
  e.WasActive = active;
  e.LocalPort = port;
  return e;
}

TEST(CoreJoinHistoryFile, RoundTripFormatAndMode) {
  TempDir d;
  std::vector<JoinHistoryEntry> h{entry("a.example.com", 7, true, 4000), entry("b.example.com", 9, false, 0)};
  saveJoinHistory(d.path, h);
  std::string text = readAll(d / "joined-history.json");
  EXPECT_EQ(modeOf(d / "joined-history.json"), 0600);
  // Compact, keys in order, was_active and local_port left out when false and 0.
  std::string t0 = base::FormatRFC3339(h[0].LastJoinedAt);
  // t0 comes from the same formatter the encoder uses, so this comparison does not fix how a time
  // is written; the check for ".5" below covers the fraction.
  EXPECT_EQ(text,
            "[{\"ch_name\":\"ch a.example.com\",\"domain\":\"a.example.com\",\"ch_id\":7,"
            "\"token\":\"tok-a.example.com\",\"last_joined\":\"" +
                t0 +
                "\",\"was_active\":true,\"local_port\":4000},"
                "{\"ch_name\":\"ch b.example.com\",\"domain\":\"b.example.com\",\"ch_id\":9,"
                "\"token\":\"tok-b.example.com\",\"last_joined\":\"" +
                t0 + "\"}]");
  EXPECT_NE(t0.find(".5"), std::string::npos) << t0;
  EXPECT_EQ(loadJoinHistory(d.path), h);

  saveJoinHistory(d.path, {});
  EXPECT_EQ(readAll(d / "joined-history.json"), "null");
  EXPECT_TRUE(loadJoinHistory(d.path).empty());
}

TEST(CoreJoinHistoryFile, DamagedLoadsEmpty) {
  TempDir d;
  // The first two do not parse, the third is an object in place of the array, and the last two are
  // arrays whose object has a field of the wrong form.
  for (const char* bad : {"", "{", "{\"a\":1}", "[{\"ch_id\":\"x\"}]", "[{\"last_joined\":\"yesterday\"}]"}) {
    writeAll(d / "joined-history.json", bad);
    EXPECT_TRUE(loadJoinHistory(d.path).empty()) << bad;
  }
}

TEST(CoreUIToken, LoadOrCreate) {
  TempDir d;
  auto made = loadOrCreateUIToken(d.path);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), 32u);
  EXPECT_EQ(made->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(readAll(d / "ui-token"), *made);  // no line end
  EXPECT_EQ(modeOf(d / "ui-token"), 0600);
  EXPECT_EQ(*loadOrCreateUIToken(d.path), *made);

  // 31 bytes is one below the limit, so the file must be replaced. The check with an added "a"
  // rules out the old text being padded to 32.
  writeAll(d / "ui-token", std::string(31, 'a'));
  auto replaced = loadOrCreateUIToken(d.path);
  EXPECT_EQ(replaced->size(), 32u);
  EXPECT_NE(*replaced, std::string(31, 'a') + "a");
  EXPECT_EQ(readAll(d / "ui-token"), *replaced);

  writeAll(d / "ui-token", std::string(32, 'Z') + "12345678");
  EXPECT_EQ(*loadOrCreateUIToken(d.path), std::string(32, 'Z'));  // first 32 bytes, unchecked
}

}  // namespace
}  // namespace core
