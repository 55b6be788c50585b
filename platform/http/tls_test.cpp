// TLS over Conn against openssl s_client and our own client: certificate per
// SNI, ALPN chosen in the server's order, the ACME TLS-ALPN-01 shape, and
// client verification with the extra CA bundle.
#include <mutex>
#include <vector>

#include "base/trust.h"
#include "platform/http/testing.h"
#include "tests/testutil.h"

namespace http {
namespace {

using testing::Shell;
using testing::TestCA;

// A raw TLS echo server: handshake, then echo until EOF, reading with a
// buffer of `readSize` bytes.
struct EchoTLS {
  net::ListenerPtr ln;
  std::thread th;
  std::string addr;
  int port;
  size_t readSize;
  explicit EchoTLS(std::shared_ptr<net::TLSServer> tls, size_t readSize = 4096) : readSize(readSize) {
    ln = *net::ListenTCP("127.0.0.1:0");
    addr = ln->Addr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    th = std::thread([this, tls] {
      auto tl = tls->Listen(ln);
      for (;;) {
        auto c = tl->Accept();
        if (!c) return;
        std::thread([c = *c, size = this->readSize] { (void)internal_echo(*c, size); }).detach();
      }
    });
  }
  static bool internal_echo(net::Conn& c, size_t size) {
    std::vector<uint8_t> buf(size);
    for (;;) {
      auto n = c.Read(buf);
      if (!n || *n == 0) break;
      if (!c.Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    (void)c.Close();
    return true;
  }
  ~EchoTLS() {
    (void)ln->Close();
    th.join();
  }
};

class HttpTLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCA();
    a_ = ca_->Cert("a.test");
    b_ = ca_->Cert("b.test");
    acme_ = ca_->Cert("acme.test");
  }
  static void TearDownTestSuite() { delete ca_; }
  static TestCA* ca_;
  static net::TLSCertificatePtr a_, b_, acme_;
};
TestCA* HttpTLSTest::ca_;
net::TLSCertificatePtr HttpTLSTest::a_, HttpTLSTest::b_, HttpTLSTest::acme_;

TEST_F(HttpTLSTest, CertificatePerNameAndALPNInServerOrderWithOpenSSL) {
  std::mutex mu;
  std::vector<net::ClientHello> seen;
  net::TLSServerConfig cfg;
  cfg.protocols = {"h2", "http/1.1", "acme-tls/1"};
  cfg.get_certificate = [&](const net::ClientHello& h) -> base::Result<net::TLSCertificatePtr> {
    {
      std::lock_guard l(mu);
      seen.push_back(h);
    }
    if (h.protocols.size() == 1 && h.protocols[0] == "acme-tls/1") return acme_;
    if (h.server_name == "a.test") return a_;
    if (h.server_name == "b.test") return b_;
    return base::Fail("no certificate for " + h.server_name);
  };
  auto srv = net::TLSServer::New(cfg);
  ASSERT_TRUE(srv);
  EchoTLS echo(*srv);

  struct Case {
    std::string sni, alpn, wantCN, wantALPN;
    bool ok;
  };
  std::vector<Case> cases = {
      {"a.test", "http/1.1,h2", "a.test", "h2", true},  // server order wins over the client's
      {"B.TEST", "http/1.1", "b.test", "http/1.1", true},
      {"a.test", "acme-tls/1", "acme.test", "acme-tls/1", true},
      {"b.test", "spdy/3", "b.test", "", true},  // no common protocol: no ALPN
      {"c.test", "h2", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = Shell("echo | timeout 10 openssl s_client -connect " + echo.addr + " -servername " + c.sni + " -alpn " +
                   c.alpn + " -CAfile " + ca_->caFile() + " -verify_return_error 2>&1");
    SCOPED_TRACE(c.sni + " " + c.alpn + "\n" + r.out);
    if (!c.ok) {
      EXPECT_NE(r.code, 0);
      continue;
    }
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("CN = " + c.wantCN), std::string::npos);
    if (c.wantALPN.empty())
      EXPECT_NE(r.out.find("No ALPN negotiated"), std::string::npos);
    else
      EXPECT_NE(r.out.find("ALPN protocol: " + c.wantALPN), std::string::npos);
    EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos);
  }
  std::lock_guard l(mu);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].server_name, "a.test");
  EXPECT_EQ(seen[0].protocols, (std::vector<std::string>{"http/1.1", "h2"}));
  EXPECT_EQ(seen[1].server_name, "b.test");  // lower-cased
  EXPECT_EQ(seen[2].protocols, (std::vector<std::string>{"acme-tls/1"}));
}

// Python's ssl client streams bytes in uneven writes, each echoed back
// before the next, to a server end that reads with buffers of every size:
// below and at the size from which the wire is read through the caller's
// buffer, and past a record. The echo comes back whole. Then the client
// sends close_notify and keeps its socket open: the server's read ends
// there and it closes, rather than waiting for the socket to end.
constexpr std::string_view kPyTLSEcho = R"(
import random, socket, ssl, sys
port, ca, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
ctx = ssl.create_default_context(cafile=ca)
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20), server_hostname="a.test")
data = bytes((i * 31 + 7) & 0xFF for i in range(n))
rnd = random.Random(1)
off, ok = 0, True
while off < n and ok:
    piece = data[off:off + rnd.choice([1, 5, 300, 2049, 16384, 40000])]
    s.sendall(piece)
    got = bytearray()
    while len(got) < len(piece):
        b = s.recv(65536)
        if not b:
            break
        got += b
    ok = bytes(got) == piece
    off += len(piece)
print("echo ok" if ok else "echo differs at %d" % off)
try:
    plain = s.unwrap()
except TimeoutError:
    print("still open after close_notify")
    sys.exit(0)
except (ssl.SSLError, OSError):
    print("closed after close_notify")  # it closed while we waited for its close_notify
    sys.exit(0)
plain.settimeout(10)
try:
    print("closed after close_notify" if plain.recv(1) == b"" else "data after close_notify")
except TimeoutError:
    print("still open after close_notify")
except OSError:
    print("closed after close_notify")
)";

TEST_F(HttpTLSTest, ReadsOfEverySizeEchoWholeAndCloseNotifyEndsTheRead) {
  LW_REQUIRE_PEER(testutil::Have(testing::Python()), "python3 missing");
  testutil::TempDir dir{"tls-echo"};
  const std::string script = dir / "echo.py";
  testing::WriteText(script, std::string(kPyTLSEcho));
  for (size_t size : {1, 100, 2047, 2048, 4096, 16384, 70000}) {
    SCOPED_TRACE(fmt::format("reads of {} bytes", size));
    EchoTLS echo(testing::TLSFor(a_, {"http/1.1"}), size);
    const int n = size < 100 ? 20000 : 300000;  // a byte a record is slow
    auto r = Shell(testing::Python() + " " + script + " " + std::to_string(echo.port) + " " + ca_->caFile() + " " +
                   std::to_string(n) + " 2>&1");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("echo ok"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("closed after close_notify"), std::string::npos) << r.out;
  }
}

TEST_F(HttpTLSTest, ClientVerifiesNameAndTrustsExtraCA) {
  auto srv = testing::TLSFor(a_);
  EchoTLS echo(srv);
  std::string addr = "a.test:" + std::to_string(echo.port);
  auto dial = [&](const std::string& name, std::vector<std::string> alpn = {}) -> base::Result<net::TLSConnPtr> {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    net::TLSClientConfig cfg;
    cfg.server_name = name;
    cfg.protocols = std::move(alpn);
    return net::DialTLS(ctx.first, echo.addr, cfg);
  };

  base::SetExtraCAFile("");
  auto untrusted = dial("a.test");
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Text().find("certificate verify failed"), std::string::npos) << untrusted.error().Text();

  base::SetExtraCAFile(ca_->caFile());
  auto wrongName = dial("b.test");
  ASSERT_FALSE(wrongName);
  EXPECT_NE(wrongName.error().Text().find("certificate verify failed for b.test"), std::string::npos)
      << wrongName.error().Text();

  auto ok = dial("a.test", {"h2", "http/1.1"});
  ASSERT_TRUE(ok) << ok.error().Text();
  auto st = (*ok)->State();
  EXPECT_TRUE(st.peer_verified);
  EXPECT_EQ(st.protocol, "h2");
  // Concurrent reader and writer on one TLS connection: 4 MiB through the echo.
  std::string sent(4 << 20, 'x');
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>('a' + (i * 7919) % 26);
  std::thread writer([&] {
    for (size_t off = 0; off < sent.size(); off += 100000)
      ASSERT_TRUE((*ok)->Write(std::string_view(sent).substr(off, 100000)));
    ASSERT_TRUE((*ok)->CloseWrite());
  });
  std::string got;
  uint8_t buf[8192];
  for (;;) {
    auto n = (*ok)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  (void)(*ok)->Close();
  base::SetExtraCAFile(std::nullopt);
  (void)addr;
}

TEST_F(HttpTLSTest, HandshakeTimesOutOnSilentClient) {
  net::TLSServerConfig cfg;
  cfg.handshake_timeout = std::chrono::milliseconds(300);
  cfg.get_certificate = [](const net::ClientHello&) -> base::Result<net::TLSCertificatePtr> { return a_; };
  auto srv = *net::TLSServer::New(cfg);
  auto ln = *net::ListenTCP("127.0.0.1:0");
  auto client = net::DialTCP(ln->Addr(), std::chrono::seconds(10));
  ASSERT_TRUE(client);
  auto raw = ln->Accept();
  ASSERT_TRUE(raw);
  auto t = srv->Server(*raw);
  auto start = base::Clock::now();
  auto st = t->Handshake();
  ASSERT_FALSE(st);
  EXPECT_TRUE(net::IsTimeout(st.error())) << st.error().Text();
  // The client stays silent for ever: only the limit can have ended it (late
  // on a busy machine, but not a wait without end).
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace http
