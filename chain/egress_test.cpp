#include "chain/egress.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/text.h"
#include "chain/test_util.h"
#include "tests/flood.h"
#include "tests/testutil.h"

using namespace std::chrono_literals;

namespace {

using Web = chain::testutil::HelloWeb;

net::Endpoint IP(const char* s) { return *net::Endpoint::Parse(base::JoinHostPort(s, "0")); }

// A running egress on loopback with a given filter.
struct Egress {
  chain::Egress srv{"10.201.0.1", *chain::Prefix::Parse(chain::kDefaultChainNet)};
  net::ListenerPtr ln = *net::ListenTCP("127.0.0.1:0");
  base::Context ctx = base::Context::Background();
  std::thread t;
  // `setup` changes the settings before the server starts.
  explicit Egress(chain::AddrFilter f = nullptr, const std::function<void(chain::Egress&)>& setup = nullptr) {
    srv.negotiateLimit = 300ms;
    if (setup) setup(srv);
    t = std::thread([this, f] { srv.ServeEgress(ctx, ln, f); });
  }
  ~Egress() {
    (void)ln->Close();
    t.join();
  }
  // Sends raw bytes, returns what comes back before the server closes.
  std::string exchange(const base::Bytes& req) {
    auto c = *net::DialTCP(ln->Addr(), 10s);
    (void)c->Write(std::span<const uint8_t>(req));  // a refusal may close before all is written
    c->SetReadDeadline(base::Clock::now() + 30s);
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
      {"127.0.0.1", true},    {"127.9.9.9", true},    {"::1", true},
      {"0.0.0.0", true},      {"::", true},           {"169.254.169.254", true},
      {"fe80::1", true},      {"10.201.0.5", true},   {"::ffff:127.0.0.1", true},
      {"10.1.2.3", false},    {"192.168.1.1", false}, {"10.201.1.1", false},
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
  auto c = *net::DialTCP(e.ln->Addr(), 10s);
  c->SetReadDeadline(base::Clock::now() + 30s);  // dropped at the negotiation limit, well before
  uint8_t b;
  auto n = c->Read({&b, 1});
  ASSERT_TRUE(n) << "expected end of stream, got " << n.error().Text();
  EXPECT_EQ(*n, 0u);
}

// curl through the egress to a loopback HTTP server (loopback allowed by a
// test filter), by address and by host name.
TEST(Egress, CurlThroughTheEgress) {
  LW_REQUIRE_PEER(testutil::Have("curl"), "curl missing");
  Web web;
  // curl is a process of its own: a busy machine may take seconds over its
  // negotiation.
  Egress e([](const net::Endpoint& ip) { return ip.IsLoopback() && !ip.v6; },
           [](chain::Egress& s) { s.negotiateLimit = 30s; });
  std::string port = web.Port();
  auto a = testutil::Run("curl -s --max-time 30 --socks5 " + e.ln->Addr() + " http://127.0.0.1:" + port + "/");
  EXPECT_EQ(a.out, "hello");
  auto b = testutil::Run("curl -s --max-time 30 --socks5-hostname " + e.ln->Addr() + " http://localhost:" + port + "/");
  // localhost may also resolve to ::1, which this filter denies: then 0x02.
  if (b.status == 0) {
    EXPECT_EQ(b.out, "hello");
  }
  EXPECT_GE(e.srv.egressInfo().Conns, 1u);
}

namespace {

// A lookup that blocks like a resolver whose server never answers, until released.
struct StuckLookup {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  int calls = 0;
  chain::EgressLookup fn() {
    return [this](const std::string& host) -> base::Result<std::vector<net::Endpoint>> {
      std::unique_lock l(m);
      calls++;
      cv.wait(l, [&] { return released; });
      return base::Failf("lookup {}: no answer", host);
    };
  }
  void Release() {
    std::lock_guard l(m);
    released = true;
    cv.notify_all();
  }
};

// Threads at rest. The process's deadline timer starts with the first deadline
// and stays for good, so it is started first and counted in.
size_t restingThreads() {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 1h);
  cancel();
  return flood::Threads();
}

// Waits until the thread count settles at or below `bound`.
bool threadsBackTo(size_t bound) {
  return flood::WaitFor([&] { return flood::Threads() <= bound; }, 30s);
}

}  // namespace

// One client floods the egress past its caps while another keeps making
// requests through it with curl: the other is served throughout, the flood is
// closed at once past the per-source cap, threads and descriptors stay bounded,
// and all returns to rest once the flood ends.
TEST(EgressFlood, OneSourcePastTheCapLeavesOthersServed) {
  LW_REQUIRE_PEER(testutil::Have("curl"), "curl missing");
  LW_REQUIRE_PEER(testutil::Have("python3"), "python3 missing");
  constexpr int kCap = 40, kPerSource = 20, kFlood = 60;
  Web web;
  Egress e([](const net::Endpoint& ip) { return ip.IsLoopback(); },
           [](chain::Egress& s) {
             s.maxConns = kCap;
             s.maxConnsPerSource = kPerSource;
             s.negotiateLimit = 60s;  // the flood is held, not timed out
           });
  std::string egressPort = e.ln->Addr().substr(e.ln->Addr().rfind(':') + 1);
  // The well-behaved client comes from another address than the flood.
  auto request = [&] {
    auto r = testutil::Run("curl -s --max-time 30 --interface 127.0.0.2 --socks5-hostname " + e.ln->Addr() +
                           " http://localhost:" + web.Port() + "/");
    return r.status == 0 && r.out == "hello";
  };
  ASSERT_TRUE(request());
  ASSERT_TRUE(flood::WaitFor([&] { return e.srv.egressLoad().active == 0 && e.srv.egressLoad().lookups == 0; }, 10s));
  const size_t restThreads = flood::Threads(), restFds = flood::Fds();

  {
    flood::Holder holder("127.0.0.1", std::stoi(egressPort), kFlood);
    ASSERT_EQ(holder.Opened(), kFlood);
    ASSERT_TRUE(flood::WaitFor([&] { return e.srv.egressLoad().atCap == uint64_t(kFlood - kPerSource); }, 10s))
        << e.srv.egressLoad().atCap;
    EXPECT_EQ(e.srv.egressLoad().active, uint64_t(kPerSource));
    EXPECT_TRUE(flood::WaitFor([&] { return holder.ClosedByServer() == kFlood - kPerSource; }, 10s))
        << "connections past the cap are closed at once";
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(request()) << "request " << i << " during the flood";
    // A held client costs one task and one socket (two descriptors at most),
    // plus a few for the request in flight and the lookup tasks.
    EXPECT_LE(flood::Threads(), restThreads + kPerSource + 8);
    EXPECT_LE(flood::Fds(), restFds + 2 * kPerSource + 16);
    EXPECT_EQ(holder.ClosedByServer(), kFlood - kPerSource) << "admitted clients are kept";
  }
  EXPECT_TRUE(flood::WaitFor([&] { return e.srv.egressLoad().active == 0; }, 10s));
  EXPECT_TRUE(threadsBackTo(restThreads)) << flood::Threads() << " threads, " << restThreads << " at rest";
  EXPECT_TRUE(flood::WaitFor([&] { return flood::Fds() <= restFds; }, 10s)) << flood::Fds() << " vs " << restFds;
  EXPECT_TRUE(request()) << "served after the flood";
  EXPECT_EQ(e.srv.egressLoad().atCap, uint64_t(kFlood - kPerSource));
}

// At the overall cap one more client is closed at once; a place that frees up
// is taken again.
TEST(EgressFlood, OverallCap) {
  Egress e(nullptr, [](chain::Egress& s) {
    s.maxConns = 4;
    s.maxConnsPerSource = 4;
    s.negotiateLimit = 30s;
  });
  std::vector<net::ConnPtr> held;
  for (int i = 0; i < 4; ++i) held.push_back(*net::DialTCP(e.ln->Addr(), 10s));
  ASSERT_TRUE(flood::WaitFor([&] { return e.srv.egressLoad().active == 4; }, 30s));
  auto extra = *net::DialTCP(e.ln->Addr(), 10s);
  extra->SetReadDeadline(base::Clock::now() + 30s);
  uint8_t b;
  auto n = extra->Read({&b, 1});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0u) << "closed at once";
  EXPECT_EQ(e.srv.egressLoad().atCap, 1u);
  // A place that frees up is taken again.
  (void)held[0]->Close();
  ASSERT_TRUE(flood::WaitFor([&] { return e.srv.egressLoad().active == 3; }, 30s));
  held[0] = *net::DialTCP(e.ln->Addr(), 10s);
  ASSERT_TRUE(flood::WaitFor([&] { return e.srv.egressLoad().active == 4; }, 30s));
  EXPECT_EQ(e.srv.egressLoad().atCap, 1u);
}

// Names whose lookup never ends: each client gets its failure within its
// limit, only the lookup tasks stay behind (not a thread per request), lookups
// past the in-flight cap fail at once, and all ends once the resolver answers.
TEST(EgressLookup, SlowLookupsDoNotPileUpThreads) {
  StuckLookup stuck;
  constexpr int kClients = 30, kInFlight = 8;
  const size_t rest = restingThreads();
  {
    Egress e(nullptr, [&](chain::Egress& s) {
      s.lookup = stuck.fn();
      s.lookupTasks = 2;
      s.maxLookups = kInFlight;
      // The others below must all be asked while the first still wait: the
      // limit leaves a busy machine seconds for that.
      s.connectLimit = 6s;
      s.negotiateLimit = 30s;
    });
    auto ask = [&](int i) {
      auto c = *net::DialTCP(e.ln->Addr(), 10s);
      auto req = connectReq(3, name("n" + std::to_string(i) + ".example"), 80);
      EXPECT_TRUE(c->Write(std::span<const uint8_t>(req)));
      c->SetReadDeadline(base::Clock::now() + 60s);
      return c;
    };
    auto failed = [](const net::ConnPtr& c) {
      uint8_t r[12];
      if (!net::ReadFull(*c, {r, 12})) return false;
      return base::HexEncode(std::string_view(reinterpret_cast<char*>(r), 12)) == replyHex(0x01);
    };
    // The first fill the lookups in flight: two inside the resolver, the rest queued.
    std::vector<net::ConnPtr> waiting;
    for (int i = 0; i < kInFlight; ++i) waiting.push_back(ask(i));
    ASSERT_TRUE(flood::WaitFor([&] { return e.srv.egressLoad().lookups == kInFlight; }, 10s));
    // The others fail at once, while the first still wait.
    for (int i = kInFlight; i < kClients; ++i) EXPECT_TRUE(failed(ask(i))) << i;
    EXPECT_EQ(e.srv.egressLoad().lookupsRefused, uint64_t(kClients - kInFlight));
    EXPECT_EQ(e.srv.egressLoad().lookups, uint64_t(kInFlight));
    // The first fail at their limit.
    for (auto& c : waiting) EXPECT_TRUE(failed(c));
    ASSERT_TRUE(flood::WaitFor([&] { return e.srv.egressLoad().active == 0; }, 10s));
    EXPECT_LE(e.srv.egressLoad().lookups, 2u) << "only the lookups inside the resolver remain";
    // The Egress thread and the two stuck lookup tasks.
    EXPECT_TRUE(threadsBackTo(rest + 3)) << flood::Threads() << " threads, " << rest << " at rest";
    {
      std::lock_guard l(stuck.m);
      EXPECT_LE(stuck.calls, 2) << "lookups whose client left are not started";
    }
    stuck.Release();
    EXPECT_TRUE(flood::WaitFor([&] { return e.srv.egressLoad().lookups == 0; }, 10s));
  }
  EXPECT_TRUE(threadsBackTo(rest)) << flood::Threads() << " threads, " << rest << " at rest";
}

// Stop closes the listener, a client mid-negotiation and a spliced one, fails
// a waiting lookup, waits for the one inside the resolver, and leaves no task.
TEST(EgressStop, EndsEveryTask) {
  StuckLookup stuck;
  Web web;
  const size_t rest = restingThreads();
  auto srv = std::make_unique<chain::Egress>("10.201.0.1", *chain::Prefix::Parse(chain::kDefaultChainNet));
  srv->lookup = stuck.fn();
  srv->lookupTasks = 1;
  srv->negotiateLimit = 30s;
  srv->connectLimit = 30s;
  auto ln = *net::ListenTCP("127.0.0.1:0");
  std::atomic<bool> served{false};
  std::thread serve([&] {
    srv->ServeEgress(base::Context::Background(), ln, [](const net::Endpoint& ip) { return ip.IsLoopback(); });
    served = true;
  });
  // A client spliced to the web server, holding its connection open.
  auto spliced = *net::DialTCP(ln->Addr(), 10s);
  auto req = connectReq(1, {127, 0, 0, 1}, uint16_t(std::stoi(web.Port())));
  ASSERT_TRUE(spliced->Write(std::span<const uint8_t>(req)));
  spliced->SetReadDeadline(base::Clock::now() + 30s);
  uint8_t r[12];
  ASSERT_TRUE(net::ReadFull(*spliced, {r, 12}));
  ASSERT_EQ(r[3], 0x00) << "connected";
  // A client whose lookup is inside the resolver, one whose lookup waits, one
  // that has sent nothing.
  std::vector<net::ConnPtr> others;
  for (const char* host : {"stuck.example", "queued.example"}) {
    auto c = *net::DialTCP(ln->Addr(), 10s);
    auto q = connectReq(3, name(host), 80);
    ASSERT_TRUE(c->Write(std::span<const uint8_t>(q)));
    others.push_back(c);
  }
  others.push_back(*net::DialTCP(ln->Addr(), 10s));
  ASSERT_TRUE(flood::WaitFor([&] { return srv->egressLoad().active == 4 && srv->egressLoad().lookups == 2; }, 30s));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    srv->Stop();
    stopped = true;
  });
  // Every client is closed and the accept loop returns while the lookup
  // inside the resolver still runs.
  for (auto& c : others) {
    c->SetReadDeadline(base::Clock::now() + 30s);
    uint8_t buf[16];
    for (;;) {
      auto n = c->Read(buf);
      if (!n || *n == 0) break;
    }
  }
  uint8_t b;
  auto n = spliced->Read({&b, 1});
  EXPECT_TRUE(!n || *n == 0) << "the spliced client is closed";
  EXPECT_TRUE(flood::WaitFor([&] { return served.load(); }, 30s)) << "ServeEgress returns";
  EXPECT_FALSE(stopped) << "Stop waits for the lookup inside the resolver";
  stuck.Release();
  stopper.join();
  serve.join();
  EXPECT_TRUE(threadsBackTo(rest)) << flood::Threads() << " threads, " << rest << " at rest";
  // A stopped server serves no more.
  auto ln2 = *net::ListenTCP("127.0.0.1:0");
  srv->ServeEgress(base::Context::Background(), ln2);
  EXPECT_FALSE(net::DialTCP(ln2->Addr(), 1000ms)) << "its listener is closed";
  srv.reset();
}
