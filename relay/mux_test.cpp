#include "relay/mux.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "relay/frame.h"
#include "relay/relay_testing.h"
#include "tests/testutil.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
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
// An answer that must come gets a generous wait, since only a failure waits
// it out; a case that expects none passes a short one.
std::optional<std::string> Ask(net::UDPConn& c, uint16_t ch, std::string_view s,
                               std::chrono::milliseconds wait = 10s) {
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
  EXPECT_EQ(RecvWithin(*c, 10s), probe);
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
    auto r = RecvWithin(*c, 10s);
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
      rig.mux->SetVerifyTicket(
          [pub = kp.pub](uint16_t ch, std::span<const uint8_t> t) { return VerifyTicket(pub, ch, t); });
    }
    auto cl = rig.Client();
    if (c.ticketDatagram) (void)cl->Write(*c.ticketDatagram);
    auto got = Ask(*cl, 7, "x", c.delivered ? 10s : 200ms);
    EXPECT_EQ(got.has_value(), c.delivered) << c.name;
    // A refused datagram leaves no answer to wait for, so wait until the mux
    // has taken in everything sent before reading its counts.
    const uint64_t sent = c.ticketDatagram ? 2u : 1u;
    EXPECT_TRUE(Eventually([&] { return rig.mux->Stats().udpRecv >= sent; }, 10s)) << c.name;
    auto st = rig.mux->Stats();
    EXPECT_EQ(st.udpRecv, sent) << c.name;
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
  rig.mux->SetVerifyTicket(
      [&, pub = kp.pub](uint16_t ch, std::span<const uint8_t> t) { return VerifyTicketAt(pub, ch, t, clock.load()); });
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
  // The idle time is ten of the traffic's paces, so a loaded machine that
  // delays an answer does not end the session on its own.
  MuxOptions opt;
  opt.cleanupEvery = 50ms;
  opt.idleAfter = 1s;
  UDPEcho echo;
  MuxRig rig({{7, echo.Addr()}}, opt);
  auto c = rig.Client();
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(Ask(*c, 7, "k"), "k");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(echo.Ports().size(), 1u);
  ASSERT_TRUE(Eventually([&] { return rig.mux->Stats().sessions == 0; })) << "the idle session was kept";
  EXPECT_EQ(Ask(*c, 7, "again"), "again");
  EXPECT_EQ(echo.Ports().size(), 2u);
}

// A route changed while traffic flows takes effect for the open session too.
TEST(RelayMux, RouteChangeDuringTraffic) {
  UDPEcho a("A"), b("B");
  MuxRig rig({{7, a.Addr()}, {9, a.Addr()}});
  auto c = rig.Client();
  EXPECT_EQ(Ask(*c, 9, "keep"), "Akeep");
  // Changing channel 7 only leaves channel 9's session alone.
  std::atomic<int> replies{0};
  std::thread changer([&] {
    (void)Eventually([&] { return replies.load() >= 3; }, 20s);
    rig.mux->SetRoutes({{7, b.Addr()}, {9, a.Addr()}});
  });
  std::string last;
  // Ends on the first answer from the new route; the bound is for a failure.
  auto until = base::Clock::now() + 30s;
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
      rig.mux->SetVerifyTicket(
          [pub = kp.pub](uint16_t ch, std::span<const uint8_t> t) { return VerifyTicket(pub, ch, t); });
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

// A relay TCP connection already carried ends when a new check refuses the
// ticket it showed; one whose ticket still passes goes on.
TEST(RelayMux, RevokedTicketClosesItsTCPConnections) {
  auto kp = *base::GenerateEd25519();
  const int64_t now = UnixNow();
  const base::Bytes kept = MakeTicketAt(kp.priv, 7, now), revoked = MakeTicketAt(kp.priv, 7, now - 1);
  TCPService svc;
  MuxRig rig({{7, svc.Addr()}});
  auto check = [pub = kp.pub](std::optional<base::Bytes> out) {
    return [pub, out](uint16_t ch, std::span<const uint8_t> t) {
      return VerifyTicket(pub, ch, t) && !(out && std::equal(t.begin(), t.end(), out->begin(), out->end()));
    };
  };
  rig.mux->SetVerifyTicket(check(std::nullopt));
  auto open = [&](const base::Bytes& ticket) {
    auto c = *net::DialTCP(rig.Addr(), 1s);
    c->SetDeadline(base::Clock::now() + 5s);
    (void)c->Write(std::span<const uint8_t>(Preamble(7, ticket)));
    return c;
  };
  auto echoes = [](net::Conn& c, std::string_view s) {
    if (!c.Write(s)) return false;
    std::vector<uint8_t> buf(s.size());
    return net::ReadFull(c, buf).has_value() && Str(buf) == s;
  };
  auto a = open(revoked), b = open(kept);
  ASSERT_TRUE(echoes(*a, "a1"));
  ASSERT_TRUE(echoes(*b, "b1"));
  ASSERT_EQ(rig.mux->Stats().sessions, 2u);

  rig.mux->SetVerifyTicket(check(revoked));
  uint8_t one;
  auto r = a->Read(std::span<uint8_t>(&one, 1));
  EXPECT_TRUE(r ? *r == 0 : !net::IsTimeout(r.error())) << "the revoked ticket's connection stays open";
  EXPECT_TRUE(echoes(*b, "b2")) << "a connection with a good ticket was closed";
  EXPECT_TRUE(Eventually([&] { return rig.mux->Stats().sessions == 1; }));
  // The ticket is refused from now on, also for a new connection.
  auto again = open(revoked);
  r = again->Read(std::span<uint8_t>(&one, 1));
  EXPECT_TRUE(r ? *r == 0 : !net::IsTimeout(r.error()));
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
  ASSERT_TRUE(Eventually([&] { return rig.mux->Stats().sessions == 1; }));
  (void)shortc->Close();
  ASSERT_TRUE(Eventually([&] { return rig.mux->Stats().sessions == 0; })) << "the connection outlived its client";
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
  // The idle time is ten of the service's paces, so a loaded machine that
  // delays a reply or two does not end the session on its own.
  MuxOptions opt;
  opt.cleanupEvery = 50ms;
  opt.idleAfter = 1s;
  constexpr int kTicks = 40;
  // A service that answers "stream" with a datagram every 100 ms for 4 s.
  auto svc = *net::ListenUDP("127.0.0.1:0");
  std::set<uint16_t> ports;
  int received = 0;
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
        received++;
      }
      if (Str(std::span<const uint8_t>(buf.data(), *n)) != "stream") continue;
      for (int i = 0; i < kTicks; i++) {
        (void)svc->WriteTo(base::AsBytes("tick"), from);
        std::this_thread::sleep_for(100ms);
      }
    }
  });
  {
    MuxRig rig({{7, svc->LocalAddr()}}, opt);
    auto c = rig.Client();
    (void)c->Write(F(7, "stream"));
    // 4 s of replies, four idle times, and not a datagram from the joiner.
    int ticks = 0;
    while (ticks < kTicks && RecvWithin(*c, 10s)) ticks++;
    EXPECT_EQ(ticks, kTicks);
    (void)c->Write(F(7, "after"));
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard l(mu);
      return received == 2;
    }));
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

// Caps of 4 sessions overall and 3 per channel: a newcomer past either cap is
// refused and counted, the admitted sessions keep being served, and a slot
// freed by an idle session is taken by the next newcomer.
TEST(RelayMuxLimits, SessionCapsOverallAndPerChannel) {
  MuxOptions opt;
  opt.maxSessions = 4;
  opt.maxChannelSessions = 3;
  opt.cleanupEvery = 50ms;
  opt.idleAfter = 1s;
  UDPEcho echo;
  TCPService svc;
  MuxRig rig({{1, echo.Addr()}, {2, echo.Addr()}, {3, svc.Addr()}}, opt);
  std::vector<net::UDPConnPtr> on1;
  for (int i = 0; i < 3; i++) {
    on1.push_back(rig.Client());
    EXPECT_EQ(Ask(*on1.back(), 1, "in"), "in") << i;
  }
  auto fourth = rig.Client();
  EXPECT_EQ(Ask(*fourth, 1, "full", 200ms), std::nullopt) << "channel 1 holds 3";
  EXPECT_EQ(rig.mux->Stats().refused, 1u);
  EXPECT_EQ(Ask(*fourth, 2, "other"), "other") << "channel 2 has room";
  auto fifth = rig.Client();
  EXPECT_EQ(Ask(*fifth, 2, "full", 200ms), std::nullopt) << "4 overall";
  // A TCP connection over the cap is closed before it sends anything.
  auto conn = *net::DialTCP(rig.Addr(), 1s);
  conn->SetReadDeadline(base::Clock::now() + 2s);
  uint8_t b;
  auto r = conn->Read(std::span<uint8_t>(&b, 1));
  EXPECT_TRUE(r && *r == 0) << "a connection over the cap must be closed at once";
  auto st = rig.mux->Stats();
  EXPECT_EQ(st.sessions, 4u);
  EXPECT_EQ(st.refused, 3u);
  for (auto& c : on1) EXPECT_EQ(Ask(*c, 1, "still"), "still");
  // The first session goes idle while the others talk: its slot is the
  // newcomer's.
  ASSERT_TRUE(Eventually([&] {
    for (size_t i = 1; i < on1.size(); i++) (void)Ask(*on1[i], 1, "k");
    (void)Ask(*fourth, 2, "k");
    return rig.mux->Stats().sessions == 3;
  }));
  EXPECT_EQ(Ask(*fifth, 1, "now"), "now");
}

// One ticket admits two source addresses: a third is refused and counted
// without pushing out the two, another ticket has a quota of its own, and an
// address that goes idle gives its place back.
TEST(RelayMuxLimits, TicketAdmitsBoundedAddresses) {
  auto kp = *base::GenerateEd25519();
  MuxOptions opt;
  opt.maxTicketAddrs = 2;
  opt.cleanupEvery = 50ms;
  opt.idleAfter = 1s;
  UDPEcho echo;
  MuxRig rig({{7, echo.Addr()}}, opt);
  rig.mux->SetVerifyTicket(
      [pub = kp.pub](uint16_t ch, std::span<const uint8_t> t) { return VerifyTicket(pub, ch, t); });
  auto ticket = TicketDatagram(7, MakeTicketAt(kp.priv, 7, UnixNow()));
  auto other = TicketDatagram(7, MakeTicketAt(kp.priv, 7, UnixNow() - 1));
  auto a = rig.Client(), b = rig.Client(), c = rig.Client(), d = rig.Client();
  for (auto* cl : {&a, &b, &c}) (void)(*cl)->Write(ticket);
  EXPECT_EQ(Ask(*a, 7, "a"), "a");
  EXPECT_EQ(Ask(*b, 7, "b"), "b");
  EXPECT_EQ(Ask(*c, 7, "c", 200ms), std::nullopt);
  EXPECT_EQ(rig.mux->Stats().ticketRefused, 1u);
  (void)a->Write(ticket);  // a resend from an admitted address costs no place
  EXPECT_EQ(Ask(*a, 7, "a"), "a");
  (void)d->Write(other);
  EXPECT_EQ(Ask(*d, 7, "d"), "d");
  // a goes quiet; b keeps talking. Once a's session is gone its place is free.
  ASSERT_TRUE(Eventually([&] {
    (void)Ask(*b, 7, "b");
    (void)Ask(*d, 7, "d");
    return rig.mux->Stats().sessions == 2;
  }));
  EXPECT_TRUE(Eventually([&] {
    (void)c->Write(ticket);
    return Ask(*c, 7, "c", 100ms) == "c";
  })) << "the idle address still holds its place";
  EXPECT_EQ(Ask(*b, 7, "b"), "b");
}

// The TCP idle limit: (what moves, on which route) -> the connection is
// closed once nothing has moved for the limit, and not before.
TEST(RelayMuxLimits, TCPIdleLimit) {
  struct Case {
    std::string name;
    TCPService::Mode svc;
    bool raw;
    bool clientTalks;  // the joiner sends a byte every 50 ms for 600 ms
  } cases[] = {
      {"silent both ways", TCPService::Echo, false, false},
      {"silent unframed", TCPService::Echo, true, false},
      {"joiner talks", TCPService::Echo, false, true},
      {"service talks, joiner silent", TCPService::Tick, false, false},
  };
  for (const auto& c : cases) {
    MuxOptions opt;
    opt.tcpIdle = 400ms;  // eight times the pace of the talking side
    TCPService svc(c.svc);
    MuxRig rig({{7, svc.Addr()}}, opt);
    if (c.raw) rig.mux->SetRawTCP(svc.Addr());
    auto conn = *net::DialTCP(rig.Addr(), 1s);
    auto t0 = base::Clock::now();
    (void)conn->Write(c.raw ? base::Bytes(6, 'r') : Preamble(7, {}));
    size_t got = 0;
    std::vector<uint8_t> buf(64);
    if (c.clientTalks) {
      for (int i = 0; i < 12; i++) {
        conn->SetDeadline(base::Clock::now() + 1s);
        uint8_t b;
        if (conn->Write("x") && net::ReadFull(*conn, std::span<uint8_t>(&b, 1))) got++;
        std::this_thread::sleep_for(50ms);  // the joiner's pace, not a wait for the mux
      }
    }
    conn->SetReadDeadline(base::Clock::now() + 3s);
    bool activeUntilClose = true;
    for (;;) {
      auto n = conn->Read(buf);
      if (n && *n > 0) {
        got += *n;
        continue;
      }
      activeUntilClose = n.has_value() || !net::IsTimeout(n.error());
      break;
    }
    auto closedAt = base::Clock::now();
    EXPECT_TRUE(activeUntilClose) << c.name << ": still open 3 s after the last byte";
    auto lived = closedAt - t0;
    bool traffic = c.clientTalks || c.svc == TCPService::Tick;
    EXPECT_GE(lived, traffic ? 900ms : 380ms) << c.name << ": closed while bytes moved";
    EXPECT_GE(got, traffic ? 12u : 0u) << c.name;
    EXPECT_TRUE(Eventually([&] { return rig.mux->Stats().sessions == 0; })) << c.name;
  }
}

// Runs a flood client in a process of its own (python3 sockets): `tcp`
// connections with a preamble for channel 9, then `udp` source ports on each
// of the given channels, each sending a framed datagram every 20 ms. It
// holds every socket until End, then exits.
class FloodClient {
 public:
  FloodClient(const std::string& addr, int tcp, int udp, std::vector<uint16_t> udpChannels)
      : dir_("flood"), stop_(dir_ / "stop") {
    std::string chans;
    for (auto ch : udpChannels) chans += (chans.empty() ? "" : ",") + std::to_string(ch);
    auto ep = *net::Endpoint::Parse(addr);
    std::string script = R"(
import os, socket, sys, time
host, port, ntcp, nudp, chans, stop = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
held = []
pre = bytes([0x4c, 0x57, 1, 0, 0, 9, 0, 0])
for i in range(ntcp):
    s = socket.create_connection((host, port))
    s.sendall(pre + b"flood")
    held.append(s)
udp = []
for ch in [int(c) for c in chans.split(",")]:
    for i in range(nudp):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.connect((host, port))
        udp.append((s, bytes([0x4c, 0x57, 1, 0, ch >> 8, ch & 255]) + b"flood"))
# Every source port sends again every 20 ms until told to stop, so the
# sessions held stay busy and the ports refused keep knocking.
end = time.time() + 60
rounds = 0
while not os.path.exists(stop) and time.time() < end:
    for s, d in udp:
        try:
            s.send(d)
        except OSError:
            pass
    rounds += 1
    if rounds == 3:
        print("sent", flush=True)
    time.sleep(0.02)
)";
    std::string path = dir_ / "flood.py";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    std::string cmd = "python3 " + path + " " + ep.IP() + " " + std::to_string(ep.port) + " " + std::to_string(tcp) +
                      " " + std::to_string(udp) + " " + chans + " " + stop_;
    p_ = ::popen(cmd.c_str(), "r");
  }
  // Blocks until every socket of the flood has been opened and has sent three times.
  bool Sent() {
    char line[64];
    return p_ && std::fgets(line, sizeof(line), p_) && std::string(line) == "sent\n";
  }
  // Closes every flood socket (the process exits).
  void End() {
    if (!p_) return;
    std::FILE* f = std::fopen(stop_.c_str(), "w");
    if (f) std::fclose(f);
    ::pclose(p_);
    p_ = nullptr;
  }
  ~FloodClient() { End(); }

 private:
  testutil::TempDir dir_;
  std::string stop_;
  FILE* p_ = nullptr;
};

// Sessions and connections past the cap from one client while an admitted
// joiner keeps exchanging UDP and TCP traffic: the joiner is answered
// throughout, threads and descriptors stay under a bound, and both come back
// to their resting level once the flood ends.
TEST(RelayMuxLimits, FloodPastTheCap) {
  LW_REQUIRE_PEER(testutil::Have("python3"), "python3 is not installed");
  constexpr size_t kCap = 64, kPerChannel = 48;
  MuxOptions opt;
  opt.maxSessions = kCap;
  opt.maxChannelSessions = kPerChannel;
  opt.cleanupEvery = 50ms;
  opt.idleAfter = 2s;  // the flood's sessions are held until it has been looked at
  UDPEcho echo7, echo8;
  TCPService svc;
  MuxRig rig({{7, echo7.Addr()}, {8, echo8.Addr()}, {9, svc.Addr()}}, opt);

  // The joiner: one UDP session on channel 7 and one TCP connection on 9.
  auto joiner = rig.Client();
  ASSERT_EQ(Ask(*joiner, 7, "hello"), "hello");
  auto jt = *net::DialTCP(rig.Addr(), 1s);
  (void)jt->Write(std::span<const uint8_t>(Preamble(9, {})));
  auto tcpEcho = [&](std::string_view s) {
    jt->SetDeadline(base::Clock::now() + 2s);
    std::vector<uint8_t> buf(s.size());
    return jt->Write(s) && net::ReadFull(*jt, buf) && Str(buf) == s;
  };
  ASSERT_TRUE(tcpEcho("hello"));
  ASSERT_EQ(rig.mux->Stats().sessions, 2u);

  // While the flood runs the joiner asks again and again.
  std::atomic<bool> flooding{true};
  std::atomic<int> asked{0}, unanswered{0};
  std::atomic<size_t> maxThreads{0}, maxFds{0};
  std::thread prober([&] {
    while (flooding.load()) {
      asked++;
      if (Ask(*joiner, 7, "probe") != "probe" || !tcpEcho("probe")) unanswered++;
      maxThreads = std::max(maxThreads.load(), testing::ThreadCount());
      maxFds = std::max(maxFds.load(), testing::FdCount());
    }
  });
  ASSERT_TRUE(Eventually([&] { return asked.load() >= 2; }));
  const size_t restThreads = testing::ThreadCount(), restFds = testing::FdCount();
  // The bound holds the mux's share (a TCP pair: two threads of the mux and
  // one of the service, three sockets with their wake-up descriptors; a UDP
  // session: one thread and one socket) and a few spare.
  const size_t threadBound = restThreads + 3 * kCap + 8, fdBound = restFds + 6 * kCap + 16;
  constexpr int kTCP = 10, kUDP = 150;
  {
    FloodClient flood(rig.Addr(), kTCP, kUDP, {7, 8});
    EXPECT_TRUE(flood.Sent());
    const size_t mustRefuse = size_t(kTCP + 2 * kUDP) - (kCap - 2);
    EXPECT_TRUE(Eventually([&] { return rig.mux->Stats().refused >= mustRefuse; }, 10s));
    const int askedBefore = asked.load();
    EXPECT_TRUE(Eventually([&] { return asked.load() >= askedBefore + 10; }, 10s));
    auto st = rig.mux->Stats();
    EXPECT_EQ(st.sessions, kCap) << "held at the cap";
    EXPECT_EQ(echo7.Ports().size(), kPerChannel) << "channel 7 holds its own cap";
    flood.End();
  }
  // Back to rest: the flood's TCP connections end with their client, its UDP
  // sessions with the idle time; the joiner is still served.
  EXPECT_TRUE(Eventually([&] { return rig.mux->Stats().sessions == 2; }, 10s));
  EXPECT_TRUE(Eventually([&] { return testing::ThreadCount() <= restThreads && testing::FdCount() <= restFds; }, 10s))
      << "threads " << testing::ThreadCount() << "/" << restThreads << ", fds " << testing::FdCount() << "/" << restFds;
  flooding = false;
  prober.join();
  EXPECT_EQ(unanswered.load(), 0) << "of " << asked.load() << " asked during the flood";
  EXPECT_LE(maxThreads.load(), threadBound);
  EXPECT_LE(maxFds.load(), fdBound);
  EXPECT_EQ(Ask(*joiner, 7, "after"), "after");
  EXPECT_TRUE(tcpEcho("after"));
}

}  // namespace
}  // namespace relay
