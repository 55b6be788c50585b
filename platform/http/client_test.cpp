#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/file.h"
#include "base/json.h"
#include "platform/http/testing.h"
#include "tests/records/https_fixture.h"
#include <mutex>
#include <set>

namespace {

using namespace std::chrono_literals;

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new lwtest::TempDir();
    ASSERT_TRUE(lwtest::MakeTestCA(dir_->path)) << "openssl could not make the test CA";
    srv_ = new lwtest::Fixture(lwtest::HTTPSFixtureArgs(dir_->path));
    ASSERT_GT(srv_->Port(), 0) << "fixture did not start";
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete dir_;
  }
  void SetUp() override { http::SetExtraCAFile(ca()); }
  void TearDown() override { http::SetExtraCAFile(""); }

  static std::string ca() { return *dir_ / "ca.pem"; }
  static std::string url(const std::string& path) { return "https://" + srv_->Base() + path; }

  static lwtest::TempDir* dir_;
  static lwtest::Fixture* srv_;
  base::Context bg_ = base::Context::Background();
};
lwtest::TempDir* ClientTest::dir_ = nullptr;
lwtest::Fixture* ClientTest::srv_ = nullptr;

http::ErrorKind KindOf(const base::Error& e) {
  const auto* k = e.As<http::ClientError>();
  return k != nullptr ? k->kind : static_cast<http::ErrorKind>(-1);
}

TEST_F(ClientTest, TrustComesFromSystemStoreExtraCAOrIsSwitchedOff) {
  http::Client c;
  http::SetExtraCAFile("");
  unsetenv("LANTERNWEIR_EXTRA_CA");
  auto r = c.Get(bg_, url("/echo"));
  ASSERT_FALSE(r.has_value()) << "a certificate from an unknown CA was accepted";
  EXPECT_EQ(KindOf(r.error()), http::ErrorKind::Transport);
  EXPECT_TRUE(r.error().Text().starts_with("http: GET https://127.0.0.1:")) << r.error().Text();

  setenv("LANTERNWEIR_EXTRA_CA", ca().c_str(), 1);
  EXPECT_EQ(http::ExtraCAFile(), ca());
  r = c.Get(bg_, url("/echo"));
  unsetenv("LANTERNWEIR_EXTRA_CA");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);

  http::SetExtraCAFile(ca());
  r = c.Get(bg_, url("/echo"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  // A bundle that cannot be read fails the request instead of trusting less.
  http::SetExtraCAFile(*dir_ / "missing.pem");
  r = c.Get(bg_, url("/echo"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("extra CA bundle"), std::string::npos) << r.error().Text();

  http::SetExtraCAFile("");
  http::ClientOptions o;
  o.verifyTLS = false;
  r = http::Client(o).Get(bg_, url("/echo"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
}

// The system roots: a hashed certificate directory, where an issuer is found
// by its subject's hash when a chain needs it, or else the bundle file.
TEST_F(ClientTest, SystemRootsComeFromAHashedDirectoryOrTheBundle) {
  lwtest::TempDir sys;
  // Of another name than the server's CA: a root of the same name already in
  // the store is tried without a look in the directory.
  const std::string unrelated = sys / "unrelated.pem";
  ASSERT_EQ(lwtest::Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + sys / "u.key" +
                       " -out " + unrelated + " -days 2 -subj /CN=unrelated-test-ca >/dev/null 2>&1"),
            0);
  auto pem = base::ReadFile(ca());
  ASSERT_TRUE(pem);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), int(pem->size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  ASSERT_TRUE(cert);
  char hashName[16];
  std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(cert.get()));
  const std::string hashed = sys / "hashed", plain = sys / "plain", bundle = sys / "bundle.pem";
  ASSERT_TRUE(base::MkdirAll(hashed, 0755) && base::MkdirAll(plain, 0755));
  ASSERT_TRUE(base::AtomicWrite(hashed + "/" + hashName, *pem, 0644));
  ASSERT_TRUE(base::AtomicWrite(plain + "/ca.pem", *pem, 0644));  // not a hashed name: never looked up
  ASSERT_TRUE(base::AtomicWrite(bundle, *pem, 0644));
  const std::string missing = sys / "missing.pem";
  struct Case {
    const char* what;
    std::string dir;
    const std::string* file;  // SSL_CERT_FILE, unset when null
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"hashed directory, default bundle", hashed, nullptr, true},
      {"hashed directory, missing bundle", hashed, &missing, true},
      {"unhashed directory, the bundle", plain, &bundle, true},
      {"unhashed directory, missing bundle", plain, &missing, false},
      {"no directory, the bundle", sys / "none", &bundle, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("SSL_CERT_DIR", c.dir.c_str(), 1);
    if (c.file != nullptr) {
      setenv("SSL_CERT_FILE", c.file->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    // An extra bundle of an unrelated CA, under a name of its own, so the
    // store is built anew under this case's settings.
    std::string extra = sys / ("extra-" + std::to_string(n++) + ".pem");
    ASSERT_TRUE(base::AtomicWrite(extra, base::ReadFile(unrelated).value_or(""), 0644));
    http::SetExtraCAFile(extra);
    auto r = http::Client().Get(bg_, url("/echo"));
    EXPECT_EQ(r.has_value(), c.trusted) << (r ? "accepted" : r.error().Text());
    if (!c.trusted && !r) {
      EXPECT_EQ(KindOf(r.error()), http::ErrorKind::Transport);
    }
  }
  unsetenv("SSL_CERT_DIR");
  unsetenv("SSL_CERT_FILE");
}

// The trust store is built once and shared across transfers: each transfer
// must still verify against the roots in force when it starts, whether the
// setting names another file or the same file now holds another CA.
TEST_F(ClientTest, EachTransferVerifiesAgainstTheExtraCAInForce) {
  lwtest::TempDir other;
  ASSERT_TRUE(lwtest::MakeTestCA(other.path)) << "openssl could not make the second CA";
  auto right = base::ReadFile(ca());
  auto wrong = base::ReadFile(other / "ca.pem");
  ASSERT_TRUE(right && wrong);
  const std::string changing = other / "changing.pem";

  http::ClientOptions record;
  record.verifyTLS = false;
  record.recordTLSVerification = true;
  int64_t bump = 0;
  struct Step {
    const char* what;
    std::string file;               // the extra CA setting
    const std::string* content;     // written into `changing` first when set
    bool trusted;
  };
  const std::vector<Step> steps = {
      {"right CA file", ca(), nullptr, true},
      {"another CA with the same name", other / "ca.pem", nullptr, false},
      {"back to the right CA file", ca(), nullptr, true},
      {"no extra CA", "", nullptr, false},
      {"a file holding the wrong CA", changing, &*wrong, false},
      {"the same file now holding the right CA", changing, &*right, true},
      {"the same file back to the wrong CA", changing, &*wrong, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.content != nullptr) {
      ASSERT_TRUE(base::WriteInPlace(changing, *s.content, 0644));
      // Rewrites of one size a few milliseconds apart can share a
      // timestamp: move it on so each rewrite is a visible change.
      std::filesystem::last_write_time(changing, std::filesystem::file_time_type::clock::now() +
                                                     std::chrono::seconds(++bump));
    }
    http::SetExtraCAFile(s.file);
    auto r = http::Client().Get(bg_, url("/echo"));
    EXPECT_EQ(r.has_value(), s.trusted) << (r ? "accepted" : r.error().Text());
    if (!s.trusted && !r) {
      EXPECT_EQ(KindOf(r.error()), http::ErrorKind::Transport);
    }
    auto rec = http::Client(record).Get(bg_, url("/echo"));
    ASSERT_TRUE(rec.has_value()) << rec.error().Text();
    EXPECT_EQ(rec->tlsVerified, s.trusted);
  }

}

TEST_F(ClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  http::Client c;
  auto r = c.Post(bg_, url("/echo?x=1"), "hello body", {{"X-Test", "v1"}, {"Content-Type", "text/plain"}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("x-fixture"), "yes");
  EXPECT_EQ(r->Header("content-type"), "application/json");
  auto j = base::ParseJson(r->body);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["method"], "POST");
  EXPECT_EQ((*j)["path"], "/echo?x=1");
  EXPECT_EQ((*j)["body"], "hello body");
  bool sawHeader = false;
  for (const auto& h : (*j)["headers"]) {
    if (h[0] == "X-Test" && h[1] == "v1") sawHeader = true;
    EXPECT_NE(h[0], "Expect");
  }
  EXPECT_TRUE(sawHeader);

  http::ClientRequest put;
  put.method = "PUT";
  put.url = url("/echo");
  put.body = "p";
  r = c.Do(bg_, put);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*base::ParseJson(r->body))["method"], "PUT");

  // A status other than 200 is an answer, not an error.
  r = c.Get(bg_, url("/status/503"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "status body");
}

TEST_F(ClientTest, RefusesHeaderInjectionAndOtherSchemes) {
  http::Client c;
  auto r = c.Get(bg_, url("/echo"), {{"X-A", "v\r\nX-Injected: 1"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(KindOf(r.error()), http::ErrorKind::Refused);
  r = c.Get(bg_, "file:///etc/passwd");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(KindOf(r.error()), http::ErrorKind::Refused);
}

TEST_F(ClientTest, FollowsRedirectsOnlyWhenAsked) {
  std::string target = url("/echo");
  std::string redir = url("/redirect?to=" + target);
  auto r = http::Client().Get(bg_, redir);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), target);

  http::ClientOptions o;
  o.maxRedirects = 3;
  r = http::Client(o).Get(bg_, redir);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->url, target);
  EXPECT_EQ(r->Header("X-Fixture"), "yes") << "headers must be those of the final answer";
}

TEST_F(ClientTest, CapsTheAnswerSize) {
  http::ClientOptions o;
  o.maxBodyBytes = 1000;
  http::Client c(o);
  auto r = c.Get(bg_, url("/big?n=1000"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body.size(), 1000u);
  r = c.Get(bg_, url("/big?n=1001"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(KindOf(r.error()), http::ErrorKind::TooLarge);
}

TEST_F(ClientTest, TimeLimitAndContextEndTheRequest) {
  http::ClientOptions o;
  o.timeout = 300ms;
  auto r = http::Client(o).Get(bg_, url("/slow?ms=3000"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(KindOf(r.error()), http::ErrorKind::Timeout) << r.error().Text();

  // The answer would come after a minute: the context ended the request only
  // if it returned long before that, however busy the machine.
  auto [ctx, cancel] = base::Context::WithTimeout(bg_, 300ms);
  auto start = std::chrono::steady_clock::now();
  r = http::Client().Get(ctx, url("/slow?ms=60000"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(KindOf(r.error()), http::ErrorKind::Canceled) << r.error().Text();
  EXPECT_TRUE(r.error().Is(base::ContextEnd{true})) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  cancel();

  // Nothing listens on a port just released: a transport error, not a hang.
  r = http::Client().Get(bg_, "https://127.0.0.1:1/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(KindOf(r.error()), http::ErrorKind::Transport);
}

TEST_F(ClientTest, OneClientServesManyThreadsAtOnce) {
  http::Client c;
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 4; k++) {
        std::string body = "t" + std::to_string(i) + "-" + std::to_string(k);
        auto r = c.Post(bg_, url("/echo"), body);
        if (r && r->status == 200 && (*base::ParseJson(r->body))["body"] == body) ok++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 32);
}

TEST_F(ClientTest, StreamsChunksWithAStallLimitInsteadOfATotalLimit) {
  http::ClientRequest req;
  req.url = url("/big?n=300000");
  size_t got = 0;
  int heads = 0;
  auto r = http::Stream(
      bg_, req, {},
      [&](const http::ClientResponse& h) {
        heads++;
        EXPECT_EQ(h.status, 200);
        EXPECT_EQ(h.Header("Content-Length"), "300000");
        return base::Status{};
      },
      [&](std::span<const uint8_t> c) {
        EXPECT_EQ(heads, 1) << "head comes before the first chunk";
        got += c.size();
        return base::Status{};
      });
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(got, 300000u);
  EXPECT_TRUE(r->body.empty());

  // A pause shorter than the stall limit is fine (by far, so a busy fixture
  // that wakes late is no stall).
  http::StreamOptions so;
  so.stallTimeout = 10s;
  req.url = url("/stall?n=10&ms=1200");
  std::string data;
  auto collect = [&](std::span<const uint8_t> c) {
    data.append(reinterpret_cast<const char*>(c.data()), c.size());
    return base::Status{};
  };
  r = http::Stream(bg_, req, so, nullptr, collect);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(data, "yyyyyyyyyydone");

  // A pause longer than it fails the transfer.
  so.stallTimeout = 4s;  // the first bytes come well within it, even on a busy machine
  req.url = url("/stall?n=10&ms=20000");
  data.clear();
  r = http::Stream(bg_, req, so, nullptr, collect);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(KindOf(r.error()), http::ErrorKind::Stalled) << r.error().Text();
  EXPECT_EQ(data, "yyyyyyyyyy");

  // The head callback can refuse an answer; its error comes back.
  req.url = url("/status/404");
  r = http::Stream(
      bg_, req, {},
      [](const http::ClientResponse& h) -> base::Status {
        if (h.status != 200) return base::Failf("fetch: status {}", h.status);
        return {};
      },
      collect);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "fetch: status 404");
  EXPECT_EQ(KindOf(r.error()), http::ErrorKind::Callback);

  // The size cap applies to streams too (with the stall limit back to its
  // default, so a slow fixture can't turn this into a stall).
  so.stallTimeout = http::StreamOptions{}.stallTimeout;
  so.maxBodyBytes = 100;
  req.url = url("/big?n=101");
  r = http::Stream(bg_, req, so, nullptr, collect);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(KindOf(r.error()), http::ErrorKind::TooLarge);
}

// Our own server, which shows each answer's connection by its client port.
class PoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new http::testing::TestCA(); }
  static void TearDownTestSuite() { delete ca_; }
  void SetUp() override {
    http::SetExtraCAFile(ca_->caFile());
    auto h = http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
      {
        std::lock_guard l(mu_);
        peers_.insert(r.remote_addr);
      }
      if (r.path == "/late") std::this_thread::sleep_for(2s);
      if (r.path == "/big") {
        w.WriteHeader(200);
        std::string block(64 << 10, 'b');
        for (int i = 0; i < 64; i++) {
          if (!w.Write(block)) return;
        }
        return;
      }
      if (r.path == "/slowbody") {
        w.WriteHeader(200);
        (void)w.Write("head first");
        (void)w.Flush();
        std::this_thread::sleep_for(4s);
        (void)w.Write(", body later");
        return;
      }
      (void)w.Write(r.target);
    });
    srv_ = std::make_unique<http::testing::LiveServer>(h, http::ServerOptions{},
                                                        http::testing::TLSFor(ca_->Cert("127.0.0.1"), {"http/1.1"}));
  }
  void TearDown() override {
    srv_.reset();
    http::SetExtraCAFile("");
  }

  base::Result<std::string> get(const std::string& path, http::StreamOptions so = {}) {
    http::ClientRequest req;
    req.url = "https://" + srv_->addr + path;
    std::string body;
    auto r = http::Stream(bg_, req, so, nullptr, [&](std::span<const uint8_t> c) -> base::Status {
      body.append(reinterpret_cast<const char*>(c.data()), c.size());
      if (path == "/big" && body.size() > 100000) return base::Fail("enough");
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return body;
  }
  size_t peers() {
    std::lock_guard l(mu_);
    return peers_.size();
  }

  static http::testing::TestCA* ca_;
  std::unique_ptr<http::testing::LiveServer> srv_;
  std::mutex mu_;
  std::set<std::string> peers_;
  base::Context bg_ = base::Context::Background();
};
http::testing::TestCA* PoolTest::ca_ = nullptr;

TEST_F(PoolTest, RequestsOfOnePoolShareAConnectionAndOthersDialAnew) {
  http::ConnectionPool pool;
  http::StreamOptions so;
  so.pool = &pool;
  for (int i = 0; i < 20; i++) {
    auto b = get("/n" + std::to_string(i), so);
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(*b, "/n" + std::to_string(i));
  }
  EXPECT_EQ(peers(), 1u) << "the pool dialled for every request";
  EXPECT_EQ(pool.Dialled(), 1u);

  // A transfer cut short by its caller leaves no half-read connection
  // behind: the next request of the pool still gets its own whole answer.
  auto cut = get("/big", so);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "enough");
  auto after = get("/after-cut", so);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(*after, "/after-cut");

  // Without a pool every request has a connection of its own.
  size_t before = peers();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(get("/own", {}));
  EXPECT_EQ(peers(), before + 3);
}

TEST_F(PoolTest, ThreadsShareOnePool) {
  http::ConnectionPool pool(2);
  http::StreamOptions so;
  so.pool = &pool;
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int k = 0; k < 10; k++) {
        std::string path = "/t" + std::to_string(t) + "-" + std::to_string(k);
        auto b = get(path, so);
        if (b && *b == path) ok++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_LE(pool.Dialled(), 40u);
  EXPECT_GE(pool.Dialled(), 1u);
}

TEST_F(PoolTest, HeadLimitCoversOnlyTheHead) {
  http::StreamOptions so;
  so.headTimeout = 400ms;
  so.stallTimeout = 10s;
  auto late = get("/late", so);
  ASSERT_FALSE(late);
  EXPECT_EQ(KindOf(late.error()), http::ErrorKind::HeadLate) << late.error().Text();
  EXPECT_NE(late.error().Text().find("no answer within 400ms"), std::string::npos) << late.error().Text();

  // A head in time, then a body slower than the head limit: not late. The
  // limit leaves a busy machine time for the handshake and the head.
  so.headTimeout = 3s;
  auto slow = get("/slowbody", so);
  ASSERT_TRUE(slow) << slow.error().Text();
  EXPECT_EQ(*slow, "head first, body later");
}

}  // namespace
