// Our device against wireguard-go, both ways: handshakes, TCP and UDP through
// the in-memory stack, and the handshake times the manager reports.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "wg/netns_test.h"
#include "wg/wg.h"

namespace {

using namespace std::chrono_literals;

std::string B64(const base::Bytes& b) { return base::Base64Encode(b); }

// Echoes one TCP connection's bytes back until end of stream, then half-closes.
void EchoOne(net::ListenerPtr l) {
  auto c = l->Accept();
  if (!c) return;
  uint8_t buf[16384];
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n || *n == 0) break;
    if (!(*c)->Write(std::span<const uint8_t>(buf, *n))) break;
  }
  (void)(*c)->CloseWrite();
  (void)(*c)->Close();
}

// Sends `size` bytes through an echo server and checks every byte comes back.
void CheckEcho(const net::ConnPtr& c, size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i++) data[i] = char((i * 7 + i / 251) & 0xff);
  std::thread w([&] {
    ASSERT_TRUE(c->Write(data).has_value());
    ASSERT_TRUE(c->CloseWrite().has_value());
  });
  std::string got;
  uint8_t buf[16384];
  c->SetReadDeadline(base::Clock::now() + 30s);
  for (;;) {
    auto n = c->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  w.join();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

void CheckUdp(net::PacketConn& from, net::PacketConn& to, const net::Endpoint& toAddr) {
  to.SetReadDeadline(base::Clock::now() + 10s);
  std::string msg = "datagram through the tunnel";
  ASSERT_TRUE(from.WriteTo(base::AsBytes(msg), toAddr).has_value());
  uint8_t buf[2048];
  net::Endpoint src;
  auto n = to.ReadFrom(buf, &src);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), msg);
  // and the answer goes back to where it came from
  from.SetReadDeadline(base::Clock::now() + 10s);
  ASSERT_TRUE(to.WriteTo(base::AsBytes("reply"), src).has_value());
  n = from.ReadFrom(buf, nullptr);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "reply");
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = wgtest::PeerMissing();
    LW_REQUIRE_PEER(why.empty(), why);
  }
};

// Our client device (Start) against a wireguard-go node.
TEST_F(Interop, StartAgainstWireguardGo) {
  auto me = identity::Generate();
  ASSERT_TRUE(me.has_value());
  auto node = base::GenerateX25519();
  ASSERT_TRUE(node.has_value());
  wgtest::GoPeer peer("lwtNode1");
  ASSERT_TRUE(peer.Up(fmt::format("--key {} --port 51820 --addr 10.9.0.1/24 --peer {} --allowed 10.9.0.5/32",
                                  B64(node->priv), B64(me->WGPublic))));
  wgtest::InNetns ns(peer.name());
  ASSERT_TRUE(ns.ok());

  wg::InfraToken tok;
  tok.NodeEndpoint = "127.0.0.1:51820";
  tok.ServerWGPub = node->pub;
  tok.AssignedIP = "10.9.0.5/32";
  auto started = wg::Start(base::Context::Background(), *me, tok);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto [m, addr] = *started;
  EXPECT_EQ(addr, "10.9.0.5");

  // TCP from the tunnel to a server on the node's side.
  auto osl = net::ListenTCP("10.9.0.1:7001");
  ASSERT_TRUE(osl.has_value()) << osl.error().Text();
  std::thread echo(EchoOne, *osl);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
  auto c = m->Dial(ctx, "tcp", "10.9.0.1:7001");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->LocalAddr().substr(0, 9), "10.9.0.5:");
  CheckEcho(*c, 4 << 20);
  echo.join();

  // TCP from the node's side to a listener on the tunnel address.
  auto l = m->Listen("10.9.0.5:8080");
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  std::thread echo2(EchoOne, *l);
  auto oc = net::DialTCP("10.9.0.5:8080", 10s);
  ASSERT_TRUE(oc.has_value()) << oc.error().Text();
  CheckEcho(*oc, 1 << 20);
  echo2.join();

  // UDP both ways.
  auto pu = m->ListenPacket("10.9.0.5:5353");
  ASSERT_TRUE(pu.has_value()) << pu.error().Text();
  auto ou = net::ListenUDP("10.9.0.1:5354");
  ASSERT_TRUE(ou.has_value()) << ou.error().Text();
  CheckUdp(**pu, **ou, *net::Endpoint::Parse("10.9.0.1:5354"));
  CheckUdp(**ou, **pu, *net::Endpoint::Parse("10.9.0.5:5353"));

  // Roaming: our UDP port changes mid-session; the node follows our packets.
  auto before = m->Device()->IpcGet();
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(m->Device()->IpcSet("listen_port=0\n").has_value());
  auto ourPort = m->Device()->IpcGet()->substr(m->Device()->IpcGet()->find("listen_port=") + 12);
  ourPort = ourPort.substr(0, ourPort.find('\n'));
  auto osl3 = net::ListenTCP("10.9.0.1:7003");
  ASSERT_TRUE(osl3.has_value());
  std::thread echo3(EchoOne, *osl3);
  auto [ctx3, cancel3] = base::Context::WithTimeout(base::Context::Background(), 20s);
  auto c3 = m->Dial(ctx3, "tcp", "10.9.0.1:7003");
  ASSERT_TRUE(c3.has_value()) << c3.error().Text();
  CheckEcho(*c3, 256 << 10);
  echo3.join();
  EXPECT_NE(peer.Wg("show", "endpoints").find("127.0.0.1:" + ourPort), std::string::npos)
      << peer.Wg("show", "endpoints") << " want port " << ourPort;

  // Handshake times as both sides see them.
  auto peers = m->Peers();
  ASSERT_TRUE(peers.has_value());
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].PublicKey, node->pub);
  EXPECT_EQ((*peers)[0].Endpoint, "127.0.0.1:51820");
  EXPECT_GT((*peers)[0].RxBytes, 1 << 20);
  EXPECT_GT((*peers)[0].TxBytes, 4 << 20);
  auto [since, known] = m->LastHandshake();
  ASSERT_TRUE(known);
  EXPECT_LT(since, 60s);
  auto [since2, known2] = m->PeerHandshake(node->pub);
  ASSERT_TRUE(known2);
  EXPECT_LT(since2, 60s);
  std::string hs = peer.Wg("show", "latest-handshakes");
  auto tab = hs.find('\t');
  ASSERT_NE(tab, std::string::npos) << hs;
  int64_t goTime = std::stoll(hs.substr(tab + 1));
  EXPECT_LE(std::llabs(goTime - base::UnixSeconds((*peers)[0].LastHandshake)), 2) << hs;
  m->Close();
}

// What splicing and servers rely on, with kernel TCP on the far side:
// half-close, read deadlines, Close ending a blocked read, refused dials,
// dials bounded by their context, and listeners ending with the manager.
TEST_F(Interop, ConnectionSemantics) {
  auto me = identity::Generate();
  auto node = base::GenerateX25519();
  ASSERT_TRUE(me && node);
  wgtest::GoPeer peer("lwtNode2");
  ASSERT_TRUE(peer.Up(fmt::format("--key {} --port 51822 --addr 10.9.2.1/24 --peer {} --allowed 10.9.2.5/32",
                                  B64(node->priv), B64(me->WGPublic))));
  wgtest::InNetns ns(peer.name());
  ASSERT_TRUE(ns.ok());
  wg::InfraToken tok;
  tok.NodeEndpoint = "127.0.0.1:51822";
  tok.ServerWGPub = node->pub;
  tok.AssignedIP = "10.9.2.5/32";
  auto started = wg::Start(base::Context::Background(), *me, tok);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto m = started->first;

  // Half-close: our side says it is done; the kernel side answers afterwards.
  auto osl = net::ListenTCP("10.9.2.1:7010");
  ASSERT_TRUE(osl.has_value());
  std::thread server([l = *osl] {
    auto c = l->Accept();
    ASSERT_TRUE(c.has_value());
    std::string req;
    uint8_t buf[256];
    for (;;) {
      auto n = (*c)->Read(buf);
      ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      req.append(reinterpret_cast<char*>(buf), *n);
    }
    ASSERT_TRUE((*c)->Write("answer to " + req).has_value());
    (void)(*c)->Close();
  });
  // One context for every dial below that must connect.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 120s);
  auto c = m->Dial(ctx, "tcp", "10.9.2.1:7010");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_TRUE((*c)->Write("question").has_value());
  ASSERT_TRUE((*c)->CloseWrite().has_value());
  EXPECT_FALSE((*c)->Write("more").has_value());
  std::string answer;
  uint8_t buf[256];
  (*c)->SetReadDeadline(base::Clock::now() + 10s);
  for (;;) {
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    if (*n == 0) break;
    answer.append(reinterpret_cast<char*>(buf), *n);
  }
  server.join();
  EXPECT_EQ(answer, "answer to question");

  // A read deadline ends a read on a silent connection with a timeout; a
  // Close from another thread ends a blocked read as closed. The far sides
  // stay open (and silent) until the test is done with them, so only our
  // side can end those reads.
  std::mutex heldMu;
  std::condition_variable heldCv;
  bool letGo = false;
  auto holdUntilLetGo = [&](net::ListenerPtr l) {
    auto c = l->Accept();
    std::unique_lock lk(heldMu);
    heldCv.wait_for(lk, 120s, [&] { return letGo; });
  };
  auto release = [&] {
    std::lock_guard lk(heldMu);
    letGo = true;
    heldCv.notify_all();
  };
  auto osl2 = net::ListenTCP("10.9.2.1:7011");
  ASSERT_TRUE(osl2.has_value());
  std::thread silent(holdUntilLetGo, *osl2);
  auto c2 = m->Dial(ctx, "tcp", "10.9.2.1:7011");
  ASSERT_TRUE(c2.has_value());
  (*c2)->SetReadDeadline(base::Clock::now() + 200ms);
  auto t0 = base::Clock::now();
  auto r = (*c2)->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().Text();
  EXPECT_GE(base::Clock::now() - t0, 150ms);
  (*c2)->SetReadDeadline(std::nullopt);
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    (void)(*c2)->Close();
  });
  r = (*c2)->Read(buf);
  closer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(net::IsClosed(r.error())) << r.error().Text();

  // Nothing listens on that port: refused. Nobody answers that address:
  // the context ends the dial.
  auto refused = m->Dial(ctx, "tcp", "10.9.2.1:7999");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(net::ErrKind::Refused)) << refused.error().Text();
  auto [short_ctx, short_cancel] = base::Context::WithTimeout(base::Context::Background(), 500ms);
  t0 = base::Clock::now();
  auto lost = m->Dial(short_ctx, "tcp", "10.9.3.77:80");
  ASSERT_FALSE(lost.has_value());
  EXPECT_LT(base::Clock::now() - t0, 20s) << "the stack's own connect limit ended it, not the context";
  EXPECT_FALSE(m->Dial(ctx, "udp", "10.9.2.1:53").has_value());

  // Close of the manager ends an Accept and the stack's connections.
  auto l = m->Listen("10.9.2.5:9100");
  ASSERT_TRUE(l.has_value());
  auto osl3 = net::ListenTCP("10.9.2.1:7012");
  ASSERT_TRUE(osl3.has_value());
  std::thread hold(holdUntilLetGo, *osl3);
  auto c3 = m->Dial(ctx, "tcp", "10.9.2.1:7012");
  ASSERT_TRUE(c3.has_value());
  std::thread acceptor([&] { EXPECT_FALSE((*l)->Accept().has_value()); });
  std::thread reader([&] {
    uint8_t b[16];
    EXPECT_FALSE((*c3)->Read(b).has_value());
  });
  std::this_thread::sleep_for(200ms);
  m->Close();
  acceptor.join();
  reader.join();
  release();
  silent.join();
  hold.join();
  EXPECT_EQ(m->Dial(ctx, "tcp", "10.9.2.1:7012").error().Text().find("wgdev: dial"), 0u);
}

// A wireguard-go client against our listening device (Serve + AddPeer).
TEST_F(Interop, WireguardGoAgainstServe) {
  auto me = identity::Generate();
  ASSERT_TRUE(me.has_value());
  auto client = base::GenerateX25519();
  ASSERT_TRUE(client.has_value());
  wgtest::GoPeer peer("lwtCli1");
  ASSERT_TRUE(
      peer.Up(fmt::format("--key {} --port 51821 --addr 10.201.0.7/24 --peer {} --allowed 10.201.0.1/32 "
                          "--endpoint 127.0.0.1:51830",
                          B64(client->priv), B64(me->WGPublic))));
  wgtest::InNetns ns(peer.name());
  ASSERT_TRUE(ns.ok());
  auto m = wg::Serve(&*me, "10.201.0.1/24", 51830);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  auto lp = (*m)->ListenPort();
  ASSERT_TRUE(lp.has_value());
  EXPECT_EQ(*lp, 51830);
  ASSERT_TRUE((*m)->AddPeer(client->pub, *wg::Prefix::Parse("10.201.0.7/32")).has_value());
  auto [none, knownBefore] = (*m)->LastHandshake();
  EXPECT_FALSE(knownBefore);

  // The client's kernel connects to our listener: its first packet starts the handshake.
  auto l = (*m)->Listen("10.201.0.1:9000");
  ASSERT_TRUE(l.has_value());
  std::thread echo(EchoOne, *l);
  auto oc = net::DialTCP("10.201.0.1:9000", 20s);
  ASSERT_TRUE(oc.has_value()) << oc.error().Text();
  CheckEcho(*oc, 2 << 20);
  echo.join();

  // And we reach a server on the client's side.
  auto osl = net::ListenTCP("10.201.0.7:7002");
  ASSERT_TRUE(osl.has_value());
  std::thread echo2(EchoOne, *osl);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
  auto c = (*m)->Dial(ctx, "tcp", "10.201.0.7:7002");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  CheckEcho(*c, 1 << 20);
  echo2.join();

  auto pu = (*m)->ListenPacket("10.201.0.1:5353");
  ASSERT_TRUE(pu.has_value());
  auto ou = net::ListenUDP("10.201.0.7:5354");
  ASSERT_TRUE(ou.has_value());
  CheckUdp(**ou, **pu, *net::Endpoint::Parse("10.201.0.1:5353"));
  CheckUdp(**pu, **ou, *net::Endpoint::Parse("10.201.0.7:5354"));

  auto peers = (*m)->Peers();
  ASSERT_TRUE(peers.has_value());
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].Endpoint, "127.0.0.1:51821");  // learnt from its packets
  auto [since, known] = (*m)->PeerHandshake(client->pub);
  ASSERT_TRUE(known);
  EXPECT_LT(since, 60s);

  // A removed peer's traffic no longer gets in.
  ASSERT_TRUE((*m)->RemovePeer(client->pub).has_value());
  peers = (*m)->Peers();
  ASSERT_TRUE(peers.has_value());
  EXPECT_TRUE(peers->empty());
  EXPECT_FALSE(net::DialTCP("10.201.0.1:9000", 3s).has_value());
  (*m)->Close();
}

// A server that answers and then closes (without shutting its sending side
// first) still delivers the whole answer, whether or not the client
// half-closed: closing must not reset the connection and drop the bytes the
// stack still holds for the peer.
TEST_F(Interop, CloseDeliversQueuedAnswer) {
  auto me = identity::Generate();
  auto node = base::GenerateX25519();
  ASSERT_TRUE(me && node);
  wgtest::GoPeer peer("lwtNode3");
  ASSERT_TRUE(peer.Up(fmt::format("--key {} --port 51823 --addr 10.9.3.1/24 --peer {} --allowed 10.9.3.5/32",
                                  B64(node->priv), B64(me->WGPublic))));
  wgtest::InNetns ns(peer.name());
  ASSERT_TRUE(ns.ok());
  wg::InfraToken tok;
  tok.NodeEndpoint = "127.0.0.1:51823";
  tok.ServerWGPub = node->pub;
  tok.AssignedIP = "10.9.3.5/32";
  auto started = wg::Start(base::Context::Background(), *me, tok);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto m = started->first;
  auto l = m->Listen("10.9.3.5:8080");
  ASSERT_TRUE(l.has_value()) << l.error().Text();

  const std::string answer(768 << 10, 'a');
  for (bool clientHalfCloses : {true, false}) {
    SCOPED_TRACE(clientHalfCloses ? "client half-closes" : "client keeps sending side open");
    std::thread server([&, l = *l] {
      auto c = l->Accept();
      ASSERT_TRUE(c.has_value());
      uint8_t req[7];
      ASSERT_TRUE(net::ReadFull(**c, req).has_value());
      (void)(*c)->Write(answer);
      (void)(*c)->Close();
    });
    auto oc = net::DialTCP("10.9.3.5:8080", 10s);
    ASSERT_TRUE(oc.has_value()) << oc.error().Text();
    ASSERT_TRUE((*oc)->Write("request").has_value());
    if (clientHalfCloses) {
      ASSERT_TRUE((*oc)->CloseWrite().has_value());
    }
    (*oc)->SetReadDeadline(base::Clock::now() + 20s);
    size_t got = 0;
    uint8_t buf[65536];
    for (;;) {
      auto n = (*oc)->Read(buf);
      EXPECT_TRUE(n.has_value()) << "after " << got << " bytes: " << n.error().Text();
      if (!n || *n == 0) break;
      got += *n;
    }
    EXPECT_EQ(got, answer.size());
    server.join();
  }
  m->Close();
}

}  // namespace
