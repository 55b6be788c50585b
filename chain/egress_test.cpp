#include "chain/egress.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "base/text.h"
#include "tests/testutil.h"

using namespace std::chrono_literals;

namespace {

net::Endpoint IP(const char* s) { return *net::Endpoint::Parse(base::JoinHostPort(s, "0")); }

// A running egress on loopback with a given filter.
struct Egress {
  chain::Server srv{"10.201.0.1", *chain::Prefix::Parse(chain::kDefaultChainNet)};
  net::ListenerPtr ln = *net::ListenTCP("127.0.0.1:0");
  base::Context ctx = base::Context::Background();
  std::thread t;
  explicit Egress(chain::AddrFilter f = nullptr) {
    srv.negotiateLimit = 300ms;
    t = std::thread([this, f] { srv.ServeEgress(ctx, ln, f); });
  }
  ~Egress() {
    (void)ln->Close();
    t.join();
  }
  // Sends raw bytes, returns what comes back before the server closes.
  std::string exchange(const base::Bytes& req) {
    auto c = *net::DialTCP(ln->Addr(), 1000ms);
    (void)c->Write(std::span<const uint8_t>(req));
    c->SetReadDeadline(base::Clock::now() + 5s);
    std::string got;
    uint8_t buf[64];
    for (;;) {
      auto n = c->Read(buf);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    return base::HexEncode(got);
  }
};

base::Bytes connectReq(uint8_t atyp, base::Bytes addr, uint16_t port, uint8_t cmd = 1) {
  base::Bytes b = {0x05, 0x01, 0x00, 0x05, cmd, 0x00, atyp};
  for (uint8_t x : addr) b.push_back(x);
  b.push_back(uint8_t(port >> 8));
  b.push_back(uint8_t(port));
  return b;
}
base::Bytes name(const std::string& s) {
  base::Bytes b{uint8_t(s.size())};
  for (char ch : s) b.push_back(uint8_t(ch));
  return b;
}
std::string replyHex(uint8_t code) { return "0500" + base::HexEncode(base::Bytes{0x05, code}) + "0001000000000000"; }

}  // namespace

TEST(EgressDeny, Table) {
  auto net = *chain::Prefix::Parse("10.201.0.0/24");
  struct {
    const char* ip;
    bool deny;
  } cases[] = {
      {"127.0.0.1", true},    {"127.9.9.9", true},   {"::1", true},         {"0.0.0.0", true},
      {"::", true},           {"169.254.169.254", true}, {"fe80::1", true}, {"10.201.0.5", true},
      {"::ffff:127.0.0.1", true}, {"10.1.2.3", false}, {"192.168.1.1", false}, {"10.201.1.1", false},
      {"2001:db8::1", false},
  };
  for (auto& c : cases) EXPECT_EQ(chain::egressDeny(IP(c.ip), net), c.deny) << c.ip;
  // The instance's own chain network is denied, whatever it is.
  auto other = *chain::Prefix::Parse("10.77.0.0/16");
  EXPECT_TRUE(chain::egressDeny(IP("10.77.3.4"), other));
  EXPECT_FALSE(chain::egressDeny(IP("10.201.0.5"), other));
}

TEST(Egress, ProtocolRefusalsTable) {
  Egress e;
  int dials = 0;
  e.srv.dial = [&](const base::Context&, const std::string&) -> base::Result<net::ConnPtr> {
    dials++;
    return base::Fail("no");
  };
  struct {
    const char* what;
    base::Bytes req;
    std::string want;
  } cases[] = {
      {"only method 0x02", {0x05, 0x01, 0x02}, "05ff"},
      {"BIND", connectReq(1, {10, 1, 2, 3}, 80, 2), replyHex(0x07)},
      {"UDP ASSOCIATE", connectReq(1, {10, 1, 2, 3}, 80, 3), replyHex(0x07)},
      {"address type 2", connectReq(2, {1, 2, 3, 4}, 80), replyHex(0x08)},
      {"port 0", connectReq(1, {10, 1, 2, 3}, 0), replyHex(0x08)},
      {"chain network", connectReq(1, {10, 201, 0, 5}, 80), replyHex(0x02)},
      {"metadata address", connectReq(1, {169, 254, 169, 254}, 80), replyHex(0x02)},
      {"mapped loopback", connectReq(4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 80), replyHex(0x02)},
      {"name of loopback", connectReq(3, name("localhost"), 80), replyHex(0x02)},
      {"version 4", {0x04, 0x01, 0x00}, ""},
      {"empty name", connectReq(3, {0}, 80), "0500"},
  };
  for (auto& c : cases) EXPECT_EQ(e.exchange(c.req), c.want) << c.what;
  EXPECT_EQ(dials, 0) << "denied destinations must not be dialled";
  auto info = e.srv.egressInfo();
  EXPECT_TRUE(info.On);
  EXPECT_EQ(info.Addr, "10.201.0.1:1080");
  EXPECT_EQ(info.Refused, 4u);  // the four denials; protocol refusals are not counted
}

TEST(Egress, AllowedAddressIsDialledAndFailuresMapToCodes) {
  Egress e;
  std::vector<std::string> dialled;
  bool timeout = false;
  e.srv.dial = [&](const base::Context& ctx, const std::string& a) -> base::Result<net::ConnPtr> {
    dialled.push_back(a);
    if (timeout) {
      ctx.Wait();
      return base::Fail(base::Error("dial tcp: i/o timeout").With(net::ErrKind::Timeout));
    }
    return base::Fail("dial tcp: connection refused");
  };
  EXPECT_EQ(e.exchange(connectReq(1, {10, 1, 2, 3}, 8080)), replyHex(0x05));
  ASSERT_EQ(dialled.size(), 1u);
  EXPECT_EQ(dialled[0], "10.1.2.3:8080");
  timeout = true;
  e.srv.connectLimit = 100ms;
  EXPECT_EQ(e.exchange(connectReq(1, {10, 1, 2, 3}, 8080)), replyHex(0x01));
  EXPECT_EQ(e.srv.egressInfo().Refused, 2u);
}

TEST(Egress, SilentClientIsDropped) {
  Egress e;
  auto c = *net::DialTCP(e.ln->Addr(), 1000ms);
  c->SetReadDeadline(base::Clock::now() + 5s);
  uint8_t b;
  auto n = c->Read({&b, 1});
  ASSERT_TRUE(n) << "expected end of stream, got " << n.error().Text();
  EXPECT_EQ(*n, 0u);
}

// curl through the egress to a loopback HTTP server (loopback allowed by a
// test filter), by address and by host name.
TEST(Egress, CurlThroughTheEgress) {
  LW_REQUIRE_PEER(testutil::Have("curl"), "curl missing");
  auto web = *net::ListenTCP("127.0.0.1:0");
  std::atomic<bool> stop{false};
  std::thread ws([&] {
    for (;;) {
      auto c = web->Accept();
      if (!c) return;
      uint8_t buf[4096];
      (void)(*c)->Read(buf);
      (void)(*c)->Write(std::string_view("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
      (void)(*c)->Close();
    }
  });
  Egress e([](const net::Endpoint& ip) { return ip.IsLoopback() && !ip.v6; });
  std::string port = web->Addr().substr(web->Addr().rfind(':') + 1);
  auto a = testutil::Run("curl -s --max-time 5 --socks5 " + e.ln->Addr() + " http://127.0.0.1:" + port + "/");
  EXPECT_EQ(a.out, "hello");
  auto b = testutil::Run("curl -s --max-time 5 --socks5-hostname " + e.ln->Addr() + " http://localhost:" + port + "/");
  // localhost may also resolve to ::1, which this filter denies: then 0x02.
  if (b.status == 0) {
    EXPECT_EQ(b.out, "hello");
  }
  EXPECT_GE(e.srv.egressInfo().Conns, 1u);
  (void)web->Close();
  ws.join();
}
