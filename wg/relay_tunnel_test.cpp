// The relay port as the host really serves it: the mux on the tunnel's own
// sockets (our device and its in-memory stack), a wireguard-go node in a
// network namespace as the far side, and joiners in that namespace reaching
// the tunnel address with the kernel's stack: framed UDP both ways, TCP behind
// the preamble, our joiner proxy, and tickets once the host demands them.
#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "relay/frame.h"
#include "relay/joiner.h"
#include "relay/mux.h"
#include "relay/relay_testing.h"
#include "wg/netns_test.h"
#include "wg/wg.h"

namespace {

using namespace std::chrono_literals;
using relay::testing::RecvWithin;
using relay::testing::Str;

constexpr const char* kRelay = "10.9.40.5:4000";  // the relay port on our tunnel address

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 13 + seed + i / 251) & 0xff);
  return s;
}

// Sends a frame and returns the payload of the framed answer on the same
// channel ("<...>" for anything else, nullopt when none comes in `wait`).
std::optional<std::string> Ask(net::UDPConn& c, uint16_t ch, std::string_view s, std::chrono::milliseconds wait) {
  if (!c.Write(relay::Frame(ch, base::AsBytes(s)))) return "<write failed>";
  auto r = RecvWithin(c, wait);
  if (!r) return std::nullopt;
  if (!relay::IsRelayReply(*r)) return "<unframed>";
  if (relay::GetU16(r->data() + 4) != ch) return "<other channel>";
  return Str(std::span<const uint8_t>(*r).subspan(relay::kHeaderLen));
}

// Writes `data` (then half-closes) from a second thread and reads until the
// far end closes; returns what came back (a reset ends it like a close, so a
// cut answer shows as a short one).
std::string Exchange(const net::ConnPtr& c, const std::string& data) {
  c->SetDeadline(base::Clock::now() + 30s);
  std::thread w([&] {
    (void)c->Write(data);
    (void)c->CloseWrite();
  });
  std::string got;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = c->Read(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  w.join();
  (void)c->Close();
  return got;
}

TEST(RelayTunnel, MuxServesRelayPortOnTunnelAddress) {
  const std::string why = wgtest::PeerMissing();
  LW_REQUIRE_PEER(why.empty(), why);
  auto me = identity::Generate();
  auto node = base::GenerateX25519();
  auto tk = base::GenerateEd25519();
  ASSERT_TRUE(me && node && tk);
  wgtest::GoPeer peer("lwtRelay");
  ASSERT_TRUE(peer.Up(fmt::format("--key {} --port 51840 --addr 10.9.40.1/24 --peer {} --allowed 10.9.40.5/32",
                                  base::Base64Encode(node->priv), base::Base64Encode(me->WGPublic))));

  // The device's UDP socket is made inside the namespace, next to wireguard-go.
  wg::ManagerPtr m;
  {
    wgtest::InNetns ns(peer.name());
    ASSERT_TRUE(ns.ok());
    wg::InfraToken tok;
    tok.NodeEndpoint = "127.0.0.1:51840";
    tok.ServerWGPub = node->pub;
    tok.AssignedIP = "10.9.40.5/32";
    auto started = wg::Start(base::Context::Background(), *me, tok);
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    m = started->first;
  }

  // Host side, in this process's own namespace: services on loopback that the
  // namespace cannot reach, and the mux on the tunnel's sockets.
  relay::testing::UDPEcho udpEcho("u:");
  relay::testing::TCPService tcpEcho;
  auto pu = m->ListenPacket(kRelay);
  ASSERT_TRUE(pu.has_value()) << pu.error().Text();
  auto pl = m->Listen(kRelay);
  ASSERT_TRUE(pl.has_value()) << pl.error().Text();
  auto mux = relay::Mux::New(*pu, *pl, {{7, udpEcho.Addr()}, {8, tcpEcho.Addr()}});
  std::thread muxThread([mux] { mux->Start(); });
  // Ends the mux and the tunnel also when a check below gives up early.
  struct Teardown {
    std::shared_ptr<relay::Mux> mux;
    std::thread& th;
    wg::ManagerPtr m;
    ~Teardown() {
      mux->Stop();
      th.join();  // Start returns only once the tunnel sockets and every session ended
      m->Close();
    }
  } teardown{mux, muxThread, m};

  int hellos = 0;
  {
    // Joiner side: the kernel's stack in the namespace, through wireguard-go.
    wgtest::InNetns ns(peer.name());
    ASSERT_TRUE(ns.ok());

    // Framed UDP by hand; the first datagram also brings up the tunnel, so it may wait for the handshake.
    auto c = net::DialUDP(kRelay);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    // Sent again each second until answered, for as long as a busy machine
    // may take over the handshake.
    std::optional<std::string> first;
    for (auto until = base::Clock::now() + 60s; !first && base::Clock::now() < until;) {
      hellos++;
      first = Ask(**c, 7, "hello", 1000ms);
    }
    EXPECT_EQ(first, "u:hello");
    // Up to the largest datagram the stack reassembles (its build keeps at
    // most ten fragments, about 14 KB at the tunnel's MTU); larger ones are
    // dropped on the way in.
    for (size_t size : {0, 1, 1300, 4000, 12000}) {
      std::string p = Pattern(size, int(size));
      auto r = Ask(**c, 7, p, 15s);
      EXPECT_TRUE(r.has_value()) << "no echo of " << size << " bytes";
      if (!r) continue;
      EXPECT_TRUE(*r == "u:" + p) << size << " bytes came back as " << r->size();
    }
    // The probe is echoed by the mux itself, with the kernel's stack asking.
    auto probe = relay::Probe(kRelay, 15s);
    ASSERT_TRUE(probe.has_value()) << probe.error().Text();
    EXPECT_TRUE(probe->ok);
    // A channel without a route gets nothing back.
    EXPECT_EQ(Ask(**c, 9, "nowhere", 300ms), std::nullopt);

    // TCP behind the preamble by hand, a megabyte each way, half-close carried.
    auto t = net::DialTCP(kRelay, 10s);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    std::string big = Pattern(1 << 20, 3);
    base::Bytes pre = relay::Preamble(8, {});
    std::string msg(pre.begin(), pre.end());
    EXPECT_TRUE(Exchange(*t, msg + big) == big);

    // Our joiner proxy, one per channel, in the namespace.
    auto ju = relay::JoinerProxy::NewJoinerDual(7, kRelay, 0);
    ASSERT_TRUE(ju.has_value()) << ju.error().Text();
    auto local = net::DialUDP(base::JoinHostPort("127.0.0.1", (*ju)->LocalPort()));
    ASSERT_TRUE(local.has_value());
    for (std::string p : {std::string("via proxy"), Pattern(3000, 5)}) {
      (void)(*local)->Write(base::AsBytes(p));
      auto r = RecvWithin(**local, 15s);
      ASSERT_TRUE(r.has_value()) << "no echo through the joiner proxy";
      EXPECT_TRUE(Str(*r) == "u:" + p);
    }
    auto jt = relay::JoinerProxy::NewJoinerDual(8, kRelay, 0);
    ASSERT_TRUE(jt.has_value()) << jt.error().Text();
    std::string localTCP = base::JoinHostPort("127.0.0.1", (*jt)->LocalPort());
    auto lt = net::DialTCP(localTCP, 15s);
    ASSERT_TRUE(lt.has_value());
    std::string mid = Pattern(256 << 10, 9);
    EXPECT_TRUE(Exchange(*lt, mid) == mid);

    // The host now demands tickets.
    mux->SetVerifyTicket(
        [pub = tk->pub](uint16_t ch, std::span<const uint8_t> t) { return relay::VerifyTicket(pub, ch, t); });
    auto c2 = net::DialUDP(kRelay);
    ASSERT_TRUE(c2.has_value());
    EXPECT_EQ(Ask(**c2, 7, "no ticket", 500ms), std::nullopt);
    ASSERT_TRUE((*c2)->Write(relay::TicketDatagram(7, relay::MakeTicket(tk->priv, 8))).has_value());
    EXPECT_EQ(Ask(**c2, 7, "ticket of another channel", 500ms), std::nullopt);
    ASSERT_TRUE((*c2)->Write(relay::TicketDatagram(7, relay::MakeTicket(tk->priv, 7))).has_value());
    EXPECT_EQ(Ask(**c2, 7, "ticketed", 15s), "u:ticketed");

    auto t2 = net::DialTCP(kRelay, 10s);
    ASSERT_TRUE(t2.has_value());
    EXPECT_EQ(Exchange(*t2, msg + "refused"), "");
    auto t3 = net::DialTCP(kRelay, 10s);
    ASSERT_TRUE(t3.has_value());
    base::Bytes tpre = relay::Preamble(8, relay::MakeTicket(tk->priv, 8));
    EXPECT_EQ(Exchange(*t3, std::string(tpre.begin(), tpre.end()) + "admitted"), "admitted");

    // The joiner proxy's TCP carries the ticket once it has one.
    lt = net::DialTCP(localTCP, 15s);
    ASSERT_TRUE(lt.has_value());
    EXPECT_EQ(Exchange(*lt, "before ticket"), "");
    (*jt)->SetTicket(relay::MakeTicket(tk->priv, 8));
    lt = net::DialTCP(localTCP, 15s);
    ASSERT_TRUE(lt.has_value());
    EXPECT_TRUE(Exchange(*lt, mid) == mid);

    (*ju)->Stop();
    (*jt)->Stop();
  }

  // Forwarded: the greeting (some copies may have been lost to the handshake),
  // five sizes, two through the proxy and the ticketed one; nothing unrouted
  // or unticketed.
  auto fwd = mux->Stats().udpFwd;
  EXPECT_GE(fwd, 9u);
  EXPECT_LE(fwd, uint64_t(hellos + 8));
}

}  // namespace
