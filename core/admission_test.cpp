// The host's side of joining, against a real hub served on loopback and a
// scripted joiner in Python (python3-websockets for its WebSocket,
// python3-nacl for its signatures): which join requests are answered and
// how, chat between joiners under the nicknames recorded at admission, and
// what a kick takes away (the WebSocket, the relay traffic).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/hub.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "channel/invite.h"
#include "core/test_host.h"
#include "filepool/pool.h"
#include "identity/identity.h"
#include "platform/http/testing.h"
#include "relay/frame.h"
#include "relay/relay_testing.h"
#include "tests/jsonlines.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testutil::Host;

bool WebRTCPeer() {
  static const bool ok = ::testutil::Run("/usr/bin/python3 -c 'import aiortc' >/dev/null 2>&1").status == 0;
  return ok;
}

bool PythonPeers() {
  static const bool ok =
      ::testutil::Run("/usr/bin/python3 -c 'import websockets, nacl.signing' >/dev/null 2>&1").status == 0;
  return ok;
}

// core/testdata/joiner.py as a child process: commands in, JSON lines out.
// It is killed at once when the test is done with it.
class Joiner : public ::testutil::JsonLinesScript {
 public:
  Joiner() : JsonLinesScript(std::string(LW_SOURCE_DIR) + "/core/testdata/joiner.py", std::chrono::milliseconds(0)) {}
  // The first untaken line of event `ev`, taken; null when none comes in time
  // (by default as long as a busy machine may need: only a failure waits).
  Json Ev(const std::string& ev, std::chrono::milliseconds wait = 30s) {
    return JsonLinesScript::Ev(ev, Json::object(), wait);
  }
  // The next message received, parsed; null when none comes in time.
  Json Msg(std::chrono::milliseconds wait = 30s) {
    Json j = Ev("msg", wait);
    return j.is_null() ? Json() : Json::parse(j["text"].get<std::string>(), nullptr, false);
  }
  std::string Connect(const std::string& url) {
    Cmd({{"cmd", "connect"}, {"url", url}});
    Json up = Ev("connected");
    return up.is_null() ? "" : up["local"].get<std::string>();
  }
};

std::string Seed(char c) { return std::string(64, c); }
base::Bytes PubOf(const std::string& seedHex) {
  auto kp = base::Ed25519FromSeed(*base::HexDecode(seedHex));
  return kp->pub;
}

constexpr uint16_t kActive = 7, kPaused = 8, kMissing = 9;

// A channel's service: a UDP echo (answers tagged) and a TCP echo on one
// loopback port, since the relay reaches both at the channel's one address.
struct Service {
  std::unique_ptr<relay::testing::UDPEcho> udp;
  std::unique_ptr<relay::testing::TCPService> tcp;
  explicit Service(const std::string& tag) {
    for (;;) {  // the port UDP got may be taken for TCP
      udp = std::make_unique<relay::testing::UDPEcho>(tag);
      if (auto l = net::ListenTCP(udp->Addr())) {
        tcp = std::make_unique<relay::testing::TCPService>(relay::testing::TCPService::Echo, *l);
        return;
      }
    }
  }
  std::string Addr() const { return udp->Addr(); }
};

// A host with an identity, a registration, channels 7 (active, one known
// member "ann", peer-to-peer as asked) and 8 (paused), its hub served on a
// loopback port and its relay port (UDP and TCP) on another.
struct Hosted {
  identity::Identity id = *identity::Generate();
  Host h;
  std::shared_ptr<api::Hub> hub;
  std::unique_ptr<http::testing::LiveServer> srv;
  std::string url;
  Service echo{"e:"};
  std::shared_ptr<relay::Mux> mux;
  std::thread muxLoop;
  std::string relayAddr;

  explicit Hosted(bool allowP2P = false) : h([this](const std::string& d) { ASSERT_TRUE(id.Save(d)); }) {
    channel::Channel a;
    a.ID = kActive;
    a.Name = "svc";
    a.LocalAddr = echo.Addr();
    a.AllowP2P = allowP2P;
    a.Members = {PubOf(Seed('a'))};
    channel::Channel p;
    p.ID = kPaused;
    p.Name = "off";
    p.LocalAddr = "127.0.0.1:9";
    p.Inactive = true;
    AppTestAccess::SetChannels(*h.app, {a, p});
    h.Start();
    api::HubOptions o;
    o.stun_servers = {};
    auto made = api::Hub::New("", "ui-token-for-tests-000000000000", o);
    EXPECT_TRUE(made);
    hub = *made;
    srv = std::make_unique<http::testing::LiveServer>(hub);
    url = fmt::format("ws://127.0.0.1:{}/lanternweir/signal", srv->port);
    auto tok = std::make_shared<InfraToken>();
    tok->Domain = "host.example.com";
    tok->NodeEndpoint = "203.0.113.7:51820";
    tok->RelayPort = 4000;
    AppTestAccess::ServeHub(*h.app, hub, tok);
    auto [udp, tcp] = relay::testing::BindPair();
    relayAddr = udp->LocalAddr();
    mux = relay::Mux::New(udp, tcp, {});
    muxLoop = std::thread([m = mux] { m->Start(); });
    AppTestAccess::ServeRelay(*h.app, mux);
  }
  ~Hosted() {
    h.Stop();
    mux->Stop();
    muxLoop.join();
    hub->Close();
    srv.reset();
  }
  std::string Invite(uint16_t ch, const std::string& name, base::SysTime at = base::Now()) {
    channel::Channel c;
    c.ID = ch;
    c.Name = name;
    return *channel::IssueInvite(id.Ed25519Private, "host.example.com", c, at);
  }
};

// How long traffic that must get nothing back is watched.
constexpr std::chrono::milliseconds kNoEcho = 1600ms;

// What the relay port gives back to a holder of `ticket` sending "hi" on
// channel 7: the echo's answer, or "" when nothing comes within `wait` (only
// a failure waits the default out: a busy machine may answer late). The
// frame is sent again every 400 ms, since a datagram may be lost; answers
// an earlier call left behind are dropped first.
std::string RelayEcho(const std::string& relayAddr, const base::Bytes& ticket, net::UDPConn& c,
                      std::chrono::milliseconds wait = 30s) {
  while (relay::testing::RecvWithin(c, 1ms)) {
  }
  (void)c.Write(relay::TicketDatagram(kActive, ticket));
  for (auto until = base::Clock::now() + wait; base::Clock::now() < until;) {
    (void)c.Write(relay::Frame(kActive, base::AsBytes(std::string_view("hi"))));
    if (auto got = relay::testing::RecvWithin(c, 400ms)) {
      return relay::testing::Str(std::span<const uint8_t>(*got).subspan(relay::kHeaderLen));
    }
  }
  (void)relayAddr;
  return "";
}

// A relay TCP connection for channel 7 that shows `ticket` in its preamble.
net::ConnPtr RelayTCP(const std::string& relayAddr, const base::Bytes& ticket) {
  auto c = net::DialTCP(relayAddr, 10s);
  if (!c) return nullptr;
  // Once for the connection's life: the checks on it come over minutes on a
  // busy machine, and only a failure waits this out.
  (*c)->SetDeadline(base::Clock::now() + 120s);
  (void)(*c)->Write(std::span<const uint8_t>(relay::Preamble(kActive, ticket)));  // a failure shows in Echoes
  return *c;
}
// Whether `text` comes back on `c` (the channel's TCP echo).
bool Echoes(net::Conn& c, std::string_view text) {
  if (!c.Write(text)) return false;
  std::vector<uint8_t> buf(text.size());
  return net::ReadFull(c, buf).has_value() && std::string(buf.begin(), buf.end()) == text;
}
// Whether the far side closes `c` (end of stream or a reset) within its
// deadline; a read that only times out is no close.
bool ClosedByHost(net::Conn& c) {
  uint8_t b = 0;
  auto r = c.Read(std::span<uint8_t>(&b, 1));
  return r ? *r == 0 : !net::IsTimeout(r.error());
}

TEST(CoreAdmission, JoinRequestsAreVerifiedThenAnswered) {
  LW_REQUIRE_PEER(PythonPeers(), "/usr/bin/python3 with python3-websockets and python3-nacl");
  Hosted s;
  const std::string good = s.Invite(kActive, "svc");
  identity::Identity other = *identity::Generate();
  channel::Channel c7;
  c7.ID = kActive;
  c7.Name = "svc";
  const std::string otherHost = *channel::IssueInvite(other.Ed25519Private, "host.example.com", c7);
  const std::string expired = s.Invite(kActive, "svc", base::Now() - std::chrono::hours(24 * 31));
  const std::string k31 = base::Base64Encode(base::Bytes(31, 1)), k33 = base::Base64Encode(base::Bytes(33, 1));
  // The host's own invite with one character of its signature changed (one
  // from the middle, so the decoded bytes differ).
  std::string corrupted = good;
  {
    const size_t mid = good.find('.') + (good.size() - good.find('.')) / 2;
    corrupted[mid] = corrupted[mid] == 'A' ? 'B' : 'A';
  }

  // A request that fails a check gets no answer at all: after it, a good
  // join on the same connection is the first thing answered.
  struct Bad {
    std::string name, token;
    Json extra;
  };
  const std::vector<Bad> bad = {
      {"invite signed by another host", otherHost, Json::object()},
      {"invite with a corrupted signature", corrupted, Json::object()},
      {"expired invite", expired, Json::object()},
      {"31-byte key", good, {{"key", k31}}},
      {"33-byte key", good, {{"key", k33}}},
      {"signature by another key", good, {{"sig", "other"}}},
      {"signature over the key alone", good, {{"sig", "keyonly"}}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    Joiner j;
    ASSERT_NE(j.Connect(s.url), "");
    Json cmd = {{"cmd", "join"}, {"token", b.token}, {"seed", Seed('b')}};
    for (auto& [k, v] : b.extra.items()) cmd[k] = v;
    j.Cmd(cmd);
    j.Cmd({{"cmd", "join"}, {"token", good}, {"seed", Seed('a')}, {"nickname", "ann"}});
    Json m = j.Msg();
    ASSERT_FALSE(m.is_null());
    EXPECT_EQ(m.value("type", ""), "admitted") << m.dump();
    EXPECT_TRUE(j.Ev("msg", 300ms).is_null()) << "one answer only";
  }
  std::vector<std::string> seen;
  for (auto& e : s.h.UntilMarker()) seen.emplace_back(EventName(*e));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "EvJoinRequest"), 0) << ::testing::PrintToString(seen);

  // Valid requests: a missing or paused channel is denied; a member is
  // admitted at once with everything a joiner needs.
  struct Good {
    std::string name, token, seed;
    std::string want;
  };
  const std::vector<Good> goods = {
      {"missing channel", s.Invite(kMissing, "gone"), Seed('c'), R"({"ch_id":9,"type":"denied"})"},
      {"paused channel", s.Invite(kPaused, "off"), Seed('c'), R"({"ch_id":8,"type":"denied"})"},
  };
  for (const auto& g : goods) {
    SCOPED_TRACE(g.name);
    Joiner j;
    ASSERT_NE(j.Connect(s.url), "");
    j.Cmd({{"cmd", "join"}, {"token", g.token}, {"seed", g.seed}});
    Json m = j.Msg();
    EXPECT_EQ(m, Json::parse(g.want)) << m.dump();
  }

  Joiner member;
  ASSERT_NE(member.Connect(s.url), "");
  member.Cmd({{"cmd", "join"}, {"token", good}, {"seed", Seed('a')}, {"nickname", "ann"}});
  Json adm = member.Msg();
  ASSERT_EQ(adm.value("type", ""), "admitted") << adm.dump();
  EXPECT_EQ(adm["ch_id"], kActive);
  EXPECT_EQ(adm["relay_port"], 4000);
  EXPECT_EQ(adm["node_public_ip"], "203.0.113.7");
  EXPECT_EQ(adm["host_pubkey"], base::Base64Encode(s.id.Ed25519Public));
  EXPECT_EQ(adm["allow_p2p"], false);
  auto ticket = base::Base64Decode(adm.value("ticket", ""));
  ASSERT_TRUE(ticket);
  EXPECT_TRUE(relay::VerifyTicket(s.id.Ed25519Public, kActive, *ticket));
  EXPECT_TRUE(s.h.WaitFor<EvPeerTransport>([](const EvPeerTransport& e) { return e.Transport == "relay"; }));

  // A new key asks the host's user; admit and deny answer it.
  Joiner newbie, refused;
  const std::string newbieAddr = newbie.Connect(s.url), refusedAddr = refused.Connect(s.url);
  newbie.Cmd({{"cmd", "join"}, {"token", good}, {"seed", Seed('d')}, {"nickname", "dee"}});
  auto* req = s.h.WaitFor<EvJoinRequest>();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->RemoteAddr, newbieAddr);
  EXPECT_EQ(req->ChannelName, "svc");
  EXPECT_EQ(req->Nickname, "dee");
  EXPECT_EQ(req->PubKeyB64, base::Base64Encode(PubOf(Seed('d'))));
  s.h.app->Dispatch(CmdAdmitJoiner{kActive, req->PubKeyB64, req->RemoteAddr, req->Nickname});
  EXPECT_EQ(newbie.Msg().value("type", ""), "admitted");
  refused.Cmd({{"cmd", "join"}, {"token", good}, {"seed", Seed('e')}});
  auto* req2 = s.h.WaitFor<EvJoinRequest>();
  ASSERT_TRUE(req2);
  s.h.app->Dispatch(CmdDenyJoiner{kActive, refusedAddr});
  EXPECT_EQ(refused.Msg(), Json::parse(R"({"ch_id":7,"type":"denied"})"));
  auto chs = AppTestAccess::Channels(*s.h.app);
  ASSERT_FALSE(chs.empty());
  EXPECT_EQ(chs[0].Members, (std::vector<base::Bytes>{PubOf(Seed('a')), PubOf(Seed('d'))}));
}

TEST(CoreAdmission, ChatCarriesRecordedNicknamesAndAKickCutsTheMemberOff) {
  LW_REQUIRE_PEER(PythonPeers(), "/usr/bin/python3 with python3-websockets and python3-nacl");
  Hosted s;
  const std::string good = s.Invite(kActive, "svc");
  Joiner ann, bob;
  ASSERT_NE(ann.Connect(s.url), "");
  const std::string bobAddr = bob.Connect(s.url);
  ann.Cmd({{"cmd", "join"}, {"token", good}, {"seed", Seed('a')}, {"nickname", "ann"}});
  Json annAdm = ann.Msg();
  ASSERT_EQ(annAdm.value("type", ""), "admitted");
  bob.Cmd({{"cmd", "join"}, {"token", good}, {"seed", Seed('f')}, {"nickname", "bob"}});
  auto* req = s.h.WaitFor<EvJoinRequest>();
  ASSERT_TRUE(req);
  s.h.app->Dispatch(CmdAdmitJoiner{kActive, req->PubKeyB64, bobAddr, "bob"});
  Json bobAdm = bob.Msg();
  ASSERT_EQ(bobAdm.value("type", ""), "admitted");

  // A joiner that claims another name is shown under its recorded one.
  ann.Cmd({{"cmd", "send"}, {"text", R"({"type":"chat","nickname":"host","text":"hello"})"}});
  EXPECT_EQ(bob.Msg(), Json::parse(R"({"nickname":"ann","text":"hello","type":"chat"})"));
  auto* chat = s.h.WaitFor<EvChannelChat>();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->Nickname, "ann");
  EXPECT_EQ(chat->ChannelID, kActive);
  EXPECT_TRUE(ann.Ev("msg", 300ms).is_null()) << "the sender gets no copy";

  // Relay traffic with each one's ticket reaches the service.
  auto annUDP = net::DialUDP(s.relayAddr), bobUDP = net::DialUDP(s.relayAddr);
  ASSERT_TRUE(annUDP && bobUDP);
  const base::Bytes annTicket = *base::Base64Decode(annAdm["ticket"].get<std::string>());
  const base::Bytes bobTicket = *base::Base64Decode(bobAdm["ticket"].get<std::string>());
  ASSERT_EQ(RelayEcho(s.relayAddr, annTicket, **annUDP), "e:hi");
  ASSERT_EQ(RelayEcho(s.relayAddr, bobTicket, **bobUDP), "e:hi");
  auto annTCP = RelayTCP(s.relayAddr, annTicket), bobTCP = RelayTCP(s.relayAddr, bobTicket);
  ASSERT_TRUE(annTCP && bobTCP);
  ASSERT_TRUE(Echoes(*annTCP, "ann-1"));
  ASSERT_TRUE(Echoes(*bobTCP, "bob-1"));

  // The kick names the key in its canonical text; bob is told, his
  // WebSocket closes and his relay traffic stops (the relay TCP connection he
  // holds is closed too), ann's goes on.
  s.h.app->Dispatch(CmdKickMember{kActive, base::Base64Encode(PubOf(Seed('f')))});
  EXPECT_EQ(bob.Msg(), Json::parse(R"({"ch_id":7,"type":"kicked"})"));
  EXPECT_FALSE(bob.Ev("closed").is_null()) << "the kicked member's WebSocket closes";
  EXPECT_EQ(RelayEcho(s.relayAddr, bobTicket, **bobUDP, kNoEcho), "") << "a kicked member's relay traffic stops";
  EXPECT_EQ(RelayEcho(s.relayAddr, annTicket, **annUDP), "e:hi");
  EXPECT_TRUE(ClosedByHost(*bobTCP)) << "a kicked member's relay TCP connection stays open";
  EXPECT_TRUE(Echoes(*annTCP, "ann-2"));
  auto again = RelayTCP(s.relayAddr, bobTicket);
  ASSERT_TRUE(again);
  EXPECT_TRUE(ClosedByHost(*again)) << "a revoked ticket opens a new relay TCP connection";
  auto* line = s.h.WaitFor<EvLogLine>([](const EvLogLine& l) { return l.Text.ends_with(" was kicked"); });
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Text, "* bob was kicked");

  // The host's chat reaches the members still there.
  s.h.app->Dispatch(CmdSendChat{kActive, "bye"});
  EXPECT_EQ(ann.Msg(),
            Json::parse(fmt::format(R"({{"nickname":{},"text":"bye","type":"chat"}})", Json(s.id.Nickname).dump())));
}

// A member's traffic on a data channel reaches the service until a kick;
// then the peer connection is closed and nothing more gets through.
TEST(CoreAdmission, AKickStopsTheMembersDataChannelTraffic) {
  LW_REQUIRE_PEER(PythonPeers() && WebRTCPeer(), "/usr/bin/python3 with python3-websockets, -nacl and -aiortc");
  Hosted s(/*allowP2P=*/true);
  Joiner ann;
  ASSERT_NE(ann.Connect(s.url), "");
  ann.Cmd({{"cmd", "join"}, {"token", s.Invite(kActive, "svc")}, {"seed", Seed('a')}, {"nickname", "ann"}});
  Json adm = ann.Msg();
  ASSERT_EQ(adm.value("type", ""), "admitted") << adm.dump();
  ASSERT_EQ(adm["allow_p2p"], true);
  ann.Cmd({{"cmd", "offer"}, {"labels", {"7"}}});
  ASSERT_FALSE(ann.Ev("answer_applied", 30s).is_null()) << ann.Dump();
  ASSERT_EQ(ann.Msg().value("type", ""), "answer");
  ASSERT_FALSE(ann.Ev("dc_open", 30s).is_null()) << ann.Dump();
  ann.Cmd({{"cmd", "dc_send"}, {"label", "7"}, {"text", "one"}});
  Json got = ann.Ev("dc_msg");
  ASSERT_FALSE(got.is_null()) << ann.Dump();
  EXPECT_EQ(got.value("text", ""), "e:one");
  ASSERT_TRUE(s.h.WaitFor<EvPeerTransport>([](const EvPeerTransport& e) { return e.Transport == "p2p"; }));

  s.h.app->Dispatch(CmdKickMember{kActive, base::Base64Encode(PubOf(Seed('a')))});
  EXPECT_EQ(ann.Msg(), Json::parse(R"({"ch_id":7,"type":"kicked"})"));
  EXPECT_FALSE(ann.Ev("closed").is_null()) << "the kicked member's WebSocket closes";
  EXPECT_FALSE(ann.Ev("dc_close", 30s).is_null()) << "the kicked member's data channel stays open\n" << ann.Dump();
  const size_t before = s.echo.udp->Count();
  ann.Cmd({{"cmd", "dc_send"}, {"label", "7"}, {"text", "two"}});
  EXPECT_TRUE(ann.Ev("dc_msg", 1s).is_null()) << "an answer through a kicked member's data channel";
  EXPECT_EQ(s.echo.udp->Count(), before) << "a kicked member's data channel reached the service";
}

// Removing a connected member ends what it holds, as a kick does: its
// WebSocket and its relay traffic. A damaged manifest.json of the channel
// does not stop the admission: it goes out without the file list, and the
// host's log says why.
TEST(CoreAdmission, RemovingAMemberCutsItOffAndADamagedManifestStillAdmits) {
  LW_REQUIRE_PEER(PythonPeers(), "/usr/bin/python3 with python3-websockets and python3-nacl");
  Hosted s;
  const std::string dir = filepool::HostedDir(s.h.dir.path, kActive);
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(base::AtomicWrite(dir + "/manifest.json", "{\"files\": [", 0644));
  Joiner ann;
  ASSERT_NE(ann.Connect(s.url), "");
  ann.Cmd({{"cmd", "join"}, {"token", s.Invite(kActive, "svc")}, {"seed", Seed('a')}, {"nickname", "ann"}});
  Json adm = ann.Msg();
  ASSERT_EQ(adm.value("type", ""), "admitted") << adm.dump();
  EXPECT_FALSE(adm.contains("manifest")) << adm.dump();
  EXPECT_TRUE(s.h.WaitFor<EvLogLine>([](const EvLogLine& l) { return l.Text.find("manifest.json") != std::string::npos; }))
      << "the damaged manifest left no line in the host's log";

  const base::Bytes ticket = *base::Base64Decode(adm["ticket"].get<std::string>());
  auto udp = net::DialUDP(s.relayAddr);
  ASSERT_TRUE(udp);
  ASSERT_EQ(RelayEcho(s.relayAddr, ticket, **udp), "e:hi");
  auto tcp = RelayTCP(s.relayAddr, ticket);
  ASSERT_TRUE(tcp);
  ASSERT_TRUE(Echoes(*tcp, "before"));

  s.h.app->Dispatch(CmdRemoveMember{kActive, PubOf(Seed('a'))});
  EXPECT_FALSE(ann.Ev("closed").is_null()) << "the removed member's WebSocket stays open";
  EXPECT_EQ(RelayEcho(s.relayAddr, ticket, **udp, kNoEcho), "") << "a removed member's relay traffic goes on";
  EXPECT_TRUE(ClosedByHost(*tcp)) << "a removed member's relay TCP connection stays open";
  auto chs = AppTestAccess::Channels(*s.h.app);
  ASSERT_FALSE(chs.empty());
  EXPECT_TRUE(chs[0].Members.empty());
}

// channels.json as the host's steps leave it: the file's whole text.
std::string ChannelsFile(const Host& h) {
  auto t = base::ReadFile(h.dir.path + "/channels.json");
  return t ? *t : "<" + t.error().Text() + ">";
}

TEST(CoreAdmission, ChannelStepsReachJoinersRelayAndChannelsFile) {
  LW_REQUIRE_PEER(PythonPeers(), "/usr/bin/python3 with python3-websockets and python3-nacl");
  Hosted s;
  relay::testing::UDPEcho moved("f:");
  const std::string good = s.Invite(kActive, "svc");
  const base::Bytes a = PubOf(Seed('a'));
  const std::string aB64 = base::Base64Encode(a), aFP = base::HexEncode(std::span(a).first(8));
  auto file = [&](std::string target, bool inactive, bool member) {
    std::string members = member ? fmt::format(R"(
    "members": [
      "{}"
    ],)",
                                               aB64)
                                 : "";
    return fmt::format(R"([
  {{
    "id": 7,
    "name": "svc",
    "local_addr": "{}",{}{}
    "member_nicks": {{
      "{}": "ann"
    }}
  }},
  {{
    "id": 8,
    "name": "off",
    "local_addr": "127.0.0.1:9",
    "inactive": true
  }}
])",
                       target, inactive ? "\n    \"inactive\": true," : "", members, aFP);
  };

  // A member that joins with a nickname has it recorded at once.
  Joiner ann;
  ASSERT_NE(ann.Connect(s.url), "");
  ann.Cmd({{"cmd", "join"}, {"token", good}, {"seed", Seed('a')}, {"nickname", "ann"}});
  Json first = ann.Msg();
  ASSERT_EQ(first.value("type", ""), "admitted");
  ASSERT_TRUE(s.h.WaitFor<EvMembersUpdated>());
  EXPECT_EQ(ChannelsFile(s.h), file(s.echo.Addr(), false, true));

  // Joining again on the same connection renews the relay ticket.
  ann.Cmd({{"cmd", "join"}, {"token", good}, {"seed", Seed('a')}, {"nickname", "ann"}});
  Json again = ann.Msg();
  ASSERT_EQ(again.value("type", ""), "admitted");
  EXPECT_NE(again["ticket"], first["ticket"]);
  const base::Bytes ticket = *base::Base64Decode(again["ticket"].get<std::string>());
  auto udp = net::DialUDP(s.relayAddr);
  ASSERT_TRUE(udp);
  EXPECT_EQ(RelayEcho(s.relayAddr, ticket, **udp), "e:hi");
  auto tcp = RelayTCP(s.relayAddr, ticket);
  ASSERT_TRUE(tcp);
  ASSERT_TRUE(Echoes(*tcp, "held open"));

  // A new target takes the relay traffic while the joiner sends.
  s.h.app->Dispatch(CmdSetChannelTarget{kActive, moved.Addr()});
  auto* notice = s.h.WaitFor<EvLogLine>([](const EvLogLine& l) { return l.Text.starts_with("* target is now "); });
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Text, "* target is now " + moved.Addr());
  EXPECT_EQ(RelayEcho(s.relayAddr, ticket, **udp), "f:hi");
  EXPECT_EQ(ChannelsFile(s.h), file(moved.Addr(), false, true));

  // Pausing tells the joiner, closes its WebSocket and stops its relay
  // traffic, the relay TCP connection it holds included.
  s.h.app->Dispatch(CmdToggleChannel{kActive});
  EXPECT_EQ(ann.Msg(), Json::parse(R"({"ch_id":7,"type":"channel_deactivated"})"));
  EXPECT_FALSE(ann.Ev("closed").is_null());
  EXPECT_EQ(RelayEcho(s.relayAddr, ticket, **udp, kNoEcho), "");
  EXPECT_TRUE(ClosedByHost(*tcp)) << "a relay TCP connection outlived its channel's pause";
  EXPECT_EQ(ChannelsFile(s.h), file(moved.Addr(), true, true));
  s.h.app->Dispatch(CmdToggleChannel{kActive});
  ASSERT_TRUE(s.h.WaitFor<EvChannelUpdated>([](const EvChannelUpdated& e) { return !e.Channel.Inactive; }));
  EXPECT_EQ(ChannelsFile(s.h), file(moved.Addr(), false, true));

  // A kick removes the member from the file; its nickname stays.
  s.h.app->Dispatch(CmdKickMember{kActive, aB64});
  ASSERT_TRUE(s.h.WaitFor<EvMembersUpdated>());
  EXPECT_EQ(ChannelsFile(s.h), file(moved.Addr(), false, false));
}

// A join whose connection leaves before the host answers it leaves nothing
// behind: no address through which the host's admit or deny would reach a
// dead connection, no active peer that no departure will ever clear.
TEST(CoreAdmission, AJoinAnsweredAfterItsConnectionLeftLeavesNoEntry) {
  LW_REQUIRE_PEER(PythonPeers(), "/usr/bin/python3 with python3-websockets and python3-nacl");
  Hosted s;
  const std::string good = s.Invite(kActive, "svc");
  // The join and the close arrive together, so the check of the join often
  // ends after the departure: several joiners make that case certain.
  constexpr int kJoiners = 12;
  std::vector<std::unique_ptr<Joiner>> js;
  for (int i = 0; i < kJoiners; ++i) js.push_back(std::make_unique<Joiner>());
  for (int i = 0; i < kJoiners; ++i) {
    ASSERT_NE(js[i]->Connect(s.url), "");
    // A member is admitted at once, a new key is asked about: both paths.
    js[i]->Cmd({{"cmd", "join"}, {"token", good}, {"seed", Seed(i % 2 ? 'a' : 'd')}});
    js[i]->Cmd({{"cmd", "close"}});
  }
  int closed = 0;
  while (closed < kJoiners &&
         s.h.WaitFor<EvLogLine>([](const EvLogLine& l) { return l.Text.starts_with("ws close "); })) {
    closed++;
  }
  ASSERT_EQ(closed, kJoiners);
  ASSERT_TRUE(::testutil::Eventually([&] { return AppTestAccess::ConnTables(*s.h.app).joinChecks == 0; }))
      << "a join check never ended";
  (void)s.h.UntilMarker();  // every request checked has been answered
  auto t = AppTestAccess::ConnTables(*s.h.app);
  EXPECT_EQ(t.joinConns, 0u) << "an address of a connection that left";
  EXPECT_EQ(t.activePeers, 0u) << "an active peer whose connection left";
}

}  // namespace
}  // namespace core
