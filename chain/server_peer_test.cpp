// The serve-mode instance with a real downstream: wireguard-go in a network
// namespace of its own (the instance's sockets live there too, so its ports
// are private to the test), nginx behind it reading PROXY headers, curl as the
// internet's client and as the downstream's SOCKS5 client.
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/trust.h"
#include "chain/serve_test_util.h"
#include "platform/acme/acme.h"
#include "platform/http/http.h"
#include "wg/netns_test.h"

namespace {

using namespace std::chrono_literals;
using chain::testutil::Lines;
using chain::testutil::Running;

std::string readAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "";
}

// Everything a connection sends until it closes.
std::string drain(net::Conn& c) {
  c.SetReadDeadline(base::Clock::now() + 15s);
  std::string got;
  uint8_t buf[512];
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) return got;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Two hosts: the instance's (its public ports, pebble, a site only the
// egress reaches) and the downstream's (wireguard-go and its services),
// joined by a link the tunnel runs over. The instance's identity and the
// downstream's registry entry are in place before the instance starts.
class ServePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = wgtest::PeerMissing();
    LW_REQUIRE_PEER(why.empty(), why);
    ASSERT_TRUE(id.has_value() && down.has_value() && downID.has_value());
    ASSERT_TRUE(id->Save(dir.path).has_value());
    auto reg = chain::LoadRegistry(dir / "chain/peers.json", *chain::Prefix::Parse("10.201.0.0/24"));
    ASSERT_TRUE(reg.has_value());
    auto e =
        (*reg)->Upsert("down.example.com", base::Base64Encode(downID->Ed25519Public), base::Base64Encode(down->pub), 1);
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(e->entry.IP, "10.201.0.2");
    ASSERT_EQ(
        wgtest::Run(fmt::format("bash {} link {} 10.99.0.1/24 {} 10.99.0.2/24", wgtest::PeerScript(), up.name, ns)), 0);
    ASSERT_TRUE(
        peer.Up(fmt::format("--key {} --port 51821 --addr 10.201.0.2/24 --peer {} --allowed 10.201.0.1/32 "
                            "--endpoint 10.99.0.1:51830 --keepalive 1",
                            base::Base64Encode(down->priv), base::Base64Encode(id->WGPublic))));
  }
  chain::RunConfig Config(std::vector<chain::PassRule> pass) {
    chain::RunConfig cfg;
    cfg.DataDir = dir.path;
    cfg.Name = "up.example.com";
    cfg.Domains = {"Down.Example.com"};  // compared in lower case
    cfg.Endpoint = "10.99.0.1:51830";
    cfg.ListenPort = 51830;
    cfg.APIListen = "127.0.0.1:8443";
    cfg.Pass = std::move(pass);
    cfg.Log = log.Sink();
    cfg.OnReady = [this](chain::Server& s) { srv = &s; };
    return cfg;
  }
  // Waits for the run to be ready and the downstream live.
  bool Ready() {
    return testutil::Eventually(
        [&] {
          auto* s = srv.load();
          return s && s->Live("down.example.com").has_value();
        },
        20s);
  }

  testutil::TempDir dir{"servepeer"};
  base::Result<identity::Identity> id = identity::Generate();
  base::Result<base::X25519KeyPair> down = base::GenerateX25519();
  base::Result<identity::Identity> downID = identity::Generate();
  wgtest::GoPeer peer{"lwsrv"};
  const std::string ns = peer.name();
  struct Host {
    std::string name = testutil::UniqueName("lwsup");
    ~Host() { wgtest::Run("ip netns del " + name + " 2>/dev/null"); }
  } up;
  Lines log;
  std::atomic<chain::Server*> srv{nullptr};
};

TEST_F(ServePeer, DownstreamBehindWireguardGo) {
  LW_REQUIRE_PEER(testutil::Have("nginx") && testutil::Have("curl"), "needs nginx and curl");
  ASSERT_EQ(wgtest::Run(fmt::format("ip -n {} addr add 192.0.2.10/32 dev lo", up.name)), 0);
  wgtest::InNetns in(up.name);
  ASSERT_TRUE(in.ok());
  http::Server outside(http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("outside\n"); }));
  auto outLn = net::ListenTCP("192.0.2.10:0");
  ASSERT_TRUE(outLn.has_value());
  std::thread outT([&] { (void)outside.Serve(*outLn); });
  struct Joiner {
    http::Server& s;
    std::thread& t;
    ~Joiner() {
      s.Close();
      t.join();
    }
  } outJoin{outside, outT};

  // The downstream's services: mail-ish on 25 and web on 80, both reading a
  // PROXY header and logging the client it names.
  ASSERT_TRUE(base::MkdirAll(dir / "www/.well-known/acme-challenge", 0755).has_value());
  ASSERT_TRUE(base::AtomicWrite(dir / "www/.well-known/acme-challenge/tok123", "tok123.thumb", 0644).has_value());
  std::string conf = fmt::format(R"(daemon off; master_process off; pid {0}/nginx.pid; error_log {0}/error.log;
events {{}}
http {{
  client_body_temp_path {0}/cb; proxy_temp_path {0}/pt; fastcgi_temp_path {0}/ft; uwsgi_temp_path {0}/ut; scgi_temp_path {0}/st;
  log_format pp '$proxy_protocol_addr:$proxy_protocol_port $request';
  server {{ listen 10.201.0.2:25 proxy_protocol; access_log {0}/a25.log pp; location / {{ return 200 "mail\n"; }} }}
  server {{ listen 10.201.0.2:80 proxy_protocol; access_log {0}/a80.log pp; root {0}/www; }}
}}
)",
                                 dir.path);
  ASSERT_TRUE(base::AtomicWrite(dir / "nginx.conf", conf, 0644).has_value());
  auto nginx =
      std::make_unique<testutil::Process>(fmt::format("exec ip netns exec {} nginx -c {}/nginx.conf", ns, dir.path));
  ASSERT_TRUE(testutil::ReadyUnlessExited(*nginx, [&] {
    return wgtest::Run(fmt::format("ip netns exec {} ss -Hltn | grep -q 10.201.0.2:80", ns)) == 0;
  })) << readAll(dir / "error.log");

  auto cfg = Config({{25, "proxy+tempfail"}, {80, "acme"}});
  cfg.Egress = true;
  Running run(cfg);
  ASSERT_TRUE(testutil::Eventually([&] { return srv.load() != nullptr; }, 20s))
      << fmt::format("{}", fmt::join(log.All(), "\n"));
  auto lines = log.All();
  auto has = [&](const std::string& t) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return Lines::Text(l) == t; });
  };
  EXPECT_TRUE(has("serve: restored down.example.com at 10.201.0.2"));
  EXPECT_TRUE(has("serve: passing :25 (proxy+tempfail) to down.example.com"));
  EXPECT_TRUE(has("serve: passing :80 (acme) to down.example.com"));
  EXPECT_TRUE(has("serve: egress socks5 on 10.201.0.1:1080 for admitted peers"));

  // The handshake, as both ends see it.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto p = srv.load()->Peers();
        return p.size() == 1 && p[0].Live;
      },
      20s));
  std::string hs = peer.Wg("show", "latest-handshakes");
  EXPECT_NE(hs.find(base::Base64Encode(id->WGPublic)), std::string::npos) << hs;
  auto p = srv.load()->Peers();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].HasHandshake);
  EXPECT_LT(p[0].Handshake, 30s);
  int64_t theirs = 0;
  if (auto tab = hs.find('\t'); tab != std::string::npos) theirs = std::stoll(hs.substr(tab + 1));
  EXPECT_NEAR(double(theirs), double(base::UnixSeconds(base::Now()) - p[0].Handshake.count() / 1000000000), 30.0)
      << "both ends saw a handshake at about the same time";

  // "proxy+tempfail": nginx logs the client curl was.
  auto o = testutil::Run("curl -s -w ' %{local_port}' http://127.0.0.1:25/hello");
  ASSERT_TRUE(o.out.starts_with("mail\n ")) << o.out;
  std::string clientPort = o.out.substr(6);
  ASSERT_TRUE(testutil::Eventually([&] { return !readAll(dir / "a25.log").empty(); }));
  EXPECT_EQ(readAll(dir / "a25.log"), "127.0.0.1:" + clientPort + " GET /hello HTTP/1.1\n");
  EXPECT_EQ(srv.load()->Info().Pass[0].Proxied, 1u);

  // "acme": the challenge reaches the downstream's port 80 with its path;
  // anything else goes to HTTPS.
  o = testutil::Run("curl -s -w ' %{local_port}' http://127.0.0.1:80/.well-known/acme-challenge/tok123");
  ASSERT_TRUE(o.out.starts_with("tok123.thumb ")) << o.out;
  clientPort = o.out.substr(13);
  ASSERT_TRUE(testutil::Eventually([&] { return !readAll(dir / "a80.log").empty(); }));
  EXPECT_EQ(readAll(dir / "a80.log"), "127.0.0.1:" + clientPort + " GET /.well-known/acme-challenge/tok123 HTTP/1.1\n");
  o = testutil::Run(
      "curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -H 'Host: down.example.com:8080' http://127.0.0.1:80/");
  EXPECT_EQ(o.out, "301 https://down.example.com/");

  // The egress, from the downstream's side of the tunnel.
  o =
      testutil::Run(fmt::format("ip netns exec {} curl -s --max-time 20 --socks5-hostname 10.201.0.1:1080 "
                                "http://{}/",
                                ns, (*outLn)->Addr()));
  EXPECT_EQ(o.out, "outside\n");
  EXPECT_EQ(srv.load()->Info().Egress.Conns, 1u);
  EXPECT_TRUE(srv.load()->Info().Egress.On);

  // The downstream's service goes away: the temporary failure, byte for byte.
  nginx.reset();
  auto c = net::DialTCP("127.0.0.1:25", 10s);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(drain(**c), "421 4.3.2 Service not available, try again later\r\n");
  EXPECT_EQ(srv.load()->Info().Pass[0].Tempfailed, 1u);
  o = testutil::Run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:80/.well-known/acme-challenge/tok123");
  EXPECT_EQ(o.out, "503");

  EXPECT_TRUE(run.Stop().has_value());
}

// "acme" mode passes pebble's HTTP-01 validation to the downstream, whose
// certificate manager answers behind the PROXY header, while every other
// request gets the redirect.
TEST_F(ServePeer, AcmeChallengeReachesTheDownstream) {
  LW_REQUIRE_PEER(testutil::Have("pebble") && testutil::Have("pebble-challtestsrv") && testutil::Have("curl") &&
                      testutil::Have("openssl") && testutil::Have("python3"),
                  "needs pebble, pebble-challtestsrv, curl, openssl and python3");
  net::ListenerPtr downLn;
  {
    wgtest::InNetns d(ns);
    ASSERT_TRUE(d.ok());
    auto l = net::ListenTCP("10.201.0.2:80");
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    downLn = *l;
  }
  wgtest::InNetns in(up.name);
  ASSERT_TRUE(in.ok());

  // pebble on the instance's host validates at its port 80: the passed port.
  testutil::TempDir pdir("servepebble");
  const std::string pebble = std::string(LW_SOURCE_DIR) + "/tests/acme/pebble.sh";
  auto started = testutil::Run(fmt::format("bash {} start {} 80 5001 {} 2>&1", pebble, pdir.path, ::getpid()));
  struct PebbleStop {
    std::string cmd;
    ~PebbleStop() { (void)testutil::Run(cmd); }
  } stopPebble{fmt::format("bash {} stop {} >/dev/null 2>&1", pebble, pdir.path)};
  ASSERT_EQ(started.status, 0) << started.out;
  std::map<std::string, std::string> vars;
  std::istringstream env(readAll(pdir / "env"));
  for (std::string line; std::getline(env, line);)
    if (auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  base::SetExtraCAFile(vars["ACME_TLS_CA"]);
  struct CAReset {
    ~CAReset() { base::SetExtraCAFile(std::nullopt); }
  } caReset;
  acme::Options o;
  o.directoryURL = vars["ACME_DIRECTORY"];
  o.cacheDir = dir / "acme";
  o.hostPolicy = acme::HostAllowList({"down.example.com"});
  o.challenges = {acme::Challenge::HTTP01};
  o.issueTimeout = 60s;
  o.handshakeTimeout = 60s;
  auto m = acme::Manager::New(o);
  ASSERT_TRUE(m.has_value()) << m.error().Text();

  // The downstream: reads the PROXY v2 header, notes the client it names,
  // then serves HTTP-01 answers.
  http::Server downSrv((*m)->HTTPHandler(nullptr));
  testutil::EventLog sources;
  std::vector<std::thread> conns;
  std::thread acceptor([&] {
    for (;;) {
      auto c = downLn->Accept();
      if (!c) return;
      net::ConnPtr conn = *c;
      conns.emplace_back([&, conn] {
        conn->SetReadDeadline(base::Clock::now() + 10s);
        uint8_t h[16 + 216];
        if (!net::ReadFull(*conn, {h, 16})) return (void)conn->Close();
        size_t len = size_t(h[14]) << 8 | h[15];
        if (len > 216 || !net::ReadFull(*conn, {h + 16, len})) return (void)conn->Close();
        if ((h[13] >> 4) == 1 && len >= 12)  // IPv4: source address first, its port after both addresses
          sources.Add(fmt::format("{}.{}.{}.{}:{}", h[16], h[17], h[18], h[19], int(h[24]) << 8 | h[25]));
        conn->SetReadDeadline(std::nullopt);
        downSrv.ServeConn(conn);
      });
    }
  });
  struct Down {
    net::ListenerPtr& ln;
    http::Server& srv;
    std::thread& acceptor;
    std::vector<std::thread>& conns;
    ~Down() {
      (void)ln->Close();
      acceptor.join();
      srv.Close();
      for (auto& t : conns) t.join();
    }
  } downStop{downLn, downSrv, acceptor, conns};

  Running run(Config({{80, "acme"}}));
  ASSERT_TRUE(Ready()) << fmt::format("{}", fmt::join(log.All(), "\n"));

  net::ClientHello hello;
  hello.server_name = "down.example.com";
  hello.protocols = {"http/1.1"};
  auto cert = (*m)->GetCertificate(hello);
  ASSERT_TRUE(cert.has_value()) << cert.error().Text();
  EXPECT_GE((*m)->GetStats().issued, 1);
  auto in80 = srv.load()->Info().Pass[0];
  EXPECT_GE(in80.Passed, 1u);
  auto seen = sources.All();
  ASSERT_FALSE(seen.empty()) << "the downstream got its requests behind a PROXY header";
  for (const auto& src : seen) EXPECT_TRUE(src.starts_with("127.0.0.1:")) << src << ": pebble's own address";

  auto o2 = testutil::Run(
      "curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -H 'Host: down.example.com' http://127.0.0.1:80/x?y");
  EXPECT_EQ(o2.out, "301 https://down.example.com/x?y");
  EXPECT_EQ(srv.load()->Info().Pass[0].Redirected, in80.Redirected + 1);
  EXPECT_TRUE(run.Stop().has_value());
}

}  // namespace
