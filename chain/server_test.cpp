// The serve-mode instance in process: its checks, its start and shutdown, the
// dashboard's snapshots, the recheck and the passed ports with no downstream.
// The downstream side with wireguard-go lives in server_peer_test.cpp.
#include "chain/server.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "chain/serve_test_util.h"
#include "dnsid/record.h"
#include "tests/testutil.h"

namespace {

using namespace std::chrono_literals;
using chain::testutil::FreePort;
using chain::testutil::Lines;
using chain::testutil::Running;

// Settings a run accepts, for a test to change where it needs to. The mixed-case name shows where
// the code lowers case and where it keeps the name as given. No domains, pass rules or egress are
// set here.
chain::RunConfig baseConfig(const std::string& dir, Lines& log) {
  chain::RunConfig c;
  c.DataDir = dir;
  c.Name = "Up.Example.COM";
  c.Endpoint = "127.0.0.1:51820";
  // Zero lets the system choose the WireGuard port, so tests don't compete for a fixed one. The
  // start-up test checks that the log shows the chosen port and not this zero.
  c.ListenPort = 0;
  // The registration address needs a real port picked in advance, because the tests connect to it,
  // search the log for it and bind it again afterwards.
  c.APIListen = "127.0.0.1:" + std::to_string(FreePort());
  c.Log = log.Sink();
  return c;
}

// Run is called on the test's own thread with a context that is never cancelled. A setting that
// slipped past its check would therefore start an instance and hang the test here instead of
// failing an expectation.
TEST(ServeRun, RefusesBadSettingsBeforeTouchingFiles) {
  struct Case {
    std::string name;
    std::function<void(chain::RunConfig&)> edit;
    std::string err;
  };
  const Case cases[] = {
      {"name and endpoint bad: the name first",
       [](auto& c) {
         // Both fields are wrong on purpose: the expected text names the first one, which fixes
         // the order of the checks.
         c.Name = "not a domain";
         c.Endpoint = "nowhere";
       },
       "serve: --chain-name \"not a domain\" is not a domain"},
      {"empty name", [](auto& c) { c.Name = ""; }, "serve: --chain-name \"\" is not a domain"},
      {"endpoint without port", [](auto& c) { c.Endpoint = "127.0.0.1"; },
       "serve: --chain-endpoint \"127.0.0.1\" is not ip:port"},
      {"endpoint by name", [](auto& c) { c.Endpoint = "up.example.com:51820"; },
       "serve: --chain-endpoint \"up.example.com:51820\" is not ip:port"},
      {"a /31 leaves no room", [](auto& c) { c.Net = *chain::Prefix::Parse("10.201.0.0/31"); },
       "serve: --chain-net must be a network with room for peers"},
      {"IPv6", [](auto& c) { c.Net = *chain::Prefix::Parse("fd00::/30"); },
       "serve: --chain-net must be an IPv4 network"},
      {"pass without served domains",
       [](auto& c) {
         // The rule itself is valid. It is refused because the base settings have no served
         // domains, so nothing says where port 25 leads.
         c.Pass = {{25, "proxy+tempfail"}};
       },
       "serve: --pass needs --serve-domain to know whose downstream to reach"},
      {"egress without served domains", [](auto& c) { c.Egress = true; },
       "serve: --egress needs --serve-domain: only named downstreams may leave through this host"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir("serve");
    Lines log;
    auto cfg = baseConfig(dir.path, log);
    c.edit(cfg);
    auto st = chain::Run(base::Context::Background(), cfg);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Text(), c.err) << c.name;
    // A start that passes the checks stores a new identity in this directory, so an empty
    // directory shows that the refusal came before that step.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path)) << c.name << ": nothing is written";
    EXPECT_TRUE(log.All().empty()) << c.name;
  }
}

// Two runs share one data directory. The first finds it empty and creates an identity, and the
// second must load that identity, which shows in the first line each run logs.
TEST(ServeRun, StartsLogsAnswersAndShutsDown) {
  LW_REQUIRE_PEER(testutil::Have("openssl") && testutil::Have("curl"), "needs openssl and curl");
  testutil::TempDir dir("serve");
  Lines log;
  auto cfg = baseConfig(dir.path, log);
  cfg.Net = *chain::Prefix::Parse("10.201.0.9/24");  // host bits set: the chain address is still .1
  std::atomic<int> ready = 0;  // counted on the server's thread
  cfg.OnReady = [&](chain::Server& s) {
    ready++;
    EXPECT_EQ(s.ChainIP(), "10.201.0.1");
  };
  std::string api = cfg.APIListen;
  {
    Running run(cfg);
    // This line comes after the identity, record and WireGuard lines, so once it is there the
    // first four can be read by index without racing the server.
    ASSERT_TRUE(log.WaitFor("serve: registration api on " + api + " (self-signed; answers are signed)"));
    ASSERT_TRUE(testutil::Eventually([&] { return ready == 1; }));

    auto id = identity::Load(dir.path);
    // Load gives a result that holds an optional: the outer check rules out a read error, the
    // inner one a directory with no identity in it.
    ASSERT_TRUE(id.has_value() && id->has_value()) << "a new identity is stored";
    auto lines = log.All();
    ASSERT_GE(lines.size(), 5u);
    for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, chain::testutil::kTimePrefix)) << l;
    EXPECT_EQ(Lines::Text(lines[0]), "serve: new identity " + identity::Fingerprint((*id)->Ed25519Public));
    EXPECT_EQ(Lines::Text(lines[1]),
              "serve: downstreams check this instance's answers against the record below; publish it once:");
    // The record name is in lower case although the setting was Up.Example.COM. The certificate
    // checked below keeps the spelling as given.
    EXPECT_EQ(Lines::Text(lines[2]), "serve:   _lanternweir.up.example.com  TXT  \"v=lw1 k=" +
                                         base::Base64Encode((*id)->Ed25519Public) + "\"");
    EXPECT_TRUE(Lines::Text(lines[3]).starts_with("serve: wireguard on udp :")) << lines[3];
    EXPECT_TRUE(Lines::Text(lines[3]).ends_with(", chain address 10.201.0.1, endpoint 127.0.0.1:51820")) << lines[3];
    // The comma belongs to the search: it ends the port number, so the match means port zero
    // itself, as it would be printed if the setting were logged instead of the device's port.
    EXPECT_EQ(Lines::Text(lines[3]).find("udp :0,"), std::string::npos) << "the port the device chose is shown";

    // The certificate: the name as given, P-256, ten years; TLS 1.1 refused.
    std::string s = testutil::Run("echo | openssl s_client -connect " + api +
                                  " 2>/dev/null | openssl x509 -noout -subject -ext subjectAltName,keyUsage,"
                                  "extendedKeyUsage -text 2>/dev/null")
                        .out;
    EXPECT_NE(s.find("CN = Up.Example.COM"), std::string::npos) << s;
    EXPECT_NE(s.find("DNS:Up.Example.COM"), std::string::npos) << s;
    EXPECT_NE(s.find("NIST CURVE: P-256"), std::string::npos) << s;
    EXPECT_NE(s.find("Digital Signature"), std::string::npos) << s;
    EXPECT_NE(s.find("TLS Web Server Authentication"), std::string::npos) << s;
    // The exit status is that of openssl, the last command in the pipe, and it is non-zero when
    // the handshake fails.
    auto old = testutil::Run("echo | openssl s_client -tls1_1 -connect " + api + " >/dev/null 2>&1");
    EXPECT_NE(old.status, 0) << "TLS 1.1 is refused";
    // The certificate is self-signed, so curl needs -k to accept it.
    auto health = testutil::Run("curl -sk https://" + api + "/health");
    EXPECT_EQ(health.out, "ok\n");

    auto st = run.Stop();
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  }
  EXPECT_EQ(Lines::Text(log.All().back()), "serve: shutting down");
  // A refused connection shows that the listener itself is gone, which the shutdown line in the
  // log doesn't prove.
  EXPECT_FALSE(net::DialTCP(api, 2s).has_value()) << "the registration interface is closed";

  // The second start keeps the identity.
  Lines again;
  auto cfg2 = baseConfig(dir.path, again);
  {
    Running run(cfg2);
    ASSERT_TRUE(again.WaitFor("serve: registration api on"));
    // With a stored identity there is no "new identity" line, so the log opens with the line about
    // the record.
    EXPECT_TRUE(Lines::Text(again.All()[0]).starts_with("serve: downstreams check")) << again.All()[0];
  }
}

// Every failure after the registration interface started closes it again.
TEST(ServeRun, FailedPassPortClosesTheRegistrationInterface) {
  testutil::TempDir dir("serve");
  Lines log;
  auto cfg = baseConfig(dir.path, log);
  // This listener stays open for the whole test, so the run's attempt to bind the same port must
  // fail.
  auto busy = net::ListenTCP(":0");
  ASSERT_TRUE(busy.has_value());
  // The port is what follows the last colon, since an IPv6 address has colons of its own:
  // "[::]:40123" gives 40123.
  int port = std::stoi((*busy)->Addr().substr((*busy)->Addr().rfind(':') + 1));
  cfg.Domains = {"down.example.com"};
  cfg.Pass = {{port, "proxy+tempfail"}};
  auto st = chain::Run(base::Context::Background(), cfg);
  ASSERT_FALSE(st.has_value());
  // Only the start is compared, because the reason after it comes from the failed bind.
  EXPECT_TRUE(st.error().Text().starts_with("serve: pass :" + std::to_string(port) + ": ")) << st.error().Text();
  // Binding the same address works only if the failed run gave up its listener, so this checks the
  // cleanup on the error path.
  auto again = net::ListenTCP(cfg.APIListen);
  EXPECT_TRUE(again.has_value()) << "the registration interface's port is free again";
}

// A registry file that is not JSON is set aside with a line that says where,
// and the run starts empty.
TEST(ServeRun, UnreadableRegistryIsSetAside) {
  testutil::TempDir dir("serve");
  ASSERT_TRUE(base::MkdirAll(dir / "chain", 0700).has_value());
  // An empty file is not valid JSON, which makes it the simplest unreadable registry.
  ASSERT_TRUE(base::AtomicWrite(dir / "chain/peers.json", "", 0600).has_value());
  Lines log;
  auto cfg = baseConfig(dir.path, log);
  Running run(cfg);
  ASSERT_TRUE(log.WaitFor("serve: registration api on"));
  bool said = false;
  for (const auto& l : log.All()) said |= l.find("peers.json") != std::string::npos;
  EXPECT_TRUE(said) << "a line names the file set aside";
  for (const auto& l : log.All()) EXPECT_EQ(l.find("serve: restored"), std::string::npos) << l;
  EXPECT_TRUE(run.Stop().has_value());
}

// Entries a hand could have damaged: an undecodable key or address is left
// off the device; a key of the wrong length stops the run.
TEST(ServeRun, RestoreSkipsUnreadableEntriesAndStopsOnABadKey) {
  auto good = base::Base64Encode(base::GenerateX25519()->pub);
  auto idk = base::Base64Encode(identity::Generate()->Ed25519Public);
  // Builds entries directly and has them written as the registry file, so damaged keys and
  // addresses reach the restore without passing through a registration. They all share one
  // identity key, and only the WireGuard key and the address vary.
  auto entry = [&](std::string domain, std::string wg, std::string ip) {
    chain::Entry e;
    e.Domain = std::move(domain);
    e.IDPubkey = idk;
    e.WGPubkey = std::move(wg);
    e.IP = std::move(ip);
    e.LastTS = 1;
    e.RegisteredAt = base::Now();
    return e;
  };
  struct Case {
    std::string name;
    std::vector<chain::Entry> entries;
    size_t peers;     // on the device once running
    std::string err;  // or the run's error
  };
  // In the first case b has a key that can't be decoded and c has a good key but a bad address, so
  // just a reaches the device. The second key is proper Base64 but decodes to 16 bytes where
  // WireGuard needs 32, so it gets past decoding and fails later.
  const Case cases[] = {
      {"readable ones only",
       {entry("a.example.com", good, "10.201.0.2"), entry("b.example.com", "not base64!", "10.201.0.3"),
        entry("c.example.com", base::Base64Encode(base::GenerateX25519()->pub), "not-an-ip")},
       1,
       ""},
      {"a 16-byte key",
       {entry("a.example.com", base::Base64Encode(base::Bytes(16, 1)), "10.201.0.2")},
       0,
       "serve: restoring peers: "},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir("serve");
    ASSERT_TRUE(base::MkdirAll(dir / "chain", 0700).has_value());
    ASSERT_TRUE(base::AtomicWrite(dir / "chain/peers.json", chain::EncodeEntries(c.entries), 0600).has_value());
    Lines log;
    auto cfg = baseConfig(dir.path, log);
    // 999 means that the ready callback has not run yet. Starting at zero would make "not ready"
    // look like "ready with no peers".
    std::atomic<size_t> peers{999};
    cfg.OnReady = [&](chain::Server& s) { peers = s.Device()->Peers()->size(); };
    // A run that must fail returns by itself, so it is called directly. The others need a thread
    // of their own and an explicit stop.
    if (!c.err.empty()) {
      auto st = chain::Run(base::Context::Background(), cfg);
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_TRUE(st.error().Text().starts_with(c.err)) << c.name << ": " << st.error().Text();
      EXPECT_FALSE(net::DialTCP(cfg.APIListen, 2s).has_value()) << c.name << ": nothing left listening";
      continue;
    }
    Running run(cfg);
    ASSERT_TRUE(testutil::Eventually([&] { return peers != 999; }, 20s)) << c.name;
    EXPECT_EQ(peers, c.peers) << c.name;
    EXPECT_TRUE(log.WaitFor("serve: restored a.example.com at 10.201.0.2"));
    EXPECT_TRUE(run.Stop().has_value());
  }
}

// ---- the dashboard's source, on a server of our own ----

struct Rig {
  // A server built from its parts without Run, so tests can call its methods one at a time and
  // replace its lookup and handshake sources. Order matters: the device is given a pointer to id,
  // so id is declared before it and outlives it, and the directory comes first so that it is
  // removed last.
  testutil::TempDir dir{"serve"};
  identity::Identity id = *identity::Generate();
  wg::ManagerPtr mgr = *wg::Serve(&id, "10.201.0.1/24", 0);
  std::shared_ptr<chain::Registry> reg =
      *chain::LoadRegistry(dir / "chain/peers.json", *chain::Prefix::Parse("10.201.0.0/24"));
  std::unique_ptr<chain::Server> srv;
  explicit Rig(std::vector<std::string> domains = {"Down.Example.com"}) {
    srv = std::make_unique<chain::Server>(id, mgr, reg, "192.0.2.1:51820", "10.201.0.1", "Up.Example.com", domains,
                                          *chain::Prefix::Parse("10.201.0.0/24"));
  }
  ~Rig() {
    // The server was built on the device, so it goes first, and the device is closed only when the
    // server is gone.
    srv.reset();
    mgr->Close();
  }
  // A downstream with fresh keys; its WireGuard key, standard Base64.
  std::string Add(const std::string& domain, int64_t ts = 1000) {
    auto k = *base::GenerateX25519();
    auto idk = *identity::Generate();
    std::string wgk = base::Base64Encode(k.pub);
    // This writes to the registry alone. A test that needs the peer on the device as well calls
    // Restore or AddPeer.
    EXPECT_TRUE(reg->Upsert(domain, base::Base64Encode(idk.Ed25519Public), wgk, ts).has_value());
    return wgk;
  }
};

TEST(ServeDashboard, LiveFollowsTheHandshakeAge) {
  Rig rig;
  std::string key = rig.Add("down.example.com");
  struct Case {
    std::string name;
    bool has;
    std::chrono::nanoseconds age;
    bool live;
  };
  // The limit is inclusive: 180 s still counts as live, and one nanosecond more does not.
  const Case cases[] = {
      {"no handshake", false, 0ns, false},         {"fresh", true, 10s, true},   {"exactly 180 s", true, 180s, true},
      {"a moment older", true, 180s + 1ns, false}, {"an hour", true, 1h, false},
  };
  for (const auto& c : cases) {
    // Stands in for the device, which has had no real handshake. It also checks that the server
    // asks with the raw bytes of the key that the registry holds in Base64.
    rig.srv->handshakeAge = [&](std::span<const uint8_t> k) {
      EXPECT_EQ(base::Base64Encode(k), key);
      return std::make_pair(c.age, c.has);
    };
    auto live = rig.srv->Live("down.example.com");
    EXPECT_EQ(live.has_value(), c.live) << c.name;
    auto peers = rig.srv->Peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].HasHandshake, c.has) << c.name;
    EXPECT_EQ(peers[0].Live, c.live) << c.name;
    // Without a handshake the age is reported as zero, so a reader has to look at HasHandshake
    // before trusting the number.
    EXPECT_EQ(peers[0].Handshake, c.has ? c.age : 0ns) << c.name;
    EXPECT_EQ(peers[0].Fingerprint.size(), 16u);
    EXPECT_EQ(peers[0].IP, "10.201.0.2");
  }
  // A domain that isn't registered is not live, however fresh the other peer's handshake is.
  EXPECT_FALSE(rig.srv->Live("other.example.com").has_value());
}

TEST(ServeDashboard, InfoSnapshot) {
  Rig rig({"B.example.com", "a.example.com"});
  // The rules must be set before counting, because a count for a port without a rule is dropped,
  // as port 81 shows below.
  rig.srv->describe(51999, ":8443", {{25, "proxy+tempfail"}, {80, "acme"}});
  rig.srv->counter(25).tempfailed++;
  rig.srv->counter(80).redirected += 2;
  rig.srv->counter(81).passed++;  // no rule: lost
  auto in = rig.srv->Info();
  EXPECT_EQ(in.Name, "up.example.com");
  // The names come back in lower case and sorted, not in the order they were given.
  EXPECT_EQ(in.Domains, (std::vector<std::string>{"a.example.com", "b.example.com"}));
  EXPECT_EQ(in.RecordName, "_lanternweir.up.example.com");
  EXPECT_EQ(in.Record, "v=lw1 k=" + base::Base64Encode(rig.id.Ed25519Public));
  EXPECT_EQ(in.Fingerprint, identity::Fingerprint(rig.id.Ed25519Public));
  EXPECT_EQ(in.ListenPort, 51999);
  EXPECT_EQ(in.ChainIP, "10.201.0.1");
  ASSERT_EQ(in.Pass.size(), 2u);
  // The four counts are told apart by position: the single temporary failure on port 25 lands in
  // the second, the two redirects on port 80 in the fourth.
  EXPECT_EQ(in.Pass[0], (chain::PassCount{25, "proxy+tempfail", 0, 1, 0, 0}));
  EXPECT_EQ(in.Pass[1], (chain::PassCount{80, "acme", 0, 0, 0, 2}));
  EXPECT_FALSE(in.Egress.On);
  // The address is filled in even while the egress is off, so On is the field that tells whether
  // it is running.
  EXPECT_EQ(in.Egress.Addr, "10.201.0.1:1080");
  Rig any(std::vector<std::string>{});
  EXPECT_TRUE(any.srv->Info().Domains.empty());
}

TEST(ServeDashboard, RecheckRevokesOnlyOnAnAnswer) {
  struct Case {
    std::string name;
    std::function<base::Result<dnsid::LookupResult>(const chain::Entry&)> answer;
    bool stays;
  };
  // Builds an answer with a record present. To keep a registration, the record must list its
  // identity key and its via must be this instance's name in lower case.
  auto rec = [](std::set<std::string> keys, std::string via) {
    dnsid::LookupResult r;
    r.Present = true;
    r.Rec.Keys = std::move(keys);
    r.Rec.Via = std::move(via);
    return r;
  };
  // The cases separate a failed lookup from an answer. Errors and disagreeing resolvers say
  // nothing about the record, so the entry stays. An answer without a record, without the key, or
  // with a different or empty via takes it away.
  const Case cases[] = {
      {"still vouched for", [&](const chain::Entry& e) { return rec({e.IDPubkey}, "up.example.com"); }, true},
      {"lookup error",
       [](const chain::Entry&) -> base::Result<dnsid::LookupResult> { return base::Fail(dnsid::ErrCNAME()); }, true},
      {"resolvers disagree",
       [](const chain::Entry&) -> base::Result<dnsid::LookupResult> {
         return base::Fail(dnsid::ErrResolversDisagree());
       },
       true},
      {"record gone", [](const chain::Entry&) { return dnsid::LookupResult{}; }, false},
      {"key no longer listed", [&](const chain::Entry&) { return rec({"AAAA"}, "up.example.com"); }, false},
      {"another via", [&](const chain::Entry& e) { return rec({e.IDPubkey}, "other.example.com"); }, false},
      {"no via", [&](const chain::Entry& e) { return rec({e.IDPubkey}, ""); }, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    std::string key = rig.Add("down.example.com");
    // Puts the registered peer on the device. Without this the device would be empty from the
    // start, and the check that a revoked peer is removed would prove nothing.
    ASSERT_TRUE(rig.srv->Restore().has_value());
    ASSERT_EQ(rig.mgr->Peers()->size(), 1u);
    // Subscribing comes before the recheck, so the event is waiting in the queue when it is read
    // below.
    auto sub = rig.srv->Subscribe();
    rig.srv->lookup = [&](const base::Context&, std::string_view d) { return c.answer(*rig.reg->Get(d)); };
    rig.srv->RecheckOnce(base::Context::Background());
    EXPECT_EQ(rig.reg->Get("down.example.com").has_value(), c.stays) << c.name;
    EXPECT_EQ(rig.mgr->Peers()->size(), c.stays ? 1u : 0u) << c.name << ": the device follows";
    // The file is read back from disk, since a revocation held only in memory would be undone by
    // the next start.
    auto file = base::ReadFile(rig.reg->Path());
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->find("down.example.com") != std::string::npos, c.stays) << c.name << ": the file follows";
    auto recent = rig.srv->Recent();
    if (c.stays) {
      EXPECT_TRUE(recent.empty()) << c.name;
    } else {
      ASSERT_EQ(recent.size(), 1u) << c.name;
      EXPECT_EQ(recent[0].Kind, "revoked");
      EXPECT_EQ(recent[0].Domain, "down.example.com");
      EXPECT_EQ(recent[0].Detail, "its record no longer lists the key, or names another via=");
      // Doesn't wait: the recheck has already returned, so the event is either queued or was not
      // sent.
      auto got = sub.Events.TryRecv();
      ASSERT_TRUE(got.has_value()) << "a subscriber hears it";
      EXPECT_EQ(*got, recent[0]);
    }
    sub.Cancel();
  }
}

// A registration accepted between the recheck's copy and its verdict stands,
// and its peer stays on the device.
TEST(ServeDashboard, RecheckSparesARegistrationMadeMeanwhile) {
  Rig rig;
  rig.Add("down.example.com", 1000);
  ASSERT_TRUE(rig.srv->Restore().has_value());
  std::string newKey;
  // The lookup is the gap between the recheck's copy of the entry and its verdict, so registering
  // from inside it produces the race every time, without threads or sleeps.
  rig.srv->lookup = [&](const base::Context&, std::string_view d) -> base::Result<dnsid::LookupResult> {
    // The downstream hands off to a new key while its old record is judged.
    auto k = *base::GenerateX25519();
    newKey = base::Base64Encode(k.pub);
    auto cur = *rig.reg->Get(d);
    EXPECT_TRUE(rig.reg->Upsert(d, cur.IDPubkey, newKey, 2000).has_value());
    // The registry doesn't touch the device, so the new key is added here by hand, as its peer
    // would be after a registration.
    EXPECT_TRUE(rig.mgr->AddPeer(k.pub, *wg::Prefix::Parse(cur.IP + "/32")).has_value());
    return dnsid::LookupResult{};  // the answer judged the old registration
  };
  rig.srv->RecheckOnce(base::Context::Background());
  auto e = rig.reg->Get("down.example.com");
  ASSERT_TRUE(e.has_value());
  // The empty answer would normally revoke the domain. It must not apply here, because the entry
  // no longer holds the key that was looked up.
  EXPECT_EQ(e->WGPubkey, newKey);
  EXPECT_TRUE(rig.srv->Recent().empty());
}

TEST(ServeDashboard, RecheckWaitsOnePeriod) {
  Rig rig;
  rig.Add("down.example.com");
  std::atomic<int> lookups{0};
  rig.srv->lookup = [&](const base::Context&, std::string_view) -> base::Result<dnsid::LookupResult> {
    lookups++;
    return base::Fail("unreachable");
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Taken before the thread starts, so the measured time can't come out shorter than the real
  // wait.
  auto started = std::chrono::steady_clock::now();
  std::thread t([&, c = ctx] { rig.srv->Recheck(c, 300ms); });
  ASSERT_TRUE(testutil::Eventually([&] { return lookups >= 2; }));
  // Each lookup follows a full period, at about 300 ms and 600 ms. A recheck at the start would
  // bring the second one forward to about 300 ms and fail this.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms) << "no recheck at start";
  // Recheck loops until its context is cancelled, so joining first would hang.
  cancel();
  t.join();
  // At least two failed lookups have passed by now, and repeated failures don't add up to a
  // revocation.
  EXPECT_TRUE(rig.reg->Get("down.example.com").has_value());
}

// ---- passed ports with the downstream away ----

TEST(ServePass, TempfailWhileTheDownstreamIsAway) {
  Rig rig;
  rig.Add("down.example.com");
  rig.srv->describe(0, ":8443", {{25, "proxy+tempfail"}});
  // One second past the 180 s limit: the downstream is registered and has shaken hands before, yet
  // counts as away.
  rig.srv->handshakeAge = [](std::span<const uint8_t>) { return std::make_pair(std::chrono::nanoseconds(181s), true); };
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([&, c = ctx, l = *ln] { rig.srv->ServePass(c, {25, "proxy+tempfail"}, l, "down.example.com"); });
  // The second connection shows that the port keeps serving after a failure and that the count
  // goes up by one for each connection.
  for (int i = 1; i <= 2; ++i) {
    auto c = net::DialTCP((*ln)->Addr(), 5s);
    ASSERT_TRUE(c.has_value());
    (*c)->SetReadDeadline(base::Clock::now() + 10s);
    std::string got;
    uint8_t buf[256];
    for (;;) {
      auto n = (*c)->Read(buf);
      // The reply has to end in an orderly close. A reset or a timeout is a read error and fails
      // the test, even if the text had arrived.
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      if (*n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(got, "421 4.3.2 Service not available, try again later\r\n");
    // Read as soon as the client sees the close, so the server has to count the failure before it
    // closes the connection.
    EXPECT_EQ(rig.srv->Info().Pass[0].Tempfailed, uint64_t(i));
  }
  EXPECT_EQ(rig.srv->Info().Pass[0].Proxied, 0u);
  cancel();
  (void)(*ln)->Close();
  // The thread uses the rig by reference, so it has to finish before the rig is destroyed at the
  // end of the test.
  t.join();
}

TEST(ServePass, AcmeRedirectsAndAnswers503WhileAway) {
  LW_REQUIRE_PEER(testutil::Have("curl"), "needs curl");
  // No downstream is added, so the domain has no registration at all. Redirects must still work,
  // because they don't need the downstream.
  Rig rig;
  rig.srv->describe(0, ":8443", {{80, "acme"}});
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([&, c = ctx, l = *ln] { rig.srv->ServePass(c, {80, "acme"}, l, "down.example.com"); });
  std::string at = "http://" + (*ln)->Addr();
  struct Case {
    std::string path, host;
    std::string want;  // status and location
  };
  // The redirect drops the port from the Host header and keeps path and query. The last path lacks
  // the slash after "acme-challenge", so it is an ordinary page and is redirected. A 503 has no
  // location, which leaves the bare space after its status.
  const Case cases[] = {
      {"/", "www.example.com:8080", "301 https://www.example.com/"},
      {"/a/b?c=d&e", "www.example.com", "301 https://www.example.com/a/b?c=d&e"},
      {"/.well-known/acme-challenge/tok", "www.example.com", "503 "},
      {"/.well-known/acme-challengeX", "www.example.com", "301 https://www.example.com/.well-known/acme-challengeX"},
  };
  for (const auto& c : cases) {
    // The URL is in single quotes because the shell would otherwise take the & in "/a/b?c=d&e" as
    // the end of the command.
    auto o = testutil::Run("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -H 'Host: " + c.host + "' '" + at +
                           c.path + "'");
    EXPECT_EQ(o.out, c.want) << c.path;
  }
  auto in = rig.srv->Info();
  ASSERT_EQ(in.Pass.size(), 1u);
  // Three of the four requests are redirected; the challenge is the one that isn't.
  EXPECT_EQ(in.Pass[0].Redirected, 3u);
  EXPECT_EQ(in.Pass[0].Passed, 1u) << "a challenge counts even when it can't be passed";
  cancel();
  t.join();
}

}  // namespace
