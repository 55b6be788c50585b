// A hosting instance brought up for real: the node's WireGuard end is a
// wireguard-go peer in a network namespace, the stand-in answers DNS and
// registration, and the checks come from the namespace's own kernel stack
// through that peer: forwards reach local services, the relay port answers
// probes and demands tickets, and the router answers on port 80 unless a
// forward holds 443.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "core/statefiles.h"
#include "core/test_host.h"
#include "core/test_node.h"
#include "core/test_util.h"
#include "identity/identity.h"
#include "relay/frame.h"
#include "relay/relay_testing.h"
#include "wg/netns_test.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using testutil::Host;
using testutil::NodeStandIn;

constexpr const char* kDomain = "host.example.com";
constexpr const char* kTunnelIP = "10.9.41.5";

std::string Exchange(const std::string& addr, const std::string& send, size_t want,
                     std::chrono::milliseconds dial = 5000ms) {
  auto c = net::DialTCP(addr, dial);
  if (!c) return "<dial: " + c.error().Text() + ">";
  (*c)->SetDeadline(base::Clock::now() + 10s);
  if (!send.empty() && !(*c)->Write(base::AsBytes(send))) return "<write>";
  std::string got;
  std::vector<uint8_t> buf(4096);
  while (got.size() < want) {
    auto n = (*c)->Read(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  (void)(*c)->Close();
  return got;
}

struct Tunnel {
  identity::Identity id = *identity::Generate();
  base::X25519KeyPair node = *base::GenerateX25519();
  wgtest::GoPeer peer{"lwcore"};
  bool Up() {
    return peer.Up(fmt::format("--key {} --port 51841 --addr 10.9.41.1/24 --peer {} --allowed {}/32",
                               base::Base64Encode(node.priv), base::Base64Encode(id.WGPublic), kTunnelIP));
  }
};

TEST(CoreHostingPeer, BringUpServesForwardsRelayAndRouterInTheTunnel) {
  const std::string why = wgtest::PeerMissing();
  LW_REQUIRE_PEER(why.empty(), why);
  ::unsetenv("LANTERNWEIR_RELAY_TICKETS");
  Tunnel t;
  ASSERT_TRUE(t.Up());
  wgtest::InNetns ns(t.peer.name());  // this thread, the fixture and the App's tasks live there
  ASSERT_TRUE(ns.ok());

  NodeStandIn node;
  ASSERT_TRUE(node.ok());
  node.Record(kDomain, {t.id.Ed25519Public});
  node.AnswerWith(4000, std::string(kTunnelIP) + "/32", "127.0.0.1:51841", t.node.pub);
  relay::testing::TCPService tcpEcho;
  relay::testing::UDPEcho udpEcho("u:");

  for (bool forward443 : {false, true}) {
    SCOPED_TRACE(forward443 ? "a forward on 443" : "router on 80 and 443");
    Host h([&](const std::string& d) {
      ASSERT_TRUE(t.id.Save(d));
      ASSERT_TRUE(saveDomain(d, kDomain, ""));
      Forwards fw{{7000, tcpEcho.Addr()}};
      if (forward443) fw[443] = tcpEcho.Addr();
      ASSERT_TRUE(saveForwards(d, fw));
    });
    channel::Channel ch;
    ch.ID = 7;
    ch.Name = "u";
    ch.LocalAddr = udpEcho.Addr();
    AppTestAccess::SetChannels(*h.app, {ch});
    h.Start();
    // The pieces come up on tasks of their own, in any order.
    std::vector<std::string> seen;
    std::vector<int> ports;
    std::vector<std::string> want = {"EvForwardsUp", "EvRelayUp"};
    if (!forward443) want.push_back("EvRouterUp");
    auto missing = [&] {
      for (auto& w : want)
        if (std::find(seen.begin(), seen.end(), w) == seen.end()) return true;
      return false;
    };
    auto until = std::chrono::steady_clock::now() + 30s;
    while (missing() && std::chrono::steady_clock::now() < until) {
      auto ev = h.Next(1s);
      if (!ev) continue;
      seen.emplace_back(EventName(*ev));
      if (auto* f = std::get_if<EvForwardsUp>(ev.get())) ports = f->Ports;
      if (auto* e = std::get_if<EvRouterErr>(ev.get())) ADD_FAILURE() << "router: " << (e->Err ? e->Err->Text() : "");
      if (auto* e = std::get_if<EvRelayErr>(ev.get())) ADD_FAILURE() << "relay: " << (e->Err ? e->Err->Text() : "");
      if (auto* e = std::get_if<EvWGStatus>(ev.get()); e && e->Err) ADD_FAILURE() << "tunnel: " << e->Err->Text();
    }
    ASSERT_FALSE(missing()) << ::testing::PrintToString(seen);
    EXPECT_EQ(ports, forward443 ? (std::vector<int>{443, 7000}) : (std::vector<int>{7000}));
    for (auto& e : h.UntilMarker()) seen.emplace_back(EventName(*e));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "EvAutoRejoin"), 1) << "once per run";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "EvRouterUp"), forward443 ? 0 : 1);
    EXPECT_EQ(h.app->State().ListenAddr, forward443 ? "" : "80,443");

    // From the node's side, through wireguard-go: the forward reaches the
    // local service (the first packets also wait for the handshake).
    const std::string fwAddr = std::string(kTunnelIP) + ":7000";
    EXPECT_EQ(Exchange(fwAddr, "ping", 4), "ping");
    if (forward443) {
      EXPECT_EQ(Exchange(std::string(kTunnelIP) + ":443", "tls?", 4), "tls?");
    } else {
      auto answer = Exchange(std::string(kTunnelIP) + ":80", "GET / HTTP/1.1\r\nHost: host.example.com\r\n\r\n", 12);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 30")) << answer;  // port 80 sends everything to HTTPS
    }

    // The relay port answers the host's probe; a channel is served only to
    // a holder of a ticket signed by the host.
    const std::string relayAddr = std::string(kTunnelIP) + ":4000";
    auto probe = relay::Probe(relayAddr, 3s);
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->ok);
    auto c = net::DialUDP(relayAddr);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Write(relay::Frame(7, base::AsBytes(std::string_view("hi")))));
    EXPECT_FALSE(relay::testing::RecvWithin(**c, 700ms)) << "no ticket, no service";
    ASSERT_TRUE((*c)->Write(relay::TicketDatagram(7, relay::MakeTicket(t.id.Ed25519Private, 7))));
    std::optional<base::Bytes> got;
    for (int i = 0; i < 5 && !got; ++i) {
      ASSERT_TRUE((*c)->Write(relay::Frame(7, base::AsBytes(std::string_view("hi")))));
      got = relay::testing::RecvWithin(**c, 1000ms);
    }
    ASSERT_TRUE(got) << "a ticket opens the channel";
    EXPECT_EQ(relay::testing::Str(std::span<const uint8_t>(*got).subspan(relay::kHeaderLen)), "u:hi");

    h.Stop();
    EXPECT_EQ(AppTestAccess::LiveDevices(*h.app), 0);
    EXPECT_NE(Exchange(fwAddr, "ping", 4, 1000ms), "ping") << "the forward ends with the App";
  }
}

}  // namespace
}  // namespace core
