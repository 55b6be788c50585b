// A hosting instance brought up for real: the node's WireGuard end is a
// wireguard-go peer in a network namespace, the stand-in answers DNS and
// registration, and the checks come from the namespace's own kernel stack
// through that peer: forwards reach local services, the relay port answers
// probes and demands tickets, and the router answers on port 80 unless a
// forward holds 443.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "filepool/request.h"
#include "platform/net/tls.h"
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

// The default dial limit outlasts a handshake sent again after a loss (5 s)
// on a busy machine.
std::string Exchange(const std::string& addr, const std::string& send, size_t want,
                     std::chrono::milliseconds dial = 20s) {
  auto c = net::DialTCP(addr, dial);
  if (!c) return "<dial: " + c.error().Text() + ">";
  (*c)->SetDeadline(base::Clock::now() + 30s);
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
  wgtest::GoPeer peer;
  explicit Tunnel(const std::string& prefix = "lwcore") : peer(prefix) {}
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
    auto probe = relay::Probe(relayAddr, 15s);
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->ok);
    auto c = net::DialUDP(relayAddr);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Write(relay::Frame(7, base::AsBytes(std::string_view("hi")))));
    EXPECT_FALSE(relay::testing::RecvWithin(**c, 700ms)) << "no ticket, no service";
    ASSERT_TRUE((*c)->Write(relay::TicketDatagram(7, relay::MakeTicket(t.id.Ed25519Private, 7))));
    // Sent again each second (a datagram may be lost), for as long as a busy
    // machine may need.
    std::optional<base::Bytes> got;
    for (auto until = base::Clock::now() + 30s; !got && base::Clock::now() < until;) {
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

// The router's certificate for `domain` in the cache of the data folder
// `d`, as an earlier run would have left it, so HTTPS answers without a
// certificate authority.
void CacheCertificate(const std::string& d, const std::string& domain) {
  auto key = base::GenerateP256();
  ASSERT_TRUE(key);
  auto keyPEM = base::PrivateKeyToPEM(*key);
  auto cert = base::SelfSignedCert(*key, {domain}, 90);
  ASSERT_TRUE(keyPEM && cert);
  ASSERT_TRUE(base::MkdirAll(d + "/certs", 0700));
  ASSERT_TRUE(base::AtomicWrite(d + "/certs/" + domain + ".pem", *keyPEM + *cert, 0600));
}

// A signed file request over HTTPS to the hub through wireguard-go; the
// status line, or what went wrong (a connection the router closed is fine).
std::string FetchFile(const identity::Identity& who, uint16_t ch) {
  filepool::FileRequest r;
  r.Hash = base::HexEncode(base::SHA256(std::string("a file")));
  r.ChannelID = ch;
  r.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  r.Pubkey = who.Ed25519Public;
  if (!filepool::Sign(r, who.Ed25519Private)) return "<sign>";
  std::string url = filepool::URL(r, kDomain);
  std::string path = url.substr(url.find("/lanternweir/"));
  net::TLSClientConfig cfg;
  cfg.server_name = kDomain;
  cfg.protocols = {"http/1.1"};
  cfg.insecure_skip_verify = true;  // the cached certificate is self-signed
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
  auto c = net::DialTLS(ctx, std::string(kTunnelIP) + ":443", cfg);
  cancel();
  if (!c) return "<dial: " + c.error().Text() + ">";
  (*c)->SetDeadline(base::Clock::now() + 20s);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + kDomain + "\r\nConnection: close\r\n\r\n";
  if (!(*c)->Write(base::AsBytes(req))) return "<write>";
  std::string got;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  (void)(*c)->Close();
  return got.substr(0, got.find("\r\n"));
}

// Hub handlers that take the App's read lock (file lookups) are in flight
// while each stop path tears the router, the hub and the tunnel down. Each
// handler is held until the teardown has begun (the tunnel generation moved
// on) and only then takes the lock: a teardown that kept the write lock while
// waiting for the router's handlers would hang here. Afterwards no thread or
// descriptor of the App is left.
TEST(CoreHostingPeer, HubHandlersRacingEveryTeardownNeverHang) {
  const std::string why = wgtest::PeerMissing();
  LW_REQUIRE_PEER(why.empty(), why);
  Tunnel t("lwcrace");
  ASSERT_TRUE(t.Up());
  wgtest::InNetns ns(t.peer.name());
  ASSERT_TRUE(ns.ok());
  NodeStandIn node;
  ASSERT_TRUE(node.ok());
  node.Record(kDomain, {t.id.Ed25519Public});
  const std::string endpoint = "127.0.0.1:51841", assigned = std::string(kTunnelIP) + "/32";
  auto joiner = *identity::Generate();
  constexpr int kHandlers = 3;

  enum class Stop { Warm, DomainChange, TunnelRebuild, Close };
  size_t threads = 0, fds = 0;
  for (Stop stop : {Stop::Warm, Stop::DomainChange, Stop::TunnelRebuild, Stop::Close}) {
    SCOPED_TRACE(int(stop));
    node.AnswerWith(4000, assigned, endpoint, t.node.pub);
    Host h([&](const std::string& d) {
      ASSERT_TRUE(t.id.Save(d));
      ASSERT_TRUE(saveDomain(d, kDomain, ""));
      CacheCertificate(d, kDomain);
    });
    channel::Channel ch;
    ch.ID = 7;
    ch.Name = "files";
    ch.LocalAddr = "127.0.0.1:9";
    ch.Members = {joiner.Ed25519Public};
    AppTestAccess::SetChannels(*h.app, {ch});
    h.Start();
    bool router = false, relay = false;
    std::vector<std::string> seen;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!(router && relay) && std::chrono::steady_clock::now() < until) {
      auto ev = h.Next(1s);
      if (!ev) continue;
      seen.emplace_back(EventName(*ev));
      if (auto* l = std::get_if<EvLogLine>(ev.get())) seen.back() += ": " + l->Text;
      router |= std::holds_alternative<EvRouterUp>(*ev);
      relay |= std::holds_alternative<EvRelayUp>(*ev);
      if (auto* e = std::get_if<EvRouterErr>(ev.get())) FAIL() << "router: " << (e->Err ? e->Err->Text() : "");
    }
    ASSERT_TRUE(router && relay) << ::testing::PrintToString(seen);
    (void)h.UntilMarker();  // the hub is wired for router and relay alike
    if (stop == Stop::Warm) {
      // The process's lasting threads (deadline timer, fixture, lwIP) exist
      // from here on; the count after the races is compared with this.
      EXPECT_EQ(FetchFile(joiner, 7).substr(0, 12), "HTTP/1.1 403") << "the file is not in the channel";
      h.Stop();
      threads = ::testutil::ThreadCount();
      fds = ::testutil::FdCount();
      continue;
    }

    // Handlers that reach the lookup wait there for the teardown.
    auto hub = AppTestAccess::Hub(*h.app);
    ASSERT_TRUE(hub);
    const int64_t gen = AppTestAccess::TunnelGen(*h.app);
    std::atomic<int> entered{0}, looked{0};
    App* app = h.app.get();
    hub->SetFileLookup([&, app](const filepool::FileRequest& req) {
      entered++;
      (void)::testutil::Eventually([&] { return AppTestAccess::TunnelGen(*app) != gen; }, 20s);
      auto r = AppTestAccess::LookupFile(*app, req);  // the read lock, mid-teardown
      looked++;
      return r;
    });
    std::vector<std::string> answers(kHandlers);
    std::vector<std::thread> clients;
    for (int i = 0; i < kHandlers; ++i) clients.emplace_back([&, i] { answers[i] = FetchFile(joiner, 7); });
    ASSERT_TRUE(::testutil::Eventually([&] { return entered == kHandlers; }, 20s)) << entered << " handlers";
    hub.reset();

    // The stop path, which must return while the handlers take the lock.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      switch (stop) {
        case Stop::DomainChange:
          h.app->Dispatch(CmdSetDomain{"other.example.com", ""});
          stopped = h.WaitFor<EvDomainStatus>(
                        [](const EvDomainStatus& e) { return e.Status.Domain == "other.example.com"; }, 30s) !=
                    nullptr;
          break;
        case Stop::TunnelRebuild: {
          auto tok = std::make_shared<InfraToken>(*h.app->State().Token);
          tok->RelayPort = 4001;  // a changed answer: the tunnel is built again
          (void)AppTestAccess::SendWork(*h.app, retunnelDone{AppTestAccess::DomainGen(*h.app), tok, {}});  // false only once the run ended
          stopped = h.WaitFor<EvTokenRegistered>(nullptr, 30s) != nullptr;
          break;
        }
        default:
          h.Stop();
          stopped = true;
      }
    });
    if (!::testutil::Eventually([&] { return stopped.load(); }, 40s)) {
      std::fprintf(stderr, "the teardown hangs with %d handlers in flight, %d of them past the lock\n",
                   entered.load(), looked.load());
      std::fflush(stderr);
      std::_Exit(1);  // joining would wait for ever
    }
    stopper.join();
    for (auto& c : clients) c.join();
    // A client may see its connection end while its handler is still in the
    // lookup (the teardown closed it): the handlers finish on their own time.
    EXPECT_TRUE(::testutil::Eventually([&] { return looked == kHandlers; })) << looked << " of " << kHandlers;
    for (auto& a : answers) EXPECT_TRUE(a.empty() || a.starts_with("HTTP/1.1 ") || a.starts_with("<")) << a;
    h.Stop();
    EXPECT_EQ(AppTestAccess::LiveDevices(*h.app), 0);
  }
  EXPECT_TRUE(::testutil::Eventually([&] { return ::testutil::ThreadCount() <= threads; }))
      << ::testutil::ThreadCount() << " threads, " << threads << " before";
  EXPECT_TRUE(::testutil::Eventually([&] { return ::testutil::FdCount() <= fds; }))
      << ::testutil::FdCount() << " descriptors, " << fds << " before";
}

}  // namespace
}  // namespace core
