// Registration and account queries against a loopback HTTPS fixture that
// plays the node (or upstream) and both DNS-over-HTTPS resolvers.
#include "wg/register.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/crypto.h"
#include "base/json.h"
#include "dnsid/registration.h"
#include "platform/http/client.h"
#include "tests/records/https_fixture.h"
#include "wg/account.h"
#include "wg/nodehttp.h"

namespace {

using base::Json;

// The suite shares one certificate authority and one HTTPS server, while each test starts with a
// new identity and an empty answer table. Control runs from Put, which rewrites answers.json, to
// the server, which answers the next request from it. The file itself outlives a test: the first
// Put of the next one replaces it whole, so a test must put each answer it relies on.
class NodeTest : public ::testing::Test {
 protected:
  // The CA files are made first because the server is started from the same directory. A failed
  // ASSERT returns from this function only and can leave srv_ null, which the delete in
  // TearDownTestSuite accepts.
  static void SetUpTestSuite() {
    dir_ = new lwtest::TempDir();
    ASSERT_TRUE(lwtest::MakeTestCA(dir_->path));
    srv_ = new lwtest::Fixture(lwtest::HTTPSFixtureArgs(dir_->path, *dir_ / "answers.json"));
    ASSERT_GT(srv_->Port(), 0);
  }
  // The server goes before the directory that holds its certificate and answers.
  static void TearDownTestSuite() {
    delete srv_;
    delete dir_;
  }
  // Node and resolvers share one base address and are told apart by path alone, so one table
  // serves all three. The CA is set anew for every test because some tests clear it halfway.
  void SetUp() override {
    http::SetExtraCAFile(*dir_ / "ca.pem");
    setenv("LANTERNWEIR_DOH_PRIMARY", srv_->Base().c_str(), 1);
    setenv("LANTERNWEIR_DOH_SECONDARY", srv_->Base().c_str(), 1);
    wg::setNodeAddrOverride(srv_->Base());
    // Answer signs over this identity's WGPublic, so a signed answer fits only the test that made
    // it.
    id_ = *identity::Generate();
    answers_ = Json::object();
  }
  void TearDown() override {
    http::SetExtraCAFile("");
    wg::setNodeAddrOverride("");
  }
  // Earlier entries stay in answers_ and are written out again, so a test can change one path and
  // keep the rest. The stream is a temporary that closes at the end of its statement, which puts
  // the text on disk before the next request is made.
  void Put(const std::string& path, Json entry) {
    answers_[path] = std::move(entry);
    std::ofstream(*dir_ / "answers.json") << answers_.dump();
  }
  // Both resolvers answer `txt` for `name`'s record.
  void Record(const std::string& name, const std::string& txt) {
    // This is the JSON form of a DNS answer: Status 0 is success, type 16 is TXT, and the text
    // sits in its own quotes inside data. The prefix is added here, so callers pass the bare
    // domain. Both paths get the same document, so the resolvers never disagree.
    Json doh = {
        {"json",
         {{"Status", 0},
          {"Answer", Json::array({{{"name", "_lanternweir." + name}, {"type", 16}, {"data", "\"" + txt + "\""}}})}}}};
    Put("/dns-query", doh);
    Put("/resolve", doh);
  }
  // A node answer for `domain`, signed by `signer` when given.
  Json Answer(const std::string& domain, const base::Ed25519KeyPair* signer, const std::string& node, int64_t ts) {
    // With a null signer the answer has no node, signer, ts or sig field at all, and the node and
    // ts arguments are ignored.
    Json a = Json::object();
    a["node_endpoint"] = "203.0.113.7:51820";
    a["node_wg_ip"] = "10.77.0.1";
    a["server_wg_pub"] = base::Base64Encode(base::Bytes(32, 7));
    a["assigned_ip"] = "10.77.0.9/24";
    a["relay_port"] = 40000;
    a["expires_at"] = 1900000000;
    a["status"] = "trial";
    if (signer) {
      a["node"] = node;
      a["signer"] = base::Base64Encode(signer->pub);
      a["ts"] = ts;
      // The endpoint, key and address literals must repeat the values put into the answer above.
      // Changing one place only would make the "good" cases fail with a signature mismatch.
      std::string canon = dnsid::AnswerCanonical(domain, base::Base64Encode(id_.WGPublic), "203.0.113.7:51820",
                                                 base::Base64Encode(base::Bytes(32, 7)), ts, "10.77.0.9/24", node);
      a["sig"] = *dnsid::Sign(signer->priv, canon);
    }
    return a;
  }
  // Whole Unix seconds, the unit of the ts field.
  static int64_t Now() { return base::UnixSeconds(base::Now()); }

  static lwtest::TempDir* dir_;
  static lwtest::Fixture* srv_;
  identity::Identity id_;
  Json answers_;
};
lwtest::TempDir* NodeTest::dir_ = nullptr;
lwtest::Fixture* NodeTest::srv_ = nullptr;

}  // namespace

// The hint to publish a record appears when the record name and value are filled in. A 426 becomes
// an update message only when it names a version; without one it falls back to the general "server
// returned" text.
TEST(RegisterError, Texts) {
  struct {
    wg::RegisterError e;
    std::string want;
  } cases[] = {
      {{403, "key_not_listed", "_lanternweir.example.com", "v=lw1 k=AAAA", "", ""},
       "register: key_not_listed (publish _lanternweir.example.com TXT \"v=lw1 k=AAAA\")"},
      {{426, "client_too_old", "", "", "0.5.0", ""}, "register: update required: the node needs v0.5.0 or newer"},
      {{426, "client_too_old", "", "", "", ""}, "register: server returned 426: client_too_old"},
  };
  for (auto& c : cases) EXPECT_EQ(c.e.Error(), c.want);
}

// Covers refusals from the node, as JSON and as plain text, and then refusals of the arguments
// themselves.
TEST_F(NodeTest, RefusalsCarryTheNodesReasons) {
  Put("/api/v1/register",
      {{"status", 403},
       {"json", {{"error", "key_not_listed"}, {"record", "_lanternweir.example.com"}, {"value", "v=lw1 k=X"}}}});
  // The capital and the trailing blank are deliberate: the name must get past the domain check and
  // reach the node, or the error would be "not a domain" instead of the 403.
  auto r = wg::Register("Example.com ", &id_);
  ASSERT_FALSE(r);
  const auto* re = r.error().As<wg::RegisterError>();
  ASSERT_TRUE(re);
  EXPECT_EQ(re->Status, 403);
  EXPECT_TRUE(re->RecordNotReady());
  EXPECT_EQ(r.error().Text(), "register: key_not_listed (publish _lanternweir.example.com TXT \"v=lw1 k=X\")");
  // The body is not JSON, so it becomes the reason itself, without its final line feed.
  Put("/api/v1/register", {{"status", 502}, {"body", "bad gateway\n"}});
  r = wg::Register("example.com", &id_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "register: server returned 502: bad gateway");
  // The fixture still holds the 502 at this point, so these texts can only come from checks on the
  // arguments.
  EXPECT_EQ(wg::Register("", &id_).error().Text(), "register: no domain");
  EXPECT_EQ(wg::Register("example.com", nullptr).error().Text(), "register: no identity");
  EXPECT_EQ(wg::Register("not a domain", &id_).error().Text(), "register: not a domain: \"not a domain\"");
}

TEST_F(NodeTest, UnsignedNodeAnswerNeedsAVerifiedCertificate) {
  // No signature is needed here because the fixture's certificate chains to the extra CA set in
  // SetUp.
  Put("/api/v1/register", {{"json", Answer("example.com", nullptr, "", 0)}});
  auto t = wg::Register("example.com", &id_);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Domain, "example.com");
  EXPECT_EQ(t->NodeEndpoint, "203.0.113.7:51820");
  EXPECT_EQ(t->AssignedIP, "10.77.0.9/24");
  EXPECT_EQ(t->RelayPort, 40000);
  EXPECT_EQ(t->Status, "trial");
  // The same answer over a certificate we can't verify could come from anyone.
  http::SetExtraCAFile("");
  // The stored answer has not changed; taking the CA away is the one difference between the
  // success above and this refusal.
  t = wg::Register("example.com", &id_);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "register: the answer is not signed");
}

// A node behind a certificate we cannot verify, answering unsigned: whether
// that is refused depends on whether the domain's record names node keys.
TEST_F(NodeTest, UnsignedAnswerOverAnUnverifiedCertificateFollowsTheDomainsRecord) {
  // The node gets a server and a CA of its own, while the resolvers stay on srv_, whose CA is
  // still accepted. That keeps the record lookup working when the node's certificate does not
  // verify.
  lwtest::TempDir otherDir;
  ASSERT_TRUE(lwtest::MakeTestCA(otherDir.path));  // a CA nobody here trusts
  std::ofstream(otherDir / "answers.json")
      << Json{{"/api/v1/register", {{"json", Answer("example.com", nullptr, "", 0)}}}}.dump();
  lwtest::Fixture node(lwtest::HTTPSFixtureArgs(otherDir.path, otherDir / "answers.json"));
  ASSERT_GT(node.Port(), 0);
  wg::setNodeAddrOverride(node.Base());
  std::vector<std::string> notices;
  // The callback holds a reference to the local vector, so it has to be removed before the test
  // returns.
  wg::SetRegisterNotice([&](const std::string& t) { notices.push_back(t); });
  auto nodeKey = *base::GenerateEd25519();
  // A record with node= says that the node has keys to sign with, so an unsigned answer is
  // refused. A record with only k= lets it through with a notice. A failed lookup counts as a
  // refusal, since it can't show which of the two holds. The accepted case runs twice so that a
  // notice repeated per registration would raise the count to 2.
  struct {
    std::string name, record;  // empty record: the resolvers fail
    bool ok;
  } cases[] = {
      {"record lists node keys",
       "v=lw1 k=" + base::Base64Encode(id_.Ed25519Public) + " node=" + base::Base64Encode(nodeKey.pub), false},
      {"record without node keys", "v=lw1 k=" + base::Base64Encode(id_.Ed25519Public), true},
      {"again without node keys", "v=lw1 k=" + base::Base64Encode(id_.Ed25519Public), true},
      {"lookup fails", "", false},
  };
  for (auto& c : cases) {
    if (c.record.empty()) {
      // Both resolvers have to fail; Put would otherwise leave the previous case's record on the
      // other path.
      Put("/dns-query", {{"status", 500}, {"body", "down"}});
      Put("/resolve", {{"status", 500}, {"body", "down"}});
    } else {
      Record("example.com", c.record);
    }
    auto t = wg::Register("example.com", &id_);
    if (c.ok) {
      ASSERT_TRUE(t) << c.name << ": " << t.error().Text();
      EXPECT_EQ(t->NodeEndpoint, "203.0.113.7:51820");
    } else {
      ASSERT_FALSE(t) << c.name;
      EXPECT_EQ(t.error().Text(), "register: the answer is not signed") << c.name;
    }
  }
  // Said once a run, not at every registration.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("could not be authenticated"), std::string::npos) << notices[0];
  wg::SetRegisterNotice(nullptr);
}

// The signature covers the endpoint as the node wrote it, even where the
// token keeps it in another form.
TEST_F(NodeTest, SignatureIsCheckedOverTheEndpointAsReceived) {
  auto nodeKey = *base::GenerateEd25519();
  Record("node.example", "v=lw1 node=" + base::Base64Encode(nodeKey.pub));
  for (std::string ep : {"[::ffff:203.0.113.7]:51820", "[2001:db8::7]:51820"}) {
    // Built unsigned and completed by hand, because Answer signs over its own fixed endpoint and
    // not over ep.
    Json a = Answer("example.com", nullptr, "", 0);
    // Taken once, so that the signed time and the sent one can't differ when the second turns over
    // in between.
    int64_t ts = Now();
    a["node_endpoint"] = ep;
    a["node"] = "node.example";
    a["signer"] = base::Base64Encode(nodeKey.pub);
    a["ts"] = ts;
    a["sig"] = *dnsid::Sign(nodeKey.priv, dnsid::AnswerCanonical("example.com", base::Base64Encode(id_.WGPublic), ep,
                                                                 base::Base64Encode(base::Bytes(32, 7)), ts,
                                                                 "10.77.0.9/24", "node.example"));
    Put("/api/v1/register", {{"json", a}});
    auto t = wg::Register("example.com", &id_);
    ASSERT_TRUE(t) << ep << ": " << t.error().Text();
    // Node is filled in from the signed answer, under the name whose record lists the key.
    EXPECT_EQ(t->Node, "node.example");
  }
}

TEST_F(NodeTest, SignedNodeAnswersAreCheckedAgainstTheNodeRecord) {
  auto nodeKey = *base::GenerateEd25519();
  auto otherKey = *base::GenerateEd25519();
  Record("node.example", "v=lw1 node=" + base::Base64Encode(nodeKey.pub));
  // Answers are made when their case runs: the time stamps are relative to then.
  struct Case {
    std::string name;
    std::function<Json()> answer;
    std::string err;
  };
  // The inner lambda copies its captures because the parameters are gone when it runs. The key is
  // copied as a pointer, so the key pair must outlive the cases. Now() is read at the call, not
  // when the table is built.
  auto signedBy = [&](const base::Ed25519KeyPair* k, std::string node, int64_t skew) {
    return [=, this] { return Answer("example.com", k, node, Now() + skew); };
  };
  // The stale cases keep a margin around the limit, as the clock may tick between signing and
  // checking. An answer made 119 s behind may be seen as 120 and must pass; one made 122 s ahead
  // may be seen as 121 and must still fail.
  std::vector<Case> cases = {
      {"good", signedBy(&nodeKey, "node.example", 0), ""},
      {"ts 119 s behind", signedBy(&nodeKey, "node.example", -119), ""},
      {"ts 122 s behind", signedBy(&nodeKey, "node.example", -122), "register: the upstream's answer is stale"},
      {"ts 122 s ahead", signedBy(&nodeKey, "node.example", 122), "register: the upstream's answer is stale"},
      {"tampered",
       [&] {
         // The address is changed after signing. It is one of the signed values, so the old
         // signature no longer fits.
         Json a = Answer("example.com", &nodeKey, "node.example", Now());
         a["assigned_ip"] = "10.77.0.10/24";
         return a;
       },
       "register: the signature does not match the answer"},
      {"unlisted signer", signedBy(&otherKey, "node.example", 0),
       "register: the answer is signed by a node key _lanternweir.node.example does not list"},
      {"only node",
       [&] {
         // The certificate verifies in this test, and an answer without any node field would be
         // accepted. Naming a node is what makes the signature compulsory.
         Json a = Answer("example.com", nullptr, "", 0);
         a["node"] = "node.example";
         return a;
       },
       "register: the answer is not signed"},
      {"bad node name", signedBy(&nodeKey, "no dots", 0),
       "register: the answer's node name \"no dots\" is not a domain"},
  };
  // Errors are compared in full, so each case also shows which check caught it, not just that one
  // did.
  for (auto& c : cases) {
    Put("/api/v1/register", {{"json", c.answer()}});
    auto t = wg::Register("example.com", &id_);
    if (c.err.empty()) {
      ASSERT_TRUE(t) << c.name << ": " << t.error().Text();
      EXPECT_EQ(t->Node, "node.example");
    } else {
      ASSERT_FALSE(t) << c.name;
      EXPECT_EQ(t.error().Text(), c.err) << c.name;
    }
  }
}

// An upstream is held to a stricter rule than the node: a verified certificate does not replace
// the signature, and the key must stand under k= in the record of the upstream's own host.
TEST_F(NodeTest, UpstreamAnswersMustBeSignedByAListedKey) {
  auto upKey = *base::GenerateEd25519();
  Record("localhost", "v=lw1 k=" + base::Base64Encode(upKey.pub));
  // The port is needed to reach the fixture but plays no part in the record name, which is looked
  // up for "localhost".
  std::string up = "localhost:" + std::to_string(srv_->Port());
  Put("/api/v1/register", {{"json", Answer("example.com", nullptr, "", 0)}});
  auto t = wg::RegisterVia(up, "example.com", &id_);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "register: the answer is not signed");
  // No record is put for up.example: through an upstream, the signer is checked against the host
  // that was asked, not against the node name in the answer.
  Put("/api/v1/register", {{"json", Answer("example.com", &upKey, "up.example", Now())}});
  t = wg::RegisterVia(up, "example.com", &id_);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Via, up);
  EXPECT_EQ(t->Node, "up.example");
  // A key listed only as a node key does not sign for an upstream.
  Record("localhost", "v=lw1 node=" + base::Base64Encode(upKey.pub));
  // The answer is the same as in the accepted call; only the record has moved the key from k= to
  // node=.
  t = wg::RegisterVia(up, "example.com", &id_);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "register: the answer is signed by a key _lanternweir.localhost does not list");
}

// Every edit spoils one field of an answer that is otherwise accepted unsigned, so the expected
// error can only come from that field.
TEST_F(NodeTest, MalformedAnswers) {
  struct {
    std::string name;
    std::function<void(Json&)> edit;
    std::string err;
  } cases[] = {
      {"endpoint name", [](Json& a) { a["node_endpoint"] = "node.example:51820"; },
       "register: node_endpoint \"node.example:51820\" is not ip:port"},
      {"wg ip", [](Json& a) { a["node_wg_ip"] = "x"; }, "register: node_wg_ip \"x\" is not an address"},
      {"short key", [](Json& a) { a["server_wg_pub"] = base::Base64Encode(base::Bytes(31, 1)); },
       "register: server_wg_pub is not a 32-byte key"},
      {"no prefix", [](Json& a) { a["assigned_ip"] = "10.0.0.1"; },
       "register: assigned_ip \"10.0.0.1\" is not an address with a prefix"},
  };
  for (auto& c : cases) {
    Json a = Answer("example.com", nullptr, "", 0);
    c.edit(a);
    Put("/api/v1/register", {{"json", a}});
    auto t = wg::Register("example.com", &id_);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().Text(), c.err) << c.name;
  }
  // An answer longer than 64 KiB is cut there and no longer parses.
  Json big = Answer("example.com", nullptr, "", 0);
  // 70000 bytes in one string push the text past 65536, so the cut falls inside the string and
  // leaves the JSON open.
  big["status"] = std::string(70000, 'x');
  Put("/api/v1/register", {{"json", big}});
  auto t = wg::Register("example.com", &id_);
  ASSERT_FALSE(t);
  // rfind from position 0 tests for a prefix. The rest of the message is the parser's own wording
  // and is not pinned down.
  EXPECT_EQ(t.error().Text().rfind("register: parse response: ", 0), 0u) << t.error().Text();
}

TEST(InfraToken, NodePublicIP) {
  wg::InfraToken t;
  t.NodeEndpoint = "[2001:db8::1]:51820";
  EXPECT_EQ(t.NodePublicIP(), "2001:db8::1");
  // Without a port there is nothing to split off, and the text comes back whole.
  t.NodeEndpoint = "203.0.113.7";
  EXPECT_EQ(t.NodePublicIP(), "203.0.113.7");
}

TEST_F(NodeTest, MeAndPay) {
  auto bg = base::Context::Background();
  EXPECT_EQ(wg::FetchMe(bg, "example.com", nullptr).error().Text(), "me: no identity");
  Put("/api/v1/me", {{"json", {{"domain", "example.com"}, {"paid", true}}}});
  // Blanks and capitals around the domain are accepted here as in registration.
  auto me = wg::FetchMe(bg, "  Example.COM ", &id_);
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_NE(me->find("\"paid\""), std::string::npos);
  // The reason comes from the JSON error field when there is one, and otherwise from the trimmed
  // body, as in the 404 below.
  Put("/api/v1/me", {{"status", 500}, {"json", {{"error", "internal"}}}});
  EXPECT_EQ(wg::FetchMe(bg, "example.com", &id_).error().Text(), "me: the node answered 500: internal");
  Put("/api/v1/me", {{"status", 404}, {"body", "no such domain\n"}});
  EXPECT_EQ(wg::FetchMe(bg, "example.com", &id_).error().Text(), "me: the node answered 404: no such domain");
  // Status 200 is not enough: the body must parse as JSON, which catches a web page served in
  // place of the answer.
  Put("/api/v1/me", {{"status", 200}, {"body", "<html>"}});
  EXPECT_EQ(wg::FetchMe(bg, "example.com", &id_).error().Text(), "me: the node's answer is not JSON");

  Put("/api/v1/pay", {{"json",
                       {{"domain", "example.com"},
                        {"pay_url", "https://pay"},
                        {"price", "3 EUR"},
                        {"paid_until", 1900000000},
                        {"paid_at", 1800000000},
                        {"status", "paid"},
                        {"extra", 1}}}});
  // The whole struct is compared, so the unknown "extra" field must be ignored without an error.
  auto pay = wg::FetchPayInfo(bg, "EXAMPLE.com");
  ASSERT_TRUE(pay) << pay.error().Text();
  EXPECT_EQ(*pay, (wg::PayInfo{"example.com", "https://pay", "3 EUR", 1900000000, 1800000000, "paid"}));
  // Unlike FetchMe, the pay query reports only the status and leaves the body out of the message.
  Put("/api/v1/pay", {{"status", 402}, {"body", "pay up"}});
  EXPECT_EQ(wg::FetchPayInfo(bg, "example.com").error().Text(), "pay: the node answered 402");
  EXPECT_EQ(wg::FetchPayInfo(bg, "bad name").error().Text(), "pay: not a domain: \"bad name\"");
}

// Five lines joined by line feeds with none at the end, the domain in lower case. This exact text
// matters to both sides of a signature, so any change to it breaks agreement with the other side.
TEST(MeCanonical, Text) {
  EXPECT_EQ(wg::MeCanonical("Example.com", "KEY=", "example.com", 1700000000),
            "lw1-me\nexample.com\nKEY=\nexample.com\n1700000000");
}
