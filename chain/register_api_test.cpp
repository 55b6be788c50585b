// The registration interface of a serve-mode instance, served over TLS on
// loopback and spoken to by real clients: our own downstream registration
// client, and curl for the refusals and malformed requests. Records come from
// the loopback DNS-over-HTTPS fixture; peers land on a real WireGuard device.
#include "chain/register_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "dnsid/registration.h"
#include "platform/http/client.h"
#include "platform/net/tls.h"
#include "tests/records/https_fixture.h"
#include "wg/register.h"

namespace {

using base::Json;

constexpr const char* kUpName = "up.example";
constexpr const char* kEndpoint = "203.0.113.9:51820";

// The peers of the device and the addresses each may use, from its
// configuration text.
std::map<std::string, std::vector<std::string>> DevicePeers(const wg::ManagerPtr& m) {
  std::map<std::string, std::vector<std::string>> out;
  auto text = m->Device()->IpcGet();
  if (!text) return out;
  std::string cur;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(at, end - at);
    at = end + 1;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "public_key") {
      cur = base::Base64Encode(*base::HexDecode(v));
      out[cur];
    } else if (k == "allowed_ip" && !cur.empty()) {
      out[cur].push_back(v);
    }
  }
  return out;
}

// One downstream's keys.
struct Downstream {
  identity::Identity id = *identity::Generate();
  std::string IDKey() const { return base::Base64Encode(id.Ed25519Public); }
  std::string WGKey() const { return base::Base64Encode(id.WGPublic); }
  // A signed registration body for `domain` sent to `host`, at now + skew.
  std::string Body(const std::string& domain, int64_t skewSeconds = 0, const std::string& host = "") const {
    auto r = dnsid::NewRegistration(domain, host.empty() ? domain : host, id.Ed25519Private, id.Ed25519Public,
                                    id.WGPublic, base::Now() + std::chrono::seconds(skewSeconds));
    return r->JSON();
  }
};

struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
};

class RegistrarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixDir_ = new lwtest::TempDir();
    ASSERT_TRUE(lwtest::MakeTestCA(fixDir_->path));
    doh_ = new lwtest::Fixture(lwtest::HTTPSFixtureArgs(fixDir_->path, *fixDir_ / "answers.json"));
    ASSERT_GT(doh_->Port(), 0);
    up_ = new identity::Identity(*identity::Generate());
    // One device for the whole binary: the tunnel's stack is one per process.
    auto m = wg::Serve(up_, "10.201.0.1/24", 0);
    ASSERT_TRUE(m) << m.error().Text();
    dev_ = new wg::ManagerPtr(*m);
  }
  static void TearDownTestSuite() {
    (*dev_)->Close();
    delete dev_;
    delete up_;
    delete doh_;
    delete fixDir_;
  }

  void SetUp() override {
    http::SetExtraCAFile(*fixDir_ / "ca.pem");
    setenv("LANTERNWEIR_DOH_PRIMARY", doh_->Base().c_str(), 1);
    setenv("LANTERNWEIR_DOH_SECONDARY", doh_->Base().c_str(), 1);
    for (const auto& [key, _] : DevicePeers(*dev_)) (void)(*dev_)->RemovePeer(*base::Base64Decode(key));  // a clean device
  }
  void TearDown() override {
    StopServer();
    http::SetExtraCAFile("");
  }

  // Starts the interface for the served `domains` on the chain network `net`.
  void StartServer(std::vector<std::string> domains = {}, const std::string& net = "10.201.0.0/24",
                   chain::PeerDevice dev = {}, chain::RecordLookup lookup = {}) {
    auto reg = chain::LoadRegistry(dir_ / "chain/peers.json", *chain::Prefix::Parse(net));
    ASSERT_TRUE(reg);
    reg_ = *reg;
    ev_ = std::make_shared<chain::Events>();
    chain::Registrar::Config c;
    c.id = up_;
    c.name = "Up.Example";  // lower-cased wherever it is used
    c.domains = std::move(domains);
    c.endpoint = kEndpoint;
    c.chainIP = "10.201.0.1";
    c.reg = reg_;
    c.ev = ev_;
    c.dev = dev.AddPeer ? dev : chain::PeerDevice::Of(*dev_);
    c.lookup = [this, lookup](const base::Context& ctx, std::string_view d) {
      lookups_++;
      return lookup ? lookup(ctx, d) : dnsid::LookupRecord(ctx, d);
    };
    registrar_ = std::make_unique<chain::Registrar>(std::move(c));

    auto key = base::GenerateP256();
    ASSERT_TRUE(key);
    auto pem = base::SelfSignedCert(*key, {kUpName}, 3650);
    ASSERT_TRUE(pem);
    auto cert = net::TLSCertificate::FromPEM(*pem, *base::PrivateKeyToPEM(*key));
    ASSERT_TRUE(cert);
    net::TLSServerConfig tc;
    tc.get_certificate = [cert = *cert](const net::ClientHello&) -> base::Result<net::TLSCertificatePtr> {
      return cert;
    };
    auto tls = net::TLSServer::New(tc);
    ASSERT_TRUE(tls);
    auto ln = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln) << ln.error().Text();
    port_ = (*ln)->Addr().substr((*ln)->Addr().rfind(':') + 1);
    srv_ = std::make_unique<http::Server>(registrar_->Handler());
    serving_ = std::thread([srv = srv_.get(), l = (*tls)->Listen(*ln)] { (void)srv->Serve(l); });  // ends at Close
  }
  void StopServer() {
    if (!srv_) return;
    srv_->Close();
    serving_.join();
    srv_.reset();
  }

  // The fixture's resolvers answer these records, by domain; "" for "down"
  // makes both resolvers fail.
  void Records(const std::map<std::string, std::string>& recs) {
    Json answers = Json::object();
    if (recs.contains("")) {
      answers["/dns-query"] = {{"status", 500}, {"body", "down"}};
      answers["/resolve"] = {{"status", 500}, {"body", "down"}};
    } else {
      Json list = Json::array();
      for (const auto& [d, txt] : recs) {
        list.push_back({{"name", "_lanternweir." + d}, {"type", 16}, {"data", "\"" + txt + "\""}});
      }
      Json doh = {{"json", {{"Status", 0}, {"Answer", list}}}};
      answers["/dns-query"] = doh;
      answers["/resolve"] = doh;
    }
    std::ofstream(*fixDir_ / "answers.json") << answers.dump();
  }
  // The records that admit `d` as `domain` here, and list this instance's
  // key under the name the downstream's client reaches it by.
  void Admit(const std::string& domain, const Downstream& d) {
    Records({{domain, "v=lw1 k=" + d.IDKey() + " via=" + kUpName},
             {"localhost", "v=lw1 k=" + base::Base64Encode(up_->Ed25519Public)}});
  }

  // curl, the way any HTTPS client would reach the interface. The Host
  // header is the registration's domain unless given, as a downstream sends it.
  Reply Curl(const std::string& method, const std::string& path, const std::string& body = "",
             std::string host = "") {
    if (host.empty()) {
      auto j = Json::parse(body, nullptr, false);
      if (j.is_object() && j.contains("domain") && j["domain"].is_string()) host = j["domain"];
    }
    std::string bodyFile = dir_ / "req.body", outFile = dir_ / "resp.body";
    std::ofstream(bodyFile, std::ios::binary) << body;
    std::string cmd = "curl -s -k -o '" + outFile + "' -w '%{http_code} %{content_type}' -X " + method;
    if (method == "HEAD") cmd = "curl -s -k -I -o '" + outFile + "' -w '%{http_code} %{content_type}'";
    if (!host.empty()) cmd += " -H 'Host: " + host + "'";
    if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary @'" + bodyFile + "'";
    cmd += " https://127.0.0.1:" + port_ + path;
    auto out = testutil::Run(cmd);
    Reply r;
    auto sp = out.out.find(' ');
    r.status = std::atoi(out.out.substr(0, sp).c_str());
    if (sp != std::string::npos) r.contentType = out.out.substr(sp + 1);
    if (method != "HEAD") r.body = base::ReadFile(outFile).value_or("");
    return r;
  }
  std::string Upstream() const { return "localhost:" + port_; }

  static lwtest::TempDir* fixDir_;
  static lwtest::Fixture* doh_;
  static identity::Identity* up_;
  static wg::ManagerPtr* dev_;

  testutil::TempDir dir_{"registrar"};
  std::shared_ptr<chain::Registry> reg_;
  std::shared_ptr<chain::Events> ev_;
  std::unique_ptr<chain::Registrar> registrar_;
  std::unique_ptr<http::Server> srv_;
  std::thread serving_;
  std::string port_;
  std::atomic<int> lookups_{0};
};
lwtest::TempDir* RegistrarTest::fixDir_ = nullptr;
lwtest::Fixture* RegistrarTest::doh_ = nullptr;
identity::Identity* RegistrarTest::up_ = nullptr;
wg::ManagerPtr* RegistrarTest::dev_ = nullptr;

// A downstream of ours registers through its own client: it gets the address,
// checks the signed answer against this instance's record, and its peer is on
// the device; the registry file and the events say the same.
TEST_F(RegistrarTest, DownstreamRegistersWithOurClient) {
  LW_REQUIRE_PEER(testutil::Have("python3"), "python3 for the DNS-over-HTTPS fixture");
  StartServer();
  Downstream d;
  Admit("down.example", d);
  auto t = wg::RegisterVia(Upstream(), "down.example", &d.id);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AssignedIP, "10.201.0.2/32");
  EXPECT_EQ(t->NodeEndpoint, kEndpoint);
  EXPECT_EQ(t->NodeWGIP, "10.201.0.1");
  EXPECT_EQ(t->ServerWGPub, up_->WGPublic);
  EXPECT_EQ(t->RelayPort, 0);
  EXPECT_EQ(t->ExpiresAt, 0);
  EXPECT_EQ(t->Node, kUpName);

  auto peers = DevicePeers(*dev_);
  ASSERT_TRUE(peers.contains(d.WGKey()));
  EXPECT_EQ(peers[d.WGKey()], std::vector<std::string>{"10.201.0.2/32"});
  auto onDisk = chain::DecodeEntries(*base::ReadFile(reg_->Path()));
  ASSERT_TRUE(onDisk);
  ASSERT_EQ(onDisk->size(), 1u);
  EXPECT_EQ((*onDisk)[0].Domain, "down.example");
  EXPECT_EQ((*onDisk)[0].IDPubkey, d.IDKey());
  EXPECT_EQ((*onDisk)[0].WGPubkey, d.WGKey());
  EXPECT_EQ((*onDisk)[0].IP, "10.201.0.2");
  auto evs = ev_->recent();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Kind, "admitted");
  EXPECT_EQ(evs[0].Domain, "down.example");
  EXPECT_EQ(evs[0].Detail, "10.201.0.2  id " + identity::Fingerprint(d.id.Ed25519Public));

  // A second downstream gets the next address; the first keeps its own.
  Downstream d2;
  Admit("two.example", d2);
  auto t2 = wg::RegisterVia(Upstream(), "two.example", &d2.id);
  ASSERT_TRUE(t2) << t2.error().Text();
  EXPECT_EQ(t2->AssignedIP, "10.201.0.3/32");
  EXPECT_EQ(DevicePeers(*dev_).size(), 2u);
}

// On an IPv6 chain network a downstream is given one address too: a
// full-length prefix, in the answer and on the device alike.
TEST_F(RegistrarTest, IPv6ChainNetwork) {
  LW_REQUIRE_PEER(testutil::Have("python3"), "python3 for the DNS-over-HTTPS fixture");
  StartServer({}, "fd00:201::/120");
  Downstream d;
  Admit("down.example", d);
  auto t = wg::RegisterVia(Upstream(), "down.example", &d.id);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AssignedIP, "fd00:201::2/128");
  EXPECT_EQ(DevicePeers(*dev_)[d.WGKey()], std::vector<std::string>{"fd00:201::2/128"});
}

// Renewals keep the address; a new WireGuard key hands the address over and
// takes the old key's peer off the device.
TEST_F(RegistrarTest, RenewalAndHandoff) {
  LW_REQUIRE_PEER(testutil::Have("python3"), "python3 for the DNS-over-HTTPS fixture");
  StartServer();
  Downstream d;
  Admit("down.example", d);
  auto first = Curl("POST", "/api/v1/register", d.Body("down.example", -2));
  ASSERT_EQ(first.status, 200) << first.body;
  auto renew = Curl("POST", "/api/v1/register", d.Body("down.example", -1));
  ASSERT_EQ(renew.status, 200) << renew.body;
  EXPECT_EQ(Json::parse(renew.body)["assigned_ip"], "10.201.0.2/32");

  Downstream moved = d;  // the same identity key, a new WireGuard key
  auto wg = *identity::Generate();
  moved.id.WGPublic = wg.WGPublic;
  auto handoff = Curl("POST", "/api/v1/register", moved.Body("down.example", 0));
  ASSERT_EQ(handoff.status, 200) << handoff.body;
  EXPECT_EQ(Json::parse(handoff.body)["assigned_ip"], "10.201.0.2/32");
  auto peers = DevicePeers(*dev_);
  EXPECT_FALSE(peers.contains(d.WGKey())) << "the old key's peer stayed";
  EXPECT_EQ(peers[moved.WGKey()], std::vector<std::string>{"10.201.0.2/32"});
  std::vector<std::string> kinds;
  for (const auto& e : ev_->recent()) kinds.push_back(e.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"admitted", "admitted", "handoff"}));
}

// The success answer, byte by byte where it is fixed, and its signature over
// the canonical text with this instance's key.
TEST_F(RegistrarTest, AnswerIsSignedAndComplete) {
  LW_REQUIRE_PEER(testutil::Have("python3"), "python3 for the DNS-over-HTTPS fixture");
  StartServer();
  Downstream d;
  Admit("down.example", d);
  auto r = Curl("POST", "/api/v1/register", d.Body("down.example"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.contentType, "application/json");
  ASSERT_TRUE(r.body.ends_with("}\n"));
  auto j = Json::parse(r.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"assigned_ip", "expires_at", "node", "node_endpoint", "node_wg_ip",
                                            "relay_port", "server_wg_pub", "sig", "signer", "ts"}));
  int64_t ts = j["ts"];
  std::string sig = j["sig"];
  std::string want = R"({"assigned_ip":"10.201.0.2/32","expires_at":0,"node":"up.example","node_endpoint":")" +
                     std::string(kEndpoint) + R"(","node_wg_ip":"10.201.0.1","relay_port":0,"server_wg_pub":")" +
                     base::Base64Encode(up_->WGPublic) + R"(","sig":")" + sig + R"(","signer":")" +
                     base::Base64Encode(up_->Ed25519Public) + R"(","ts":)" + std::to_string(ts) + "}\n";
  EXPECT_EQ(r.body, want);
  EXPECT_LE(std::abs(ts - base::UnixSeconds(base::Now())), 5);
  auto canon = dnsid::AnswerCanonical("down.example", d.WGKey(), kEndpoint, base::Base64Encode(up_->WGPublic), ts,
                                      "10.201.0.2/32", kUpName);
  EXPECT_TRUE(base::Ed25519Verify(up_->Ed25519Public, canon, *base::Base64Decode(sig)));
}

// Every refusal, in the order the checks run: status, exact body, the event
// it records (if any), and that none of them changes the registry or device.
TEST_F(RegistrarTest, Refusals) {
  LW_REQUIRE_PEER(testutil::Have("curl") && testutil::Have("python3"), "curl and python3");
  StartServer({"Down.Example", "served.example"});
  Downstream d, other;
  const std::string rec = "_lanternweir.down.example";
  const std::string valueK = "v=lw1 k=" + d.IDKey();
  // A registered downstream for the replay case.
  Admit("served.example", d);
  std::string replay = d.Body("served.example", -5);
  auto seed = Curl("POST", "/api/v1/register", replay);
  ASSERT_EQ(seed.status, 200) << seed.body;

  std::string big = d.Body("down.example");
  big.insert(1, R"("pad":")" + std::string(17000, 'x') + R"(",)");

  struct Case {
    std::string name;
    std::map<std::string, std::string> records;
    std::string body;
    std::string host;  // Host header; empty: the domain's own
    int status;
    std::string reply;  // exact, before its final newline
    std::string event;  // detail of the "refused" event; empty: none
    bool lookedUp;
  };
  std::vector<Case> cases = {
      {"not JSON", {}, "hello", "", 400, R"({"error":"missing wg_pubkey"})", "", false},
      {"bad wg key", {}, R"({"domain":"down.example","wg_pubkey":"AAAA"})", "", 400,
       R"({"error":"invalid wg_pubkey"})", "", false},
      {"unsigned", {}, R"({"domain":"down.example","wg_pubkey":")" + d.WGKey() + R"("})", "", 400,
       R"({"error":"invalid domain, id_pubkey, ts or sig"})", "", false},
      {"over 16 KiB", {}, big, "", 400, R"({"error":"missing wg_pubkey"})", "", false},
      {"domain not served", {}, other.Body("other.example"), "", 403,
       R"({"domain":"other.example","error":"domain_not_served"})", "", false},
      {"record names another upstream", {{"down.example", "v=lw1 k=" + d.IDKey() + " via=elsewhere.example"}},
       d.Body("down.example"), "", 403,
       R"({"detail":"the record names via=elsewhere.example","error":"not_chained_here","record":")" + rec +
           R"(","value":"v=lw1 via=up.example"})",
       "not_chained_here: the record names via=elsewhere.example", true},
      {"record without via", {{"down.example", "v=lw1 k=" + d.IDKey()}}, d.Body("down.example"), "", 403,
       R"({"detail":"the record names via=","error":"not_chained_here","record":")" + rec +
           R"(","value":"v=lw1 via=up.example"})",
       "not_chained_here: the record names via=", true},
      {"via checked before the time stamp", {{"down.example", "v=lw1 k=" + d.IDKey() + " via=elsewhere.example"}},
       d.Body("down.example", -600), "", 403,
       R"({"detail":"the record names via=elsewhere.example","error":"not_chained_here","record":")" + rec +
           R"(","value":"v=lw1 via=up.example"})",
       "not_chained_here: the record names via=elsewhere.example", true},
      {"stale", {{"down.example", "v=lw1 k=" + d.IDKey() + " via=up.example"}}, d.Body("down.example", -121), "",
       403, R"({"detail":"","error":"stale_ts","record":")" + rec + R"(","value":")" + valueK + R"("})", "stale_ts",
       true},
      {"key not listed", {{"down.example", "v=lw1 k=" + other.IDKey() + " via=up.example"}}, d.Body("down.example"),
       "", 403, R"({"detail":"","error":"key_not_listed","record":")" + rec + R"(","value":")" + valueK + R"("})",
       "key_not_listed", true},
      {"no record", {{"elsewhere.example", "v=lw1"}}, d.Body("down.example"), "", 403,
       R"({"detail":"","error":"no_record","record":")" + rec + R"(","value":")" + valueK + R"("})", "no_record",
       true},
      {"signed for another host", {{"down.example", "v=lw1 k=" + d.IDKey() + " via=up.example"}},
       d.Body("down.example", 0, "evil.example"), "down.example:8443", 403,
       R"({"detail":"","error":"bad_signature","record":")" + rec + R"(","value":")" + valueK + R"("})",
       "bad_signature", true},
      {"replayed", {{"served.example", "v=lw1 k=" + d.IDKey() + " via=up.example"}}, replay, "", 403,
       R"({"error":"replayed"})", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Records(c.records);
    auto evBefore = ev_->recent().size();
    auto regBefore = reg_->All();
    auto peersBefore = DevicePeers(*dev_);
    int lookupsBefore = lookups_;
    auto r = Curl("POST", "/api/v1/register", c.body, c.host);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.body, c.reply + "\n");
    auto evs = ev_->recent();
    if (c.event.empty()) {
      EXPECT_EQ(evs.size(), evBefore);
    } else {
      ASSERT_EQ(evs.size(), evBefore + 1);
      EXPECT_EQ(evs.back().Kind, "refused");
      EXPECT_EQ(evs.back().Domain, "down.example");
      EXPECT_EQ(evs.back().Detail, c.event);
    }
    EXPECT_EQ(reg_->All(), regBefore);
    EXPECT_EQ(DevicePeers(*dev_), peersBefore);
    EXPECT_EQ(lookups_ > lookupsBefore, c.lookedUp);
  }
}

// Resolvers that fail: no via check, and the lookup's own message reaches the
// downstream as the detail of "dns_error".
TEST_F(RegistrarTest, DNSDownIsARefusalNotAFailure) {
  LW_REQUIRE_PEER(testutil::Have("curl") && testutil::Have("python3"), "curl and python3");
  StartServer();
  Downstream d;
  Records({{"", ""}});
  auto r = Curl("POST", "/api/v1/register", d.Body("down.example"), "down.example");
  EXPECT_EQ(r.status, 403);
  auto j = Json::parse(r.body);
  EXPECT_EQ(j["error"], "dns_error");
  EXPECT_EQ(j["detail"], "cloudflare: status 500");
  EXPECT_EQ(j["value"], "v=lw1 k=" + d.IDKey());
  ASSERT_EQ(ev_->recent().size(), 1u);
  EXPECT_EQ(ev_->recent()[0].Detail, "dns_error");
  // The time stamp is checked first when it is off too.
  r = Curl("POST", "/api/v1/register", d.Body("down.example", 300), "down.example");
  EXPECT_EQ(Json::parse(r.body)["error"], "stale_ts");
}

TEST_F(RegistrarTest, MethodsAndPaths) {
  LW_REQUIRE_PEER(testutil::Have("curl"), "curl");
  StartServer();
  struct {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/health", 200, "ok\n"},
      {"POST", "/health", 200, "ok\n"},
      {"GET", "/api/v1/register", 405, ""},
      {"HEAD", "/api/v1/register", 405, ""},
      {"PUT", "/api/v1/register", 405, ""},
      {"GET", "/api/v1/register/", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = Curl(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  EXPECT_EQ(lookups_, 0);
}

// The registry and the device fail as 503 with their own texts.
TEST_F(RegistrarTest, RegistryAndDeviceFailures) {
  LW_REQUIRE_PEER(testutil::Have("curl") && testutil::Have("python3"), "curl and python3");
  {
    // A /30 holds one downstream.
    StartServer({}, "10.201.0.0/30");
    Downstream a, b;
    Admit("a.example", a);
    EXPECT_EQ(Curl("POST", "/api/v1/register", a.Body("a.example")).status, 200);
    Admit("b.example", b);
    auto r = Curl("POST", "/api/v1/register", b.Body("b.example"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "{\"error\":\"no free address in 10.201.0.0/30\"}\n");
    EXPECT_EQ(ev_->recent().size(), 1u) << "a registry failure recorded an event";
    StopServer();
  }
  {
    // A device that is not there: the entry is stored (the retry repairs the
    // peer), the answer is 503 and no event is recorded.
    std::filesystem::remove_all(dir_ / "chain");
    auto none = std::make_shared<wg::Manager>();
    StartServer({}, "10.201.0.0/24", chain::PeerDevice::Of(none));
    Downstream a;
    Admit("a.example", a);
    auto r = Curl("POST", "/api/v1/register", a.Body("a.example"));
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(Json::parse(r.body)["error"].get<std::string>().starts_with("peer: ")) << r.body;
    EXPECT_TRUE(reg_->Get("a.example"));
    EXPECT_TRUE(ev_->recent().empty());
  }
}

// Revocation judges the entry as it is now: a registration accepted since the
// recheck's copy stays with its peer; otherwise the entry and the peer of its
// key both go, and "revoked" is recorded.
TEST_F(RegistrarTest, RevokeRechecksUnderTheLock) {
  LW_REQUIRE_PEER(testutil::Have("curl") && testutil::Have("python3"), "curl and python3");
  StartServer();
  Downstream d;
  Admit("down.example", d);
  ASSERT_EQ(Curl("POST", "/api/v1/register", d.Body("down.example", -2)).status, 200);
  auto seen = *reg_->Get("down.example");
  // A handoff lands between the recheck's copy and its verdict.
  Downstream moved = d;
  moved.id.WGPublic = identity::Generate()->WGPublic;
  ASSERT_EQ(Curl("POST", "/api/v1/register", moved.Body("down.example", -1)).status, 200);
  EXPECT_FALSE(registrar_->Revoke(seen));
  EXPECT_TRUE(reg_->Get("down.example"));
  EXPECT_TRUE(DevicePeers(*dev_).contains(moved.WGKey()));

  auto now = *reg_->Get("down.example");
  EXPECT_TRUE(registrar_->Revoke(now));
  EXPECT_FALSE(reg_->Get("down.example"));
  EXPECT_TRUE(DevicePeers(*dev_).empty()) << "a peer outlived its entry";
  EXPECT_EQ(*base::ReadFile(reg_->Path()), "[]");
  auto evs = ev_->recent();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Kind, "revoked");
  EXPECT_EQ(evs.back().Domain, "down.example");
  EXPECT_EQ(evs.back().Detail, "its record no longer lists the key, or names another via=");
  EXPECT_FALSE(registrar_->Revoke(now)) << "revoked twice";
}

// Registrations and revocations racing on the same domains never leave a peer
// on the device without its entry, nor an entry whose key is not on it.
TEST_F(RegistrarTest, DeviceAndRegistryAgreeUnderRaces) {
  // The DNS answer is the same for every request here: it comes from within
  // the process, so the race is between our own tasks, not the fixture's.
  std::vector<Downstream> ds(3);
  dnsid::LookupResult found;
  found.Present = true;
  found.Rec.Via = kUpName;
  for (auto& d : ds) found.Rec.Keys.insert(d.IDKey());
  // A device slow to take a peer: a revocation that could fall between an
  // entry and its peer would have the time to.
  auto real = chain::PeerDevice::Of(*dev_);
  chain::PeerDevice slow{[real](std::span<const uint8_t> key, const wg::Prefix& allowed) {
                           std::this_thread::sleep_for(std::chrono::milliseconds(5));
                           return real.AddPeer(key, allowed);
                         },
                         real.RemovePeer};
  StartServer({}, "10.201.0.0/24", slow,
              [&](const base::Context&, std::string_view) -> base::Result<dnsid::LookupResult> { return found; });

  std::atomic<bool> done{false};
  std::atomic<int> accepted{0}, revoked{0};
  std::thread revoker([&] {
    while (!done) {
      for (size_t i = 0; i < ds.size(); i++) {
        if (auto e = reg_->Get("d" + std::to_string(i) + ".example")) revoked += registrar_->Revoke(*e);
      }
    }
  });
  std::vector<std::thread> regs;
  for (size_t i = 0; i < ds.size(); i++) {
    regs.emplace_back([&, i] {
      http::ClientOptions o;
      o.verifyTLS = false;
      http::Client client(o);
      std::string domain = "d" + std::to_string(i) + ".example";
      for (int n = 0; n < 30; n++) {
        // A new WireGuard key each time: every accepted one after the first is a handoff.
        Downstream d = ds[i];
        d.id.WGPublic = identity::Generate()->WGPublic;
        auto resp = client.Post(base::Context::Background(), "https://127.0.0.1:" + port_ + "/api/v1/register",
                                d.Body(domain, n - 100), {{"Host", domain}});
        if (resp && resp->status == 200) accepted++;
      }
    });
  }
  for (auto& t : regs) t.join();
  done = true;
  revoker.join();
  EXPECT_EQ(accepted, 90);
  EXPECT_GT(revoked, 0);
  std::map<std::string, std::vector<std::string>> want;
  for (const auto& e : reg_->All()) want[e.WGPubkey] = {e.IP + "/32"};
  EXPECT_EQ(DevicePeers(*dev_), want);
}

}  // namespace
