// The serve-mode instance with a real downstream: wireguard-go in a network
// namespace of its own (the instance's sockets live there too, so its ports
// are private to the test), nginx behind it reading PROXY headers, curl as the
// internet's client and as the downstream's SOCKS5 client.
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "chain/serve_test_util.h"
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

TEST(ServePeer, DownstreamBehindWireguardGo) {
  const std::string why = wgtest::PeerMissing();
  LW_REQUIRE_PEER(why.empty(), why);
  LW_REQUIRE_PEER(testutil::Have("nginx") && testutil::Have("curl"), "needs nginx and curl");

  testutil::TempDir dir("servepeer");
  auto id = identity::Generate();
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(id->Save(dir.path).has_value());
  auto down = base::GenerateX25519();
  ASSERT_TRUE(down.has_value());
  auto downID = identity::Generate();
  ASSERT_TRUE(downID.has_value());
  {
    auto reg = chain::LoadRegistry(dir / "chain/peers.json", *chain::Prefix::Parse("10.201.0.0/24"));
    ASSERT_TRUE(reg.has_value());
    auto up = (*reg)->Upsert("down.example.com", base::Base64Encode(downID->Ed25519Public),
                             base::Base64Encode(down->pub), 1);
    ASSERT_TRUE(up.has_value());
    ASSERT_EQ(up->entry.IP, "10.201.0.2");
  }

  // Two hosts: the instance's (its public ports, and a site only the egress
  // reaches) and the downstream's, joined by a link the tunnel runs over.
  wgtest::GoPeer peer("lwsrv");
  const std::string ns = peer.name();
  struct Host {
    std::string name = testutil::UniqueName("lwsup");
    ~Host() { wgtest::Run("ip netns del " + name + " 2>/dev/null"); }
  } up;
  ASSERT_EQ(wgtest::Run(fmt::format("bash {} link {} 10.99.0.1/24 {} 10.99.0.2/24", wgtest::PeerScript(), up.name, ns)),
            0);
  ASSERT_TRUE(peer.Up(fmt::format("--key {} --port 51821 --addr 10.201.0.2/24 --peer {} --allowed 10.201.0.1/32 "
                                  "--endpoint 10.99.0.1:51830 --keepalive 1",
                                  base::Base64Encode(down->priv), base::Base64Encode(id->WGPublic))));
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
  auto nginx = std::make_unique<testutil::Process>(fmt::format("exec ip netns exec {} nginx -c {}/nginx.conf", ns, dir.path));
  ASSERT_TRUE(testutil::Eventually(
      [&] { return wgtest::Run(fmt::format("ip netns exec {} ss -Hltn | grep -q 10.201.0.2:80", ns)) == 0; }, 10s))
      << readAll(dir / "error.log");

  Lines log;
  chain::RunConfig cfg;
  cfg.DataDir = dir.path;
  cfg.Name = "up.example.com";
  cfg.Domains = {"Down.Example.com"};  // compared in lower case
  cfg.Endpoint = "10.99.0.1:51830";
  cfg.ListenPort = 51830;
  cfg.APIListen = "127.0.0.1:8443";
  cfg.Pass = {{25, "proxy+tempfail"}, {80, "acme"}};
  cfg.Egress = true;
  cfg.Log = log.Sink();
  std::atomic<chain::Server*> srv{nullptr};
  cfg.OnReady = [&](chain::Server& s) { srv = &s; };
  Running run(cfg);
  ASSERT_TRUE(testutil::Eventually([&] { return srv.load() != nullptr; }, 20s)) << fmt::format(
      "{}\n{}", fmt::join(log.All(), "\n"), run.Stop().has_value() ? "" : run.Stop().error().Text());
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
  EXPECT_EQ(readAll(dir / "a80.log"),
            "127.0.0.1:" + clientPort + " GET /.well-known/acme-challenge/tok123 HTTP/1.1\n");
  o = testutil::Run(
      "curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -H 'Host: down.example.com:8080' http://127.0.0.1:80/");
  EXPECT_EQ(o.out, "301 https://down.example.com/");

  // The egress, from the downstream's side of the tunnel.
  o = testutil::Run(fmt::format("ip netns exec {} curl -s --max-time 20 --socks5-hostname 10.201.0.1:1080 "
                                "http://{}/",
                                ns, (*outLn)->Addr()));
  EXPECT_EQ(o.out, "outside\n");
  EXPECT_EQ(srv.load()->Info().Egress.Conns, 1u);
  EXPECT_TRUE(srv.load()->Info().Egress.On);

  // The downstream's service goes away: the temporary failure, byte for byte.
  nginx.reset();
  auto c = net::DialTCP("127.0.0.1:25", 5s);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(drain(**c), "421 4.3.2 Service not available, try again later\r\n");
  EXPECT_EQ(srv.load()->Info().Pass[0].Tempfailed, 1u);
  o = testutil::Run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:80/.well-known/acme-challenge/tok123");
  EXPECT_EQ(o.out, "503");

  EXPECT_TRUE(run.Stop().has_value());
}

}  // namespace
