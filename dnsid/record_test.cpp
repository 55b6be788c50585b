/*
 * Tests the helpers for domain and host text, the parser of lw1 record texts and the lookup that
 * asks two resolvers. The pure functions are driven by tables of input and expected output. The
 * lookup tests share a single HTTPS fixture: a test writes the answers file, calls LookupRecord,
 * and may then read the request log to see which resolvers were asked and in what order.
 * Environment variables point both resolvers at the fixture and an extra CA file lets its
 * certificate pass, so both have to be set before a lookup that is meant to succeed.
 */
#include "dnsid/record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/encoding.h"
#include "base/json.h"
#include "platform/http/client.h"
#include "tests/records/https_fixture.h"

namespace {

using dnsid::ParsedRecord;

// The Base64 of 32 equal bytes has 44 characters, the last of them padding, so a.substr(0, 43) is
// the same key without its "=". Different fill values give different keys.
std::string Key(uint8_t fill) { return base::Base64Encode(base::Bytes(32, fill)); }

// A name needs at least one dot and no empty label, so a trailing dot fails too. The length cases
// sit on both sides of two limits: a label of 63 characters passes and 64 fails, and 61 + 63 + 63
// + 63 plus three dots is 253, which passes, while 254 fails. Labels made of digits are accepted,
// so an IPv4 address counts as a domain here.
TEST(ValidDomain, Table) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a.b", true},
      {"ab", false},
      {"localhost", false},
      {"example.com.", false},
      {".example.com", false},
      {"a..b", false},
      {"-a.example", false},
      {"a-.example", false},
      {"xn--a-b.example", true},
      {"Example.COM", true},
      {"1.2.3.4", true},
      {"_lanternweir.example.com", false},
      {"ex ample.com", false},
      {"exämple.com", false},
      {std::string(63, 'a') + ".com", true},
      {std::string(64, 'a') + ".com", false},
      {std::string(61, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd'),
       true},  // 253
      {std::string(62, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd'),
       false},  // 254
  };
  for (const auto& c : cases) EXPECT_EQ(dnsid::ValidDomain(c.name), c.ok) << c.name;
}

// The port is dropped, and so are brackets and outer blanks. The bare "::1" must come back whole:
// its last colon looks like a port separator but belongs to the address.
TEST(HostName, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Example.COM:8443", "example.com"},
      {"[::1]:443", "::1"},
      {"[::1]", "::1"},
      {"  host.example  ", "host.example"},
      {"host.example", "host.example"},
      {"::1", "::1"},
      {"10.0.0.1:80", "10.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(dnsid::HostName(c.in), c.want) << c.in;
}

// The result changes between calls in one process, so the variable has to be read on every call
// and not cached. A value of blanks counts as unset; any other value is trimmed and lower-cased.
// The final unsetenv keeps the setting out of later tests.
TEST(Cluster, EnvironmentOverridesTheBuiltInDomain) {
  unsetenv("LANTERNWEIR_CLUSTER");
  EXPECT_EQ(dnsid::Cluster(), dnsid::kDefaultCluster);
  setenv("LANTERNWEIR_CLUSTER", "   ", 1);
  EXPECT_EQ(dnsid::Cluster(), dnsid::kDefaultCluster);
  setenv("LANTERNWEIR_CLUSTER", "  Relay.Example\t", 1);
  EXPECT_EQ(dnsid::Cluster(), "relay.example");
  unsetenv("LANTERNWEIR_CLUSTER");
}

TEST(RecordTexts, NameValueAndKeyString) {
  base::Bytes k(32, 0xAB);
  EXPECT_EQ(dnsid::RecordName("Example.COM"), "_lanternweir.example.com");
  EXPECT_EQ(dnsid::KeyString(k), base::Base64Encode(k));
  EXPECT_EQ(dnsid::KeyString(k).size(), 44u);
  EXPECT_EQ(dnsid::RecordValue(k), "v=lw1 k=" + base::Base64Encode(k));
  dnsid::Record r;
  // Without a Via the endpoint is empty, with no stray ":8443" left behind.
  EXPECT_EQ(r.ViaEndpoint(), "");
  r.Via = "up.example";
  r.Fallback = "node";
  EXPECT_EQ(r.ViaEndpoint(), "up.example:8443");
  EXPECT_TRUE(r.FallbackToNode());
}

// Quoted strings are joined with nothing between them, so a key may be split across two. The last
// version field decides: lw0 then lw1 is valid, lw1 then lw2 is not, and an invalid record yields
// no keys. A bad key, node or via is dropped without making the record invalid, and a bad via
// leaves the earlier good one in place. Field names and the version are case-sensitive, while via
// and fallback values are lower-cased.
TEST(ParseRecord, Grammar) {
  std::string a = Key(1), b = Key(2);
  struct Case {
    std::string name, data;
    bool valid;
    std::set<std::string> keys, nodes;
    std::string via, fallback;
  } cases[] = {
      {"plain", "\"v=lw1 k=" + a + "\"", true, {a}, {}, "", ""},
      {"split inside a key", "\"v=lw1 k=" + a.substr(0, 20) + "\" \"" + a.substr(20) + "\"", true, {a}, {}, "", ""},
      {"upper-case version", "\"v=LW1 k=" + a + "\"", false, {}, {}, "", ""},
      {"lw0 then lw1", "v=lw0 k=" + a + " v=lw1", true, {a}, {}, "", ""},
      {"lw1 then lw2", "v=lw1 k=" + a + " v=lw2", false, {}, {}, "", ""},
      {"no version", "k=" + a, false, {}, {}, "", ""},
      {"unpadded key ignored", "v=lw1 k=" + a.substr(0, 43) + " k=" + b, true, {b}, {}, "", ""},
      {"separators", "v=lw1;;k=" + a + "\t\tnode=" + b + " ;", true, {a}, {b}, "", ""},
      {"via and fallback", "v=lw1 via=Up.Example fallback=NODE", true, {}, {}, "up.example", "node"},
      {"invalid via ignored", "v=lw1 via=up.example via=bad_name fallback=x", true, {}, {}, "up.example", "x"},
      {"fields without = and unknown keys", "v=lw1 junk K=" + a + " k=" + b, true, {b}, {}, "", ""},
      {"value holds =", "v=lw1 k==" + a, true, {}, {}, "", ""},
      {"short node", "v=lw1 node=" + base::Base64Encode(base::Bytes(31, 1)), true, {}, {}, "", ""},
  };
  for (const auto& c : cases) {
    ParsedRecord r = dnsid::parseRecord(c.data);
    EXPECT_EQ(r.Valid, c.valid) << c.name;
    EXPECT_EQ(r.Keys, c.keys) << c.name;
    EXPECT_EQ(r.Nodes, c.nodes) << c.name;
    EXPECT_EQ(r.Via, c.via) << c.name;
    EXPECT_EQ(r.Fallback, c.fallback) << c.name;
  }
}

// Two resolvers on one loopback HTTPS fixture: the first answers under
// /dns-query, the second under /resolve, each from the answers file.
class LookupTest : public ::testing::Test {
 protected:
  // The directory comes first because answers() and log() dereference dir_ while the fixture's
  // arguments are built.
  static void SetUpTestSuite() {
    dir_ = new lwtest::TempDir();
    ASSERT_TRUE(lwtest::MakeTestCA(dir_->path));
    srv_ = new lwtest::Fixture(lwtest::HTTPSFixtureArgs(dir_->path, answers(), log()));
    ASSERT_GT(srv_->Port(), 0);
  }
  // The server goes before the directory, since it was started with paths inside it.
  static void TearDownTestSuite() {
    delete srv_;
    delete dir_;
  }
  // The log is removed so that Requests() sees this test's traffic alone. The answers file is left
  // in place, so a test has to call Answer before its first lookup.
  void SetUp() override {
    http::SetExtraCAFile(*dir_ / "ca.pem");
    setenv("LANTERNWEIR_DOH_PRIMARY", srv_->Base().c_str(), 1);
    setenv("LANTERNWEIR_DOH_SECONDARY", srv_->Base().c_str(), 1);
    std::remove(log().c_str());
  }
  // The CA file and the variables are process-wide; left set, they would redirect later tests in
  // the same run.
  void TearDown() override {
    http::SetExtraCAFile("");
    unsetenv("LANTERNWEIR_DOH_PRIMARY");
    unsetenv("LANTERNWEIR_DOH_SECONDARY");
  }
  static std::string answers() { return *dir_ / "answers.json"; }
  static std::string log() { return *dir_ / "requests.log"; }

  // Rewrites the whole file, and a null argument leaves that resolver's path out of it. The
  // temporary stream is closed at the end of its statement, so the text is on disk before the next
  // lookup.
  static void Answer(const base::Json& first, const base::Json& second) {
    base::Json all = base::Json::object();
    if (!first.is_null()) all["/dns-query"] = first;
    if (!second.is_null()) all["/resolve"] = second;
    std::ofstream(answers()) << all.dump();
  }
  static base::Json Doh(int status, base::Json answer) {
    return {{"json", {{"Status", status}, {"TC", false}, {"Answer", std::move(answer)}}}};
  }
  // Type 16 is TXT in the DNS numbering; the CNAME cases below use type 5.
  static base::Json Txt(const std::string& name, const std::string& data) {
    return {{"name", name}, {"type", 16}, {"TTL", 300}, {"data", data}};
  }
  // The log holds one JSON object per line, in order of arrival. A log that does not exist yet
  // gives an empty list.
  static std::vector<base::Json> Requests() {
    std::vector<base::Json> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(*base::ParseJson(line));
    return out;
  }

  static lwtest::TempDir* dir_;
  static lwtest::Fixture* srv_;
  base::Context bg_ = base::Context::Background();
};
lwtest::TempDir* LookupTest::dir_ = nullptr;
lwtest::Fixture* LookupTest::srv_ = nullptr;

const std::string kName = "_lanternweir.example.com";

TEST_F(LookupTest, AgreeingResolversGiveTheRecord) {
  std::string a = Key(1), b = Key(2), n = Key(3);
  // Both answers hold the same sets in different shapes: the first has everything in one text, the
  // second spreads it over two records, with the keys in reverse order and split into two strings.
  // A trailing dot and other letter case in the owner name must still match.
  Answer(Doh(0, {Txt(kName + ".", "\"v=lw1 k=" + a + " k=" + b + " node=" + n + " via=up.example\"")}),
         Doh(0, {Txt("_LanternWeir.Example.com", "\"v=lw1 k=" + b + "\" \" k=" + a + "\""),
                 Txt(kName, "\"v=lw1 node=" + n + " via=up.example\"")}));
  auto r = dnsid::LookupRecord(bg_, "Example.com");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->Present);
  EXPECT_EQ(r->Rec.Keys, (std::set<std::string>{a, b}));
  EXPECT_EQ(r->Rec.Nodes, (std::set<std::string>{n}));
  EXPECT_EQ(r->Rec.Via, "up.example");

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The primary is asked first, and the name is lower-cased before it goes into the query.
  EXPECT_EQ(reqs[0]["path"], "/dns-query?type=TXT&name=" + kName);
  EXPECT_EQ(reqs[1]["path"], "/resolve?type=TXT&name=" + kName);
  EXPECT_EQ(reqs[0]["accept"], "application/dns-json");
}

TEST_F(LookupTest, AnswersAndTheirOutcome) {
  std::string a = Key(1), b = Key(2);
  base::Json recA = Doh(0, {Txt(kName, "\"v=lw1 k=" + a + "\"")});
  // DNS status 3 means the name does not exist. That counts as finding nothing, unlike status 2
  // below, which fails the lookup.
  base::Json none = Doh(3, nullptr);
  // The request count shows where the lookup stopped: 1 when the first resolver fails or reports a
  // CNAME, 2 when the second was asked as well.
  struct Case {
    std::string name;
    base::Json first, second;
    bool ok;
    bool present;
    std::string err;  // error text when !ok
    size_t requests;
  } cases[] = {
      {"one lists a key the other lacks", recA, Doh(0, {Txt(kName, "\"v=lw1 k=" + a + " k=" + b + "\"")}), false, false,
       "dnsid: resolvers disagree", 2},
      {"no such name against a record", none, recA, false, false, "dnsid: resolvers disagree", 2},
      {"via differs", Doh(0, {Txt(kName, "\"v=lw1 via=a.example\"")}), Doh(0, {Txt(kName, "\"v=lw1\"")}), false, false,
       "dnsid: resolvers disagree", 2},
      {"both find nothing", none, Doh(0, {}), true, false, "", 2},
      {"only invalid texts and other names",
       Doh(0, {Txt(kName, "\"v=LW1 k=" + a + "\""), Txt("other.example.com", "\"v=lw1 k=" + a + "\"")}),
       Doh(0, nullptr), true, false, "", 2},
      {"CNAME beside the record",
       Doh(0, {Txt(kName, "\"v=lw1 k=" + a + "\""), {{"name", "x.example"}, {"type", 5}, {"data", "y.example."}}}),
       recA, false, false, "dnsid: record name is a CNAME; refusing", 1},
      {"CNAME at the second", recA, Doh(0, {{{"name", kName}, {"type", 5}, {"data", "y.example."}}}), false, false,
       "dnsid: record name is a CNAME; refusing", 2},
      {"first fails, second not asked", base::Json{{"status", 500}, {"body", "oops"}}, recA, false, false,
       "cloudflare: status 500", 1},
      {"second fails", recA, base::Json{{"status", 404}, {"body", ""}}, false, false, "google: status 404", 2},
      {"server failure code", Doh(2, nullptr), recA, false, false, "cloudflare: dns status 2", 1},
      {"not JSON", base::Json{{"body", "<html>"}}, recA, false, false, "cloudflare: json: ", 1},
      {"wrong type in answer", Doh(0, {{{"name", kName}, {"type", "16"}, {"data", ""}}}), recA, false, false,
       "cloudflare: json: ", 1},
  };
  for (const auto& c : cases) {
    Answer(c.first, c.second);
    // SetUp runs once for the whole table, so the log has to be emptied for each case or the
    // counts would add up.
    std::remove(log().c_str());
    auto r = dnsid::LookupRecord(bg_, "example.com");
    EXPECT_EQ(Requests().size(), c.requests) << c.name;
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->Present, c.present) << c.name;
      EXPECT_TRUE(r->Rec.Keys.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    // Compared as a prefix, because the JSON cases go on with the parser's own message after
    // "json: ".
    EXPECT_TRUE(r.error().Text().starts_with(c.err)) << c.name << ": " << r.error().Text();
  }
  // The two kinds callers act on are recognisable without their text.
  Answer(recA, Doh(0, {Txt(kName, "\"v=lw1 k=" + b + "\"")}));
  auto r = dnsid::LookupRecord(bg_, "example.com");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(dnsid::Err::ResolversDisagree));
  Answer(Doh(0, {{{"name", kName}, {"type", 5}, {"data", "y."}}}), recA);
  r = dnsid::LookupRecord(bg_, "example.com");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(dnsid::Err::CNAME));
}

TEST_F(LookupTest, TransportFailuresCarryTheLabel) {
  Answer(Doh(3, nullptr), Doh(3, nullptr));
  // A resolver whose certificate is not trusted.
  http::SetExtraCAFile("");
  // The fixture's CA is no longer accepted, so the first request already fails and the error
  // carries the first resolver's label.
  auto r = dnsid::LookupRecord(bg_, "example.com");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("cloudflare: http: GET https://")) << r.error().Text();

  // A resolver that does not listen.
  http::SetExtraCAFile(*dir_ / "ca.pem");
  // The primary still answers with status 3, so the lookup gets as far as the second resolver and
  // the error carries that one's label.
  setenv("LANTERNWEIR_DOH_SECONDARY", "127.0.0.1:1", 1);
  r = dnsid::LookupRecord(bg_, "example.com");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("google: http: GET https://127.0.0.1:1/resolve")) << r.error().Text();

  // The default resolvers are public ones, reached on the default port.
  unsetenv("LANTERNWEIR_DOH_PRIMARY");
  unsetenv("LANTERNWEIR_DOH_SECONDARY");
  // Looks at the resolver list without sending a request, so the test needs no public network.
  auto rs = dnsid::Resolvers();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].Label, "cloudflare");
  EXPECT_EQ(rs[0].Prefix, std::string("https://") + dnsid::kDefaultDoHPrimary + "/dns-query?type=TXT&name=");
  EXPECT_EQ(rs[1].Label, "google");
  EXPECT_EQ(rs[1].Prefix, std::string("https://") + dnsid::kDefaultDoHSecondary + "/resolve?type=TXT&name=");
}

}  // namespace
