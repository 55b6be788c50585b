// The joiner's side against a real host: two Apps in one process, the host's
// hub served behind TLS on loopback (a certificate authority of the test's
// own, trusted by the joiner) and its relay multiplexer, the joiner driven
// through Dispatch and its events. Traffic goes through the joiner's local
// port to echo services behind the host, by relay or over WebRTC data
// channels.
#include <condition_variable>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/hub.h"
#include "api/messages.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/trust.h"
#include "channel/invite.h"
#include "core/statefiles.h"
#include "core/test_host.h"
#include "filepool/pool.h"
#include "identity/identity.h"
#include "platform/http/testing.h"
#include "platform/webrtc/webrtc.h"
#include "relay/frame.h"
#include "relay/relay_testing.h"

namespace core {

// What a join leaves behind in an App, for the leak checks.
struct JoinTestAccess {
  struct Counts {
    size_t leaveConns = 0, joinedPCs = 0, proxies = 0, chats = 0, joining = 0, marks = 0, tasks = 0;
    bool operator==(const Counts&) const = default;
  };
  static Counts Of(App& a) {
    std::shared_lock<std::shared_mutex> l(a.mu_);
    return {a.leaveConns_.size(), a.joinedPCs_.size(), a.joinerProxies_.size(), a.chatConns_.size(),
            a.joining_.size(),    a.voluntaryLeave_.size(), a.tasks_.Running()};
  }
  static void Set(App& a, JoinTimings t, SignalURLFunc url) {
    std::unique_lock<std::shared_mutex> l(a.mu_);
    a.joinTimings_ = t;
    a.signalURL_ = std::move(url);
  }
  // The hub connections of a host's active peers of channel `ch`.
  static std::vector<api::ConnID> Peers(App& a, uint16_t ch) {
    std::shared_lock<std::shared_mutex> l(a.mu_);
    std::vector<api::ConnID> out;
    for (const auto& [conn, p] : a.activePeers_)
      if (p.channelID == ch) out.push_back(conn);
    return out;
  }
};

inline void PrintTo(const JoinTestAccess::Counts& c, std::ostream* os) {
  *os << fmt::format("{{leaveConns {} joinedPCs {} proxies {} chats {} joining {} marks {} tasks {}}}", c.leaveConns,
                     c.joinedPCs, c.proxies, c.chats, c.joining, c.marks, c.tasks);
}

namespace {

using namespace std::chrono_literals;
using testutil::Host;
using relay::testing::RecvWithin;
using relay::testing::Str;

constexpr const char* kDomain = "host.example.com";
constexpr uint16_t kRelayCh = 8, kP2PCh = 7, kPausedCh = 9;

bool HaveOpenSSL() { return ::testutil::Have("openssl"); }

// A UDP and a TCP echo on one loopback port, as a channel's service.
struct EchoService {
  net::UDPConnPtr udp;
  net::ListenerPtr tcp;
  std::thread udpTh, tcpTh;
  std::mutex mu;
  std::vector<std::thread> conns;
  std::vector<net::ConnPtr> open;
  std::atomic<int> accepted{0}, ended{0};  // TCP connections
  EchoService() {
    std::tie(udp, tcp) = relay::testing::BindPair();
    udpTh = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        net::Endpoint from;
        auto n = udp->ReadFrom(buf, &from);
        if (!n) return;
        (void)udp->WriteTo(std::span<const uint8_t>(buf.data(), *n), from);  // a lost echo is a lost datagram
      }
    });
    tcpTh = std::thread([this] {
      for (;;) {
        auto c = tcp->Accept();
        if (!c) return;
        std::lock_guard l(mu);
        open.push_back(*c);
        accepted++;
        conns.emplace_back([this, c = *c] {
          std::vector<uint8_t> buf(65536);
          for (;;) {
            auto n = c->Read(buf);
            if (!n || *n == 0 || !c->Write(std::span<const uint8_t>(buf.data(), *n))) break;
          }
          (void)c->Close();
          ended++;
        });
      }
    });
  }
  ~EchoService() {
    (void)udp->Close();
    (void)tcp->Close();
    udpTh.join();
    tcpTh.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard l(mu);
      for (auto& c : open) (void)c->Close();
      ts.swap(conns);
    }
    for (auto& t : ts) t.join();
  }
  std::string Addr() const { return tcp->Addr(); }
};

// A TCP forwarder in front of the host that can go silent: while frozen it
// passes nothing in either direction and keeps every connection open, as a
// host whose network is gone would.
class Gate {
 public:
  explicit Gate(std::string target) : target_(std::move(target)) {
    ln_ = *net::ListenTCP("127.0.0.1:0");
    accept_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        auto up = net::DialTCP(target_, 5s);
        if (!up) {
          (void)(*c)->Close();
          continue;
        }
        std::lock_guard l(mu_);
        conns_.push_back(*c);
        conns_.push_back(*up);
        pumps_.emplace_back([this, a = *c, b = *up] { pump(a, b); });
        pumps_.emplace_back([this, a = *up, b = *c] { pump(a, b); });
      }
    });
  }
  ~Gate() {
    (void)ln_->Close();
    accept_.join();
    {
      std::lock_guard l(mu_);
      closed_ = true;
      for (auto& c : conns_) (void)c->Close();
    }
    cv_.notify_all();
    for (auto& p : pumps_) p.join();
  }
  std::string Addr() const { return ln_->Addr(); }
  void Freeze() {
    std::lock_guard l(mu_);
    frozen_ = true;
  }

 private:
  void pump(const net::ConnPtr& from, const net::ConnPtr& to) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = from->Read(buf);
      if (!n || *n == 0) break;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !frozen_ || closed_; });
        if (closed_) break;
      }
      if (!to->Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    (void)to->Close();
  }
  std::string target_;
  net::ListenerPtr ln_;
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool frozen_ = false, closed_ = false;
  std::vector<net::ConnPtr> conns_;
  std::vector<std::thread> pumps_;
};

// Short waits for the joiner; the renewal margin leaves a ticket of a day
// `renewAfter` before it is renewed.
JoinTimings FastJoin(std::chrono::seconds renewAfter = std::chrono::seconds(relay::kTicketLifetime)) {
  JoinTimings t;
  t.handshake = 5s;
  t.admission = 20s;
  t.silence = 1500ms;
  t.ping = 300ms;
  t.writeLimit = 2s;
  t.gathering = 5s;
  t.tcpChannelOpen = 5s;
  t.renewMargin = std::chrono::seconds(relay::kTicketLifetime) - renewAfter;
  t.renewRetry = 2s;
  return t;
}

// The host: an App with an identity and a registration whose node address is
// a loopback one, channels 7 (peer-to-peer), 8 (relay only, with the joiner
// as a member) and 9 (paused), its hub behind TLS and its relay port
// (UDP and TCP) on `relayIP`.
struct HostSide {
  ::http::testing::TestCA ca;
  identity::Identity id = *identity::Generate();
  EchoService echo;
  Host h;
  api::HubPtr hub;
  std::unique_ptr<http::testing::LiveServer> srv;
  std::shared_ptr<relay::Mux> mux;
  std::thread muxLoop;
  uint16_t relayPort = 0;
  // Every distinct ticket the relay port was shown.
  std::mutex ticketsMu;
  std::set<base::Bytes> tickets;

  HostSide(const base::Bytes& memberKey, const std::string& relayIP = "127.0.0.1")
      : h([this](const std::string& d) { ASSERT_TRUE(id.Save(d)); }) {
    std::vector<channel::Channel> chs(3);
    chs[0].ID = kP2PCh;
    chs[0].Name = "direct";
    chs[0].AllowP2P = true;
    chs[1].ID = kRelayCh;
    chs[1].Name = "relayed";
    chs[1].Members = {memberKey};
    chs[2].ID = kPausedCh;
    chs[2].Name = "off";
    chs[2].Inactive = true;
    for (auto& c : chs) c.LocalAddr = echo.Addr();
    AppTestAccess::SetChannels(*h.app, chs);
    h.Start();
    api::HubOptions o;
    o.stun_servers = {};
    hub = *api::Hub::New("", "ui-token-for-tests-000000000000", o);
    srv = std::make_unique<http::testing::LiveServer>(hub, http::ServerOptions{},
                                                      http::testing::TLSFor(ca.Cert("127.0.0.1"), {"http/1.1"}));
    auto [udp, tcp] = relay::testing::BindPair();
    if (relayIP != "127.0.0.1") {
      udp = *net::ListenUDP(base::JoinHostPort(relayIP, 0));
      tcp = *net::ListenTCP(base::JoinHostPort(relayIP, udp->LocalEndpoint().port));
    }
    auto tok = std::make_shared<InfraToken>();
    tok->Domain = kDomain;
    tok->NodeEndpoint = base::JoinHostPort(relayIP, 51820);
    relayPort = udp->LocalEndpoint().port;
    tok->RelayPort = relayPort;
    AppTestAccess::ServeHub(*h.app, hub, tok);
    mux = relay::Mux::New(udp, tcp, {});
    muxLoop = std::thread([m = mux] { m->Start(); });
    AppTestAccess::ServeRelay(*h.app, mux);
    // The host's own check, watched.
    mux->SetVerifyTicket([this, pub = id.Ed25519Public](uint16_t ch, std::span<const uint8_t> t) {
      {
        std::lock_guard l(ticketsMu);
        tickets.emplace(t.begin(), t.end());
      }
      return relay::VerifyTicket(pub, ch, t);
    });
  }
  ~HostSide() {
    h.Stop();
    mux->Stop();
    muxLoop.join();
    hub->Close();
    srv.reset();
  }
  std::string HubAddr() const { return srv->addr; }
  std::string Invite(uint16_t ch, const std::string& name, const std::string& domain = kDomain) {
    channel::Channel c;
    c.ID = ch;
    c.Name = name;
    return *channel::IssueInvite(id.Ed25519Private, domain, c);
  }
  size_t Tickets() {
    std::lock_guard l(ticketsMu);
    return tickets.size();
  }
};

// The joiner: an App with an identity of its own (nickname "jo"), its hub
// dials counted and sent to the hub address set last (the test's stand-in
// for the domain's port 443).
struct JoinerSide {
  identity::Identity id = [] {
    auto i = *identity::Generate();
    i.Nickname = "jo";
    return i;
  }();
  Host h;
  std::atomic<int> dials{0};

  explicit JoinerSide(std::string addr, JoinTimings t = FastJoin(), bool withIdentity = true)
      : h([this, withIdentity](const std::string& d) {
          if (withIdentity) {
            ASSERT_TRUE(id.Save(d));
          }
        }),
        hubAddr_(std::move(addr)) {
    JoinTestAccess::Set(*h.app, t, [this](const std::string& domain) {
      dials++;
      EXPECT_EQ(domain, kDomain);
      std::lock_guard l(mu_);
      return "wss://" + hubAddr_ + "/lanternweir/signal";
    });
    h.Start();
    (void)AfterCommands();  // the loop's own tasks run: the counts start here
  }
  void SetHub(const std::string& addr) {
    std::lock_guard l(mu_);
    hubAddr_ = addr;
  }
  JoinTestAccess::Counts Counts() { return JoinTestAccess::Of(*h.app); }
  // Returns once every command dispatched before has been handled (commands
  // are taken in order; an admission without a channel or a connection
  // answers with a notice alone). The events before it are returned.
  std::vector<std::string> AfterCommands() {
    h.app->Dispatch(CmdAdmitJoiner{0, "", "", "barrier"});
    std::vector<std::string> seen;
    EXPECT_TRUE(h.WaitFor<EvLogLine>([](const EvLogLine& l) { return l.Text == "* barrier joined"; }, 10s, &seen));
    return seen;
  }
  // Joins and waits for the session; null when the join did not complete.
  const EvJoinedChannel* Join(const std::string& token, std::vector<std::string>* seen = nullptr) {
    h.app->Dispatch(CmdJoinChannel{token, 0});
    return h.WaitFor<EvJoinedChannel>(nullptr, 20s, seen);
  }

 private:
  std::mutex mu_;
  std::string hubAddr_;
};

// What comes back through the joiner's local port for one datagram: the
// echo of `text`, or the last other answer (or "") once a busy machine has
// had ample time. A lost datagram is sent again every 300 ms, so an earlier
// round's datagram may come back twice: such an echo is passed over.
std::string UDPRound(net::UDPConn& c, const std::string& text) {
  std::string last;
  for (auto until = base::Clock::now() + 30s; base::Clock::now() < until;) {
    (void)c.Write(base::AsBytes(std::string_view(text)));
    if (auto got = RecvWithin(c, 300ms)) {
      last = Str(*got);
      if (last == text) return last;
    }
  }
  return last;
}

// One TCP exchange through the joiner's local port.
std::string TCPRound(uint16_t port, const std::string& text) {
  auto c = net::DialTCP(base::JoinHostPort("127.0.0.1", port), 10s);
  if (!c) return "<" + c.error().Text() + ">";
  (*c)->SetDeadline(base::Clock::now() + 30s);
  if (!(*c)->Write(text)) return "<write>";
  std::string got;
  std::vector<uint8_t> buf(4096);
  while (got.size() < text.size()) {
    auto n = (*c)->Read(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  (void)(*c)->Close();
  return got;
}

class CoreJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    LW_REQUIRE_PEER(HaveOpenSSL(), "the openssl program for the test's certificate authority");
    // Host candidates only: both ends are on this machine.
    ::setenv(webrtc::kStunServersEnv, "", 1);
  }
  void TearDown() override { base::SetExtraCAFile(std::nullopt); }
  // Every session of `j` is gone: the counts are back where they started.
  // (The App's own one-shot tasks may have ended meanwhile.)
  static void ExpectNothingLeft(JoinerSide& j, const JoinTestAccess::Counts& before) {
    auto same = [&] {
      auto now = j.Counts();
      const bool fewerTasks = now.tasks <= before.tasks;
      now.tasks = before.tasks;
      return fewerTasks && now == before;
    };
    EXPECT_TRUE(::testutil::Eventually(same))
        << ::testing::PrintToString(j.Counts()) << " vs " << ::testing::PrintToString(before);
  }
};

TEST_F(CoreJoin, FailedJoinsAreReportedAndLeaveNothing) {
  HostSide host(base::Bytes(32, 2));
  base::SetExtraCAFile(host.ca.caFile());
  http::testing::TestCA stranger;
  auto untrusted = std::make_unique<http::testing::LiveServer>(
      host.hub, http::ServerOptions{}, http::testing::TLSFor(stranger.Cert("127.0.0.1"), {"http/1.1"}));

  struct Case {
    std::string name, token, addr;
    bool identity;
    std::string wantErr;  // the error's text starts so
    int wantDials;
  };
  const std::vector<Case> cases = {
      {"not a token", "hello", host.HubAddr(), true, "cannot parse domain from token", 0},
      {"a domain that would change the URL", host.Invite(kRelayCh, "relayed", "evil.example@127.0.0.1:1/x"),
       host.HubAddr(), true, "not a domain name in token", 0},
      {"no identity", host.Invite(kRelayCh, "relayed"), host.HubAddr(), false, "no identity", 0},
      {"an untrusted certificate", host.Invite(kRelayCh, "relayed"), untrusted->addr, true,
       std::string("dial ") + kDomain + ": ", 1},
      {"a paused channel", host.Invite(kPausedCh, "off"), host.HubAddr(), true, kDeniedByHost, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    JoinerSide j(k.addr, FastJoin(), k.identity);
    const auto before = j.Counts();
    std::vector<std::string> seen;
    j.h.app->Dispatch(CmdJoinChannel{k.token, 0});
    auto* denied = j.h.WaitFor<EvJoinDenied>(nullptr, 15s, &seen);
    ASSERT_TRUE(denied) << ::testing::PrintToString(seen);
    ASSERT_TRUE(denied->Err);
    EXPECT_TRUE(denied->Err->Text().starts_with(k.wantErr)) << denied->Err->Text();
    EXPECT_EQ(j.dials.load(), k.wantDials);
    EXPECT_EQ(denied->Domain, channel::InviteDomain(k.token));
    ExpectNothingLeft(j, before);
    EXPECT_TRUE(j.h.app->State().JoinHistory.empty());
  }
}

// A member of a relay-only channel is admitted at once; everything goes
// through the relay port, here on IPv6 loopback, which only a bracketed
// relay address reaches.
TEST_F(CoreJoin, MemberOnARelayOnlyChannelUntilKicked) {
  JoinerSide j("", FastJoin(2s));
  HostSide host(j.id.Ed25519Public, "::1");
  base::SetExtraCAFile(host.ca.caFile());
  j.SetHub(host.HubAddr());
  const auto before = j.Counts();
  const std::string token = host.Invite(kRelayCh, "relayed");

  auto* joined = j.Join(token);
  ASSERT_TRUE(joined);
  const JoinedSession s = joined->Session;
  EXPECT_EQ(s.Domain, kDomain);
  EXPECT_EQ(s.ChannelID, kRelayCh);
  EXPECT_EQ(s.ChannelName, "relayed");
  EXPECT_EQ(s.InviteToken, token);
  EXPECT_EQ(s.NodePublicIP, "::1");
  EXPECT_EQ(s.RelayPort, host.relayPort);
  EXPECT_EQ(s.HostPubKey, host.id.Ed25519Public);
  EXPECT_EQ(s.HostNickname, host.id.Nickname);
  EXPECT_FALSE(s.AllowP2P);
  ASSERT_NE(s.LocalPort, 0);
  auto hist = j.h.app->State().JoinHistory;
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].InviteToken, token);
  EXPECT_TRUE(hist[0].WasActive);
  EXPECT_EQ(hist[0].LocalPort, s.LocalPort);

  // UDP and TCP both ways through the local port, by relay.
  auto udp = net::DialUDP(base::JoinHostPort("127.0.0.1", s.LocalPort));
  ASSERT_TRUE(udp);
  EXPECT_EQ(UDPRound(**udp, "ping-1"), "ping-1");
  EXPECT_GT(host.h.app->RelayStats().second, 0u) << "datagrams went through the relay port";
  EXPECT_EQ(TCPRound(s.LocalPort, "stream through the relay"), "stream through the relay");
  EXPECT_EQ(j.Counts().joinedPCs, 0u) << "no peer connection where the channel forbids it";

  // Chat both ways, under the recorded nickname and the host's domain.
  j.h.app->Dispatch(CmdSendChat{kRelayCh, "hello host"});
  auto* heard = host.h.WaitFor<EvChannelChat>();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->Text, "hello host");
  EXPECT_EQ(heard->Nickname, "jo");
  host.h.app->Dispatch(CmdSendChat{kRelayCh, "hello joiner"});
  auto* back = j.h.WaitFor<EvChannelChat>();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Text, "hello joiner");
  EXPECT_EQ(back->Domain, kDomain);
  EXPECT_EQ(back->ChannelID, kRelayCh);

  // A manifest update from the host lands in the joined channel's folder.
  auto peers = JoinTestAccess::Peers(*host.h.app, kRelayCh);
  ASSERT_EQ(peers.size(), 1u);
  const std::string manifest = R"({"files":[{"path":"a.txt","size":1}]})";
  host.hub->Send(peers[0], *api::Encode(api::ManifestUpdated{kRelayCh, manifest}));
  host.hub->Send(peers[0], api::Encode(api::ShortcutsUpdated{kRelayCh, ""}));  // null: keeps the list
  ASSERT_TRUE(j.h.WaitFor<EvLogLine>([](const EvLogLine& l) { return l.Text == "* manifest updated by host"; }));
  auto saved = base::ReadFile(filepool::JoinedDir(j.h.dir.path, kDomain, kRelayCh) + "/manifest.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(base::Json::parse(*saved), base::Json::parse(manifest));

  // The ticket is renewed on the open WebSocket before it runs out, and the
  // relay is shown the new one while traffic goes on.
  ASSERT_TRUE(j.h.WaitFor<EvLogLine>([](const EvLogLine& l) { return l.Text == "* relay ticket renewed"; }, 15s));
  EXPECT_TRUE(::testutil::Eventually([&] {
    (void)UDPRound(**udp, "keep");
    return host.Tickets() >= 2;
  }))
      << "the relay saw " << host.Tickets() << " ticket(s)";
  EXPECT_EQ(UDPRound(**udp, "after renewal"), "after renewal");

  // A kick ends the session: EvKicked and not a lost host, the local port
  // closes, nothing of the session is left.
  host.h.app->Dispatch(CmdKickMember{kRelayCh, base::Base64Encode(j.id.Ed25519Public)});
  std::vector<std::string> seen;
  ASSERT_TRUE(j.h.WaitFor<EvKicked>(nullptr, 10s, &seen));
  ExpectNothingLeft(j, before);
  for (const auto& e : j.AfterCommands()) seen.push_back(e);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "EvHostDisconnected"), 0) << ::testing::PrintToString(seen);
  EXPECT_EQ(UDPRound(**udp, "after kick"), "");
  EXPECT_FALSE(net::DialTCP(base::JoinHostPort("127.0.0.1", s.LocalPort), 2s)) << "the local port is closed";
}

// A new key waits for the host's user; once admitted on a channel that
// allows it, traffic moves onto WebRTC data channels.
TEST_F(CoreJoin, AdmittedByTheHostsUserAndMovedToTheDataChannel) {
  JoinerSide j("");
  HostSide host(base::Bytes(32, 1));
  base::SetExtraCAFile(host.ca.caFile());
  j.SetHub(host.HubAddr());
  const auto before = j.Counts();

  j.h.app->Dispatch(CmdJoinChannel{host.Invite(kP2PCh, "direct"), 0});
  auto* req = host.h.WaitFor<EvJoinRequest>(nullptr, 15s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->PubKeyB64, base::Base64Encode(j.id.Ed25519Public));
  EXPECT_EQ(req->Nickname, "jo");
  host.h.app->Dispatch(CmdAdmitJoiner{kP2PCh, req->PubKeyB64, req->RemoteAddr, req->Nickname});
  auto* joined = j.h.WaitFor<EvJoinedChannel>(nullptr, 20s);
  ASSERT_TRUE(joined);
  const JoinedSession s = joined->Session;
  EXPECT_TRUE(s.AllowP2P);
  EXPECT_EQ(j.Counts().joinedPCs, 1u);

  ASSERT_TRUE(host.h.WaitFor<EvPeerTransport>([](const EvPeerTransport& e) { return e.Transport == "p2p"; }, 20s))
      << "the host's side of the data channel";
  ASSERT_TRUE(j.h.WaitFor<EvPeerTransport>(
      [&](const EvPeerTransport& e) {
        return e.Transport == "p2p" && e.ChannelID == kP2PCh && e.PubKeyB64 == base::Base64Encode(s.HostPubKey);
      },
      20s))
      << "the joiner's side: its path by the host's key";
  auto udp = net::DialUDP(base::JoinHostPort("127.0.0.1", s.LocalPort));
  ASSERT_TRUE(udp);
  // Once the data channel carries the channel's UDP, the relay port sees
  // none of it.
  ASSERT_TRUE(::testutil::Eventually([&] {
    const auto relayed = host.h.app->RelayStats().second;
    return UDPRound(**udp, "dc") == "dc" && host.h.app->RelayStats().second == relayed;
  }));
  // With the relay port gone, both kinds of traffic still get through.
  host.mux->Stop();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(UDPRound(**udp, "over dc " + std::to_string(i)), "over dc " + std::to_string(i));
  EXPECT_EQ(TCPRound(s.LocalPort, "stream over a data channel"), "stream over a data channel");
  // The local connection's end reaches the service: its data channel closed.
  EXPECT_TRUE(::testutil::Eventually([&] { return host.echo.accepted > 0 && host.echo.ended == host.echo.accepted; }))
      << host.echo.ended << " of " << host.echo.accepted << " service connections ended";

  // Pausing the channel ends the session with its own event.
  host.h.app->Dispatch(CmdToggleChannel{kP2PCh});
  ASSERT_TRUE(j.h.WaitFor<EvChannelDeactivated>(
      [](const EvChannelDeactivated& e) { return e.ChannelID == kP2PCh && e.Domain == kDomain; }, 10s));
  ExpectNothingLeft(j, before);
  EXPECT_EQ(UDPRound(**udp, "after pause"), "");
}

// A host that goes silent is lost after the silence limit; leaving is quiet,
// also when the user leaves while the join still waits for the host.
TEST_F(CoreJoin, SilentHostIsLostAndLeavingIsQuiet) {
  JoinerSide j("");
  HostSide host(j.id.Ed25519Public);
  base::SetExtraCAFile(host.ca.caFile());
  Gate gate(host.HubAddr());
  j.SetHub(gate.Addr());
  const auto before = j.Counts();
  const std::string token = host.Invite(kRelayCh, "relayed");

  ASSERT_TRUE(j.Join(token));
  gate.Freeze();
  std::vector<std::string> seen;
  auto* lost = j.h.WaitFor<EvHostDisconnected>(nullptr, 15s, &seen);
  ASSERT_TRUE(lost) << ::testing::PrintToString(seen);
  EXPECT_EQ(lost->ChannelID, kRelayCh);
  EXPECT_EQ(lost->Domain, kDomain);
  ExpectNothingLeft(j, before);

  // Straight to the host now: join, leave, no event.
  j.SetHub(host.HubAddr());
  ASSERT_TRUE(j.Join(token));
  j.h.app->Dispatch(CmdLeaveSession{kRelayCh});
  ExpectNothingLeft(j, before);
  seen.clear();
  for (const auto& e : j.AfterCommands()) seen.push_back(e);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "EvHostDisconnected"), 0) << ::testing::PrintToString(seen);

  // A leave for a channel without a session leaves no mark behind.
  j.h.app->Dispatch(CmdLeaveSession{kP2PCh});
  (void)j.AfterCommands();
  EXPECT_EQ(j.Counts().marks, 0u);

  // Leaving while the host's user has not answered yet: the session never
  // starts, and no mark outlives it.
  j.h.app->Dispatch(CmdJoinChannel{host.Invite(kP2PCh, "direct"), 0});
  auto* req = host.h.WaitFor<EvJoinRequest>(nullptr, 15s);
  ASSERT_TRUE(req);
  j.h.app->Dispatch(CmdLeaveSession{kP2PCh});
  ASSERT_TRUE(::testutil::Eventually([&] { return j.Counts().marks == 1; }));
  host.h.app->Dispatch(CmdAdmitJoiner{kP2PCh, req->PubKeyB64, req->RemoteAddr, req->Nickname});
  ASSERT_TRUE(j.h.WaitFor<EvLogLine>([](const EvLogLine& l) { return l.Text == "* left before the join completed"; },
                                     15s));
  ExpectNothingLeft(j, before);
}

// A second session for the same channel takes over: the first one's local
// port stops serving and its WebSocket closes at once, so the host sees one
// connection, and the first session ends without a word.
TEST_F(CoreJoin, ASecondSessionReplacesTheFirstQuietly) {
  JoinerSide j("");
  HostSide host(j.id.Ed25519Public);
  base::SetExtraCAFile(host.ca.caFile());
  j.SetHub(host.HubAddr());
  const auto before = j.Counts();
  const std::string token = host.Invite(kRelayCh, "relayed");

  auto* first = j.Join(token);
  ASSERT_TRUE(first);
  const uint16_t firstPort = first->Session.LocalPort;
  ASSERT_TRUE(::testutil::Eventually([&] { return JoinTestAccess::Peers(*host.h.app, kRelayCh).size() == 1; }));
  const auto once = j.Counts();

  std::vector<std::string> seen;
  auto* second = j.Join(token, &seen);
  ASSERT_TRUE(second) << ::testing::PrintToString(seen);
  const uint16_t secondPort = second->Session.LocalPort;
  // The host drops nobody here: only the joiner's close ends the first
  // connection, well within the host's own silence limit.
  EXPECT_TRUE(::testutil::Eventually([&] { return JoinTestAccess::Peers(*host.h.app, kRelayCh).size() == 1; }))
      << "the first session's WebSocket is still open";
  // Back to one session's worth: the first session's tasks have ended.
  EXPECT_TRUE(::testutil::Eventually([&] { return j.Counts() == once; }))
      << ::testing::PrintToString(j.Counts()) << " vs " << ::testing::PrintToString(once);

  auto udp = net::DialUDP(base::JoinHostPort("127.0.0.1", secondPort));
  ASSERT_TRUE(udp);
  EXPECT_EQ(UDPRound(**udp, "second"), "second");
  if (firstPort != secondPort) {
    auto old = net::DialTCP(base::JoinHostPort("127.0.0.1", firstPort), 2s);
    EXPECT_FALSE(old) << "the first session's local port still accepts";
  }

  // Leaving now ends the second session, quietly too.
  j.h.app->Dispatch(CmdLeaveSession{kRelayCh});
  ExpectNothingLeft(j, before);
  for (const auto& e : j.AfterCommands()) seen.push_back(e);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "EvHostDisconnected"), 0) << ::testing::PrintToString(seen);
  EXPECT_TRUE(::testutil::Eventually([&] { return JoinTestAccess::Peers(*host.h.app, kRelayCh).empty(); }));
}

TEST_F(CoreJoin, HistoryCommands) {
  JoinerSide j("");
  auto entry = [](std::string dom, uint16_t ch, bool active) {
    JoinHistoryEntry e;
    e.Domain = std::move(dom);
    e.ChannelID = ch;
    e.ChannelName = "c";
    e.WasActive = active;
    e.LastJoinedAt = base::Now();
    return e;
  };
  const std::string file = j.h.dir.path + "/joined-history.json";
  const std::vector<JoinHistoryEntry> start = {entry("a.example.com", 1, true), entry("b.example.com", 1, true),
                                               entry("a.example.com", 2, false)};
  struct Case {
    std::string name;
    Command cmd;
    std::vector<JoinHistoryEntry> want;
    bool written;
  };
  auto cleared = start;
  cleared[0].WasActive = false;
  const std::vector<Case> cases = {
      {"clear one", CmdClearActiveSession{"a.example.com", 1}, cleared, true},
      {"clear an inactive one writes again", CmdClearActiveSession{"a.example.com", 2}, start, true},
      {"clear nothing", CmdClearActiveSession{"c.example.com", 1}, start, false},
      {"forget one", CmdForgetHistory{"b.example.com", 1}, {start[0], start[2]}, true},
      {"forget nothing", CmdForgetHistory{"a.example.com", 3}, start, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    AppTestAccess::SetJoinHistory(*j.h.app, start);
    std::filesystem::remove(file);
    j.h.app->Dispatch(k.cmd);
    (void)j.AfterCommands();
    EXPECT_EQ(j.h.app->State().JoinHistory, k.want);
    EXPECT_EQ(std::filesystem::exists(file), k.written);
    if (k.written) {
      EXPECT_EQ(loadJoinHistory(j.h.dir.path).size(), k.want.size());
    }
  }
}

}  // namespace
}  // namespace core
