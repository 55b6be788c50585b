// The router as the host runs it: every listener on our tunnel address (our
// device and its in-memory stack), wireguard-go in a network namespace as the
// far side, and clients in that namespace reaching the tunnel address with the
// kernel's stack. pebble issues the certificate through HTTP-01 and through
// TLS-ALPN-01, its validations reaching the router through the tunnel; curl,
// openssl s_client and haproxy (sending PROXY v2 headers) run in the namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "forward/forward.h"
#include "router/router.h"
#include "router/testing.h"
#include "tests/acme/pebble.h"
#include "wg/netns_test.h"
#include "wg/wg.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kDomain = "tunnel.router.test";
const char* kIP = "10.9.44.5";  // our tunnel address

using router::testing::HubStandIn;

// Accepts on host loopback and carries each connection into the tunnel,
// dialling from inside the namespace: how pebble, which validates at
// 127.0.0.1, reaches the router through wireguard-go and our device.
class IntoTunnel {
 public:
  IntoTunnel(std::string ns, std::string target) : ns_(std::move(ns)), target_(std::move(target)) {
    auto ln = net::ListenTCP("127.0.0.1:0");
    if (!ln) return;
    ln_ = *ln;
    accept_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::lock_guard l(mu_);
        conns_.push_back(*c);
        threads_.emplace_back([this, c = *c] {
          base::Result<net::ConnPtr> up = base::Fail("not dialled");
          {
            wgtest::InNetns in(ns_);
            if (in.ok()) up = net::DialTCP(target_, 10s);
          }
          if (!up) {
            (void)c->Close();  // the tunnel side is not there: the caller sees a close
            return;
          }
          {
            std::lock_guard l2(mu_);
            conns_.push_back(*up);
          }
          forward::Splice(c, *up);
        });
      }
    });
  }
  ~IntoTunnel() {
    if (!ln_) return;
    (void)ln_->Close();  // ends the accept loop
    accept_.join();
    std::lock_guard l(mu_);
    for (auto& c : conns_) (void)c->Close();  // ends the splices
    for (auto& t : threads_) t.join();
  }
  int Port() const { return ln_ ? std::stoi(ln_->Addr().substr(ln_->Addr().rfind(':') + 1)) : 0; }

 private:
  std::string ns_, target_;
  net::ListenerPtr ln_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<net::ConnPtr> conns_;
  std::vector<std::thread> threads_;
};

class RouterTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    net::IgnoreSIGPIPE();  // as the program does: a peer that left is an error, not a signal
    const std::string why = wgtest::PeerMissing();
    LW_REQUIRE_PEER(why.empty(), why);
    LW_REQUIRE_PEER(testutil::Have("curl") && testutil::Have("openssl"), "curl or openssl missing");
    auto me = identity::Generate();
    auto node = base::GenerateX25519();
    ASSERT_TRUE(me && node);
    ASSERT_TRUE(peer.Up(fmt::format("--key {} --port 51850 --addr 10.9.44.1/24 --peer {} --allowed {}/32",
                                    base::Base64Encode(node->priv), base::Base64Encode(me->WGPublic), kIP)));
    // The device's UDP socket is made inside the namespace, next to wireguard-go.
    wgtest::InNetns ns(peer.name());
    ASSERT_TRUE(ns.ok());
    wg::InfraToken tok;
    tok.NodeEndpoint = "127.0.0.1:51850";
    tok.ServerWGPub = node->pub;
    tok.AssignedIP = std::string(kIP) + "/32";
    auto started = wg::Start(base::Context::Background(), *me, tok);
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    m = started->first;
  }
  void TearDown() override {
    if (r) r->Stop();
    if (m) m->Close();
  }
  std::shared_ptr<router::Router> newRouter(router::Options o, std::vector<router::Route> routes = {}) {
    events = std::make_unique<router::EventQueue>(router::kEventQueue);
    r = router::Router::New(kDomain, kIP, data.path, std::move(routes), router::TunnelDialer(m), *events, o);
    return r;
  }
  // A command run in the namespace; its standard output.
  std::string inNs(const std::string& cmd) {
    return testutil::Run("ip netns exec " + peer.name() + " " + cmd).out;
  }
  // curl in the namespace with our domain at the tunnel address.
  std::string curl(const std::string& args, const std::string& ca) {
    return inNs(fmt::format("curl -s --max-time 90 --cacert {} --resolve {d}:80:{ip} --resolve {d}:443:{ip} {}", ca,
                            args, fmt::arg("d", kDomain), fmt::arg("ip", kIP)));
  }
  // openssl s_client in the namespace: the ALPN chosen, or "fails" when the
  // handshake or the verification of the chain against `ca` fails.
  std::string alpn(const std::string& offer, const std::string& ca) {
    auto out = testutil::Run(fmt::format(
        "echo | ip netns exec {} openssl s_client -connect {}:443 -servername {} -alpn {} -verify_return_error "
        "-CAfile {} 2>&1",
        peer.name(), kIP, kDomain, offer, ca));
    return router::testing::ChosenALPN(out.out, out.status);
  }
  std::optional<router::ConnEvent> nextEvent() { return router::testing::NextEvent(*events); }

  wgtest::GoPeer peer{"lwtRtr"};
  wg::ManagerPtr m;
  testutil::TempDir data{"router-tunnel"};
  std::unique_ptr<router::EventQueue> events;
  std::shared_ptr<router::Router> r;
};

// pebble validates through the tunnel: HTTP-01 at the router's port 80, or
// TLS-ALPN-01 at its port 443, each reached from 127.0.0.1 by a forwarder
// dialling from the namespace.
class RouterTunnelACME : public RouterTunnel {
 protected:
  void SetUp() override {
    RouterTunnel::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    LW_REQUIRE_PEER(testutil::Pebble::Available(), "pebble, pebble-challtestsrv, curl, openssl or python3 missing");
    to80 = std::make_unique<IntoTunnel>(peer.name(), std::string(kIP) + ":80");
    to443 = std::make_unique<IntoTunnel>(peer.name(), std::string(kIP) + ":443");
    ASSERT_TRUE(to80->Port() && to443->Port());
    ASSERT_TRUE(pebble.Start(to80->Port(), to443->Port())) << pebble.log_;
  }
  void TearDown() override {
    RouterTunnel::TearDown();
    to80.reset();
    to443.reset();
  }
  router::Options options(acme::Challenge ch) {
    router::Options o;
    o.acmeDirectory = pebble.directory;
    o.challenges = {ch};
    o.handshakeTimeout = 60s;  // the first handshake waits for the whole issuance
    return o;
  }
  std::unique_ptr<IntoTunnel> to80, to443;
  testutil::Pebble pebble;
};

}  // namespace

TEST_F(RouterTunnelACME, HTTP01CertificateServesTheHubOverBothProtocolsInTheTunnel) {
  ASSERT_TRUE(newRouter(options(acme::Challenge::HTTP01))->Start(HubStandIn()));
  const std::string root = pebble.root();
  std::string health = fmt::format("https://{}/lanternweir/health", kDomain);
  // The first handshake has the certificate obtained; curl checks its chain
  // against pebble's root.
  EXPECT_EQ(curl("--http2 -w ' %{http_code} %{http_version}' " + health, root), "ok 200 2");
  EXPECT_EQ(curl("--http1.1 -w ' %{http_code} %{http_version}' " + health, root), "ok 200 1.1");
  EXPECT_EQ(r->CertManager()->GetStats().issued, 1);
  // Port 80 sends GET to https, and refuses a POST.
  EXPECT_EQ(curl(fmt::format("-L -w ' %{{http_code}} %{{num_redirects}} %{{url_effective}}' http://{}/lanternweir/health",
                             kDomain),
                 root),
            "ok 200 1 " + health);
  EXPECT_EQ(curl(fmt::format("-X POST -d x -w ' %{{http_code}}' http://{}/", kDomain), root), "Use HTTPS\n 400");
  // Our order wins, and the chain verifies.
  EXPECT_EQ(alpn("http/1.1,h2", root), "h2");
  EXPECT_EQ(alpn("http/1.1", root), "http/1.1");
  // The cache holds private keys.
  EXPECT_EQ(fs::status(data / "certs").permissions() & fs::perms::all, fs::perms(0700));
  for (const auto& f : fs::directory_iterator(data / "certs"))
    EXPECT_EQ(f.status().permissions() & fs::perms::all, fs::perms(0600)) << f.path();
  // Every client came from the namespace's side of the tunnel.
  std::vector<router::ConnEvent> seen;
  while (auto e = events->TryRecv()) seen.push_back(*e);
  EXPECT_GE(seen.size(), 4u);
  for (auto& e : seen) {
    EXPECT_EQ(e.Port, 443);
    EXPECT_TRUE(e.RemoteAddr.starts_with("10.9.44.1:")) << e.RemoteAddr;
  }
}

TEST_F(RouterTunnelACME, TLSALPN01CertificateIsObtainedThroughTheTunnel) {
  ASSERT_TRUE(newRouter(options(acme::Challenge::TLSALPN01))->Start(HubStandIn()));
  EXPECT_EQ(curl(fmt::format("-w ' %{{http_code}}' https://{}/lanternweir/health", kDomain), pebble.root()),
            "ok 200");
  EXPECT_EQ(r->CertManager()->GetStats().issued, 1);
  EXPECT_EQ(alpn("h2", pebble.root()), "h2");
}

TEST_F(RouterTunnel, ListenFailuresRoutesAndProxyHeadersInTheTunnel) {
  auto cert = router::testing::SeedCertificate(data.path, kDomain);
  ASSERT_TRUE(cert);
  const std::string root = data / "root.pem";
  ASSERT_TRUE(base::AtomicWrite(root, *cert, 0644));
  router::Options o;
  o.acmeDirectory = "https://127.0.0.1:1/directory";  // never asked: the certificate is cached
  const std::string health = fmt::format("-w ' %{{http_code}}' https://{}/lanternweir/health", kDomain);
  const std::string plain = fmt::format("-o /dev/null -w ' %{{http_code}}' http://{}/", kDomain);

  // A port taken in the tunnel (its listener never answers, so curl asks
  // the other one): with 80 taken nothing listens; with 443 taken port 80
  // answers until Stop.
  struct {
    int port;
    std::string other;  // curl's arguments for the port not taken
    std::string want;   // what curl gets there before Stop
  } taken[] = {{80, health, " 000"}, {443, plain, " 302"}};
  for (auto& c : taken) {
    auto hold = m->Listen(base::JoinHostPort(kIP, uint16_t(c.port)));
    ASSERT_TRUE(hold);
    auto st = newRouter(o)->Start(HubStandIn());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(fmt::format("listen :{}: ", c.port))) << st.error().Text();
    EXPECT_EQ(curl(c.other, root), c.want) << c.port;
    r->Stop();
    EXPECT_EQ(curl(c.other, root), " 000") << c.port;
    (void)(*hold)->Close();  // the test's own listener
  }

  // Routes: to a TCP echo on the host's loopback, and to a port that refuses.
  net::TLSClientConfig cfg;
  cfg.ca_file = root;
  cfg.server_name = kDomain;
  auto client = net::TLSClient::New(cfg);
  ASSERT_TRUE(client) << client.error().Text();
  router::testing::Echo echo;
  std::string refused = router::testing::RefusingAddr();
  ASSERT_TRUE(newRouter(o, {{8443, echo.Addr()}, {8444, refused}})->Start(HubStandIn()));

  std::string data256(256 << 10, '\0');
  for (size_t i = 0; i < data256.size(); i++) data256[i] = char((i * 31 + i / 1021) & 0xff);
  std::string back, echoLocal, refusedLocal;
  bool refusedHandshake = true;
  {
    wgtest::InNetns ns(peer.name());
    ASSERT_TRUE(ns.ok());
    auto c = net::DialTCP(std::string(kIP) + ":8443", 10s);
    ASSERT_TRUE(c) << c.error().Text();
    echoLocal = (*c)->LocalAddr();
    auto t = (*client)->Client(*c);
    t->SetDeadline(base::Clock::now() + 20s);
    // Both ways at once; the first end of either closes both, so the writer
    // never half-closes.
    std::thread w([&] { (void)t->Write(data256); });  // a failure shows as a short echo
    uint8_t buf[65536];
    while (back.size() < data256.size()) {
      auto n = t->Read(buf);
      if (!n || *n == 0) break;
      back.append(reinterpret_cast<char*>(buf), *n);
    }
    w.join();
    (void)t->Close();  // done with it
    auto c2 = net::DialTCP(std::string(kIP) + ":8444", 10s);
    ASSERT_TRUE(c2) << c2.error().Text();
    refusedLocal = (*c2)->LocalAddr();
    refusedHandshake = bool((*client)->Client(*c2)->Handshake());
  }
  EXPECT_TRUE(back == data256) << "came back: " << back.size() << " bytes";
  EXPECT_FALSE(refusedHandshake);
  EXPECT_EQ(nextEvent(), (router::ConnEvent{echoLocal, 8443}));
  EXPECT_EQ(nextEvent(), (router::ConnEvent{refusedLocal, 8444}));

  // haproxy in the namespace sends PROXY v2 headers to port 443 through the
  // tunnel: the hub sees curl's own address and port, and so does the event.
  LW_REQUIRE_PEER(testutil::Have("haproxy"), "haproxy missing");
  testutil::TempDir d("haproxy");
  std::ofstream(d / "haproxy.cfg") << router::testing::HaproxyConfig("127.0.0.1:8080", std::string(kIP) + ":443");
  testutil::Process haproxy(fmt::format("exec ip netns exec {} haproxy -db -f {} 2>{}", peer.name(),
                                        d / "haproxy.cfg", d / "stderr"));
  ASSERT_TRUE(testutil::ReadyUnlessExited(haproxy, [&] {
    return testutil::Run("ip netns exec " + peer.name() + " ss -Htln 'sport = :8080'").out.size() > 0;
  })) << base::ReadFile(d / "stderr").value_or("");
  std::string out = curl(fmt::format("--connect-to {}:443:127.0.0.1:8080 -w ' %{{local_ip}}:%{{local_port}}' "
                                     "https://{}/whoami",
                                     kDomain, kDomain),
                         root);
  auto sp = out.find(' ');
  ASSERT_NE(sp, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, sp), out.substr(sp + 1));
  EXPECT_EQ(nextEvent(), (router::ConnEvent{out.substr(sp + 1), 443}));
}
