// Peer connections and data channels against real peers: two of ours in one
// process, aiortc in a Python process in both roles, coturn as a STUN server
// and a STUN server that never answers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "platform/net/net.h"
#include "platform/webrtc/webrtc.h"
#include "tests/testutil.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

using Events = testutil::EventLog;

// Records everything a channel reports, prefixed by `name`.
void Watch(const DataChanPtr& dc, Events& ev, const std::string& name) {
  dc->OnOpen([&ev, name] { ev.Add(name + " open"); });
  dc->OnClose([&ev, name] { ev.Add(name + " close"); });
  dc->OnMessage(
      [&ev, name](std::span<const uint8_t> b, bool bin) { ev.Add(name + (bin ? " bin " : " text ") + Str(b)); });
}

PeerConfig Local() {
  PeerConfig c;  // no STUN: host candidates only
  return c;
}

// `a` offers, `b` answers, `a` takes the answer.
::testing::AssertionResult Negotiate(const PeerConnPtr& a, const PeerConnPtr& b) {
  auto offer = a->Offer(10s);
  if (!offer) return ::testing::AssertionFailure() << "offer: " << offer.error().Text();
  auto answer = b->Answer(*offer, 10s);
  if (!answer) return ::testing::AssertionFailure() << "answer: " << answer.error().Text();
  if (auto st = a->SetAnswer(*answer); !st) return ::testing::AssertionFailure() << "set answer: " << st.error().Text();
  return ::testing::AssertionSuccess();
}

class WebRTC : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto a = API::New();
    ASSERT_TRUE(a) << a.error().Text();
    api_ = *a;
  }
  static void TearDownTestSuite() { api_.reset(); }
  static APIPtr api_;

  PeerConnPtr NewPC(const PeerConfig& c = Local()) {
    auto pc = api_->NewPeerConn(c);
    EXPECT_TRUE(pc) << pc.error().Text();
    return pc ? *pc : nullptr;
  }
};
APIPtr WebRTC::api_;

// ---- Settings ----------------------------------------------------------------

TEST(WebRTCStunSettings, ParsesEntries) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"stun.example.net", {"stun:stun.example.net:19302"}},
      {"a.example:3478, stun:b.example ,stun:127.0.0.1:5000",
       {"stun:a.example:3478", "stun:b.example:19302", "stun:127.0.0.1:5000"}},
      {"[::1]:3478,::1", {"stun:[::1]:3478", "stun:[::1]:19302"}},
      {" , ,", {}},
      {"", {}},
      {"host:0,host:99999,host:x,:80", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStunServers(c.in), c.want) << c.in;
}

TEST(WebRTCStunSettings, EnvironmentOverridesDefaults) {
  unsetenv(kStunServersEnv);
  EXPECT_EQ(StunServers(), DefaultStunServers());
  EXPECT_EQ(DefaultStunServers().size(), 2u);
  setenv(kStunServersEnv, "127.0.0.1:3478", 1);
  EXPECT_EQ(StunServers(), std::vector<std::string>{"stun:127.0.0.1:3478"});
  setenv(kStunServersEnv, "", 1);  // set but empty: no STUN at all
  EXPECT_TRUE(StunServers().empty());
  unsetenv(kStunServersEnv);
}

// ---- Two peers of ours -------------------------------------------------------

TEST_F(WebRTC, TwoPeersOpenChannelsExchangeMessagesAndClose) {
  // Declared before the connections: they close (and their handlers finish)
  // before what the handlers use goes away, even when an assertion ends
  // the test early.
  Events ev;
  std::mutex mu;
  std::vector<DataChanPtr> remote;
  auto a = NewPC(), b = NewPC();
  ASSERT_TRUE(a && b);
  a->OnStateChange([&](PeerState s) { ev.Add(std::string("a ") + std::string(PeerStateName(s))); });
  b->OnStateChange([&](PeerState s) { ev.Add(std::string("b ") + std::string(PeerStateName(s))); });
  b->OnDataChannel([&](DataChanPtr dc) {
    {
      std::lock_guard lk(mu);
      remote.push_back(dc);
    }
    Watch(dc, ev, "b:" + dc->Label());
    ev.Add("b got " + dc->Label());
  });

  auto c1 = a->CreateDataChannel("7");
  auto c2 = a->CreateDataChannel("tcp:7");
  ASSERT_TRUE(c1 && c2);
  Watch(*c1, ev, "a:7");
  Watch(*c2, ev, "a:tcp:7");
  EXPECT_FALSE((*c1)->IsOpen());
  EXPECT_FALSE((*c1)->Send(Bytes("early")));  // not open yet

  auto offer = a->Offer(10s);
  ASSERT_TRUE(offer) << offer.error().Text();
  EXPECT_NE(offer->find("a=candidate:"), std::string::npos);
  auto answer = b->Answer(*offer, 10s);
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_TRUE(a->SetAnswer(*answer));

  for (auto e : {"a:7 open", "a:tcp:7 open", "b got 7", "b got tcp:7", "b:7 open", "b:tcp:7 open", "a connected",
                 "b connected"}) {
    EXPECT_TRUE(ev.WaitFor(e)) << e;
  }
  EXPECT_EQ(a->State(), PeerState::kConnected);

  // Binary both ways, in order, on two channels; a message larger than one
  // SCTP chunk arrives whole.
  std::string big(200000, 'x');
  for (int i = 0; i < 50; ++i) ASSERT_TRUE((*c1)->Send(Bytes("m" + std::to_string(i))));
  ASSERT_TRUE((*c2)->Send(Bytes(big)));
  ASSERT_TRUE(ev.WaitFor("b:7 bin m49"));
  ASSERT_TRUE(ev.WaitFor("b:tcp:7 bin " + big));
  {
    std::vector<std::string> got;
    for (auto& e : ev.All()) {
      if (e.starts_with("b:7 bin ")) got.push_back(e.substr(8));
    }
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], "m" + std::to_string(i));
  }
  DataChanPtr b7;
  {
    std::lock_guard lk(mu);
    for (auto& d : remote)
      if (d->Label() == "7") b7 = d;
  }
  ASSERT_TRUE(b7);
  ASSERT_TRUE(b7->Send(Bytes("back")));
  EXPECT_TRUE(ev.WaitFor("a:7 bin back"));

  // One side closes a channel: both see the close; the other channel stays.
  (*c1)->Close();
  EXPECT_TRUE(ev.WaitFor("a:7 close"));
  EXPECT_TRUE(ev.WaitFor("b:7 close"));
  EXPECT_TRUE((*c1)->IsClosed());
  EXPECT_FALSE(b7->Send(Bytes("late")));
  ASSERT_TRUE((*c2)->Send(Bytes("still")));
  EXPECT_TRUE(ev.WaitFor("b:tcp:7 bin still"));

  // Closing a peer connection closes its channels on both sides.
  a->Close();
  EXPECT_TRUE(ev.WaitFor("a:tcp:7 close"));
  EXPECT_TRUE(ev.WaitFor("b:tcp:7 close"));
  EXPECT_TRUE(ev.WaitFor("a closed"));
  EXPECT_EQ(ev.Count("a:7 close"), 1u);
  EXPECT_EQ(ev.Count("a:tcp:7 open"), 1u);
  b->Close();
  a->Close();  // twice is harmless
}

// Candidates removed from the SDP and trickled one by one still connect.
TEST_F(WebRTC, TrickledCandidatesConnect) {
  std::mutex mu;
  std::vector<CandidateInit> from_a, from_b;
  Events ev;
  auto a = NewPC(), b = NewPC();
  ASSERT_TRUE(a && b);
  a->OnCandidate([&](const CandidateInit& c) {
    std::lock_guard lk(mu);
    from_a.push_back(c);
  });
  b->OnCandidate([&](const CandidateInit& c) {
    std::lock_guard lk(mu);
    from_b.push_back(c);
  });
  b->OnDataChannel([&](DataChanPtr dc) { Watch(dc, ev, "b:" + dc->Label()); });
  auto ch = a->CreateDataChannel("lanternweir");
  ASSERT_TRUE(ch);
  Watch(*ch, ev, "a");

  static const std::regex kCand("a=candidate:[^\r\n]*\r\n|a=end-of-candidates\r\n");
  auto offer = a->Offer(10s);
  ASSERT_TRUE(offer) << offer.error().Text();
  auto answer = b->Answer(std::regex_replace(*offer, kCand, ""), 10s);
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_TRUE(a->SetAnswer(std::regex_replace(*answer, kCand, "")));

  std::vector<CandidateInit> ca, cb;
  {
    std::lock_guard lk(mu);
    ca = from_a;
    cb = from_b;
  }
  ASSERT_FALSE(ca.empty());
  ASSERT_FALSE(cb.empty());
  for (auto c : ca) {
    EXPECT_TRUE(c.candidate.starts_with("candidate:")) << c.candidate;
    EXPECT_TRUE(c.sdpMid.has_value());
    c.sdpMLineIndex.reset();  // the mid alone is enough
    auto st = b->AddCandidate(c);
    EXPECT_TRUE(st) << st.error().Text();
  }
  for (auto c : cb) {
    c.sdpMid.reset();  // the index alone is enough
    auto st = a->AddCandidate(c);
    EXPECT_TRUE(st) << st.error().Text();
  }
  EXPECT_TRUE(a->AddCandidate({}));  // end of candidates
  ASSERT_TRUE(ev.WaitFor("a open"));
  ASSERT_TRUE((*ch)->Send(Bytes("hi")));
  EXPECT_TRUE(ev.WaitFor("b:lanternweir bin hi"));

  // Bad candidates are refused with an error, not ignored silently.
  EXPECT_FALSE(a->AddCandidate({.candidate = "candidate:nonsense"}));
  EXPECT_FALSE(a->AddCandidate({.candidate = ca.front().candidate}));  // neither mid nor index
  a->Close();
  b->Close();
}

TEST_F(WebRTC, BadDescriptionsFailWithTheirStep) {
  auto a = NewPC();
  ASSERT_TRUE(a);
  auto r = a->Answer("v=0\r\nnot sdp\r\n", 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Step::kSetRemote));
  EXPECT_TRUE(r.error().Text().starts_with("webrtc: set remote description: ")) << r.error().Text();
  EXPECT_FALSE(a->SetAnswer("garbage"));
  // An answer before any offer of ours is refused by the stack.
  auto b = NewPC();
  ASSERT_TRUE(b->CreateDataChannel("x"));
  auto offer = b->Offer(10s);
  ASSERT_TRUE(offer);
  auto st = a->SetAnswer(*offer);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Step::kSetRemote));
  a->Close();
  b->Close();
}

// The sender's backpressure: pause above 1 MiB buffered, resume on the
// low-water callback at 256 KiB; every byte arrives once and in order.
TEST_F(WebRTC, BufferedAmountLowPacesASender) {
  constexpr size_t kMsg = 16384, kCount = 1500;  // ~24 MiB
  std::mutex mu;
  std::condition_variable cv;
  size_t got_bytes = 0, got_msgs = 0;
  bool in_order = true, closed = false;
  Events ev;
  std::atomic<int> lows{0};
  std::mutex wmu;
  std::condition_variable wcv;
  bool wake = false;
  auto a = NewPC(), b = NewPC();
  ASSERT_TRUE(a && b);
  b->OnDataChannel([&](DataChanPtr dc) {
    dc->OnMessage([&](std::span<const uint8_t> m, bool) {
      std::lock_guard lk(mu);
      if (m.size() != kMsg || m[0] != static_cast<uint8_t>(got_msgs) || m[kMsg - 1] != static_cast<uint8_t>(got_msgs)) {
        in_order = false;
      }
      got_bytes += m.size();
      ++got_msgs;
      cv.notify_all();
    });
    dc->OnClose([&] {
      std::lock_guard lk(mu);
      closed = true;
      cv.notify_all();
    });
  });
  auto ch = a->CreateDataChannel("file:abc");
  ASSERT_TRUE(ch);
  DataChanPtr dc = *ch;
  dc->OnOpen([&] { ev.Add("open"); });
  dc->SetBufferedAmountLowThreshold(256 * 1024);
  dc->OnBufferedAmountLow([&] {
    ++lows;
    std::lock_guard lk(wmu);
    wake = true;
    wcv.notify_all();
  });
  ASSERT_TRUE(Negotiate(a, b));
  ASSERT_TRUE(ev.WaitFor("open"));

  uint64_t max_buffered = 0;
  int pauses = 0;
  std::vector<uint8_t> msg(kMsg);
  for (size_t i = 0; i < kCount; ++i) {
    if (dc->BufferedAmount() > 1024 * 1024) {
      ++pauses;
      std::unique_lock lk(wmu);
      ASSERT_TRUE(wcv.wait_for(lk, 30s, [&] { return wake; })) << "no low-water wake-up";
      wake = false;
    }
    std::fill(msg.begin(), msg.end(), static_cast<uint8_t>(i));
    ASSERT_TRUE(dc->Send(msg));
    max_buffered = std::max(max_buffered, dc->BufferedAmount());
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return got_msgs == kCount; }));
    EXPECT_TRUE(in_order);
    EXPECT_EQ(got_bytes, kMsg * kCount);
  }
  EXPECT_EQ(dc->BufferedAmount(), 0u);
  // Without pauses the test would not show the pacing. The cap: 1 MiB plus
  // one chunk, plus one more when a wake-up raised earlier is still pending.
  EXPECT_GT(pauses, 0);
  EXPECT_GT(lows.load(), 0);
  EXPECT_LE(max_buffered, 1024 * 1024 + 2 * kMsg);
  dc->Close();
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return closed; }));
  lk.unlock();
  a->Close();
  b->Close();
}

// Close is graceful: every message Send accepted before Close reaches the
// far side, whole and in order, and only then does the far side see the
// close. The bursts are larger than what the stack's transport holds, so
// part of each burst still waits in its queues when Close is called.
TEST_F(WebRTC, CloseDeliversEverythingSentBeforeIt) {
  struct Case {
    const char* name;
    size_t size;   // bytes per message
    size_t count;  // messages, all sent before Close
  } cases[] = {
      {"many small", 100, 20000},
      {"chunks", 16384, 400},  // ~6.5 MiB: Send waits for room on the way
      {"large", 200000, 20},   // each spans many SCTP chunks
      {"one", 10, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> faults;
    size_t got = 0, got_bytes = 0;
    bool closed = false;
    size_t got_at_close = 0;
    std::condition_variable cv;
    auto a = NewPC(), b = NewPC();
    ASSERT_TRUE(a && b);
    b->OnDataChannel([&](DataChanPtr dc) {
      dc->OnMessage([&](std::span<const uint8_t> m, bool) {
        std::lock_guard lk(mu);
        const auto want = static_cast<uint8_t>(got % 251);
        if (m.size() != c.size || !std::all_of(m.begin(), m.end(), [&](uint8_t x) { return x == want; })) {
          if (faults.size() < 5) faults.push_back(fmt::format("message {} of {} bytes", got, m.size()));
        }
        if (closed && faults.size() < 5) faults.push_back(fmt::format("message {} after the close", got));
        ++got;
        got_bytes += m.size();
      });
      dc->OnClose([&] {
        std::lock_guard lk(mu);
        closed = true;
        got_at_close = got;
        cv.notify_all();
      });
    });
    auto ch = a->CreateDataChannel("graceful");
    ASSERT_TRUE(ch);
    Events ev;
    Watch(*ch, ev, "a");
    ASSERT_TRUE(Negotiate(a, b));
    ASSERT_TRUE(ev.WaitFor("a open"));
    for (size_t i = 0; i < c.count; ++i) {
      std::vector<uint8_t> msg(c.size, static_cast<uint8_t>(i % 251));
      ASSERT_TRUE((*ch)->Send(msg));
    }
    (*ch)->Close();
    EXPECT_FALSE((*ch)->Send(Bytes("after close"))) << "Send after Close must fail";
    {
      std::unique_lock lk(mu);
      EXPECT_TRUE(cv.wait_for(lk, 30s, [&] { return closed; })) << "no close after " << got << " messages";
      EXPECT_EQ(got_at_close, c.count) << got_bytes << " bytes arrived of " << c.size * c.count;
      EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "; "));
    }
    EXPECT_TRUE(ev.WaitFor("a close"));
    EXPECT_EQ((*ch)->BufferedAmount(), 0u);
    a->Close();
    b->Close();
  }
}

// A channel can open, deliver and close before its owner has registered any
// handler (a small file sent at once on a channel just made). What it
// received, text and binary in order, still reaches a message handler
// registered after the close, and then the close handler.
TEST_F(WebRTC, MessagesReachAHandlerRegisteredAfterTheClose) {
  auto a = NewPC(), b = NewPC();
  ASSERT_TRUE(a && b);
  b->OnDataChannel([](DataChanPtr dc) {
    dc->OnOpen([dc] {
      (void)dc->Send(Bytes("one"));  // a failure shows as a missing message
      (void)dc->SendText("two");
      (void)dc->Send(Bytes("three"));
      dc->Close();
    });
  });
  auto ch = a->CreateDataChannel("late");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(Negotiate(a, b));
  ASSERT_TRUE(testutil::Eventually([&] { return (*ch)->IsClosed(); }, 15s));
  // The close has been handed on (nobody took it) before the handlers come.
  std::this_thread::sleep_for(200ms);
  Events ev;
  (*ch)->OnMessage([&ev](std::span<const uint8_t> m, bool bin) { ev.Add((bin ? "bin " : "text ") + Str(m)); });
  (*ch)->OnClose([&ev] { ev.Add("close"); });
  ASSERT_TRUE(ev.WaitFor("close"));
  EXPECT_EQ(ev.All(), (std::vector<std::string>{"bin one", "text two", "bin three", "close"}));
  a->Close();
  b->Close();
}

// A receiver whose handler stops taking messages does not buffer without
// end: past the receive limit its channel closes, and the sender, which
// never paces itself, is held back by Send and then sees the close.
TEST_F(WebRTC, StalledReceiverClosesTheChannel) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Events ev;
  auto a = NewPC(), b = NewPC();
  ASSERT_TRUE(a && b);
  b->OnDataChannel([&](DataChanPtr dc) {
    dc->OnMessage([&](std::span<const uint8_t>, bool) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 60s, [&] { return release; });
    });
    dc->OnClose([&] { ev.Add("b close"); });
  });
  auto ch = a->CreateDataChannel("stall");
  ASSERT_TRUE(ch);
  Watch(*ch, ev, "a");
  ASSERT_TRUE(Negotiate(a, b));
  ASSERT_TRUE(ev.WaitFor("a open"));
  std::vector<uint8_t> msg(65536, 1);
  uint64_t sent = 0, max_buffered = 0;
  while (sent < (256ull << 20)) {  // bounded: four times the receive limit
    if (!(*ch)->Send(msg)) break;
    sent += msg.size();
    max_buffered = std::max(max_buffered, (*ch)->BufferedAmount());
  }
  EXPECT_LT(sent, 256ull << 20) << "the stalled receiver never closed";
  EXPECT_LE(max_buffered, (4ull << 20) + msg.size());
  EXPECT_TRUE(ev.WaitFor("a close"));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(ev.WaitFor("b close"));
  a->Close();
  b->Close();
}

// The receive path hands the handler the stack's own buffer (shared, not
// copied). While a handler still looks at a message, the stack goes on
// receiving into its buffers on another thread: what the handler holds must
// neither change under it nor be freed (the ASan build checks the latter).
TEST_F(WebRTC, ReceivedBytesStayIntactWhileTheHandlerHoldsThem) {
  constexpr int kCount = 200;
  constexpr size_t kSize = 1200;
  std::mutex mu;
  int got = 0;
  std::vector<std::string> faults;
  Events ev;
  auto a = NewPC(), b = NewPC();
  ASSERT_TRUE(a && b);
  b->OnDataChannel([&](DataChanPtr dc) {
    dc->OnMessage([&](std::span<const uint8_t> m, bool) {
      const std::vector<uint8_t> before(m.begin(), m.end());
      int n;
      {
        std::lock_guard lk(mu);
        n = got++;
      }
      // Hold on to the message while later ones arrive behind it.
      if (n % 10 == 0) std::this_thread::sleep_for(20ms);
      const auto want = static_cast<uint8_t>(n % 251);
      const bool intact = std::equal(m.begin(), m.end(), before.begin(), before.end());
      const bool right = m.size() == kSize && std::all_of(m.begin(), m.end(), [&](uint8_t c) { return c == want; });
      if (!intact || !right) {
        std::lock_guard lk(mu);
        faults.push_back(fmt::format("message {}: {}", n, intact ? "wrong bytes" : "changed"));
      }
      if (n + 1 == kCount) ev.Add("b all");
    });
  });
  auto ch = a->CreateDataChannel("hold");
  ASSERT_TRUE(ch);
  Watch(*ch, ev, "a");
  ASSERT_TRUE(Negotiate(a, b));
  ASSERT_TRUE(ev.WaitFor("a open"));
  for (int i = 0; i < kCount; ++i) {
    std::vector<uint8_t> msg(kSize, static_cast<uint8_t>(i % 251));
    ASSERT_TRUE((*ch)->Send(msg));
  }
  EXPECT_TRUE(ev.WaitFor("b all", 30s));
  a->Close();
  b->Close();
  std::lock_guard lk(mu);
  EXPECT_EQ(got, kCount);
  EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "; "));
}

// Handlers may hold and call back into the objects they are registered on,
// including closing them, without deadlock: an open handler that closes at
// once (a refused channel) and a message handler that echoes.
TEST_F(WebRTC, HandlersMayCallBackIn) {
  Events ev;
  auto a = NewPC(), b = NewPC();
  ASSERT_TRUE(a && b);
  b->OnDataChannel([&ev, bw = std::weak_ptr<PeerConn>(b)](DataChanPtr dc) {
    if (dc->Label() == "refused") {
      dc->OnOpen([dc] { dc->Close(); });
      return;
    }
    dc->OnMessage([dc, bw](std::span<const uint8_t> m, bool) {
      if (Str(m) == "bye") {
        if (auto pc = bw.lock()) pc->Close();  // from the peer connection's own handler
        return;
      }
      (void)dc->Send(Bytes("echo:" + Str(m)));
    });
  });
  auto r = a->CreateDataChannel("refused");
  auto e = a->CreateDataChannel("echo");
  ASSERT_TRUE(r && e);
  Watch(*r, ev, "refused");
  Watch(*e, ev, "echo");
  ASSERT_TRUE(Negotiate(a, b));
  EXPECT_TRUE(ev.WaitFor("refused open"));
  EXPECT_TRUE(ev.WaitFor("refused close"));
  ASSERT_TRUE(ev.WaitFor("echo open"));
  ASSERT_TRUE((*e)->Send(Bytes("x")));
  EXPECT_TRUE(ev.WaitFor("echo bin echo:x"));
  ASSERT_TRUE((*e)->Send(Bytes("bye")));
  EXPECT_TRUE(ev.WaitFor("echo close"));
  EXPECT_EQ(b->State(), PeerState::kClosed);
  a->Close();
}

// ---- ICE gathering and STUN ----------------------------------------------------

// A UDP socket that takes every STUN request and answers none.
class DeadStun {
 public:
  DeadStun() {
    auto c = net::ListenUDP("127.0.0.1:0");
    EXPECT_TRUE(c);
    conn_ = *c;
  }
  std::string URL() const { return "stun:" + conn_->LocalAddr(); }

 private:
  net::UDPConnPtr conn_;
};

TEST_F(WebRTC, DeadStunServerEndsGatheringWithHostCandidates) {
  DeadStun dead;
  PeerConfig cfg;
  cfg.stun_servers = {dead.URL()};
  cfg.stun_wait = 1500ms;
  auto a = NewPC(cfg);
  ASSERT_TRUE(a->CreateDataChannel("x"));
  auto start = std::chrono::steady_clock::now();
  auto offer = a->Offer(10s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(offer) << offer.error().Text();
  EXPECT_LT(took, 10s);
  EXPECT_NE(offer->find("127.0.0.1"), std::string::npos);
  EXPECT_NE(offer->find("typ host"), std::string::npos);
  a->Close();

  // With a STUN wait beyond the caller's limit, the limit wins.
  cfg.stun_wait = 60s;
  auto b = NewPC(cfg);
  ASSERT_TRUE(b->CreateDataChannel("x"));
  auto r = b->Offer(1500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "webrtc: ICE gathering timeout");
  EXPECT_TRUE(r.error().Is(Step::kGathering));
  b->Close();
}

// Runs coturn as a STUN-only server on a loopback port.
class Coturn {
 public:
  Coturn() {
    auto probe = net::ListenUDP("127.0.0.1:0");
    EXPECT_TRUE(probe);
    port_ = std::to_string((*probe)->LocalEndpoint().port);
    (void)(*probe)->Close();  // only its port number was wanted
    dir_ = std::filesystem::temp_directory_path() / ("lw-coturn-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::string port = "--listening-port=" + port_;
      std::string pidf = "--pidfile=" + (dir_ / "pid").string();
      std::string log = "--log-file=" + (dir_ / "log").string();
      execlp("turnserver", "turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
             "--listening-ip=127.0.0.1", port.c_str(), pidf.c_str(), log.c_str(), "--no-rfc5780", (char*)nullptr);
      _exit(127);
    }
  }
  ~Coturn() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string URL() const { return "stun:127.0.0.1:" + port_; }
  // Sends binding requests until one is answered or coturn has exited. Until
  // coturn binds its port each request draws a port-unreachable error at
  // once, so the wait is bounded by time, not by a count of tries: a loaded
  // machine can take many seconds to start it.
  bool Ready() {
    auto c = net::DialUDP("127.0.0.1:" + port_);
    if (!c) return false;
    uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint8_t buf[512];
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) != 0) {
        pid_ = -1;  // it exited (or was never started): nothing will answer
        return false;
      }
      (void)(*c)->Write(req);
      (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
      auto n = (*c)->Read(buf);
      if (n && *n >= 20 && buf[0] == 0x01 && buf[1] == 0x01) return true;
      if (!n) std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::string port_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// A STUN server that answers lets gathering complete on its own: with a STUN
// wait far beyond the limit, only a real completion can return in time.
TEST_F(WebRTC, GatheringCompletesAgainstCoturn) {
  Coturn stun;
  ASSERT_TRUE(stun.Ready()) << "coturn did not answer a binding request";
  PeerConfig cfg;
  cfg.stun_servers = {stun.URL()};
  cfg.stun_wait = 60s;
  Events ev;
  auto a = NewPC(cfg), b = NewPC(cfg);
  b->OnDataChannel([&](DataChanPtr dc) { Watch(dc, ev, "b:" + dc->Label()); });
  auto ch = a->CreateDataChannel("5");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(Negotiate(a, b));
  ASSERT_TRUE(ev.WaitFor("b:5 open"));
  a->Close();
  b->Close();
}

// ---- aiortc ---------------------------------------------------------------------

// The Python peer as a child process speaking JSON lines.
class PyPeer {
 public:
  explicit PyPeer(std::vector<std::string> args) {
    std::string script = std::string(LW_SOURCE_DIR) + "/platform/webrtc/testdata/aiortc_peer.py";
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<std::string> all = {"/usr/bin/python3", script};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& s : all) argv.push_back(s.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~PyPeer() {
    CloseInput();
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(50ms);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Send(const base::Json& j) {
    std::string line = j.dump() + "\n";
    ASSERT_EQ(write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void CloseInput() {
    if (to_ >= 0) close(to_);
    to_ = -1;
  }
  pid_t Pid() const { return pid_; }
  // Next line as JSON, or null after 30 s.
  base::Json Recv() {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return base::Json::parse(line, nullptr, false);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return nullptr;
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[65536];
      ssize_t n = read(from_, tmp, sizeof tmp);
      if (n <= 0) return nullptr;
      buf_.append(tmp, n);
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

// We offer, aiortc answers: channels we open arrive with their labels, text
// and binary messages keep their kind, binary goes both ways.
TEST_F(WebRTC, AiortcAnswersOurOffer) {
  PyPeer py({"answer"});
  Events ev;
  std::vector<DataChanPtr> keep;
  auto a = NewPC();
  ASSERT_TRUE(a);
  for (std::string label : {"lanternweir", "9", "tcp:9"}) {
    auto ch = a->CreateDataChannel(label);
    ASSERT_TRUE(ch);
    DataChanPtr dc = *ch;
    dc->OnOpen([&ev, label] { ev.Add(label + " open"); });
    dc->OnMessage([&ev, label, dc](std::span<const uint8_t> m, bool bin) {
      ev.Add(label + (bin ? " bin " : " text ") + Str(m));
      if (bin && Str(m).starts_with("hello:")) (void)dc->Send(Bytes("ping-" + label));
    });
    dc->OnClose([&ev, label] { ev.Add(label + " close"); });
    keep.push_back(dc);
  }
  auto offer = a->Offer(10s);
  ASSERT_TRUE(offer) << offer.error().Text();
  py.Send({{"sdp", *offer}});
  auto answer = py.Recv();
  ASSERT_TRUE(answer.is_object() && answer.contains("sdp")) << answer.dump();
  auto st = a->SetAnswer(answer["sdp"].get<std::string>());
  ASSERT_TRUE(st) << st.error().Text();
  for (std::string label : {"lanternweir", "9", "tcp:9"}) {
    EXPECT_TRUE(ev.WaitFor(label + " open")) << label;
    EXPECT_TRUE(ev.WaitFor(label + " text hello-text")) << label;
    EXPECT_TRUE(ev.WaitFor(label + " bin hello:" + label)) << label;
    EXPECT_TRUE(ev.WaitFor(label + " bin echo:ping-" + label)) << label;
  }
  py.CloseInput();  // aiortc closes its side
  EXPECT_TRUE(ev.WaitFor("9 close", 20s));
  a->Close();
}

// aiortc offers, we answer: its channel arrives with its label, its text
// message comes flagged as text, and our echo reaches aiortc.
TEST_F(WebRTC, AiortcOffersWeAnswer) {
  PyPeer py({"offer", "file:0123456789abcdef"});
  Events ev;
  std::mutex mu;
  std::vector<DataChanPtr> keep;
  auto b = NewPC();
  ASSERT_TRUE(b);
  b->OnDataChannel([&](DataChanPtr dc) {
    ev.Add("got " + dc->Label());
    dc->OnMessage([&ev, dc](std::span<const uint8_t> m, bool bin) {
      ev.Add((bin ? "bin " : "text ") + Str(m));
      if (bin) (void)dc->Send(Bytes("echo:" + Str(m)));
    });
    dc->OnClose([&ev] { ev.Add("close"); });
    std::lock_guard lk(mu);
    keep.push_back(dc);
  });
  auto offer = py.Recv();
  ASSERT_TRUE(offer.is_object() && offer.contains("sdp")) << offer.dump();
  auto answer = b->Answer(offer["sdp"].get<std::string>(), 10s);
  ASSERT_TRUE(answer) << answer.error().Text();
  py.Send({{"sdp", *answer}});
  auto ok = py.Recv();
  EXPECT_EQ(ok, base::Json({{"ok", true}})) << ok.dump();
  EXPECT_TRUE(ev.WaitFor("got file:0123456789abcdef"));
  EXPECT_TRUE(ev.WaitFor("text text-first"));
  EXPECT_TRUE(ev.WaitFor("bin from-aiortc"));
  py.CloseInput();
  EXPECT_TRUE(ev.WaitFor("close", 20s));
  b->Close();
}

// A peer that stops acknowledging (aiortc frozen with SIGSTOP) leaves what
// we sent in our SCTP socket's queue: the buffered amount goes on counting
// it, not only what the stack has yet to hand to that socket (which takes
// all but the last MiB at once). Once the peer runs again, Close delivers
// every byte before the close, to an SCTP stack other than ours.
TEST_F(WebRTC, BufferedAmountCountsTheTransportsQueueAndCloseDeliversItToAiortc) {
  constexpr size_t kMsg = 16384, kCount = 192;  // 3 MiB: below the 4 MiB where Send waits
  PyPeer py({"sink"});
  struct Resume {  // the peer never stays frozen, whatever the test's outcome
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{py.Pid()};
  Events ev;
  auto a = NewPC();
  ASSERT_TRUE(a);
  auto ch = a->CreateDataChannel("sink");
  ASSERT_TRUE(ch);
  Watch(*ch, ev, "a");
  auto offer = a->Offer(10s);
  ASSERT_TRUE(offer) << offer.error().Text();
  py.Send({{"sdp", *offer}});
  auto answer = py.Recv();
  ASSERT_TRUE(answer.is_object() && answer.contains("sdp")) << answer.dump();
  ASSERT_TRUE(a->SetAnswer(answer["sdp"].get<std::string>()));
  ASSERT_TRUE(ev.WaitFor("a open"));

  ASSERT_EQ(kill(py.Pid(), SIGSTOP), 0);
  std::string all;
  for (size_t i = 0; i < kCount; ++i) {
    std::string msg(kMsg, static_cast<char>(i % 251));
    ASSERT_TRUE((*ch)->Send(Bytes(msg)));
    all += msg;
  }
  // The stack hands the messages to its socket within milliseconds; with
  // the peer frozen only the first few KiB can leave the socket.
  uint64_t least = (*ch)->BufferedAmount();
  for (auto end = std::chrono::steady_clock::now() + 500ms; std::chrono::steady_clock::now() < end;) {
    least = std::min(least, (*ch)->BufferedAmount());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(least, all.size() - (1u << 20)) << "bytes still queued but no longer counted";
  EXPECT_LE(least, all.size());

  ASSERT_EQ(kill(py.Pid(), SIGCONT), 0);
  (*ch)->Close();
  auto got = py.Recv();
  ASSERT_TRUE(got.is_object()) << got.dump();
  EXPECT_EQ(got.value("label", ""), "sink");
  EXPECT_EQ(got.value("bytes", 0ull), all.size());
  EXPECT_EQ(got.value("messages", 0ull), kCount);
  EXPECT_EQ(got.value("sha256", ""), base::HexEncode(base::SHA256(all)));
  EXPECT_TRUE(ev.WaitFor("a close"));
  EXPECT_EQ((*ch)->BufferedAmount(), 0u);
  py.CloseInput();
  a->Close();
}

}  // namespace
}  // namespace webrtc
