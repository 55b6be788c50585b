// The hub's signalling connections and WebRTC answers against real peers: a
// scripted joiner in Python (python3-websockets for its WebSocket,
// python3-nacl to sign its join, aiortc for its WebRTC side), a Python UDP
// and TCP echo as a channel's local service, and coturn as the STUN server.
// The hub is served by our HTTP server on a loopback port, plain or TLS.
#include "api/hub.h"
#include "api/hub_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "platform/http/testing.h"
#include "platform/net/net.h"
#include "platform/net/tls.h"
#include "tests/jsonlines.h"
#include "tests/testutil.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using base::Json;

bool PythonPeers() {
  static const bool ok =
      testutil::Run("/usr/bin/python3 -c 'import websockets, nacl.signing, aiortc' >/dev/null 2>&1").status == 0;
  return ok;
}
#define REQUIRE_JOINER() \
  LW_REQUIRE_PEER(PythonPeers(), "/usr/bin/python3 with python3-websockets, python3-nacl and python3-aiortc")

// A Python script of api/testdata speaking JSON lines.
class Script : public testutil::JsonLinesScript {
 public:
  explicit Script(const std::string& name) : JsonLinesScript(std::string(LW_SOURCE_DIR) + "/api/testdata/" + name) {}

  Json Take(const std::function<bool(const Json&)>& match, std::chrono::milliseconds wait = 20s) {
    return JsonLinesScript::Take(match, wait);
  }
  Json Ev(const std::string& ev, const Json& fields = Json::object(), std::chrono::milliseconds wait = 20s) {
    return JsonLinesScript::Ev(ev, fields, wait);
  }
  // The next message the joiner received, taken.
  std::string NextMsg(std::chrono::milliseconds wait = 20s) {
    Json j = Ev("msg", Json::object(), wait);
    return j.is_null() ? "<none>" : j["text"].get<std::string>();
  }
};

class Sink {
 public:
  explicit Sink(base::Chan<SignalEvent> ch) : ch_(std::move(ch)) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    t_ = std::thread([this] {
      while (auto ev = ch_.Recv(ctx_)) {
        std::lock_guard l(mu_);
        all_.push_back(std::move(*ev));
        cv_.notify_all();
      }
    });
  }
  ~Sink() {
    cancel_();
    t_.join();
  }
  // The first event that matches (not taken: events stay for later checks).
  std::optional<SignalEvent> Wait(const std::function<bool(const SignalEvent&)>& match,
                                  std::chrono::milliseconds wait = 20s) {
    std::unique_lock l(mu_);
    std::optional<SignalEvent> found;
    cv_.wait_for(l, wait, [&] {
      for (auto& e : all_) {
        if (match(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<SignalEvent> WaitMessage(ConnID c, const std::string& msg, std::chrono::milliseconds wait = 20s) {
    return Wait([&](const SignalEvent& e) { return e.Conn == c && e.Message == msg; }, wait);
  }
  // A departure: the event with nothing but the connection and its address.
  bool WaitDeparture(ConnID c, std::chrono::milliseconds wait = 20s) {
    return Wait([&](const SignalEvent& e) { return e.Conn == c && IsDeparture(e); }, wait).has_value();
  }
  static bool IsDeparture(const SignalEvent& e) {
    SignalEvent bare;
    bare.Conn = e.Conn;
    bare.RemoteAddr = e.RemoteAddr;
    return e == bare;
  }
  std::vector<SignalEvent> Of(ConnID c) {
    std::lock_guard l(mu_);
    std::vector<SignalEvent> out;
    for (auto& e : all_) {
      if (e.Conn == c) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Messages(ConnID c) {
    std::vector<std::string> out;
    for (auto& e : Of(c)) {
      if (!e.Message.empty()) out.push_back(e.Message);
    }
    return out;
  }

 private:
  base::Chan<SignalEvent> ch_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::thread t_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SignalEvent> all_;
};

std::string EventText(const SignalEvent& e) {
  return fmt::format(
      "conn={} remote={} connected={} msg={:?} transport={:?} join=({:?},{:?},{:?},{:?}) chat=({:?},{:?})", e.Conn,
      e.RemoteAddr, e.Connected, e.Message, e.Transport, e.JoinToken, e.JoinPubKey, e.JoinSig, e.JoinNickname,
      e.ChatNickname, e.ChatText);
}

constexpr const char* kUIToken = "owner-secret-token";

// Options most tests use: host candidates only, so answers need no network.
HubOptions Local() {
  HubOptions o;
  o.stun_servers = {};
  return o;
}

class HubTest : public ::testing::Test {
 protected:
  void Start(HubOptions o = Local(), bool tls = false, http::ServerOptions so = {}) {
    auto h = Hub::New("", kUIToken, std::move(o));
    ASSERT_TRUE(h) << h.error().Text();
    hub_ = *h;
    sink_ = std::make_unique<Sink>(hub_->Events());
    std::shared_ptr<net::TLSServer> tlsServer;
    if (tls) {
      auto key = base::GenerateP256();
      ASSERT_TRUE(key);
      auto cert = base::SelfSignedCert(*key, {"127.0.0.1"}, 1);
      auto keyPEM = base::PrivateKeyToPEM(*key);
      ASSERT_TRUE(cert && keyPEM);
      caFile_ = tmp_ / "cert.pem";
      std::ofstream(caFile_) << *cert;
      auto c = net::TLSCertificate::FromPEM(*cert, *keyPEM);
      ASSERT_TRUE(c) << c.error().Text();
      tlsServer = http::testing::TLSFor(*c, {"http/1.1"});
    }
    srv_ = std::make_unique<http::testing::LiveServer>(hub_, so, tlsServer);
    url_ = fmt::format("{}://127.0.0.1:{}/lanternweir/signal", tls ? "wss" : "ws", srv_->port);
  }
  void TearDown() override {
    if (hub_) hub_->Close();
    srv_.reset();
    sink_.reset();
  }

  // Connects the joiner and returns the hub's ID for its connection.
  ConnID Connect(Script& j, Json extra = Json::object()) {
    Json c = {{"cmd", "connect"}, {"url", url_}};
    if (!caFile_.empty()) c["ca"] = caFile_;
    for (auto& [k, v] : extra.items()) c[k] = v;
    j.Cmd(c);
    Json up = j.Take(
        [](const Json& l) {
          auto ev = l.is_object() ? l.value("ev", "") : "";
          return ev == "connected" || ev == "connect_error";
        },
        40s);  // the script imports aiortc first: slow on a busy machine
    if (!up.is_object()) {
      ADD_FAILURE() << "the joiner never reported its connection\n" << j.Dump();
      return 0;
    }
    EXPECT_EQ(up.value("ev", ""), "connected") << up.dump();
    if (up.value("ev", "") != "connected") return 0;
    std::string local = up["local"];
    // A new connection: one from an address used before has a new ID.
    auto ev = sink_->Wait(
        [&](const SignalEvent& e) { return e.Connected && e.RemoteAddr == local && !known_.contains(e.Conn); });
    EXPECT_TRUE(ev) << "no connect event for " << local;
    if (!ev) return 0;
    known_.insert(ev->Conn);
    return ev->Conn;
  }
  // Connects and sends a signed join.
  ConnID ConnectJoined(Script& j, Json extra = Json::object()) {
    ConnID id = Connect(j, std::move(extra));
    j.Cmd({{"cmd", "join"}, {"token", "invite-token"}});
    EXPECT_TRUE(sink_->Wait([&](const SignalEvent& e) { return e.Conn == id && !e.JoinToken.empty(); }));
    return id;
  }
  std::string OwnerURL() const { return url_ + "?token=" + kUIToken; }

  testutil::TempDir tmp_{"hub"};
  HubPtr hub_;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<http::testing::LiveServer> srv_;
  std::string url_, caFile_;
  std::set<ConnID> known_;
};

// ---- the signalling connection ------------------------------------------

// Each joiner message becomes its event, or none: a message that is not one
// (not JSON, wrong kinds), a "join" without a token or a "chat" without text
// (which would read as a departure), and "ice" before any offer. Other types,
// host types included, become a log line with the whole text.
TEST_F(HubTest, ReaderTurnsJoinerMessagesIntoEvents) {
  REQUIRE_JOINER();
  Start();
  Script j("joiner.py");
  j.Cmd({{"cmd", "connect"}, {"url", url_}});
  Json up = j.Ev("connected");
  ASSERT_FALSE(up.is_null()) << j.Dump();
  auto hello = sink_->Wait([&](const SignalEvent& e) { return e.Connected; });
  ASSERT_TRUE(hello);
  const ConnID id = hello->Conn;
  EXPECT_NE(id, 0u);
  EXPECT_EQ(hello->RemoteAddr, up["local"].get<std::string>());

  j.Cmd({{"cmd", "join"}, {"token", "tok-1"}, {"nickname", "ann"}});
  Json joined = j.Ev("joined");
  ASSERT_FALSE(joined.is_null());
  SignalEvent wantJoin = connEvent(id, hello->RemoteAddr);
  wantJoin.JoinToken = "tok-1";
  wantJoin.JoinPubKey = joined["pubkey"];
  wantJoin.JoinSig = joined["sig"];
  wantJoin.JoinNickname = "ann";
  std::vector<SignalEvent> want = {wantJoin};

  auto chat = [&](std::string nick, std::string text) {
    SignalEvent e = connEvent(id, hello->RemoteAddr);
    e.ChatNickname = std::move(nick);
    e.ChatText = std::move(text);
    return e;
  };
  auto logLine = [&](std::string text) {
    SignalEvent e = connEvent(id, hello->RemoteAddr);
    e.Message = std::move(text);
    return e;
  };
  struct Case {
    std::string text;
    std::optional<SignalEvent> event;
  } cases[] = {
      {R"({"type":"chat","nickname":"ann","text":"hi <b> & co"})", chat("ann", "hi <b> & co")},
      {R"({"type":"chat","nickname":"","text":"anonymous"})", chat("", "anonymous")},
      {R"({"type":"chat","nickname":"ann","text":""})", std::nullopt},
      {R"({"type":"chat","nickname":"ann"})", std::nullopt},
      {R"({"type":"join","token":"","pubkey":"k","sig":"s"})", std::nullopt},
      {R"({"type":"chat","nickname":"ann","text":5})", std::nullopt},
      {"not json at all", std::nullopt},
      {"[1,2,3]", std::nullopt},
      {R"({"no":"type"})", std::nullopt},
      {R"({"type":"ice","candidate":{"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0}})",
       std::nullopt},
      {R"({"type":"ping"})", logLine(R"({"type":"ping"})")},
      {R"({"type":"admitted","ch_id":3})", logLine(R"({"type":"admitted","ch_id":3})")},
      {R"({"type":"chat","nickname":"bo","text":"still here"})", chat("bo", "still here")},
  };
  for (const auto& c : cases) {
    j.Cmd({{"cmd", "send"}, {"text", c.text}});
    if (c.event) want.push_back(*c.event);
  }
  const std::string marker = R"({"type":"zz-end"})";
  j.Cmd({{"cmd", "send"}, {"text", marker}});
  want.push_back(logLine(marker));
  ASSERT_TRUE(sink_->WaitMessage(id, marker)) << j.Dump();

  auto got = sink_->Of(id);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.front().Connected);
  got.erase(got.begin());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i << ": " << EventText(got[i]);

  // The join is one the core can check: the signature covers the token text
  // followed at once by the key text.
  auto pub = base::Base64Decode(wantJoin.JoinPubKey);
  auto sig = base::Base64Decode(wantJoin.JoinSig);
  ASSERT_TRUE(pub && sig);
  EXPECT_TRUE(base::Ed25519Verify(*pub, "tok-1" + wantJoin.JoinPubKey, *sig));

  EXPECT_EQ(hub_->ActiveConns(), 1);
  j.Cmd({{"cmd", "close"}});
  EXPECT_TRUE(sink_->WaitDeparture(id));
  EXPECT_TRUE(testutil::Eventually([&] { return hub_->ActiveConns() == 0; }));
}

// Messages up to 64 KiB are read; a longer one ends the connection (1009).
// A joiner that has not sent a real "join" when the join wait passes is
// closed; one that joined, and the owner's page, stay.
TEST_F(HubTest, SizeCapAndJoinWaitCloseConnections) {
  REQUIRE_JOINER();
  HubOptions o = Local();
  // Room for a busy machine to pass the join from the test to the script
  // and on to the hub; the others are closed once it has passed.
  o.join_wait = 5s;
  Start(o);

  auto sized = [](size_t n) {
    std::string head = R"({"type":"big","pad":")", tail = R"("})";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    std::string name;
    bool owner, join;
    std::string send;  // sent after connecting (and joining)
    bool staysOpen;
    int closeCode;  // when it does not
  } cases[] = {
      {"at the cap", false, true, sized(kMaxJoinerMessage), true, 0},
      {"one byte over", false, true, sized(kMaxJoinerMessage + 1), false, 1009},
      {"silent", false, false, "", false, 1001},
      {"empty token only", false, false, R"({"type":"join","token":"","pubkey":"k","sig":"s"})", false, 1001},
      {"chat but no join", false, false, R"({"type":"chat","nickname":"a","text":"hi"})", false, 1001},
      {"joined", false, true, "", true, 0},
      {"owner, silent", true, false, "", true, 0},
  };
  std::vector<std::unique_ptr<Script>> js;
  std::vector<ConnID> ids;
  for (const auto& c : cases) {
    js.push_back(std::make_unique<Script>("joiner.py"));
    Script& j = *js.back();
    Json extra = Json::object();
    if (c.owner) extra["url"] = OwnerURL();
    ConnID id = Connect(j, extra);
    ASSERT_NE(id, 0u) << c.name;
    if (c.join) j.Cmd({{"cmd", "join"}, {"token", "invite"}});
    if (!c.send.empty()) j.Cmd({{"cmd", "send"}, {"text", c.send}});
    ids.push_back(id);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    if (c.staysOpen) continue;
    Json closed = js[i]->Ev("closed", Json::object(), 30s);
    ASSERT_FALSE(closed.is_null()) << c.name;
    EXPECT_EQ(closed["code"], c.closeCode) << c.name;
    EXPECT_TRUE(sink_->WaitDeparture(ids[i])) << c.name;
  }
  // Every connection that must go is gone, after the join wait: the others
  // are still open and still reached.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    if (!c.staysOpen) continue;
    hub_->Send(ids[i], "{\"type\":\"still-there\"}\n");
    EXPECT_EQ(js[i]->NextMsg(), "{\"type\":\"still-there\"}\n") << c.name;
    EXPECT_FALSE(sink_->WaitDeparture(ids[i], 0ms)) << c.name;
  }
  EXPECT_TRUE(sink_->WaitMessage(ids[0], sized(kMaxJoinerMessage)));
  EXPECT_EQ(hub_->ActiveConns(), 3);
}

// The hub pings every connection: a joiner that answers (its library pongs)
// stays open while it sends nothing, one that reads nothing is dropped once
// three pings went unanswered.
TEST_F(HubTest, KeepAliveHoldsAQuietJoinerAndDropsAnUnresponsiveOne) {
  REQUIRE_JOINER();
  HubOptions o = Local();
  // Three unanswered pings are 3 s: a quiet joiner on a busy machine answers
  // well within that.
  o.ping_interval = 1s;
  o.write_timeout = 1s;
  Start(o);
  Script quiet("joiner.py"), gone("joiner.py");
  ConnID q = ConnectJoined(quiet);  // first: without pings it would go first
  ConnID g = ConnectJoined(gone);
  gone.Cmd({{"cmd", "pause"}});
  ASSERT_TRUE(sink_->WaitDeparture(g, 30s));
  hub_->Send(q, "{\"type\":\"still-there\"}\n");
  EXPECT_EQ(quiet.NextMsg(), "{\"type\":\"still-there\"}\n");
  EXPECT_FALSE(sink_->WaitDeparture(q, 0ms));
}

// Joiners that sit idle on their WebSockets stay counted under the server's
// connection cap, though the hub reads them on threads of its own: past the
// cap a new connection is refused, and a joiner that leaves makes room.
TEST_F(HubTest, IdleJoinersStayCountedUnderTheServersCap) {
  REQUIRE_JOINER();
  http::ServerOptions so;
  so.max_conns = 2;
  Start(Local(), false, so);
  Script a("joiner.py"), b("joiner.py");
  ConnID ia = ConnectJoined(a);
  ConnectJoined(b);
  auto health = [&] {
    return http::testing::Shell(
        fmt::format("curl -sS --max-time 30 http://127.0.0.1:{}/lanternweir/health 2>&1", srv_->port));
  };
  auto refused = health();
  EXPECT_NE(refused.code, 0) << refused.out;
  EXPECT_EQ(srv_->srv->RefusedConns(), 1u);
  a.Cmd({{"cmd", "close"}});
  ASSERT_TRUE(sink_->WaitDeparture(ia));
  auto served = health();
  EXPECT_EQ(served.code, 0) << served.out;
  EXPECT_EQ(srv_->srv->RefusedConns(), 1u);
}

// Admit, Send and Forget reach one connection by its ID: a later connection
// from the same ip:port gets a new ID and nothing meant for the old one.
TEST_F(HubTest, AdmitAndSendReachOnlyTheConnectionTheyName) {
  REQUIRE_JOINER();
  Start();
  int port;
  {
    auto l = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    port = std::stoi((*l)->Addr().substr((*l)->Addr().rfind(':') + 1));
    (void)(*l)->Close();  // only its port number was wanted
  }
  Script first("joiner.py"), other("joiner.py");
  ConnID oldID = ConnectJoined(first, {{"local_port", port}});
  ConnID otherID = ConnectJoined(other);
  first.Cmd({{"cmd", "abort"}});  // a reset: no TIME_WAIT keeps the port
  ASSERT_TRUE(sink_->WaitDeparture(oldID));
  const std::string remote = sink_->Of(oldID).front().RemoteAddr;

  Script second("joiner.py");
  ConnID newID = Connect(second, {{"local_port", port}});
  ASSERT_NE(newID, 0u);
  EXPECT_NE(newID, oldID);
  EXPECT_EQ(sink_->Of(newID).front().RemoteAddr, remote);

  // What the core meant for the old connection reaches nobody.
  hub_->Admit(oldID, 7, true, "{\"type\":\"admitted\",\"for\":\"old\"}\n");
  hub_->Send(oldID, "{\"type\":\"chat\",\"for\":\"old\"}\n");
  hub_->Send(newID, "{\"type\":\"chat\",\"for\":\"new\"}\n");
  EXPECT_EQ(second.NextMsg(), "{\"type\":\"chat\",\"for\":\"new\"}\n");
  // ... and the old admission did not carry over: an offer is refused.
  second.Cmd({{"cmd", "offer"}, {"labels", {"7"}}});
  EXPECT_TRUE(sink_->WaitMessage(newID, "offer refused: not admitted")) << second.Dump();

  hub_->Admit(newID, 7, false, "{\"type\":\"admitted\",\"for\":\"new\"}\n");
  EXPECT_EQ(second.NextMsg(), "{\"type\":\"admitted\",\"for\":\"new\"}\n");
  hub_->Send(otherID, "{\"type\":\"chat\",\"for\":\"other\"}\n");
  EXPECT_EQ(other.NextMsg(), "{\"type\":\"chat\",\"for\":\"other\"}\n");  // its first: nothing else reached it
}

// Each connection queues 32 messages behind the one being written: while the
// joiner reads nothing, later Sends are dropped, and what arrives is the
// first messages in order without a gap. Once it reads again, Sends arrive.
TEST_F(HubTest, FullQueueDropsNewMessagesAndRecovers) {
  REQUIRE_JOINER();
  HubOptions o = Local();
  o.write_timeout = 60s;  // a slow reader here, not a dead one
  Start(o);
  Script j("joiner.py");
  ConnID id = ConnectJoined(j, {{"rcvbuf", 65536}, {"brief", true}});
  j.Cmd({{"cmd", "pause"}});
  ASSERT_FALSE(j.Ev("error", Json::object(), 300ms).is_object()) << j.Dump();
  const int total = 120;
  const std::string pad(256 * 1024, 'p');
  for (int i = 0; i < total; ++i)
    hub_->Send(id, fmt::format("{{\"type\":\"n\",\"i\":{:03},\"pad\":\"{}\"}}\n", i, pad));
  j.Cmd({{"cmd", "resume"}});
  // Poll with fresh markers until one gets through the drained queue.
  int m = 0;
  int got = 0;
  bool marker = false;
  // Bounded by time: a busy joiner may take many seconds to read the queue.
  for (auto until = std::chrono::steady_clock::now() + 60s; !marker && std::chrono::steady_clock::now() < until;) {
    Json msg = j.Ev("msg", Json::object(), 50ms);
    if (msg.is_null()) {
      hub_->Send(id, fmt::format("{{\"type\":\"marker\",\"m\":{}}}\n", m++));
      continue;
    }
    std::string text = msg["text"];
    if (text.starts_with("{\"type\":\"marker\"")) {
      marker = true;
      break;
    }
    ASSERT_TRUE(text.starts_with(fmt::format("{{\"type\":\"n\",\"i\":{:03},", got))) << "gap or reorder: " << text;
    got++;
  }
  EXPECT_TRUE(marker) << "no Send got through once the joiner read again";
  // The 32 queued, and those the writer had already taken into the socket's
  // buffers before the queue filled (on a loaded machine, possibly none yet).
  EXPECT_GE(got, int(kConnQueue)) << "the queue held fewer than 32";
  EXPECT_LT(got, total) << "nothing was dropped: the joiner never stopped reading";
}

// A connection's writer ends whenever its queue runs dry and the next Send
// starts one again: bursts of every length, to several joiners at once from
// a thread each, arrive complete and in order.
TEST_F(HubTest, BurstsArriveInOrderAcrossWriterRestarts) {
  REQUIRE_JOINER();
  Start();
  constexpr int kJoiners = 3;
  std::vector<std::unique_ptr<Script>> js;
  std::vector<ConnID> ids;
  for (int k = 0; k < kJoiners; ++k) {
    js.push_back(std::make_unique<Script>("joiner.py"));
    ids.push_back(ConnectJoined(*js.back()));
    ASSERT_NE(ids.back(), 0u);
  }
  auto text = [](int k, int i) { return fmt::format("{{\"type\":\"n\",\"k\":{},\"i\":{}}}\n", k, i); };
  int next = 0;
  for (int burst : {1, 2, 1, 5, 16, 3, 31, 1, 8, 32, 2}) {  // up to the queue's room, so nothing is dropped
    std::vector<std::thread> senders;
    for (int k = 0; k < kJoiners; ++k)
      senders.emplace_back([&, k] {
        for (int i = next; i < next + burst; ++i) hub_->Send(ids[k], text(k, i));
      });
    for (auto& t : senders) t.join();
    for (int k = 0; k < kJoiners; ++k)
      for (int i = next; i < next + burst; ++i) ASSERT_EQ(js[k]->NextMsg(), text(k, i)) << "burst of " << burst;
    next += burst;
  }
}

// ---- WebRTC answers and data channels ---------------------------------------

// coturn answering STUN only, on a free loopback port. A port found free can
// be taken by another test before coturn binds it, so a server that does not
// answer is started again on another port.
class StunServer {
 public:
  StunServer() {
    for (int attempt = 0; attempt < 3 && !answers_; ++attempt) {
      proc_.reset();  // ends a server that never answered
      {
        auto probe = net::ListenUDP("127.0.0.1:0");
        if (!probe) return;
        port_ = (*probe)->LocalEndpoint().port;
      }  // only its number was wanted: the socket is gone before coturn binds
      proc_ = std::make_unique<testutil::Process>(fmt::format(
          "exec turnserver -n --stun-only --no-cli --no-tls --no-dtls --no-rfc5780 --listening-ip=127.0.0.1 "
          "--listening-port={} --pidfile={} --log-file={} >/dev/null 2>&1",
          port_, dir_ / ("pid" + std::to_string(attempt)), dir_ / ("log" + std::to_string(attempt))));
      answers_ = probeAnswer(60s);  // coturn takes its time to start on a busy machine
    }
  }
  std::string URL() const { return fmt::format("stun:127.0.0.1:{}", port_); }
  // A binding request got its success answer.
  bool Answers() const { return answers_; }

 private:
  bool probeAnswer(std::chrono::milliseconds wait) {
    auto c = net::DialUDP(fmt::format("127.0.0.1:{}", port_));
    if (!c) return false;
    const uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    uint8_t buf[512];
    // Until coturn binds, each request draws a port-unreachable error at
    // once; coturn that exited (its port was taken meanwhile) ends the wait
    // early, so that a new one is tried.
    return testutil::ReadyUnlessExited(
        *proc_,
        [&] {
          (void)(*c)->Write(req);  // a lost request is sent again
          (*c)->SetReadDeadline(base::Clock::now() + 100ms);
          auto n = (*c)->Read(buf);
          return n && *n >= 20 && buf[0] == 0x01 && buf[1] == 0x01;
        },
        wait);
  }

  bool answers_ = false;
  testutil::TempDir dir_{"coturn"};
  uint16_t port_ = 0;
  std::unique_ptr<testutil::Process> proc_;
};

// The channel's local service: UDP and TCP echo on one port.
struct EchoService {
  Script py{"echo.py"};
  std::string addr;
  EchoService() {
    Json up = py.Take([](const Json& j) { return j.contains("port"); });
    if (up.is_object()) addr = fmt::format("127.0.0.1:{}", up["port"].get<int>());
  }
};

std::string Hex(std::string_view s) { return base::HexEncode(s); }
std::string Sha(std::string_view s) { return base::HexEncode(base::SHA256(s)); }

// Files the host serves by hash, each listed for one channel.
struct Files {
  std::map<std::pair<uint16_t, std::string>, std::string> paths;
  std::atomic<bool> busy{false};
  std::string Add(testutil::TempDir& dir, uint16_t ch, const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    std::string h = Sha(content);
    paths[{ch, h}] = dir / name;
    return h;
  }
  FileByHashLookup Lookup() {
    return [this](uint16_t ch, const std::string& hash) -> base::Result<OpenedFile> {
      auto it = paths.find({ch, hash});
      if (it == paths.end()) return base::Failf("hash {} not in channel {}", hash, ch);
      auto src = OpenFileSource(it->second);
      if (!src) return base::Fail(src.error());
      return OpenedFile{std::move(*src), static_cast<int64_t>(std::filesystem::file_size(it->second))};
    };
  }
};

// Bytes that do not repeat, so a lost or reordered piece changes the hash.
std::string Random(size_t n) {
  auto b = base::RandomBytes(n);
  return b ? std::string(b->begin(), b->end()) : std::string();
}

bool HasCandidateLines(const std::string& answerMsg) {
  Json j = Json::parse(answerMsg, nullptr, false);
  return j.is_object() && j.value("type", "") == "answer" &&
         j.value("sdp", "").find("\na=candidate:") != std::string::npos;
}

// An admitted joiner's offer is answered after gathering (against coturn);
// its channels then reach the channel's UDP and TCP service and stream a
// file, each announced by its log line; a test channel logs its text
// messages and never its binary ones. A second offer replaces the first
// peer connection, which closes.
TEST_F(HubTest, AdmittedJoinerBridgesChannelsAndStreamsFiles) {
  REQUIRE_JOINER();
  LW_REQUIRE_PEER(testutil::Have("turnserver"), "coturn");
  StunServer stun;
  ASSERT_TRUE(stun.Answers()) << "coturn does not answer";
  HubOptions o = Local();
  o.stun_servers = {stun.URL()};
  Start(o);
  EchoService echo;
  ASSERT_FALSE(echo.addr.empty());
  Files files;
  // Many chunks and an odd tail: the channel closes right after the last
  // send, and everything sent before the close must arrive.
  const std::string content = Random(5 * 16384 + 12345);
  const std::string hash = files.Add(tmp_, 7, "song.ogg", content);
  hub_->SetRouteFunc([&](uint16_t ch) -> std::optional<std::string> {
    if (ch == 7) return echo.addr;
    return std::nullopt;
  });
  hub_->SetFileByHashLookup(files.Lookup());

  Script j("joiner.py");
  ConnID id = ConnectJoined(j);
  hub_->Admit(id, 7, true, "{\"type\":\"admitted\",\"ch_id\":7}\n");
  EXPECT_EQ(j.NextMsg(), "{\"type\":\"admitted\",\"ch_id\":7}\n");
  const std::string fileLabel = "file:" + hash;
  j.Cmd({{"cmd", "offer"}, {"labels", {"7", "tcp:7", fileLabel, "lanternweir"}}});
  EXPECT_TRUE(HasCandidateLines(j.NextMsg())) << j.Dump();
  ASSERT_FALSE(j.Ev("answer_applied").is_null()) << j.Dump();
  EXPECT_TRUE(sink_->WaitMessage(id, "answer sent"));

  for (std::string label : {"7", "tcp:7", "lanternweir"}) {
    ASSERT_FALSE(j.Ev("dc_open", {{"label", label}}).is_null()) << label << "\n" << j.Dump();
  }
  j.Cmd({{"cmd", "dc_send"}, {"label", "7"}, {"hex", Hex("datagram one")}});
  EXPECT_FALSE(j.Ev("dc_msg", {{"label", "7"}, {"hex", Hex("datagram one")}}).is_null()) << j.Dump();
  const std::string stream = Random(40000);
  j.Cmd({{"cmd", "dc_send"}, {"label", "tcp:7"}, {"hex", Hex(stream)}});
  std::string back;
  while (back.size() < stream.size()) {
    Json m = j.Ev("dc_msg", {{"label", "tcp:7"}});
    ASSERT_FALSE(m.is_null()) << "TCP echo stopped after " << back.size();
    auto b = base::HexDecode(m["hex"].get<std::string>());
    ASSERT_TRUE(b);
    back.append(b->begin(), b->end());
  }
  EXPECT_EQ(Sha(back), Sha(stream));

  Json f = j.Ev("file", {{"label", fileLabel}});
  ASSERT_FALSE(f.is_null()) << j.Dump();
  EXPECT_EQ(f["size"], content.size());
  EXPECT_EQ(f["sha256"], hash);

  j.Cmd({{"cmd", "dc_send"}, {"label", "lanternweir"}, {"hex", Hex("binary, never logged")}});
  j.Cmd({{"cmd", "dc_send"}, {"label", "lanternweir"}, {"text", "{\"type\":\"hello\"}"}});
  ASSERT_TRUE(sink_->WaitMessage(id, "dc[lanternweir] {\"type\":\"hello\"}"));

  const std::string h12 = hash.substr(0, 12);
  auto msgs = sink_->Messages(id);
  for (std::string want :
       {"dc p2p   [ch:7] → " + echo.addr, "dc p2p   [tcp:7] → " + echo.addr,
        fmt::format("dc p2p   [file:{}] {} bytes", h12, content.size()), std::string("dc open  [lanternweir]")}) {
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), want), msgs.end()) << want;
  }
  for (auto& m : msgs) EXPECT_EQ(m.find("never logged"), std::string::npos) << m;
  for (auto& e : sink_->Of(id)) {
    EXPECT_EQ(e.Transport, e.Message.starts_with("dc p2p   [ch:7] → ") ? "p2p" : "") << e.Message;
  }

  // A second offer: the first peer connection and its channels close.
  j.Cmd({{"cmd", "offer"}, {"labels", {"lanternweir"}}});
  EXPECT_FALSE(j.Ev("dc_close", {{"label", "tcp:7"}, {"pc", 0}}).is_null()) << j.Dump();
  EXPECT_FALSE(j.Ev("answer_applied", {{"pc", 1}}).is_null()) << j.Dump();
  EXPECT_FALSE(j.Ev("dc_open", {{"label", "lanternweir"}, {"pc", 1}}).is_null()) << j.Dump();
  EXPECT_TRUE(sink_->WaitMessage(id, "dc close [lanternweir]"));
}

// Every data channel is judged by its label and the connection's admission
// (to channel 7) when it arrives. Refused and denied channels open and close
// at once, so the joiner falls back to the relay instead of sending into a
// channel that goes nowhere.
TEST_F(HubTest, DataChannelLabelsAreServedOrRefused) {
  REQUIRE_JOINER();
  Start();
  EchoService echo;
  ASSERT_FALSE(echo.addr.empty());
  Files files;
  const std::string inSeven = files.Add(tmp_, 7, "a.txt", "channel seven's file");
  const std::string inNine = files.Add(tmp_, 9, "b.txt", "channel nine's file");
  const std::string empty = files.Add(tmp_, 7, "empty", "");
  std::atomic<bool> routes{true}, busy{false};
  hub_->SetRouteFunc([&](uint16_t ch) -> std::optional<std::string> {
    if (routes && (ch == 7 || ch == 9)) return echo.addr;
    return std::nullopt;
  });
  hub_->SetBusyCheck([&] { return busy.load(); });

  Script j("joiner.py");
  ConnID id = ConnectJoined(j);
  hub_->Admit(id, 7, true, "{\"type\":\"admitted\",\"ch_id\":7}\n");
  j.Cmd({{"cmd", "offer"}, {"labels", {"lanternweir"}}});
  ASSERT_FALSE(j.Ev("dc_open", {{"label", "lanternweir"}}).is_null()) << j.Dump();

  auto h12 = [](const std::string& h) { return h.substr(0, 12); };
  struct Case {
    std::string label;
    std::function<void()> setup;
    std::string event;  // the hub's log line for it
    bool closes;        // closed as soon as it opens
  } cases[] = {
      {"8", {}, "dc refused [8]: not admitted to it", true},
      {"tcp:9", {}, "dc refused [tcp:9]: not admitted to it", true},
      {"tcp:abc", {}, "dc refused [tcp:abc]: malformed label", true},
      {"07", {}, "dc refused [07]: malformed label", true},
      {"70000", {}, "dc refused [70000]: malformed label", true},
      {"file:", [&] { hub_->SetFileByHashLookup(files.Lookup()); }, "dc refused [file:]: malformed label", true},
      {"file:" + inNine,
       {},
       fmt::format("dc p2p   [file:{}] DENIED: hash {} not in channel 7", h12(inNine), inNine),
       true},
      {"file:" + empty, {}, fmt::format("dc p2p   [file:{}] 0 bytes", h12(empty)), true},
      {"file:" + inSeven, [&] { busy = true; }, fmt::format("dc p2p   [file:{}] DENIED: host_busy", h12(inSeven)),
       true},
      {"file:" + inSeven, [&] { busy = false, hub_->SetFileByHashLookup(nullptr); },
       fmt::format("dc refused [file:{}]: no file lookup", inSeven), true},
      {"7", [&] { routes = false; }, "dc refused [7]: no route", true},
      {"tcp:7", {}, "dc refused [tcp:7]: no route", true},
      {"tcp:7", [&] { routes = true; }, "dc p2p   [tcp:7] → " + echo.addr, false},
      {"diag", {}, "dc open  [diag]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " → " + c.event);
    if (c.setup) c.setup();
    j.Cmd({{"cmd", "open"}, {"label", c.label}});
    EXPECT_TRUE(sink_->WaitMessage(id, c.event)) << testing::PrintToString(sink_->Messages(id));
    EXPECT_FALSE(j.Ev("dc_open", {{"label", c.label}}).is_null()) << j.Dump();
    if (c.closes) {
      EXPECT_FALSE(j.Ev("dc_close", {{"label", c.label}}).is_null()) << j.Dump();
    }
    if (c.label.starts_with("file:") && c.event.ends_with(" 0 bytes")) {
      Json f = j.Ev("file", {{"label", c.label}});
      EXPECT_EQ(f.value("size", -1), 0);
      EXPECT_EQ(f.value("messages", -1), 0);
    }
  }
  // The channels that were served are still open.
  EXPECT_TRUE(j.Ev("dc_close", {{"label", "diag"}}, 200ms).is_null());
  EXPECT_TRUE(j.Ev("dc_close", {{"label", "lanternweir"}}, 0ms).is_null());
}

// A peer connection is made only for the owner's page or a connection
// admitted to a channel that allows peer-to-peer; any other offer is refused
// and gets no answer.
TEST_F(HubTest, OffersNeedTheOwnerOrAPeerToPeerAdmission) {
  REQUIRE_JOINER();
  Start();
  struct Case {
    std::string name;
    std::string url;  // OwnerURL or url_
    std::string origin;
    std::optional<bool> admitP2P;  // Admit before the offer, with this flag
    bool answered;
  } cases[] = {
      {"not admitted", "", "", std::nullopt, false},
      {"admitted, channel without peer-to-peer", "", "", false, false},
      {"admitted with peer-to-peer", "", "", true, true},
      {"owner's page", "owner", "", std::nullopt, true},
      {"owner's token from another site", "owner", "https://elsewhere.example", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script j("joiner.py");
    Json extra = Json::object();
    if (c.url == "owner") extra["url"] = OwnerURL();
    if (!c.origin.empty()) extra["origin"] = c.origin;
    ConnID id = c.url == "owner" ? Connect(j, extra) : ConnectJoined(j, extra);
    if (c.admitP2P) {
      hub_->Admit(id, 3, *c.admitP2P, "{\"type\":\"admitted\"}\n");
      EXPECT_EQ(j.NextMsg(), "{\"type\":\"admitted\"}\n");
    }
    j.Cmd({{"cmd", "offer"}, {"labels", {"lanternweir"}}});
    ASSERT_FALSE(j.Ev("offer_sent").is_null()) << j.Dump();
    if (c.answered) {
      EXPECT_TRUE(HasCandidateLines(j.NextMsg()));
      EXPECT_TRUE(sink_->WaitMessage(id, "answer sent"));
      EXPECT_FALSE(j.Ev("dc_open", {{"label", "lanternweir"}}).is_null());
    } else {
      EXPECT_TRUE(sink_->WaitMessage(id, "offer refused: not admitted"));
      hub_->Send(id, "{\"type\":\"after\"}\n");
      EXPECT_EQ(j.NextMsg(), "{\"type\":\"after\"}\n");  // and no answer before it
    }
  }
}

// A failed answer is reported with the step that failed, and the
// connection stays open without a peer connection.
TEST_F(HubTest, FailedAnswersAreReportedAndTheConnectionStays) {
  REQUIRE_JOINER();
  // A STUN server that never answers, and an offer without candidates (so
  // no connection forms and ends gathering early): gathering outlasts the
  // limit.
  auto dead = net::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(dead);
  HubOptions o = Local();
  o.stun_servers = {fmt::format("stun:127.0.0.1:{}", (*dead)->LocalEndpoint().port)};
  o.gathering_limit = 1s;
  Start(o);
  Script j("joiner.py");
  ConnID id = Connect(j, {{"url", OwnerURL()}});
  j.Cmd({{"cmd", "send"}, {"text", R"({"type":"offer","sdp":"v=0 this is no SDP"})"}});
  auto bad = sink_->Wait([&](const SignalEvent& e) { return e.Conn == id && e.Message.starts_with("offer error: "); });
  ASSERT_TRUE(bad);
  const std::string prefix = "offer error: set remote description: ";
  EXPECT_TRUE(bad->Message.starts_with(prefix)) << bad->Message;
  EXPECT_GT(bad->Message.size(), prefix.size()) << "the stack's reason is missing";

  j.Cmd({{"cmd", "offer"}, {"labels", {"lanternweir"}}, {"strip", true}});
  EXPECT_TRUE(sink_->WaitMessage(id, "offer error: ICE gathering timeout"))
      << testing::PrintToString(sink_->Messages(id));
  hub_->Send(id, "{\"type\":\"after\"}\n");
  EXPECT_EQ(j.NextMsg(), "{\"type\":\"after\"}\n");  // no answer came before it
  EXPECT_EQ(hub_->ActiveConns(), 1);
}

// A joiner that stops reading: the writer's deadline drops the connection,
// and an answer waiting for room in its full queue fails instead of holding
// the reader.
TEST_F(HubTest, StalledReaderIsDroppedAndItsPendingAnswerFails) {
  REQUIRE_JOINER();
  HubOptions o = Local();
  o.write_timeout = 8s;  // the answer is ready long before the writer gives up
  Start(o);
  Script j("joiner.py");
  ConnID id = ConnectJoined(j, {{"rcvbuf", 65536}, {"brief", true}});
  hub_->Admit(id, 7, true, "{\"type\":\"admitted\"}\n");
  EXPECT_EQ(j.NextMsg(), "{\"type\":\"admitted\"}\n");
  j.Cmd({{"cmd", "pause"}});
  ASSERT_TRUE(j.Ev("error", Json::object(), 300ms).is_null()) << j.Dump();
  // More than the socket buffers and the queue hold: the writer is stuck
  // and the queue full when the offer comes.
  const std::string pad(1 << 20, 'p');
  for (int i = 0; i < 48; ++i) hub_->Send(id, fmt::format("{{\"type\":\"n\",\"i\":{},\"pad\":\"{}\"}}\n", i, pad));
  j.Cmd({{"cmd", "offer"}, {"labels", {"7"}}});
  ASSERT_FALSE(j.Ev("offer_sent").is_null()) << j.Dump();
  EXPECT_TRUE(sink_->WaitMessage(id, "offer error: send answer: connection closed", 30s))
      << testing::PrintToString(sink_->Messages(id));
  EXPECT_TRUE(sink_->WaitDeparture(id));
  EXPECT_EQ(hub_->ActiveConns(), 0);
}

// Forget (a kick, a deactivation): what was queued before still goes out,
// then the WebSocket and the peer connection close.
TEST_F(HubTest, ForgetFlushesThenClosesWebSocketAndPeerConnection) {
  REQUIRE_JOINER();
  Start();
  Script j("joiner.py"), bystander("joiner.py");
  ConnID id = ConnectJoined(j);
  ConnID other = ConnectJoined(bystander);
  hub_->Admit(id, 7, true, "{\"type\":\"admitted\"}\n");
  hub_->Admit(other, 7, true, "{\"type\":\"admitted\"}\n");
  j.Cmd({{"cmd", "offer"}, {"labels", {"lanternweir"}}});
  ASSERT_FALSE(j.Ev("dc_open", {{"label", "lanternweir"}}).is_null()) << j.Dump();

  hub_->Send(id, "{\"type\":\"chat\",\"text\":\"last words\"}\n");
  hub_->Send(id, "{\"ch_id\":7,\"type\":\"kicked\"}\n");
  hub_->Forget(id);
  hub_->Send(id, "{\"type\":\"too late\"}\n");
  hub_->Admit(id, 7, true, "{\"type\":\"admitted again\"}\n");

  EXPECT_FALSE(j.Ev("dc_close", {{"label", "lanternweir"}}).is_null()) << j.Dump();
  EXPECT_TRUE(sink_->WaitDeparture(id));
  // The joiner reports every message before the close, so once the close is
  // in, every message that arrived is too.
  Json closed = j.Ev("closed");
  std::vector<std::string> got;
  for (Json m; !(m = j.Ev("msg", Json::object(), 0ms)).is_null();) {
    got.push_back(HasCandidateLines(m["text"]) ? "answer" : m["text"].get<std::string>());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"{\"type\":\"admitted\"}\n", "answer",
                                           "{\"type\":\"chat\",\"text\":\"last words\"}\n",
                                           "{\"ch_id\":7,\"type\":\"kicked\"}\n"}))
      << j.Dump();
  EXPECT_EQ(closed.value("code", 0), 1000);
  EXPECT_EQ(hub_->ActiveConns(), 1);
  hub_->Send(other, "{\"type\":\"fine\"}\n");
  EXPECT_EQ(bystander.NextMsg(), "{\"type\":\"admitted\"}\n");
  EXPECT_EQ(bystander.NextMsg(), "{\"type\":\"fine\"}\n");
}

// Close ends every connection and peer connection and returns once their
// tasks have; later requests are refused.
TEST_F(HubTest, CloseEndsEveryConnection) {
  REQUIRE_JOINER();
  Start();
  Script a("joiner.py"), b("joiner.py");
  ConnID ia = ConnectJoined(a);
  ConnectJoined(b);
  hub_->Admit(ia, 7, true, "{\"type\":\"admitted\"}\n");
  a.Cmd({{"cmd", "offer"}, {"labels", {"lanternweir"}}});
  ASSERT_FALSE(a.Ev("dc_open", {{"label", "lanternweir"}}).is_null()) << a.Dump();
  hub_->Close();
  EXPECT_EQ(hub_->ActiveConns(), 0);
  EXPECT_EQ(a.Ev("closed").value("code", 0), 1001);
  EXPECT_EQ(b.Ev("closed").value("code", 0), 1001);
  EXPECT_FALSE(a.Ev("dc_close", {{"label", "lanternweir"}}).is_null()) << a.Dump();
  Script late("joiner.py");
  late.Cmd({{"cmd", "connect"}, {"url", url_}});
  EXPECT_FALSE(late.Ev("connect_error").is_null()) << late.Dump();
}

// Over TLS (a self-signed certificate the joiner trusts): the same events,
// and the owner's page is told apart by its Origin naming this host.
TEST_F(HubTest, ServesJoinersAndTheOwnerOverTLS) {
  REQUIRE_JOINER();
  Start(Local(), /*tls=*/true);
  Script j("joiner.py"), owner("joiner.py");
  ConnID id = ConnectJoined(j);
  j.Cmd({{"cmd", "send"}, {"text", R"({"type":"chat","nickname":"ann","text":"over tls"})"}});
  EXPECT_TRUE(sink_->Wait([&](const SignalEvent& e) { return e.Conn == id && e.ChatText == "over tls"; }));

  const std::string host = fmt::format("127.0.0.1:{}", srv_->port);
  ConnID oid = Connect(owner, {{"url", OwnerURL()}, {"origin", "https://" + host}});
  owner.Cmd({{"cmd", "offer"}, {"labels", {"lanternweir"}}});
  EXPECT_TRUE(HasCandidateLines(owner.NextMsg())) << owner.Dump();
  EXPECT_TRUE(sink_->WaitMessage(oid, "answer sent"));
}

}  // namespace
}  // namespace api
