// The HTTP server against curl (HTTP/1.1 and HTTP/2 through the same
// handler), raw sockets for limits and timeouts, and a keep-alive soak.
#include <atomic>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fdlimit.h"
#include "base/text.h"
#include "platform/http/testing.h"
#include "tests/flood.h"

namespace http {
namespace {

using testing::Shell;
using testing::TestCA;

// Echoes what the request looked like, and the SHA-256 of its body.
HandlerPtr inspector() {
  auto mux = std::make_shared<Mux>();
  mux->HandleFunc("/", [](ResponseWriter& w, Request& r) {
    base::SHA256Stream h;
    uint8_t buf[16384];
    size_t total = 0;
    for (;;) {
      auto n = r.body->Read(buf);
      if (!n) {
        Error(w, "read: " + n.error().Text(), 400);
        return;
      }
      if (*n == 0) break;
      h.Update(std::span<const uint8_t>(buf, *n));
      total += *n;
    }
    auto d = h.Final();
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Set("X-Proto", r.proto);
    (void)w.Write(fmt::format("{} {} path={} q={} host={} tls={} alpn={} len={} sha={}\n", r.method, r.proto, r.path,
                              r.QueryValue("q"), r.host, r.tls.has_value(), r.tls ? r.tls->protocol : "", total,
                              base::HexEncode(d)));
  });
  mux->HandleFunc("/stream", [](ResponseWriter& w, Request&) {
    // Larger than any buffer: goes out chunked on h1, as DATA frames on h2.
    std::string piece(64 * 1024, 'z');
    for (int i = 0; i < 64; i++) {
      if (!w.Write(piece)) return;
    }
  });
  mux->HandleFunc("/exact", [](ResponseWriter& w, Request&) { (void)w.Write("exact"); });
  return mux;
}

class HttpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCA();
    cert_ = ca_->Cert("web.test");
  }
  static void TearDownTestSuite() { delete ca_; }
  static TestCA* ca_;
  static net::TLSCertificatePtr cert_;
};
TestCA* HttpServerTest::ca_;
net::TLSCertificatePtr HttpServerTest::cert_;

TEST_F(HttpServerTest, SameHandlerOverH1AndH2WithCurl) {
  testing::LiveServer s(inspector(), {}, testing::TLSFor(cert_));
  std::string body = ca_->dir() + "/upload.bin";
  Shell("head -c 3000000 /dev/urandom > " + body);
  auto sum = Shell("sha256sum " + body + " | cut -d' ' -f1");
  std::string want(base::TrimSpace(sum.out));
  std::string common = "curl -sS --max-time 20 --cacert " + ca_->caFile() +
                       " --resolve web.test:" + std::to_string(s.port) + ":127.0.0.1 ";
  struct Case {
    std::string flag, proto, alpn;
  };
  for (const Case& c : {Case{"--http1.1", "HTTP/1.1", "http/1.1"}, Case{"--http2", "HTTP/2.0", "h2"}}) {
    SCOPED_TRACE(c.flag);
    auto get = Shell(common + c.flag + " 'https://web.test:" + std::to_string(s.port) + "/a%20b/c?q=x%2By&z=1' 2>&1");
    EXPECT_EQ(get.code, 0) << get.out;
    EXPECT_EQ(get.out, "GET " + c.proto + " path=/a b/c q=x+y host=web.test:" + std::to_string(s.port) +
                           " tls=true alpn=" + c.alpn + " len=0 sha=" + base::HexEncode(base::SHA256("")) + "\n");
    auto post =
        Shell(common + c.flag + " --data-binary @" + body + " https://web.test:" + std::to_string(s.port) + "/up 2>&1");
    EXPECT_EQ(post.code, 0) << post.out;
    EXPECT_NE(post.out.find("POST " + c.proto), std::string::npos) << post.out;
    EXPECT_NE(post.out.find("len=3000000 sha=" + want), std::string::npos) << post.out;
    auto stream =
        Shell(common + c.flag + " -o /dev/null -w '%{http_code} %{size_download} %{http_version}' https://web.test:" +
              std::to_string(s.port) + "/stream 2>&1");
    EXPECT_EQ(stream.out, "200 4194304 " + std::string(c.proto == "HTTP/2.0" ? "2" : "1.1")) << stream.out;
    auto notFound =
        Shell(common + c.flag + " -w ' %{http_code}' https://web.test:" + std::to_string(s.port) + "/exact/more 2>&1");
    EXPECT_NE(notFound.out.find("GET"), std::string::npos);  // "/" takes the subtree, "/exact" is exact
    auto head = Shell(common + c.flag + " -I https://web.test:" + std::to_string(s.port) + "/exact 2>&1");
    std::string lowered = head.out;
    for (auto& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lowered.find("content-length: 5"), std::string::npos) << head.out;
  }
  // Several h2 streams at once on one connection.
  std::string urls;
  for (int i = 0; i < 20; i++) urls += " -o /dev/null https://web.test:" + std::to_string(s.port) + "/stream";
  auto multi = Shell(common + "--http2 --parallel --parallel-max 20 -w '%{size_download}\\n' " + urls +
                     " 2>&1 | sort | uniq -c");
  EXPECT_NE(multi.out.find("20 4194304"), std::string::npos) << multi.out;
}

// A handler that throws is a fault of ours: it is reported, and the client
// gets no half answer (HTTP/1.1 closes, HTTP/2 resets the stream).
TEST_F(HttpServerTest, HandlerThatThrowsIsReported) {
  auto mux = std::make_shared<Mux>();
  mux->HandleFunc("/boom", [](ResponseWriter&, Request&) { throw std::runtime_error("kaboom"); });
  mux->HandleFunc("/ok", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  std::mutex mu;
  std::vector<std::string> reports;
  ServerOptions o;
  o.error_log = [&](std::string_view l) {
    std::lock_guard lk(mu);
    reports.emplace_back(l);
  };
  testing::LiveServer s(mux, o, testing::TLSFor(cert_));
  std::string common = "curl -sS --max-time 10 --cacert " + ca_->caFile() +
                       " --resolve web.test:" + std::to_string(s.port) + ":127.0.0.1 ";
  for (std::string flag : {"--http1.1", "--http2"}) {
    auto r = Shell(common + flag + " -w '%{http_code}' https://web.test:" + std::to_string(s.port) + "/boom 2>&1");
    EXPECT_NE(r.code, 0) << flag << ": " << r.out;
    auto ok = Shell(common + flag + " https://web.test:" + std::to_string(s.port) + "/ok 2>&1");
    EXPECT_EQ(ok.out, "ok") << flag;
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(reports.size(), 2u);
  for (auto& l : reports) EXPECT_EQ(l, "http: handler for GET /boom threw: kaboom");
}

TEST_F(HttpServerTest, AcmeTLSALPNConnectionServesNothing) {
  auto acme = ca_->Cert("acme.test");
  net::TLSServerConfig cfg;
  cfg.protocols = {"h2", "http/1.1", "acme-tls/1"};
  cfg.get_certificate = [&](const net::ClientHello& h) -> base::Result<net::TLSCertificatePtr> {
    return h.protocols == std::vector<std::string>{"acme-tls/1"} ? acme : cert_;
  };
  testing::LiveServer s(inspector(), {}, *net::TLSServer::New(cfg));
  auto r = Shell("printf 'GET / HTTP/1.1\\r\\nHost: web.test\\r\\n\\r\\n' | timeout 10 openssl s_client -connect " +
                 s.addr + " -servername web.test -alpn acme-tls/1 -ign_eof 2>&1");
  EXPECT_NE(r.out.find("ALPN protocol: acme-tls/1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("CN = acme.test"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("HTTP/1.1 200"), std::string::npos) << r.out;
  // The same listener serves HTTP to everyone else.
  auto ok = Shell(
      "printf 'GET /exact HTTP/1.1\\r\\nHost: web.test\\r\\nConnection: close\\r\\n\\r\\n' | timeout 10 "
      "openssl s_client -connect " +
      s.addr + " -servername web.test -alpn http/1.1 -ign_eof 2>&1");
  EXPECT_NE(ok.out.find("HTTP/1.1 200"), std::string::npos) << ok.out;
}

TEST_F(HttpServerTest, Redirect) {
  testing::LiveServer s(
      MakeHandler([](ResponseWriter& w, Request& r) { Redirect(w, r, "https://x.test/a b?q=1&r=<", 302); }));
  auto get = Shell("curl -s -i --max-time 30 http://" + s.addr + "/ 2>&1");
  EXPECT_NE(get.out.find("HTTP/1.1 302 Found"), std::string::npos) << get.out;
  EXPECT_NE(get.out.find("Location: https://x.test/a b?q=1&r=<"), std::string::npos) << get.out;
  EXPECT_NE(get.out.find("<a href=\"https://x.test/a%20b?q=1&amp;r=%3C\">Found</a>."), std::string::npos) << get.out;
  auto post = Shell("curl -s -i --max-time 30 -X POST http://" + s.addr + "/ 2>&1");
  EXPECT_NE(post.out.find("Content-Length: 0"), std::string::npos) << post.out;
}

TEST_F(HttpServerTest, MuxLongestPrefixWins) {
  auto mux = std::make_shared<Mux>();
  auto tag = [](std::string t) { return [t](ResponseWriter& w, Request&) { (void)w.Write(t); }; };
  mux->HandleFunc("/", tag("root"));
  mux->HandleFunc("/lw/", tag("lw"));
  mux->HandleFunc("/lw/api/", tag("api"));
  mux->HandleFunc("/lw/health", tag("health"));
  testing::LiveServer s(mux);
  struct Case {
    std::string path, want;
  };
  for (const auto& c : std::vector<Case>{{"/", "root"},
                                         {"/lw", "root"},
                                         {"/lw/", "lw"},
                                         {"/lw/x", "lw"},
                                         {"/lw/api/relay", "api"},
                                         {"/lw/health", "health"},
                                         {"/lw/health/x", "lw"}}) {
    auto r = Shell("curl -sS --max-time 30 http://" + s.addr + c.path);
    EXPECT_EQ(r.out, c.want) << c.path;
  }
  auto empty = std::make_shared<Mux>();
  testing::LiveServer s2(empty);
  auto r = Shell("curl -sS --max-time 30 -w '%{http_code}' http://" + s2.addr + "/x");
  EXPECT_EQ(r.out, "404 page not found\n404");
}

// Reads from a raw connection until EOF or error; returns what arrived.
std::string readAll(net::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// What a raw client got for some bytes: the answer, and whether the server
// closed the connection after it (rather than waiting for another request).
struct Exchange {
  std::string got;
  bool closed = false;
};
// Reads until the server ends the connection or the read deadline passes.
Exchange drain(net::Conn& c) {
  Exchange ex;
  uint8_t buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    if (!n) {
      ex.closed = !net::IsTimeout(n.error());
      return ex;
    }
    if (*n == 0) {
      ex.closed = true;
      return ex;
    }
    ex.got.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST_F(HttpServerTest, SlowAndOversizedClientsAreDropped) {
  ServerOptions o;
  o.read_header_timeout = std::chrono::milliseconds(600);
  o.idle_timeout = std::chrono::milliseconds(400);
  o.max_header_bytes = 4096;
  o.max_body_bytes = 1000;
  testing::LiveServer s(inspector(), o);

  // Slow loris: a byte every 100 ms never completes the header in time. The
  // bytes keep coming until the server drops the connection, so only the
  // header limit can end it (each read is well within any per-read wait);
  // a busy machine may drop it late, never early.
  {
    auto c = *net::DialTCP(s.addr, std::chrono::seconds(10));
    auto start = base::Clock::now();
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    bool dropped = false;
    std::string got;
    for (size_t i = 0; !dropped && base::Clock::now() - start < std::chrono::seconds(30); i++) {
      char ch = i < req.size() ? req[i] : 'a';
      if (!c->Write(std::string_view(&ch, 1))) {
        dropped = true;
        break;
      }
      uint8_t buf[512];
      c->SetReadDeadline(base::Clock::now() + std::chrono::milliseconds(100));
      auto n = c->Read(buf);
      if (n && *n > 0) got.append(reinterpret_cast<char*>(buf), *n);
      dropped = (n && *n == 0) || (!n && !net::IsTimeout(n.error()));
    }
    auto took = base::Clock::now() - start;
    EXPECT_TRUE(dropped) << "still open after 30 s";
    EXPECT_TRUE(got.empty()) << got;
    EXPECT_GE(took, std::chrono::milliseconds(550));
  }
  // A kept-alive connection that goes quiet is closed by the idle limit (the
  // read deadline is far past it: only the server's close ends the read).
  {
    auto c = *net::DialTCP(s.addr, std::chrono::seconds(10));
    ASSERT_TRUE(c->Write("GET /exact HTTP/1.1\r\nHost: x\r\n\r\n"));
    c->SetReadDeadline(base::Clock::now() + std::chrono::seconds(30));
    auto ex = drain(*c);
    EXPECT_NE(ex.got.find("exact"), std::string::npos) << ex.got;
    EXPECT_TRUE(ex.closed) << "still open after 30 s";
  }
  struct Case {
    std::string req, wantStatus;
  };
  for (const auto& cs : std::vector<Case>{
           {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
           {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n", "HTTP/1.1 413"},
           {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'b') +
                "\r\n0\r\n\r\n",
            "HTTP/1.1 400"},  // the handler sees the limit as a read error
           {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
       }) {
    auto c = *net::DialTCP(s.addr, std::chrono::seconds(10));
    ASSERT_TRUE(c->Write(cs.req));
    c->SetReadDeadline(base::Clock::now() + std::chrono::seconds(30));
    std::string got = readAll(*c);
    EXPECT_TRUE(got.starts_with(cs.wantStatus)) << got.substr(0, 200);
  }
}

// Sends some bytes on a new connection and drains the answer. Every caller
// expects the server to close, so only a failure waits out the deadline.
Exchange converse(const std::string& addr, const std::string& bytes) {
  auto c = net::DialTCP(addr, std::chrono::seconds(10));
  if (!c) return {};
  if (!(*c)->Write(bytes)) return {};
  (*c)->SetReadDeadline(base::Clock::now() + std::chrono::seconds(30));
  return drain(**c);
}

// Request heads that are too big or that two parsers could frame differently
// are refused; the refusals that concern framing close the connection, so a
// request pipelined behind them is never answered. Their neighbours that are
// fine go through, the body read as framed.
TEST_F(HttpServerTest, HostileRequestHeads) {
  testing::LiveServer s(inspector());  // default limits
  const std::string next = "GET /exact HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string hello = "5\r\nhello\r\n0\r\n\r\n";
  const std::string helloSum = "len=5 sha=" + base::HexEncode(base::SHA256("hello"));
  struct Case {
    std::string name, head, body;
    std::string wantStatus;  // start of the first answer
    std::string wantInAnswer = "";
  };
  std::vector<Case> cases = {
      {"head over 64 KiB in one field", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "", "HTTP/1.1 431"},
      {"head over 64 KiB in many fields",
       [] {
         std::string h = "GET / HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; i < 700; i++) h += fmt::format("X-F{}: {}\r\n", i, std::string(90, 'b'));
         return h + "\r\n";
       }(),
       "", "HTTP/1.1 431"},
      {"head of 60 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60000, 'a') + "\r\n\r\n", "",
       "HTTP/1.1 200"},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", hello, "HTTP/1.1 200", helloSum},
      {"chunked in other case and spaces", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\n\r\n", hello,
       "HTTP/1.1 200", helloSum},
      {"gzip then chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", hello,
       "HTTP/1.1 400"},
      {"chunked then gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", hello,
       "HTTP/1.1 400"},
      {"identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", hello, "HTTP/1.1 400"},
      {"chunked in two fields",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", hello,
       "HTTP/1.1 400"},
      {"not quite chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", hello, "HTTP/1.1 400"},
      {"chunked with Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", hello, "HTTP/1.1 400"},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", hello,
       "HTTP/1.1 400"},
      {"no Host", "GET / HTTP/1.1\r\nX-A: b\r\n\r\n", "", "HTTP/1.1 400"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "", "HTTP/1.1 400"},
      {"no Host in HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", "", "HTTP/1.1 200"},
      {"NUL in the decoded path", "GET /a%00b HTTP/1.1\r\nHost: x\r\n\r\n", "", "HTTP/1.1 400"},
      {"NUL in the query only", "GET /a?q=%00 HTTP/1.1\r\nHost: x\r\n\r\n", "", "HTTP/1.1 200"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto ex = converse(s.addr, cs.head + cs.body + next);
    EXPECT_TRUE(ex.got.starts_with(cs.wantStatus)) << ex.got.substr(0, 200);
    if (!cs.wantInAnswer.empty()) {
      EXPECT_NE(ex.got.find(cs.wantInAnswer), std::string::npos) << ex.got.substr(0, 300);
    }
    bool refused = !cs.wantStatus.ends_with("200");
    if (refused) {
      EXPECT_TRUE(ex.closed) << "the connection stays open after a refusal";
      EXPECT_EQ(ex.got.find("exact"), std::string::npos) << "a request behind a refused one was answered";
    } else if (!cs.head.contains("HTTP/1.0")) {
      EXPECT_NE(ex.got.find("exact"), std::string::npos) << "the next request was not answered";
    }
  }
}

// A body trickled a byte at a time, each byte well within the per-read
// limit, is cut off once it falls behind the minimum rate.
TEST_F(HttpServerTest, TrickledBodyIsCutOff) {
  ServerOptions o;
  o.read_timeout = std::chrono::minutes(10);  // far past the test: only the rate may cut the body
  o.body_min_rate = 1000;
  o.body_grace = std::chrono::milliseconds(300);
  testing::LiveServer s(inspector(), o);
  auto c = *net::DialTCP(s.addr, std::chrono::seconds(10));
  ASSERT_TRUE(c->Write("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  auto start = base::Clock::now();
  bool cut = false;
  // Trickles until cut: a busy machine may cut it late, never before the grace.
  while (base::Clock::now() - start < std::chrono::seconds(30)) {
    if (!c->Write("z")) {
      cut = true;
      break;
    }
    uint8_t b[512];
    c->SetReadDeadline(base::Clock::now() + std::chrono::milliseconds(50));
    auto n = c->Read(b);
    if (n || !net::IsTimeout(n.error())) {
      cut = true;  // the handler's error answer, or the close
      break;
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_GE(base::Clock::now() - start, o.body_grace);
  // An honest body at a normal rate is taken whole under the same limits.
  std::string body(200000, 'q');
  auto ex =
      converse(s.addr, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\nConnection: close\r\n\r\n" + body);
  EXPECT_NE(ex.got.find("len=200000"), std::string::npos) << ex.got.substr(0, 200);
}

// Chunked bodies fed one byte at a time, whole or cut short by the client
// closing: the parser must only be called within its contract (a Debug
// build of it aborts otherwise, on an empty body above all), and the handler
// gets the body or an error, never a cut body that looks complete.
TEST_F(HttpServerTest, ChunkedBodyByteByByte) {
  std::mutex mu;
  std::vector<std::string> seen;
  testing::LiveServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
    auto b = ReadAll(*r.body, 1 << 20);
    std::lock_guard l(mu);
    seen.push_back(b ? "body:" + *b : "error");
    (void)w.Write("done");
  }));
  struct Case {
    std::string chunks, want;
  };
  std::vector<Case> cases = {
      {"0\r\n\r\n", "body:"},
      {"5\r\nhello\r\n0\r\n\r\n", "body:hello"},
      {"1\r\na\r\n2;x=y\r\nbc\r\n0\r\nX-T: 1\r\n\r\n", "body:abc"},
      {"0\r\n", "error"},
      {"0\r\n\r", "error"},
      {"5\r\nhel", "error"},
      {"5\r\nhello\r\n", "error"},
      {"5\r\nhello\r\n0\r\n", "error"},
      {"5\r", "error"},
      {"5;ext=1\r\nhello\r\n0\r\nX-T: 1\r\n", "error"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.chunks);
    {
      std::lock_guard l(mu);
      seen.clear();
    }
    auto c = *net::DialTCP(s.addr, std::chrono::seconds(10));
    std::string req = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + cs.chunks;
    for (char ch : req) {
      ASSERT_TRUE(c->Write(std::string_view(&ch, 1)));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // one segment per byte
    }
    ASSERT_TRUE(c->CloseWrite());
    c->SetReadDeadline(base::Clock::now() + std::chrono::seconds(30));
    std::string got = readAll(*c);
    ASSERT_TRUE(flood::WaitFor(
        [&] {
          std::lock_guard l(mu);
          return !seen.empty();
        },
        std::chrono::seconds(30)));
    std::lock_guard l(mu);
    EXPECT_EQ(seen, std::vector<std::string>{cs.want});
    if (cs.want != "error") {
      EXPECT_NE(got.find("done"), std::string::npos) << got;
    }
  }
}

// Sends `n` requests one after another on one connection; counts good answers.
int keepAliveRun(const std::string& addr, int n) {
  auto c = net::DialTCP(addr, std::chrono::seconds(10));
  if (!c) return 0;
  (*c)->SetReadDeadline(base::Clock::now() + std::chrono::seconds(30));
  std::string buf;
  int ok = 0;
  uint8_t tmp[8192];
  for (int i = 0; i < n; i++) {
    if (!(*c)->Write("GET /exact?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n")) break;
    for (;;) {
      auto e = buf.find("\r\n\r\n");
      if (e != std::string::npos && buf.size() >= e + 4 + 5) {
        if (buf.starts_with("HTTP/1.1 200") && buf.substr(e + 4, 5) == "exact") ok++;
        buf.erase(0, e + 4 + 5);
        break;
      }
      auto r = (*c)->Read(tmp);
      if (!r || *r == 0) return ok;
      buf.append(reinterpret_cast<char*>(tmp), *r);
    }
  }
  (void)(*c)->Close();
  return ok;
}

TEST_F(HttpServerTest, TenThousandKeepAliveRequestsDoNotGrowThreadsOrMemory) {
  testing::LiveServer s(inspector());
  auto settle = [&] { return flood::WaitFor([&] { return s.srv->ActiveConns() == 0; }, std::chrono::seconds(30)); };
  ASSERT_EQ(keepAliveRun(s.addr, 1000), 1000);  // warm up allocator and caches
  ASSERT_TRUE(settle());
  size_t threads0 = flood::Threads();
  [[maybe_unused]] size_t rss0 = flood::RssKiB();
  std::vector<std::thread> ts;
  std::atomic<int> total{0};
  for (int t = 0; t < 4; t++) ts.emplace_back([&] { total += keepAliveRun(s.addr, 2500); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(total.load(), 10000);
  EXPECT_TRUE(settle());
  EXPECT_TRUE(flood::WaitFor([&] { return flood::Threads() <= threads0; }, std::chrono::seconds(30)))
      << flood::Threads() << " threads, " << threads0 << " before";
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)  // their shadow memory and quarantine grow
  EXPECT_LT(flood::RssKiB(), rss0 + 8 * 1024) << "RSS grew from " << rss0 << " KiB";
#endif
}

// A well-behaved client on a kept-alive connection: one request, one answer.
struct KeptAlive {
  net::ConnPtr c;
  std::string buf;
  explicit KeptAlive(const std::string& addr) {
    auto d = net::DialTCP(addr, std::chrono::seconds(10));
    if (d) c = *d;
  }
  bool once() {
    if (!c || !c->Write("GET /exact HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
    c->SetReadDeadline(base::Clock::now() + std::chrono::seconds(10));
    uint8_t tmp[4096];
    for (;;) {
      auto e = buf.find("\r\n\r\n");
      if (e != std::string::npos && buf.size() >= e + 4 + 5) {
        bool ok = buf.starts_with("HTTP/1.1 200") && buf.substr(e + 4, 5) == "exact";
        buf.erase(0, e + 4 + 5);
        return ok;
      }
      auto n = c->Read(tmp);
      if (!n || *n == 0) return false;
      buf.append(reinterpret_cast<char*>(tmp), *n);
    }
  }
};

// Connections past the cap from one client are closed at once and counted,
// while a client admitted before keeps being answered; the server's threads
// and descriptors stay within the cap and come back to rest afterwards.
TEST_F(HttpServerTest, FloodPastTheCap) {
  ServerOptions o;
  o.max_conns = 40;
  testing::LiveServer s(inspector(), o);
  EXPECT_EQ(s.srv->MaxConns(), 40u);
  KeptAlive good(s.addr);
  ASSERT_TRUE(good.once());
  size_t threads0 = flood::Threads(), fds0 = flood::Fds();
  flood::Probe probe([&] { return good.once(); });
  ASSERT_TRUE(flood::WaitFor([&] { return probe.Answered() > 10; }, std::chrono::seconds(10)));

  const int n = 300;
  {
    // Half send the start of a request and stall, half send nothing.
    flood::Holder stalled("127.0.0.1", s.port, n / 2, "GET / HTTP/1.1\r\nHost: x\r\n");
    flood::Holder silent("127.0.0.1", s.port, n / 2);
    ASSERT_EQ(stalled.Opened() + silent.Opened(), n);
    size_t answeredAtPeak = probe.Answered();
    // Everything past the cap (the probe holds one slot) is closed by the server.
    const int past = n - (40 - 1);
    EXPECT_TRUE(
        flood::WaitFor([&] { return static_cast<int>(s.srv->RefusedConns()) >= past; }, std::chrono::seconds(20)))
        << s.srv->RefusedConns();
    EXPECT_TRUE(flood::WaitFor([&] { return stalled.ClosedByServer() + silent.ClosedByServer() >= past; },
                               std::chrono::seconds(20)));
    EXPECT_EQ(static_cast<int>(s.srv->RefusedConns()), past);
    EXPECT_EQ(s.srv->ActiveConns(), 40u);
    // Bounded by the cap: one thread and one descriptor per admitted connection.
    EXPECT_LE(flood::Threads(), threads0 + 1 /*probe*/ + 39 + 2);
    EXPECT_LE(flood::Fds(), fds0 + 39 + 8);  // the holders' pipes, a refused one not yet closed
    // The well-behaved client is answered throughout.
    EXPECT_TRUE(flood::WaitFor([&] { return probe.Answered() > answeredAtPeak + 20; }, std::chrono::seconds(10)));
    EXPECT_EQ(probe.Failed(), 0u);
  }
  // After the flood: back to resting level, and new clients are admitted.
  EXPECT_TRUE(flood::WaitFor([&] { return s.srv->ActiveConns() == 1; }, std::chrono::seconds(10)))
      << s.srv->ActiveConns();
  EXPECT_TRUE(flood::WaitFor([&] { return flood::Threads() <= threads0 + 1; }, std::chrono::seconds(10)))
      << flood::Threads() << " threads, " << threads0 << " before";
  EXPECT_TRUE(flood::WaitFor([&] { return flood::Fds() <= fds0; }, std::chrono::seconds(10)))
      << flood::Fds() << " descriptors, " << fds0 << " before";
  probe.Stop();
  EXPECT_EQ(probe.Failed(), 0u);
  auto fresh = converse(s.addr, "GET /exact HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(fresh.got.find("exact"), std::string::npos);
}

// The cap holds for TLS connections too, counted before their handshake; the
// default cap comes from the open-file limit.
TEST_F(HttpServerTest, CapCountsTLSConnectionsBeforeTheHandshake) {
  ServerOptions o;
  o.max_conns = 2;
  testing::LiveServer s(inspector(), o, testing::TLSFor(cert_));
  flood::Holder held("127.0.0.1", s.port, 2);  // two handshakes never started
  ASSERT_EQ(held.Opened(), 2);
  ASSERT_TRUE(flood::WaitFor([&] { return s.srv->ActiveConns() == 2; }, std::chrono::seconds(30)));
  // Refused at once; the time limit is only for a server that hangs instead.
  auto r = Shell("curl -sS --max-time 30 --cacert " + ca_->caFile() + " --resolve web.test:" + std::to_string(s.port) +
                 ":127.0.0.1 https://web.test:" + std::to_string(s.port) + "/exact 2>&1");
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_EQ(s.srv->RefusedConns(), 1u);
  EXPECT_EQ(held.ClosedByServer(), 0);

  testing::LiveServer d(inspector());
  EXPECT_EQ(d.srv->MaxConns(), base::DefaultConnCap());
}

// A handler may take a connection over and serve it elsewhere once it has
// returned (the server's thread for it ends): the connection still holds its
// place under the cap until the Conn the handler got is closed or dropped.
TEST_F(HttpServerTest, TakenOverConnectionKeepsItsPlaceUnderTheCapUntilClosed) {
  for (bool closeIt : {true, false}) {
    SCOPED_TRACE(closeIt ? "closed" : "dropped");
    std::mutex mu;
    std::condition_variable cv;
    net::ConnPtr taken;
    auto mux = std::make_shared<Mux>();
    mux->HandleFunc("/take", [&](ResponseWriter& w, Request&) {
      auto c = w.Hijack();
      if (!c) return;
      std::lock_guard l(mu);
      taken = *c;
      cv.notify_all();
    });
    mux->HandleFunc("/exact", [](ResponseWriter& w, Request&) { (void)w.Write("exact"); });
    ServerOptions o;
    o.max_conns = 1;
    testing::LiveServer s(mux, o);
    {
      // The process-wide deadline timer runs from here on, if it did not
      // already: the connections below start it, and it never ends.
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::hours(1));
      cancel();
    }
    const size_t threads0 = flood::Threads();

    auto c = *net::DialTCP(s.addr, std::chrono::seconds(10));
    ASSERT_TRUE(c->Write("GET /take HTTP/1.1\r\nHost: x\r\n\r\n"));
    {
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return taken != nullptr; }));
    }
    // The handler returned and its thread is gone; the connection is not.
    ASSERT_TRUE(flood::WaitFor([&] { return flood::Threads() <= threads0; }, std::chrono::seconds(30)))
        << flood::Threads() << " threads, " << threads0 << " before";
    EXPECT_EQ(s.srv->ActiveConns(), 0u);
    auto refused = converse(s.addr, "GET /exact HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.got, "");
    EXPECT_EQ(s.srv->RefusedConns(), 1u);
    // The taken-over connection still works for whoever holds it.
    ASSERT_TRUE(taken->Write(std::string_view("still here")));
    uint8_t buf[16];
    c->SetReadDeadline(base::Clock::now() + std::chrono::seconds(30));
    auto n = c->Read(buf);
    ASSERT_TRUE(n && *n > 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "still here");

    if (closeIt)
      EXPECT_TRUE(taken->Close());
    else
      taken.reset();
    // A dropped connection gives its place back when its last reference goes,
    // which a pending deadline may hold a moment longer on a loaded machine.
    Exchange served;
    EXPECT_TRUE(flood::WaitFor(
        [&] {
          served = converse(s.addr, "GET /exact HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
          return served.got.find("exact") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << served.got;
    if (closeIt) {
      EXPECT_EQ(s.srv->RefusedConns(), 1u);  // a close gives the place back at once
    }
    taken.reset();
  }
}

TEST_F(HttpServerTest, CloseEndsOpenConnections) {
  ServerOptions o;
  o.idle_timeout = std::chrono::hours(1);  // only the close can end the kept-alive connection
  auto srv = std::make_unique<testing::LiveServer>(inspector(), o);
  auto c = *net::DialTCP(srv->addr, std::chrono::seconds(10));
  ASSERT_TRUE(c->Write("GET /exact HTTP/1.1\r\nHost: x\r\n\r\n"));
  uint8_t buf[512];
  c->SetReadDeadline(base::Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(c->Read(buf));
  auto start = base::Clock::now();
  srv.reset();  // closes the kept-alive connection and waits for its thread
  EXPECT_LT(base::Clock::now() - start, std::chrono::minutes(1)) << "it waited for the idle limit";
  auto r = c->Read(buf);
  EXPECT_TRUE(!r || *r == 0);
}

}  // namespace
}  // namespace http
