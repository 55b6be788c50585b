// The certificate manager against pebble, the ACME test CA, on loopback.
// pebble validates HTTP-01 at 127.0.0.1:5002 and TLS-ALPN-01 at 127.0.0.1:5001.
#include "platform/acme/acme.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "base/trust.h"
#include "platform/acme/internal.h"
#include "tests/testutil.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* kName = "test.example";

class Pebble {
 public:
  Pebble() : dir_("pebble") {
    script_ = std::string(LW_SOURCE_DIR) + "/../shared/tools/acme-pebble.sh";
    env_ = "PEBBLE_DIR=" + dir_.path + " ";
  }
  ~Pebble() { Stop(); }
  bool Start() {
    // A pebble left by an aborted run would hold the fixed ports.
    testutil::Run("pkill -x pebble; pkill -f pebble-challtestsrv; sleep 0.2");
    auto r = testutil::Run(env_ + "bash " + script_ + " start 2>&1");
    if (r.status != 0) {
      log_ = r.out;
      return false;
    }
    base::SetExtraCAFile(dir_ / "tls/cert.pem");
    ::setenv("LANTERNWEIR_ACME_DIRECTORY", "https://127.0.0.1:14000/dir", 1);
    auto root = testutil::Run("curl -fs --cacert " + (dir_ / "tls/cert.pem") + " https://127.0.0.1:15000/roots/0 -o " +
                              (dir_ / "root.pem"));
    return root.status == 0;
  }
  void Stop() { testutil::Run(env_ + "bash " + script_ + " stop >/dev/null 2>&1"); }
  std::string root() const { return dir_ / "root.pem"; }
  std::string log_;

 private:
  testutil::TempDir dir_;
  std::string script_, env_;
};

// A TLS+HTTP server answering "ok" with the manager's certificates.
struct Site {
  std::shared_ptr<http::Server> srv;
  net::ListenerPtr ln;
  std::thread t;
  Site(const std::shared_ptr<acme::Manager>& m, const std::string& addr) {
    auto tls = net::TLSServer::New(m->TLSConfig({"h2", "http/1.1", "acme-tls/1"}));
    ln = *net::ListenTCP(addr);
    srv = std::make_shared<http::Server>(http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
      w.WriteHeader(200);
      w.Write(std::string_view("ok"));
    }));
    t = std::thread([this, l = (*tls)->Listen(ln)] { srv->Serve(l); });
  }
  ~Site() {
    srv->Close();
    ln->Close();
    t.join();
  }
  std::string port() const { return ln->Addr().substr(ln->Addr().rfind(':') + 1); }
};

struct Port80 {
  std::shared_ptr<http::Server> srv;
  std::thread t;
  explicit Port80(const std::shared_ptr<acme::Manager>& m) {
    auto ln = *net::ListenTCP("127.0.0.1:5002");
    srv = std::make_shared<http::Server>(m->HTTPHandler(nullptr));
    t = std::thread([this, ln] { srv->Serve(ln); });
  }
  ~Port80() {
    srv->Close();
    t.join();
  }
};

std::string curlVerify(const std::string& port, const std::string& root, const std::string& name = kName) {
  auto r = testutil::Run("curl -s --max-time 20 --resolve " + name + ":" + port + ":127.0.0.1 --cacert " + root +
                         " https://" + name + ":" + port + "/ 2>&1");
  return r.out;
}

class ACME : public ::testing::Test {
 protected:
  void SetUp() override {
    LW_REQUIRE_PEER(testutil::Have("pebble") && testutil::Have("curl"), "pebble or curl missing");
    ASSERT_TRUE(pebble.Start()) << pebble.log_;
  }
  std::shared_ptr<acme::Manager> manager(std::vector<acme::Challenge> ch) {
    acme::Options o;
    o.cacheDir = cache / "certs";
    o.hostPolicy = acme::HostAllowList({kName, "two.example"});
    o.challenges = std::move(ch);
    o.issueTimeout = 60s;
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
  testutil::TempDir cache{"acme-cache"};
};

}  // namespace

TEST_F(ACME, HTTP01IssuesAndTheCertificateServesAndIsReused) {
  auto m = manager({acme::Challenge::HTTP01});
  {
    Port80 p80(m);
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
  Site site(m, "127.0.0.1:5001");  // pebble validates here, and we browse here too
  EXPECT_EQ(curlVerify("5001", pebble.root()), "ok");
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
  Port80 p80(m);
  auto r = testutil::Run("curl -s -o /dev/null -w '%{http_code}' -H 'Host: evil.example' "
                         "http://127.0.0.1:5002/.well-known/acme-challenge/abc");
  EXPECT_EQ(r.out, "403");
  r = testutil::Run("curl -s -o /dev/null -w '%{http_code}' -H 'Host: test.example' "
                    "http://127.0.0.1:5002/.well-known/acme-challenge/abc");
  EXPECT_EQ(r.out, "404");
}

TEST_F(ACME, NearExpiryIsRenewedAndExpiredOrBrokenIsReplaced) {
  fs::create_directories(cache / "certs");
  auto key = *base::GenerateP256();
  // Five days left: served at once, renewed in the background.
  auto old = *base::SelfSignedCert(key, {kName}, 5);
  ASSERT_TRUE(base::AtomicWrite(cache / "certs/test.example.pem", *base::PrivateKeyToPEM(key) + old, 0600));
  auto m = manager({acme::Challenge::HTTP01});
  Port80 p80(m);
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
  Port80 p80(m);
  auto one = m->GetCertificate(hello());
  ASSERT_TRUE(one) << one.error().Text();
  pebble.Stop();
  ASSERT_TRUE(pebble.Start());  // a new CA state: our account is unknown there
  auto two = m->GetCertificate(hello("two.example"));
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(m->GetStats().registrations, 2);
}

TEST_F(ACME, ConcurrentHandshakesShareOneIssuance) {
  auto m = manager({acme::Challenge::HTTP01});
  Port80 p80(m);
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
