// The certificate manager against pebble, the ACME test CA, started by the
// project's own script on ports of its own (tests/acme/pebble.sh), and
// against a CA stand-in of ours that only ever fails.
#include "platform/acme/acme.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text.h"
#include "base/trust.h"
#include "platform/acme/internal.h"
#include "platform/http/testing.h"
#include "tests/acme/pebble.h"
#include "tests/testutil.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* kName = "test.example";

int portOf(const net::ListenerPtr& ln) { return std::stoi(ln->Addr().substr(ln->Addr().rfind(':') + 1)); }

using testutil::Pebble;

// A TLS+HTTP server answering "ok" with the manager's certificates.
struct Site {
  std::shared_ptr<http::Server> srv;
  net::ListenerPtr ln;
  std::thread t;
  Site(const std::shared_ptr<acme::Manager>& m, net::ListenerPtr l) : ln(std::move(l)) {
    auto tls = net::TLSServer::New(m->TLSConfig({"h2", "http/1.1", "acme-tls/1"}));
    srv = std::make_shared<http::Server>(http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
      w.WriteHeader(200);
      (void)w.Write(std::string_view("ok"));  // a client that left gets nothing more
    }));
    t = std::thread([this, l = (*tls)->Listen(ln)] { (void)srv->Serve(l); });
  }
  Site(const std::shared_ptr<acme::Manager>& m, const std::string& addr) : Site(m, *net::ListenTCP(addr)) {}
  ~Site() {
    srv->Close();
    (void)ln->Close();
    t.join();
  }
  std::string port() const { return std::to_string(portOf(ln)); }
};

// The HTTP-01 answers, on the port pebble validates at.
struct Port80 {
  std::shared_ptr<http::Server> srv;
  std::thread t;
  Port80(const std::shared_ptr<acme::Manager>& m, net::ListenerPtr ln) {
    srv = std::make_shared<http::Server>(m->HTTPHandler(nullptr));
    t = std::thread([this, ln] { (void)srv->Serve(ln); });
  }
  ~Port80() {
    srv->Close();
    t.join();
  }
};

std::string curlVerify(const std::string& port, const std::string& root, const std::string& name = kName) {
  auto r = testutil::Run("curl -s --max-time 90 --resolve " + name + ":" + port + ":127.0.0.1 --cacert " + root +
                         " https://" + name + ":" + port + "/ 2>&1");
  return r.out;
}

class ACME : public ::testing::Test {
 protected:
  void SetUp() override {
    LW_REQUIRE_PEER(Pebble::Available(), "pebble, pebble-challtestsrv, curl, openssl or python3 missing");
    // The challenge ports are ours before pebble learns them.
    auto h = net::ListenTCP("127.0.0.1:0"), t = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(h && t);
    http01 = *h;
    tlsalpn01 = *t;
    ASSERT_TRUE(pebble.Start(portOf(http01), portOf(tlsalpn01))) << pebble.log_;
  }
  std::shared_ptr<acme::Manager> manager(std::vector<acme::Challenge> ch) {
    acme::Options o;
    o.directoryURL = pebble.directory;
    o.cacheDir = cache / "certs";
    o.hostPolicy = acme::HostAllowList({kName, "two.example"});
    o.challenges = std::move(ch);
    o.issueTimeout = 60s;
    o.handshakeTimeout = 60s;  // the tests that ask directly wait for the whole issuance
    auto m = acme::Manager::New(o);
    EXPECT_TRUE(m) << m.error().Text();
    return *m;
  }
  net::ClientHello hello(const std::string& name = kName) {
    net::ClientHello h;
    h.server_name = name;
    h.protocols = {"h2", "http/1.1"};
    return h;
  }
  Pebble pebble;
  net::ListenerPtr http01, tlsalpn01;
  testutil::TempDir cache{"acme-cache"};
};

}  // namespace

TEST_F(ACME, HTTP01IssuesAndTheCertificateServesAndIsReused) {
  auto m = manager({acme::Challenge::HTTP01});
  {
    Port80 p80(m, http01);
    Site site(m, "127.0.0.1:0");
    EXPECT_EQ(curlVerify(site.port(), pebble.root()), "ok");
    EXPECT_EQ(m->GetStats().issued, 1);
    // The key file of the account and the cached certificate are private.
    for (auto f : {"acme-account.key", "test.example.pem"}) {
      ASSERT_TRUE(fs::exists(cache / ("certs/" + std::string(f)))) << f;
      EXPECT_EQ(fs::status(cache / ("certs/" + std::string(f))).permissions() & fs::perms::all, fs::perms(0600)) << f;
    }
  }
  // A second start reuses the cached certificate without asking the CA.
  auto m2 = manager({acme::Challenge::HTTP01});
  Site site2(m2, "127.0.0.1:0");
  EXPECT_EQ(curlVerify(site2.port(), pebble.root()), "ok");
  EXPECT_EQ(m2->GetStats().caRequests, 0);
}

TEST_F(ACME, TLSALPN01Issues) {
  auto m = manager({acme::Challenge::TLSALPN01});
  Site site(m, tlsalpn01);  // pebble validates here, and we browse here too
  EXPECT_EQ(curlVerify(site.port(), pebble.root()), "ok");
  EXPECT_EQ(m->GetStats().issued, 1);
}

TEST_F(ACME, NamesOutsideTheAllowListCauseNoRequest) {
  auto m = manager({acme::Challenge::HTTP01});
  auto c = m->GetCertificate(hello("evil.example"));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("not allowed"), std::string::npos);
  EXPECT_FALSE(m->GetCertificate(hello("")));
  EXPECT_FALSE(m->GetCertificate(hello("../x")));
  EXPECT_EQ(m->GetStats().caRequests, 0);
  // The HTTP-01 handler refuses hosts outside the list with 403.
  Port80 p80(m, http01);
  std::string url = " http://127.0.0.1:" + std::to_string(portOf(http01)) + "/.well-known/acme-challenge/abc";
  auto r = testutil::Run("curl -s -o /dev/null -w '%{http_code}' -H 'Host: evil.example'" + url);
  EXPECT_EQ(r.out, "403");
  r = testutil::Run("curl -s -o /dev/null -w '%{http_code}' -H 'Host: test.example'" + url);
  EXPECT_EQ(r.out, "404");
}

TEST_F(ACME, NearExpiryIsRenewedAndExpiredOrBrokenIsReplaced) {
  fs::create_directories(cache / "certs");
  auto key = *base::GenerateP256();
  // Five days left: served at once, renewed in the background.
  auto old = *base::SelfSignedCert(key, {kName}, 5);
  ASSERT_TRUE(base::AtomicWrite(cache / "certs/test.example.pem", *base::PrivateKeyToPEM(key) + old, 0600));
  auto m = manager({acme::Challenge::HTTP01});
  Port80 p80(m, http01);
  auto first = m->GetCertificate(hello());
  ASSERT_TRUE(first) << first.error().Text();
  for (int i = 0; i < 300 && m->GetStats().issued == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(m->GetStats().issued, 1) << "no renewal";
  auto second = m->GetCertificate(hello());
  ASSERT_TRUE(second);
  EXPECT_NE(first->get(), second->get());
  auto na = acme::notAfter(base::ReadFile(cache / "certs/test.example.pem")->substr(0));
  // A cache file that is torn or garbage is replaced by a new issuance.
  ASSERT_TRUE(base::AtomicWrite(cache / "certs/two.example.pem", "-----BEGIN PRIVATE KEY-----\ngarb", 0600));
  auto two = m->GetCertificate(hello("two.example"));
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(m->GetStats().issued, 2);
}

TEST_F(ACME, RegistersAgainAfterTheCAForgotTheAccount) {
  auto m = manager({acme::Challenge::HTTP01});
  Port80 p80(m, http01);
  auto one = m->GetCertificate(hello());
  ASSERT_TRUE(one) << one.error().Text();
  pebble.Stop();
  ASSERT_TRUE(pebble.Start(portOf(http01), portOf(tlsalpn01))) << pebble.log_;  // a CA that never saw our account
  auto two = m->GetCertificate(hello("two.example"));
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(m->GetStats().registrations, 2);
}

TEST_F(ACME, ConcurrentHandshakesShareOneIssuance) {
  auto m = manager({acme::Challenge::HTTP01});
  Port80 p80(m, http01);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&] {
      if (m->GetCertificate(hello())) ok++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(m->GetStats().issued, 1);
}

namespace {

// A CA stand-in that answers every request with 503 (or holds it until
// released), over HTTPS with a certificate the manager's client trusts.
class FailingCA {
 public:
  explicit FailingCA(bool hold = false) : hold_(hold) {
    auto key = base::GenerateP256();
    auto pem = base::SelfSignedCert(*key, {"127.0.0.1"}, 2);
    auto keyPEM = base::PrivateKeyToPEM(*key);
    EXPECT_TRUE(base::AtomicWrite(dir_ / "ca.pem", *pem, 0600));
    base::SetExtraCAFile(dir_ / "ca.pem");
    auto cert = net::TLSCertificate::FromPEM(*pem, *keyPEM);
    auto handler = http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
      std::unique_lock l(mu_);
      requests_++;
      running_++;
      if (r.path == "/dir") directory_++;
      cv_.notify_all();
      cv_.wait(l, [&] { return !hold_; });
      l.unlock();
      http::Error(w, "busy", 503);
      l.lock();
      running_--;
      cv_.notify_all();
    });
    srv_ = std::make_unique<http::testing::LiveServer>(handler, http::ServerOptions{},
                                                       http::testing::TLSFor(*cert, {"http/1.1"}));
  }
  ~FailingCA() {
    Release();
    srv_.reset();
    std::unique_lock l(mu_);
    cv_.wait_for(l, 20s, [&] { return running_ == 0; });  // handlers use this object
    base::SetExtraCAFile(std::nullopt);
  }
  std::string directory() const { return "https://" + srv_->addr + "/dir"; }
  int requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  int directoryRequests() {
    std::lock_guard l(mu_);
    return directory_;
  }
  bool WaitForRequest() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return requests_ > 0; });
  }
  void Release() {
    std::lock_guard l(mu_);
    hold_ = false;
    cv_.notify_all();
  }

 private:
  testutil::TempDir dir_{"failing-ca"};
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_;
  int requests_ = 0, directory_ = 0, running_ = 0;
  std::unique_ptr<http::testing::LiveServer> srv_;
};

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<int64_t> seconds{1000000};
  std::function<base::Clock::time_point()> Fn() {
    return [this] { return base::Clock::time_point(std::chrono::seconds(seconds.load())); };
  }
  void Advance(std::chrono::seconds d) { seconds += d.count(); }
};

std::shared_ptr<acme::Manager> failingManager(const FailingCA& ca, const testutil::TempDir& cache, FakeClock* clock,
                                              std::chrono::milliseconds handshake = 60s) {
  acme::Options o;
  o.directoryURL = ca.directory();
  o.cacheDir = cache / "certs";
  o.hostPolicy = acme::HostAllowList({kName, "two.example"});
  o.handshakeTimeout = handshake;
  if (clock) o.now = clock->Fn();
  auto m = acme::Manager::New(o);
  EXPECT_TRUE(m) << m.error().Text();
  return *m;
}

net::ClientHello helloFor(const std::string& name) {
  net::ClientHello h;
  h.server_name = name;
  h.protocols = {"http/1.1"};
  return h;
}

}  // namespace

// 200 TLS handshakes at once for a name whose issuance fails: the CA sees one
// directory request, not one per handshake.
TEST(ACMEBackoff, FailingCAGetsOneRequestForManyHandshakes) {
  FailingCA ca;
  testutil::TempDir cache{"acme-cache"};
  FakeClock clock;
  auto m = failingManager(ca, cache, &clock);
  Site site(m, "127.0.0.1:0");
  std::atomic<int> refused{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 20; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 10; i++) {
        net::TLSClientConfig cfg;
        cfg.server_name = kName;
        cfg.insecure_skip_verify = true;
        auto raw = net::DialTCP("127.0.0.1:" + site.port(), 10s);
        if (!raw) continue;
        auto c = (*net::TLSClient::New(cfg))->Client(*raw);
        if (!c->Handshake()) refused++;
        (void)c->Close();  // the handshake's outcome is all this needs
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(refused.load(), 200);
  EXPECT_EQ(ca.directoryRequests(), 1);
  EXPECT_EQ(m->GetStats().caRequests, 1);
}

// After each failure in a row the name rests for twice as long, from one
// minute up to an hour; a handshake during the rest fails at once.
TEST(ACMEBackoff, BackoffDoublesFromAMinuteUpToAnHour) {
  FailingCA ca;
  testutil::TempDir cache{"acme-cache"};
  FakeClock clock;
  auto m = failingManager(ca, cache, &clock);
  ASSERT_FALSE(m->GetCertificate(helloFor(kName)));
  ASSERT_EQ(ca.requests(), 1);
  const std::vector<std::chrono::seconds> rests = {1min, 2min, 4min, 8min, 16min, 32min, 60min, 60min};
  for (size_t i = 0; i < rests.size(); i++) {
    SCOPED_TRACE(fmt::format("after failure {}", i + 1));
    clock.Advance(rests[i] - 1s);
    auto early = m->GetCertificate(helloFor(kName));
    ASSERT_FALSE(early);
    EXPECT_NE(early.error().Text().find("next in 1s"), std::string::npos) << early.error().Text();
    EXPECT_EQ(ca.requests(), static_cast<int>(i + 1));
    clock.Advance(1s);
    auto again = m->GetCertificate(helloFor(kName));
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().Text().find("503"), std::string::npos) << again.error().Text();
    EXPECT_EQ(ca.requests(), static_cast<int>(i + 2));
  }
  // The back-off is the name's own: another name is tried at once.
  ASSERT_FALSE(m->GetCertificate(helloFor("two.example")));
  EXPECT_EQ(ca.requests(), static_cast<int>(rests.size() + 2));
}

// A CA that does not answer: the handshake gives up after its limit while the
// issuance goes on (one, however many handshakes come), and closing the
// manager ends that issuance.
TEST(ACMEBackoff, HandshakeWaitsNoLongerThanItsLimit) {
  FailingCA ca(/*hold=*/true);
  testutil::TempDir cache{"acme-cache"};
  auto m = failingManager(ca, cache, nullptr, 200ms);
  for (int i = 0; i < 3; i++) {
    auto c = m->GetCertificate(helloFor(kName));
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().Text().find("still being obtained"), std::string::npos) << c.error().Text();
  }
  ASSERT_TRUE(ca.WaitForRequest());
  EXPECT_EQ(ca.requests(), 1);
  m.reset();  // returns once the held issuance has ended
  ca.Release();
}
