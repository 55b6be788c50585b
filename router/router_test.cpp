// The router on loopback, with a certificate already in its cache (no
// certificate authority needed): the port-80 answers, TLS with its protocol
// order, the handler over HTTP/1.1 and HTTP/2, routes, events, listen
// failures, Stop, the cache's modes, and PROXY v2 headers from our own
// forwarder and from haproxy. Against curl, openssl s_client and haproxy.
#include "router/router.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "forward/forward.h"
#include "platform/net/tls.h"
#include "router/testing.h"
#include "tests/testutil.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* kDomain = "host.router.test";

using router::testing::HubStandIn;

std::string portOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

// Reads until the peer ends the stream (or fails, or 30 s pass: only a
// failure waits that long).
std::string readAll(net::Conn& c) {
  c.SetReadDeadline(base::Clock::now() + 30s);
  std::string out;
  uint8_t buf[16384];
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

// One HTTP/1.1 exchange over a fresh connection; the answer as it came.
std::string rawHTTP(const std::string& addr, const std::string& request, const std::string& prefix = "") {
  auto c = net::DialTCP(addr, 10s);
  if (!c) return "dial: " + c.error().Text();
  if (!prefix.empty()) (void)(*c)->Write(prefix);  // a failure shows in the answer
  (void)(*c)->Write(request);
  return readAll(**c);
}

std::string header(const std::string& resp, const std::string& name) {
  auto p = resp.find("\r\n" + name + ": ");
  if (p == std::string::npos) return "";
  p += name.size() + 4;
  return resp.substr(p, resp.find("\r\n", p) - p);
}

std::string body(const std::string& resp) {
  auto p = resp.find("\r\n\r\n");
  return p == std::string::npos ? "" : resp.substr(p + 4);
}

// A router on loopback with a certificate in its cache, and what tests need
// around it.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::IgnoreSIGPIPE();  // as the program does: a peer that left is an error, not a signal
    auto cert = router::testing::SeedCertificate(data.path, kDomain);
    ASSERT_TRUE(cert) << cert.error().Text();
    ASSERT_TRUE(base::AtomicWrite(data / "root.pem", *cert, 0644));
    root = data / "root.pem";
  }
  // Starts the router; nothing ever asks a certificate authority here.
  base::Status start(std::vector<router::Route> routes = {}, size_t queue = router::kEventQueue) {
    events = std::make_unique<router::EventQueue>(queue);
    router::Options o;
    o.acmeDirectory = "https://127.0.0.1:1/directory";
    r = router::Router::New(kDomain, "10.99.0.5", data.path, std::move(routes), dialer, *events, o);
    return r->Start(HubStandIn());
  }
  // A TLS client connection to `addr`, after `prefix` on the plain stream.
  base::Result<net::TLSConnPtr> dialTLS(const std::string& addr, const std::string& prefix = "",
                                        std::string name = kDomain, std::vector<std::string> alpn = {"http/1.1"}) {
    auto c = net::DialTCP(addr, 10s);
    if (!c) return base::Fail(c.error());
    if (!prefix.empty()) {
      if (auto w = (*c)->Write(prefix); !w) return base::Fail(w.error());
    }
    net::TLSClientConfig cfg;
    cfg.ca_file = root;
    cfg.server_name = name;
    cfg.protocols = std::move(alpn);
    auto cl = net::TLSClient::New(cfg);
    if (!cl) return base::Fail(cl.error());
    auto t = (*cl)->Client(*c);
    if (auto st = t->Handshake(); !st) return base::Fail(st.error());
    return t;
  }
  // GET `path` on 443 over HTTP/1.1; the body, or the failure.
  std::string get443(const std::string& path, const std::string& prefix = "", std::string* local = nullptr) {
    auto t = dialTLS(dialer->Addr(443), prefix);
    if (!t) return "error: " + t.error().Text();
    if (local) *local = (*t)->LocalAddr();
    (void)(*t)->Write("GET " + path + " HTTP/1.1\r\nHost: " + kDomain + "\r\nConnection: close\r\n\r\n");
    std::string resp = readAll(**t);
    if (!resp.starts_with("HTTP/1.1 200")) return "answer: " + resp;
    return body(resp);
  }
  // The events queued so far, without waiting.
  std::vector<router::ConnEvent> drain() {
    std::vector<router::ConnEvent> out;
    while (auto e = events->TryRecv()) out.push_back(*e);
    return out;
  }
  std::optional<router::ConnEvent> nextEvent() { return router::testing::NextEvent(*events); }

  testutil::TempDir data{"router"};
  std::string root;
  std::shared_ptr<router::testing::LoopbackDialer> dialer = std::make_shared<router::testing::LoopbackDialer>();
  std::unique_ptr<router::EventQueue> events;
  std::shared_ptr<router::Router> r;
};

}  // namespace

TEST_F(RouterTest, Port80RedirectsReadsAndRefusesOtherMethods) {
  ASSERT_TRUE(start());
  struct {
    std::string method, target, host;
    int status;
    std::string location, body;
  } cases[] = {
      {"GET", "/a/b?x=1&y=%20z", "d.example:80", 302, "https://d.example:443/a/b?x=1&y=%20z", ""},
      {"GET", "/", "d.example:8080", 302, "https://d.example:443/", ""},
      {"HEAD", "/only/path", "d.example", 302, "https://d.example/only/path", ""},
      {"GET", "/v6?q", "[2001:db8::1]:80", 302, "https://[2001:db8::1]:443/v6?q", ""},
      {"POST", "/form", "d.example", 400, "", "Use HTTPS\n"},
      {"PUT", "/", "d.example:80", 400, "", "Use HTTPS\n"},
      {"DELETE", "/x?y", "d.example", 400, "", "Use HTTPS\n"},
      // Challenges: the Host is checked without its port, any method.
      {"GET", "/.well-known/acme-challenge/tok", "other.example", 403, "", ""},
      {"GET", "/.well-known/acme-challenge/tok", "other.example:80", 403, "", ""},
      {"GET", "/.well-known/acme-challenge/tok", std::string(kDomain) + ":80", 404, "", ""},
      {"POST", "/.well-known/acme-challenge/tok", kDomain, 404, "", ""},
  };
  for (auto& c : cases) {
    std::string req = c.method + " " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n" +
                      (c.method == "POST" || c.method == "PUT" ? "Content-Length: 0\r\n" : "") + "\r\n";
    std::string resp = rawHTTP(dialer->Addr(80), req);
    std::string what = c.method + " " + c.target + " Host " + c.host;
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << what << ":\n" << resp;
    EXPECT_EQ(header(resp, "Location"), c.location) << what;
    if (!c.body.empty()) {
      EXPECT_EQ(body(resp), c.body) << what;
    }
  }
  // Port 80 reports nothing.
  EXPECT_TRUE(drain().empty());
}

TEST_F(RouterTest, Port443OffersH2ThenHTTP11ThenACMEAndOnlyForTheDomain) {
  LW_REQUIRE_PEER(testutil::Have("openssl"), "openssl missing");
  ASSERT_TRUE(start());
  std::string port = portOf(dialer->Addr(443));
  struct {
    std::string alpn, name;
    std::string want;  // the protocol chosen, "none", or "fails"
  } cases[] = {
      {"http/1.1,h2", kDomain, "h2"},
      {"h2,http/1.1", kDomain, "h2"},
      {"http/1.1", kDomain, "http/1.1"},
      {"spdy/3,http/1.1", kDomain, "http/1.1"},
      {"spdy/3", kDomain, "none"},
      {"acme-tls/1,http/1.1", kDomain, "http/1.1"},
      // Only a pending TLS-ALPN-01 challenge answers a client offering nothing else.
      {"acme-tls/1", kDomain, "fails"},
      {"h2", "other.example", "fails"},
      {"h2", "", "fails"},
  };
  for (auto& c : cases) {
    std::string cmd = "echo | openssl s_client -connect 127.0.0.1:" + port + " -alpn " + c.alpn +
                      (c.name.empty() ? " -noservername" : " -servername " + c.name) +
                      " -verify_return_error -CAfile " + root + " 2>&1";
    auto out = testutil::Run(cmd);
    EXPECT_EQ(router::testing::ChosenALPN(out.out, out.status), c.want) << "-alpn " << c.alpn << " -servername " << c.name << "\n" << out.out;
  }
}

TEST_F(RouterTest, Port443ServesTheHandlerOverHTTP2AndHTTP11) {
  LW_REQUIRE_PEER(testutil::Have("curl"), "curl missing");
  ASSERT_TRUE(start());
  std::string port = portOf(dialer->Addr(443));
  for (auto [flag, version] : {std::pair{"--http2", "2"}, std::pair{"--http1.1", "1.1"}}) {
    auto out = testutil::Run(std::string("curl -s --max-time 30 ") + flag + " --cacert " + root + " --resolve " +
                             kDomain + ":" + port + ":127.0.0.1 -w ' %{http_code} %{http_version}' https://" + kDomain +
                             ":" + port + "/lanternweir/health");
    EXPECT_EQ(out.out, std::string("ok 200 ") + version) << flag;
  }
}

TEST_F(RouterTest, EveryTLSConnectionIsReportedAndPastAFullQueueStillServed) {
  ASSERT_TRUE(start());
  // 65 connections before anything reads the queue of 64.
  std::vector<std::string> clients;
  for (int i = 0; i < 65; i++) {
    std::string local;
    ASSERT_EQ(get443("/lanternweir/health", "", &local), "ok") << "connection " << i;
    clients.push_back(local);
  }
  auto got = drain();
  ASSERT_EQ(got.size(), 64u);
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], (router::ConnEvent{clients[i], 443})) << i;
  // Room again: the next one is reported.
  std::string local;
  ASSERT_EQ(get443("/lanternweir/health", "", &local), "ok");
  EXPECT_EQ(nextEvent(), (router::ConnEvent{local, 443}));
}

TEST_F(RouterTest, RoutesSpliceToTheirServiceAndCloseWhenItRefuses) {
  // A TCP echo on loopback, and a port that refuses.
  router::testing::Echo echo;
  std::string refused = router::testing::RefusingAddr();
  dialer->Take(7002);

  ASSERT_TRUE(start({{7000, echo.Addr()}, {7001, refused}, {7002, echo.Addr()}}));
  EXPECT_EQ(dialer->Asked(), (std::vector<int>{80, 443, 7000, 7001, 7002}));
  EXPECT_EQ(dialer->Addr(7002), "");  // skipped: its port was taken

  // Through the echo: a megabyte each way, both directions at once.
  auto t = dialTLS(dialer->Addr(7000));
  ASSERT_TRUE(t) << t.error().Text();
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char((i * 7 + i / 4093) & 0xff);
  std::thread w([&] { (void)(*t)->Write(data); });
  std::string back;
  (*t)->SetReadDeadline(base::Clock::now() + 30s);
  uint8_t buf[65536];
  while (back.size() < data.size()) {
    auto n = (*t)->Read(buf);
    if (!n || *n == 0) break;
    back.append(reinterpret_cast<char*>(buf), *n);
  }
  w.join();
  EXPECT_TRUE(back == data) << "came back: " << back.size() << " bytes";
  // Right after the stream, small messages each get their answer before the
  // next is sent: nothing waits for more bytes to gather.
  for (const std::string& ping : {std::string("a"), std::string("bc"), std::string(20000, 'd'), std::string("e")}) {
    ASSERT_TRUE((*t)->Write(ping));
    std::string pong;
    while (pong.size() < ping.size()) {
      auto n = (*t)->Read(buf);
      if (!n || *n == 0) break;
      pong.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(pong.size(), ping.size());
    EXPECT_TRUE(pong == ping);
  }
  EXPECT_EQ(nextEvent(), (router::ConnEvent{(*t)->LocalAddr(), 7000}));
  (void)(*t)->Close();

  // The refusing service: the connection is accepted, reported and closed
  // before the handshake could finish.
  auto c = net::DialTCP(dialer->Addr(7001), 3s);
  ASSERT_TRUE(c);
  net::TLSClientConfig cfg;
  cfg.ca_file = root;
  cfg.server_name = kDomain;
  auto cl = net::TLSClient::New(cfg);
  ASSERT_TRUE(cl);
  auto h = (*cl)->Client(*c);
  auto st = h->Handshake();
  EXPECT_FALSE(st);
  EXPECT_EQ(nextEvent(), (router::ConnEvent{(*c)->LocalAddr(), 7001}));
  EXPECT_EQ(readAll(**c), "");
}

TEST_F(RouterTest, ListenFailuresNameThePortAndPort80OutlivesA443Failure) {
  {
    dialer->Take(80);
    auto st = start();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("listen :80: ")) << st.error().Text();
    EXPECT_EQ(dialer->Asked(), (std::vector<int>{80}));
    r->Stop();
  }
  dialer = std::make_shared<router::testing::LoopbackDialer>();
  dialer->Take(443);
  auto st = start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("listen :443: ")) << st.error().Text();
  // Port 80 still answers, until Stop.
  std::string req = "GET / HTTP/1.1\r\nHost: d.example\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(header(rawHTTP(dialer->Addr(80), req), "Location"), "https://d.example/");
  r->Stop();
  EXPECT_FALSE(net::DialTCP(dialer->Addr(80), 1s));
}

TEST_F(RouterTest, StopEndsEverythingClosesTheQueueAndASecondStopChangesNothing) {
  {
    // The process's one deadline thread starts with the first deadline and
    // stays: started here, it is not counted against the router.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 1s);
    cancel();
  }
  size_t threadsBefore = testutil::ThreadCount();
  auto echoLn = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(echoLn);
  ASSERT_TRUE(start({{7000, (*echoLn)->Addr()}}));
  // An open TLS connection on 443 and a route connection whose service
  // never answers: Stop ends them too.
  auto held = dialTLS(dialer->Addr(443));
  ASSERT_TRUE(held) << held.error().Text();
  auto spliced = dialTLS(dialer->Addr(7000));
  ASSERT_TRUE(spliced) << spliced.error().Text();
  ASSERT_TRUE(nextEvent());
  ASSERT_TRUE(nextEvent());
  r->Stop();
  for (int port : {80, 443, 7000}) EXPECT_FALSE(net::DialTCP(dialer->Addr(port), 1s)) << port;
  EXPECT_EQ(readAll(**held), "");
  EXPECT_EQ(readAll(**spliced), "");
  EXPECT_TRUE(events->Drained());
  r->Stop();
  EXPECT_TRUE(events->Drained());
  (void)(*echoLn)->Close();  // the test's own listener
  EXPECT_TRUE(testutil::Eventually([&] { return testutil::ThreadCount() <= threadsBefore; }))
      << testutil::ThreadCount() << " threads, " << threadsBefore << " before";
}

TEST_F(RouterTest, CertificateCacheIsMadePrivate) {
  // An older run left the cache readable by all.
  auto cert = router::testing::SeedCertificate(data.path, kDomain, 0755, 0644);
  ASSERT_TRUE(cert);
  ASSERT_TRUE(base::AtomicWrite(root, *cert, 0644));
  ASSERT_TRUE(base::AtomicWrite(data / "certs/acme-account.key", "key", 0644));
  ASSERT_TRUE(start());
  EXPECT_EQ(fs::status(data / "certs").permissions() & fs::perms::all, fs::perms(0700));
  for (const std::string& f : {std::string("certs/acme-account.key"), std::string("certs/") + kDomain + ".pem"})
    EXPECT_EQ(fs::status(data / f).permissions() & fs::perms::all, fs::perms(0600)) << f;
  // A data folder without a cache yet gets it private from the start.
  testutil::TempDir fresh("router-fresh");
  router::EventQueue q(4);
  router::Options o;
  o.acmeDirectory = "https://127.0.0.1:1/directory";
  auto r2 = router::Router::New(kDomain, "10.99.0.5", fresh.path, {}, std::make_shared<router::testing::LoopbackDialer>(),
                                q, o);
  ASSERT_TRUE(r2->Start(HubStandIn()));
  EXPECT_EQ(fs::status(fresh / "certs").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(get443("/lanternweir/health"), "ok");  // the first router still serves from its cache
}

// Every port takes a PROXY v2 header in front: the client it names is the
// one reported and the one the handler sees; without one nothing changes; a
// malformed one closes the connection unanswered.
TEST_F(RouterTest, ProxyHeaderNamesTheClientOnEveryPort) {
  auto echoLn = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(echoLn);
  std::thread echo([ln = *echoLn] {
    auto c = ln->Accept();
    if (!c) return;
    (void)(*c)->Write(std::string_view("from the service"));  // the splice may be gone already
    (void)(*c)->Close();
  });
  ASSERT_TRUE(start({{7000, (*echoLn)->Addr()}}));
  auto enc = [](const char* src, const char* dst) {
    auto b = forward::EncodeV2(forward::ParseAddrPort(src), forward::ParseAddrPort(dst));
    return std::string(b.begin(), b.end());
  };
  const std::string v4 = enc("203.0.113.9:4711", "198.51.100.1:443");
  const std::string v6 = enc("[2001:db8::9]:4711", "[2001:db8::1]:443");
  const std::string local = enc("", "");
  std::string bad = v4;
  bad[12] = 0x11;  // version 1 in a version 2 header

  struct {
    const char* name;
    std::string prefix;
    std::string client;  // "" = the connection's own address; "closed" = unanswered
  } cases[] = {
      {"v4", v4, "203.0.113.9:4711"},
      {"v6", v6, "[2001:db8::9]:4711"},
      {"LOCAL", local, ""},
      {"none", "", ""},
      {"malformed", bad, "closed"},
  };
  for (auto& c : cases) {
    std::string mine;
    std::string got = get443("/whoami", c.prefix, &mine);
    auto ev = nextEvent();
    if (c.client == "closed") {
      EXPECT_TRUE(got.starts_with("error: ")) << c.name << ": " << got;
      EXPECT_TRUE(ev && ev->Port == 443) << c.name;
    } else {
      std::string want = c.client.empty() ? mine : c.client;
      EXPECT_EQ(got, want) << c.name;
      EXPECT_EQ(ev, (router::ConnEvent{want, 443})) << c.name;
    }
    // Port 80 keeps its answers behind a header, and closes on a bad one.
    std::string resp = rawHTTP(dialer->Addr(80), "GET /p HTTP/1.1\r\nHost: d.example\r\nConnection: close\r\n\r\n",
                               c.prefix);
    if (c.client == "closed") {
      EXPECT_EQ(resp, "") << c.name;
    } else {
      EXPECT_EQ(header(resp, "Location"), "https://d.example/p") << c.name;
    }
  }
  // A route: the event names the header's client, the splice carries on.
  auto t = dialTLS(dialer->Addr(7000), v4);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(readAll(**t), "from the service");
  EXPECT_EQ(nextEvent(), (router::ConnEvent{"203.0.113.9:4711", 7000}));
  echo.join();
  (void)(*echoLn)->Close();  // the test's own listener
}

// Real senders of the header in front of 443: our own forwarder, and haproxy.
// The handler sees curl's own address and port.
TEST_F(RouterTest, ProxyHeaderFromOurForwarderAndFromHaproxy) {
  LW_REQUIRE_PEER(testutil::Have("curl") && testutil::Have("haproxy"), "curl or haproxy missing");
  ASSERT_TRUE(start());
  std::string up = dialer->Addr(443);
  auto curlVia = [&](const std::string& front) {
    return testutil::Run("curl -s --max-time 30 --cacert " + root + " --connect-to " + kDomain + ":443:" + front +
                         " -w ' %{local_ip}:%{local_port}' https://" + kDomain + "/whoami")
        .out;
  };
  auto sameTwice = [](const std::string& out) {
    auto sp = out.find(' ');
    return sp != std::string::npos && out.substr(0, sp) == out.substr(sp + 1);
  };

  // Our forward::ProxyTo.
  auto frontLn = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(frontLn);
  std::thread front([&] {
    auto c = (*frontLn)->Accept();
    if (!c) return;
    auto u = net::DialTCP(up, 10s);
    if (!u) return;
    (void)forward::ProxyTo(*c, *u);  // ends with the exchange; nothing to report
  });
  std::string out = curlVia((*frontLn)->Addr());
  front.join();
  EXPECT_TRUE(sameTwice(out)) << out;

  // haproxy, mode tcp, send-proxy-v2.
  testutil::TempDir d("haproxy");
  auto probe = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(probe);
  std::string hport = portOf((*probe)->Addr());
  (void)(*probe)->Close();  // haproxy takes the port next
  std::ofstream(d / "haproxy.cfg") << router::testing::HaproxyConfig("127.0.0.1:" + hport, up);
  testutil::Process haproxy("exec haproxy -db -f " + (d / "haproxy.cfg") + " 2>" + (d / "stderr"));
  ASSERT_TRUE(testutil::ReadyUnlessExited(haproxy, [&] { return net::DialTCP("127.0.0.1:" + hport, 1s).has_value(); }))
      << *base::ReadFile(d / "stderr");
  out = curlVia("127.0.0.1:" + hport);
  EXPECT_TRUE(sameTwice(out)) << out;
  // The readiness probes may have reached the router too, each under its own
  // address; curl's comes among them.
  std::string curlAddr = out.substr(0, out.find(' '));
  bool seen = false;
  while (!seen) {
    auto ev = nextEvent();
    if (!ev) break;
    seen = *ev == router::ConnEvent{curlAddr, 443};
  }
  EXPECT_TRUE(seen) << "no event for " << curlAddr;
}
