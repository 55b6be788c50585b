#include "relay/mux.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "relay/frame.h"
#include "relay/relay_testing.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using testing::RecvWithin;
using testing::Str;
using testing::TCPService;
using testing::UDPEcho;

// A mux on loopback OS sockets, running on its own thread.
class MuxRig {
 public:
  explicit MuxRig(std::vector<Route> routes, MuxOptions opt = {}) {
    std::tie(udp_, tcp_) = testing::BindPair();
    port_ = udp_->LocalEndpoint().port;
    mux = Mux::New(udp_, tcp_, routes, std::move(opt));
    th_ = std::thread([m = mux] { m->Start(); });
  }
  ~MuxRig() {
    mux->Stop();
    th_.join();  // Start returns only after every session and connection ended
  }
  std::string Addr() const { return base::JoinHostPort("127.0.0.1", port_); }
  net::UDPConnPtr Client() { return *net::DialUDP(Addr()); }
  std::shared_ptr<Mux> mux;

 private:
  net::UDPConnPtr udp_;
  net::ListenerPtr tcp_;
  uint16_t port_ = 0;
  std::thread th_;
};

base::Bytes F(uint16_t ch, std::string_view s) { return Frame(ch, base::AsBytes(s)); }

// Sends a frame and waits for the framed answer's payload (nullopt: none).
std::optional<std::string> Ask(net::UDPConn& c, uint16_t ch, std::string_view s,
                               std::chrono::milliseconds wait = 1000ms) {
  (void)c.Write(F(ch, s));
  auto r = RecvWithin(c, wait);
  if (!r) return std::nullopt;
  if (!IsRelayReply(*r)) return "<unframed>" + Str(*r);
  uint16_t got = GetU16(r->data() + 4);
  if (got != ch) return "<channel " + std::to_string(got) + ">";
  return Str(std::span<const uint8_t>(*r).subspan(kHeaderLen));
}

TEST(RelayMux, FramedUDPAndProbes) {
  UDPEcho echo;
  MuxRig rig({{7, "127.0.0.1:1"}, {7, echo.Addr()}});  // the later route wins
  auto c = rig.Client();
  EXPECT_EQ(Ask(*c, 7, "hello"), "hello");
  EXPECT_EQ(Ask(*c, 7, ""), "");  // an empty frame is an empty datagram
  std::string big(60000, 'x');
  EXPECT_EQ(Ask(*c, 7, big), big);

  // A channel without a route is dropped, until the route appears.
  EXPECT_EQ(Ask(*c, 8, "nope", 200ms), std::nullopt);
  rig.mux->SetRoutes({{7, echo.Addr()}, {8, echo.Addr()}});
  EXPECT_EQ(Ask(*c, 8, "now"), "now");

  // A probe comes back byte for byte; short magic datagrams vanish.
  auto probe = base::HexDecode("4c570100ffff0102030405").value();
  (void)c->Write(probe);
  EXPECT_EQ(RecvWithin(*c, 1000ms), probe);
  (void)c->Write(base::HexDecode("4c570100").value());
  (void)c->Write(base::HexDecode("4c57010000").value());
  EXPECT_EQ(RecvWithin(*c, 200ms), std::nullopt);

  // Received: 4 routed + 1 unrouted + 1 probe = 6 (short ones are not counted);
  // forwarded: the 4 routed.
  auto st = rig.mux->Stats();
  EXPECT_EQ(st.udpRecv, 6u);
  EXPECT_EQ(st.udpFwd, 4u);

  auto pr = Probe(rig.Addr());
  ASSERT_TRUE(pr);
  EXPECT_TRUE(pr->ok);
  EXPECT_EQ(rig.mux->Stats().udpRecv, 7u);
}

TEST(RelayMux, ProbeOfSilentPortTimesOut) {
  auto silent = *net::ListenUDP("127.0.0.1:0");
  auto pr = Probe(silent->LocalAddr(), 300ms);
  ASSERT_TRUE(pr);
  EXPECT_FALSE(pr->ok);
  EXPECT_GE(pr->ms, 290);
  EXPECT_FALSE(Probe("not-an-address", 300ms).has_value());
}

TEST(RelayMux, OneSessionPerSourceAndChannel) {
  UDPEcho echo;
  MuxRig rig({{1, echo.Addr()}, {2, echo.Addr()}});
  auto a = rig.Client(), b = rig.Client();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(Ask(*a, 1, "a1"), "a1");
    EXPECT_EQ(Ask(*b, 1, "b1"), "b1");
    EXPECT_EQ(Ask(*a, 2, "a2"), "a2");
  }
  // a/1, b/1 and a/2 are three sessions, each with its own socket.
  EXPECT_EQ(echo.Ports().size(), 3u);
}

TEST(RelayMux, RawUDPGoesToPublicTarget) {
  UDPEcho echo("raw:");
  MuxRig rig({});
  auto c = rig.Client();
  (void)c->Write(base::AsBytes("ping"));
  EXPECT_EQ(RecvWithin(*c, 200ms), std::nullopt);  // no target: dropped
  rig.mux->SetRawUDP(echo.Addr());
  for (std::string_view s : {"ping", "LW", "LW\x01\x01zz"}) {
    (void)c->Write(base::AsBytes(s));
    auto r = RecvWithin(*c, 1000ms);
    ASSERT_TRUE(r) << s;
    EXPECT_EQ(Str(*r), "raw:" + std::string(s));
  }
  EXPECT_EQ(rig.mux->Stats().udpRecv, 0u);
  EXPECT_EQ(echo.Ports().size(), 1u);
}

// Tickets on UDP: (verifier, ticket datagram sent, for which channel) ->
// does channel 7 get through.
TEST(RelayMux, UDPTickets) {
  auto kp = *base::GenerateEd25519();
  const int64_t now = UnixNow();
  struct Case {
    std::string name;
    bool verifier;
    std::optional<base::Bytes> ticketDatagram;
    bool delivered;
  } cases[] = {
      {"no verifier, no ticket", false, std::nullopt, true},
      {"no verifier, ticket ignored", false, TicketDatagram(7, MakeTicketAt(kp.priv, 7, now)), true},
      {"verifier, no ticket", true, std::nullopt, false},
      {"verifier, valid ticket", true, TicketDatagram(7, MakeTicketAt(kp.priv, 7, now)), true},
      {"verifier, ticket with trailing bytes", true,
       [&] {
         auto d = TicketDatagram(7, MakeTicketAt(kp.priv, 7, now));
         d.resize(100, 0xEE);
         return d;
       }(),
       true},
      {"verifier, ticket for channel 8", true, TicketDatagram(8, MakeTicketAt(kp.priv, 8, now)), false},
      {"verifier, ticket of channel 8 claimed for 7", true, TicketDatagram(7, MakeTicketAt(kp.priv, 8, now)), false},
      {"verifier, expired ticket", true, TicketDatagram(7, MakeTicketAt(kp.priv, 7, now - 86400 - 5)), false},
      {"verifier, short ticket datagram", true,
       [&] {
         auto d = TicketDatagram(7, MakeTicketAt(kp.priv, 7, now));
         d.resize(79);
         return d;
       }(),
       false},
  };
  UDPEcho echo;
  for (const auto& c : cases) {
    MuxRig rig({{7, echo.Addr()}, {8, echo.Addr()}});
    if (c.verifier) {
      rig.mux->SetVerifyTicket([pub = kp.pub](uint16_t ch, std::span<const uint8_t> t) {
        return VerifyTicket(pub, ch, t);
      });
    }
    auto cl = rig.Client();
    if (c.ticketDatagram) (void)cl->Write(*c.ticketDatagram);
    auto got = Ask(*cl, 7, "x", c.delivered ? 1000ms : 200ms);
    EXPECT_EQ(got.has_value(), c.delivered) << c.name;
    auto st = rig.mux->Stats();
    EXPECT_EQ(st.udpRecv, c.ticketDatagram ? 2u : 1u) << c.name;
    EXPECT_EQ(st.udpFwd, c.delivered ? 1u : 0u) << c.name;
    if (c.verifier && c.name == "verifier, valid ticket") {
      // The admission belongs to this source: a new source port must show a ticket again.
      auto other = rig.Client();
      EXPECT_EQ(Ask(*other, 7, "y", 200ms), std::nullopt);
      (void)other->Write(*c.ticketDatagram);
      EXPECT_EQ(Ask(*other, 7, "y"), "y");
    }
  }
}

// An admission ends with its ticket's expiry, even for a live session.
TEST(RelayMux, TicketedEntriesExpireWithTicket) {
  auto kp = *base::GenerateEd25519();
  std::atomic<int64_t> clock{1'900'000'000};
  MuxOptions opt;
  opt.unixNow = [&] { return clock.load(); };
  UDPEcho echo;
  MuxRig rig({{7, echo.Addr()}}, opt);
  rig.mux->SetVerifyTicket([&, pub = kp.pub](uint16_t ch, std::span<const uint8_t> t) {
    return VerifyTicketAt(pub, ch, t, clock.load());
  });
  auto c = rig.Client();
  (void)c->Write(TicketDatagram(7, MakeTicketAt(kp.priv, 7, clock.load())));
  EXPECT_EQ(Ask(*c, 7, "a"), "a");
  clock += 86400;  // expiry equals now: still valid
  EXPECT_EQ(Ask(*c, 7, "b"), "b");
  clock += 1;
  EXPECT_EQ(Ask(*c, 7, "c", 200ms), std::nullopt);
  (void)c->Write(TicketDatagram(7, MakeTicketAt(kp.priv, 7, clock.load())));
  EXPECT_EQ(Ask(*c, 7, "d"), "d");
}

// Sessions are closed after their idle time, so the service sees a new
// source port; steady traffic keeps them.
TEST(RelayMux, IdleSessionsAreCleaned) {
  MuxOptions opt;
  opt.cleanupEvery = 50ms;
  opt.idleAfter = 200ms;
  UDPEcho echo;
  MuxRig rig({{7, echo.Addr()}}, opt);
  auto c = rig.Client();
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(Ask(*c, 7, "k"), "k");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(echo.Ports().size(), 1u);
  std::this_thread::sleep_for(400ms);  // idle (200 ms) plus at most one tick
  EXPECT_EQ(Ask(*c, 7, "again"), "again");
  EXPECT_EQ(echo.Ports().size(), 2u);
}

// A route changed while traffic flows takes effect for the open session too.
TEST(RelayMux, RouteChangeDuringTraffic) {
  UDPEcho a("A"), b("B");
  MuxRig rig({{7, a.Addr()}, {9, a.Addr()}});
  auto c = rig.Client();
  std::atomic<bool> stop{false};
  EXPECT_EQ(Ask(*c, 9, "keep"), "Akeep");
  // Changing channel 7 only leaves channel 9's session alone.
  std::thread changer([&] {
    std::this_thread::sleep_for(100ms);
    rig.mux->SetRoutes({{7, b.Addr()}, {9, a.Addr()}});
  });
  std::string last;
  int replies = 0;
  auto until = base::Clock::now() + 3s;
  while (base::Clock::now() < until) {
    auto r = Ask(*c, 7, "x", 500ms);
    if (r) {
      replies++;
      last = *r;
      if (last == "Bx") break;
    }
    std::this_thread::sleep_for(5ms);
  }
  changer.join();
  EXPECT_EQ(last, "Bx");
  EXPECT_GT(replies, 3);
  EXPECT_EQ(Ask(*c, 9, "keep"), "Akeep");
  EXPECT_EQ(a.Ports().size(), 2u);  // the 7 and 9 sessions, not a new one for 9
}

// TCP: (verifier, ticket length) -> routed or closed.
TEST(RelayMux, TCPPreambles) {
  auto kp = *base::GenerateEd25519();
  auto good = MakeTicket(kp.priv, 7);
  TCPService svc;
  struct Case {
    std::string name;
    bool verifier;
    base::Bytes preamble;
    bool routed;
  } cases[] = {
      {"L=0, no verifier", false, Preamble(7, {}), true},
      {"L=72, no verifier", false, Preamble(7, good), true},
      {"L=144, no verifier", false, Preamble(7, base::Bytes(144, 1)), true},
      {"L=0, verifier", true, Preamble(7, {}), false},
      {"L=72 valid, verifier", true, Preamble(7, good), true},
      {"L=72 other channel, verifier", true, Preamble(8, good), false},
      {"L=144, verifier", true, Preamble(7, base::Bytes(144, 1)), false},
      {"no route", false, Preamble(5, {}), false},
  };
  // L = 145 is written by hand: the builder never makes it.
  base::Bytes l145 = Preamble(7, {});
  l145[7] = 145;
  l145.resize(8 + 145, 1);
  for (const auto& c : cases) {
    MuxRig rig({{7, svc.Addr()}, {8, svc.Addr()}});
    if (c.verifier) {
      rig.mux->SetVerifyTicket([pub = kp.pub](uint16_t ch, std::span<const uint8_t> t) {
        return VerifyTicket(pub, ch, t);
      });
    }
    auto conn = *net::DialTCP(rig.Addr(), 1s);
    conn->SetDeadline(base::Clock::now() + 2s);
    base::Bytes msg = c.preamble;
    std::string payload = "payload-" + c.name;
    msg.insert(msg.end(), payload.begin(), payload.end());
    (void)conn->Write(std::span<const uint8_t>(msg));
    std::vector<uint8_t> buf(payload.size());
    auto st = net::ReadFull(*conn, buf);
    EXPECT_EQ(st.has_value(), c.routed) << c.name;
    if (st) {
      EXPECT_EQ(Str(buf), payload) << c.name;
    }
  }
  MuxRig rig({{7, svc.Addr()}});
  auto conn = *net::DialTCP(rig.Addr(), 1s);
  conn->SetDeadline(base::Clock::now() + 2s);
  (void)conn->Write(std::span<const uint8_t>(l145));
  uint8_t b;
  auto r = conn->Read(std::span<uint8_t>(&b, 1));
  EXPECT_TRUE(!r || *r == 0) << "L=145 must close";
}

TEST(RelayMux, RawTCPReplaysFirstBytesAndCarriesHalfClose) {
  TCPService svc(TCPService::Count);
  MuxRig rig({});
  rig.mux->SetRawTCP(svc.Addr());
  auto conn = *net::DialTCP(rig.Addr(), 1s);
  conn->SetDeadline(base::Clock::now() + 3s);
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  (void)conn->Write(req);
  (void)conn->CloseWrite();
  std::string got;
  std::vector<uint8_t> buf(256);
  for (;;) {
    auto n = conn->Read(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, "got " + std::to_string(req.size()));
  ASSERT_EQ(svc.Heads().size(), 1u);
  EXPECT_EQ(svc.Heads()[0], req);

  // Fewer than six bytes are never passed on; the connection ends with the client.
  auto shortc = *net::DialTCP(rig.Addr(), 1s);
  (void)shortc->Write("abc");
  std::this_thread::sleep_for(100ms);
  (void)shortc->Close();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(svc.Heads().size(), 1u);
}

TEST(RelayMux, StopEndsEverything) {
  UDPEcho echo;
  TCPService svc;
  auto rig = std::make_unique<MuxRig>(std::vector<Route>{{7, echo.Addr()}, {8, svc.Addr()}});
  auto c = rig->Client();
  EXPECT_EQ(Ask(*c, 7, "hi"), "hi");
  auto conn = *net::DialTCP(rig->Addr(), 1s);
  (void)conn->Write(std::span<const uint8_t>(Preamble(8, {})));
  (void)conn->Write("abc");
  uint8_t buf[3];
  conn->SetDeadline(base::Clock::now() + 2s);
  ASSERT_TRUE(net::ReadFull(*conn, buf));
  auto t0 = base::Clock::now();
  rig.reset();  // Stop, then Start must return: sessions and TCP connections closed
  EXPECT_LT(base::Clock::now() - t0, 2s);
  auto r = conn->Read(std::span<uint8_t>(buf, 1));
  EXPECT_TRUE(!r || *r == 0);
}

}  // namespace
}  // namespace relay

namespace relay {
namespace {

// Replies of the service keep a session alive while the joiner is silent.
TEST(RelayMux, ServiceRepliesKeepSessionAlive) {
  MuxOptions opt;
  opt.cleanupEvery = 50ms;
  opt.idleAfter = 200ms;
  // A service that answers "stream" with a datagram every 50 ms for 600 ms.
  auto svc = *net::ListenUDP("127.0.0.1:0");
  std::set<uint16_t> ports;
  std::mutex mu;
  std::thread th([&] {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      net::Endpoint from;
      auto n = svc->ReadFrom(buf, &from);
      if (!n) return;
      {
        std::lock_guard l(mu);
        ports.insert(from.port);
      }
      if (Str(std::span<const uint8_t>(buf.data(), *n)) != "stream") continue;
      for (int i = 0; i < 12; i++) {
        (void)svc->WriteTo(base::AsBytes("tick"), from);
        std::this_thread::sleep_for(50ms);
      }
    }
  });
  {
    MuxRig rig({{7, svc->LocalAddr()}}, opt);
    auto c = rig.Client();
    (void)c->Write(F(7, "stream"));
    // 600 ms of replies, three idle times, and not a datagram from the joiner.
    int ticks = 0;
    while (ticks < 12 && RecvWithin(*c, 300ms)) ticks++;
    EXPECT_EQ(ticks, 12);
    (void)c->Write(F(7, "after"));
    std::this_thread::sleep_for(100ms);
    std::lock_guard l(mu);
    EXPECT_EQ(ports.size(), 1u) << "the session was closed although its service was talking";
  }
  (void)svc->Close();
  th.join();
}

// A connection that never sends its first bytes is closed after the preamble time.
TEST(RelayMux, SilentTCPConnectionIsClosed) {
  MuxOptions opt;
  opt.preambleTimeout = 200ms;
  MuxRig rig({}, opt);
  auto conn = *net::DialTCP(rig.Addr(), 1s);
  conn->SetReadDeadline(base::Clock::now() + 3s);
  auto t0 = base::Clock::now();
  uint8_t b;
  auto r = conn->Read(std::span<uint8_t>(&b, 1));
  EXPECT_TRUE(!r || *r == 0);
  EXPECT_FALSE(!r && net::IsTimeout(r.error())) << "still open after 3 s";
  EXPECT_GE(base::Clock::now() - t0, 150ms);
}

}  // namespace
}  // namespace relay
