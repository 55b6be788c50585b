// The serve-mode dashboard driven headless on a scripted source: what each
// key and message does to the model, and what the screen shows.
#include "tui/serve_dash.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "platform/term/testing.h"

namespace {

using namespace std::chrono_literals;
using term::testing::Driver;
using term::testing::Key;
using term::testing::Runes;

// A source whose answers the test sets; RecheckOnce runs a scripted action.
struct FakeSource : tui::ChainSource {
  // Held by the three getters while they copy their answer. RecheckOnce does not take it, so a
  // scripted action can call a getter without locking the mutex twice.
  std::mutex mu;
  chain::Info info;
  std::vector<chain::PeerView> peers;
  std::vector<chain::Event> recent;
  // May stay empty; a recheck then only raises the count.
  std::function<void(const base::Context&)> recheck;
  int rechecks = 0;

  chain::Info Info() override {
    std::lock_guard l(mu);
    return info;
  }
  std::vector<chain::PeerView> Peers() override {
    std::lock_guard l(mu);
    return peers;
  }
  std::vector<chain::Event> Recent() override {
    std::lock_guard l(mu);
    return recent;
  }
  void RecheckOnce(const base::Context& ctx) override {
    rechecks++;
    if (recheck) recheck(ctx);
  }
  // Pure in the base class, so the fake has to define it. It hands out a fresh queue and a cancel
  // that does nothing.
  chain::Subscription Subscribe() override { return {base::Chan<chain::Event>(64), [] {}}; }
};

// The handshake age is fixed at 65 s, which the screen writes as "1m5s". With handshake false the
// age is still set, and the view must ignore it.
chain::PeerView peer(std::string domain, std::string ip, bool live, bool handshake = true) {
  chain::PeerView p;
  p.Domain = std::move(domain);
  p.IP = std::move(ip);
  p.Fingerprint = "0123456789abcdef";
  p.HasHandshake = handshake;
  p.Handshake = 65s;
  p.Live = live;
  return p;
}

// Stamped with the current time, so the tests look for the kind, domain and detail and leave the
// time column alone.
chain::Event event(std::string kind, std::string domain, std::string detail) {
  return {base::Now(), std::move(kind), std::move(domain), std::move(detail)};
}

class ServeDash : public ::testing::Test {
 protected:
  // Member initializers run before this body, so src already exists here. The tests change the
  // same object later, and the model sees the change at its next refresh.
  ServeDash() {
    src->info.Name = "up.example.com";
    src->info.Endpoint = "203.0.113.5:51820";
    src->info.ChainIP = "10.201.0.1";
    src->info.ListenPort = 51820;
    src->info.APIListen = ":8443";
    src->info.Fingerprint = "feedfacefeedface";
    src->info.RecordName = "_lanternweir.up.example.com";
    // Holds quotes so that the drawn record shows whether they are escaped.
    src->info.Record = "v=lw1 k=abc \"x\"";
    // Ages are cut to whole seconds, so the screen reads "1m30s" if it is drawn within a second of
    // this.
    src->info.Started = base::Now() - 90s;
  }
  // The event queue is neither fed nor closed, so a listening command that is run here would wait
  // without end. Tests therefore send event messages instead of stepping them.
  Driver<tui::ServeModel> drive(int w = 100, int h = 30) {
    auto th = theme::NewFor(std::make_shared<const term::Renderer>(term::Profile::Ascii), theme::ByName("cyan"));
    return Driver<tui::ServeModel>(tui::NewServeModel(src, th, base::Chan<chain::Event>(1)), w, h);
  }
  // The screen's text without its styles.
  static std::string screen(Driver<tui::ServeModel>& d) {
    std::string s;
    for (const auto& l : d.Screen()) s += l + "\n";
    // Removes the colour and style sequences, since one between two words would hide a phrase from
    // find.
    return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), "");
  }
  std::shared_ptr<FakeSource> src = std::make_shared<FakeSource>();
};

TEST_F(ServeDash, WithoutPeersNothingIsSelectedAndTheScreenSaysWhoToName) {
  auto d = drive();
  EXPECT_EQ(d.Model().cursor, -1);
  // With no peers neither direction may move the cursor: down needs -1 < -1 and up needs -1 > 0.
  for (auto k : {Runes("j"), Runes("k"), Key(term::KeyType::Down), Key(term::KeyType::Up)}) d.Step(k);
  EXPECT_EQ(d.Model().cursor, -1);
  std::string s = screen(d);
  EXPECT_NE(s.find("none admitted yet: a downstream registers here when its record says via=up.example.com"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find("▸"), std::string::npos) << s;
  EXPECT_NE(s.find("○ 0/0 peers live"), std::string::npos) << s;
  EXPECT_NE(s.find("nothing yet"), std::string::npos) << s;
  EXPECT_NE(s.find("any domain whose record names this instance"), std::string::npos) << s;
  // Once the C++ escapes are undone, the text sought is the record in quotes with a backslash
  // before each inner quote.
  EXPECT_NE(s.find("_lanternweir.up.example.com  TXT  \"v=lw1 k=abc \\\"x\\\"\""), std::string::npos) << s;
  EXPECT_NE(s.find("feedfacefeedface   up 1m30s"), std::string::npos) << s;
}

TEST_F(ServeDash, CursorFollowsKeysAndAShrinkingPeerList) {
  // Three different states: live with a handshake, a handshake that is no longer live, and no
  // handshake at all.
  src->peers = {peer("a.example.com", "10.201.0.2", true), peer("b.example.com", "10.201.0.3", false),
                peer("c.example.com", "10.201.0.4", false, false)};
  auto d = drive();
  EXPECT_EQ(d.Model().cursor, 0);
  struct Step {
    term::KeyMsg key;
    int want;
  };
  // The steps build on each other: each expected position starts from the one before, and the
  // repeated keys at 2 and 0 show that the cursor stops at both ends.
  for (const Step& st : std::vector<Step>{{Runes("j"), 1},
                                          {Key(term::KeyType::Down), 2},
                                          {Runes("j"), 2},
                                          {Runes("k"), 1},
                                          {Key(term::KeyType::Up), 0},
                                          {Runes("k"), 0},
                                          {Runes("j"), 1},
                                          {Runes("j"), 2}}) {
    d.Step(st.key);
    EXPECT_EQ(d.Model().cursor, st.want) << st.key.String();
  }
  std::string s = screen(d);
  EXPECT_NE(s.find("● 1/3 peers live"), std::string::npos) << s;
  // The last step left the cursor at 2, so the marker belongs to the third peer.
  EXPECT_NE(s.find("▸ ○ c.example.com"), std::string::npos) << s;
  // The domain is padded to 28 columns and the address to 12, each followed by a space: 13 letters
  // leave 16 spaces, and 10 characters leave 3.
  EXPECT_NE(s.find("  ● a.example.com                10.201.0.2   handshake 1m5s ago"), std::string::npos) << s;
  // A handshake too old to be live: its age with the hollow dot.
  EXPECT_NE(s.find("  ○ b.example.com                10.201.0.3   handshake 1m5s ago"), std::string::npos) << s;
  EXPECT_NE(s.find("no handshake yet"), std::string::npos) << s;

  // Position 2 no longer exists with one peer, so the tick pulls the cursor back to 0. An empty
  // list then gives -1, and a returning peer gives 0 again.
  src->peers.resize(1);
  d.Step(tui::ServeTick{});
  EXPECT_EQ(d.Model().cursor, 0);
  src->peers.clear();
  d.Step(tui::ServeTick{});
  EXPECT_EQ(d.Model().cursor, -1);
  src->peers = {peer("a.example.com", "10.201.0.2", true)};
  d.Step(tui::ServeTick{});
  EXPECT_EQ(d.Model().cursor, 0);
}

TEST_F(ServeDash, QuitKeysEndTheDashboard) {
  // A new driver for each key, because a quit left over from the key before would let the next one
  // pass.
  for (auto k : {Runes("q"), Key(term::KeyType::CtrlC), Key(term::KeyType::CtrlQ)}) {
    auto d = drive();
    d.Step(k);
    EXPECT_TRUE(d.Quit()) << k.String();
  }
  auto d = drive();
  // The counter-check: a key without a meaning must not end the program.
  d.Step(Runes("x"));
  EXPECT_FALSE(d.Quit());
}

TEST_F(ServeDash, SizeMessagesAndTheEventRoom) {
  // Forty events are more than the screen holds but fewer than the model's limit, so only the room
  // decides how many are drawn.
  for (int i = 0; i < 40; i++) src->recent.push_back(event("admitted", fmt::format("d{}.example.com", i), "x"));
  auto th = theme::NewFor(std::make_shared<const term::Renderer>(term::Profile::Ascii), theme::ByName(""));
  // Before any size message: 100 columns, 30 rows. The view has 11 line
  // breaks before the events, so 30 - 11 - 2 = 17 rows: the last 17 events.
  tui::ServeModel m = tui::NewServeModel(src, th, base::Chan<chain::Event>(1));
  EXPECT_EQ(m.width, 100);
  EXPECT_EQ(m.height, 30);
  auto count = [](const std::string& v) {
    int n = 0;
    // The kind is padded to 9 columns, which puts one space between "admitted" and the domain.
    // Stepping at past each match keeps find from returning the same one again.
    for (size_t at = 0; (at = v.find("admitted d", at)) != std::string::npos; at++) n++;
    return n;
  };
  std::string v = m.View();
  EXPECT_EQ(count(v), 17) << v;
  // Of events 0 to 39 the last 17 are shown, so 40 - 17 = 23 is the first one visible.
  EXPECT_NE(v.find("d23.example.com"), std::string::npos);
  EXPECT_EQ(v.find("d22.example.com"), std::string::npos);
  EXPECT_EQ(term::Width(term::Lines(v)[0]), 100) << "header fills the default width";

  struct Case {
    int w, h, wantW, wantH, wantRows;
  };
  // One model takes all the sizes in turn, so a refused value keeps that of the case before: -5
  // leaves the width at 120. Rows follow height - 11 - 2: a height of 20 gives 7, and 3 gives -10,
  // raised to 1.
  for (const Case& c : std::vector<Case>{{0, -1, 100, 30, 17}, {120, 20, 120, 20, 7}, {-5, 3, 120, 3, 1},
                                         {60, 1, 60, 1, 1}}) {
    (void)m.Update(term::WindowSizeMsg{c.w, c.h});  // a size message gives no command
    EXPECT_EQ(m.width, c.wantW);
    EXPECT_EQ(m.height, c.wantH);
    v = m.View();
    EXPECT_EQ(count(v), c.wantRows) << c.w << "x" << c.h;
  }
}

TEST_F(ServeDash, EventsAreKeptUpToTwoHundredAndListenedForAgain) {
  auto d = drive();
  // One more than the limit, so exactly the first event, d0, is dropped.
  for (int i = 0; i < 201; i++) {
    // Send returns the command without running it, so the test can check that listening was asked
    // for without waiting on the queue.
    term::Cmd c = d.Send(event("admitted", fmt::format("d{}.example.com", i), ""));
    ASSERT_EQ(c.kind, term::Cmd::Kind::Func) << "listens again";
  }
  ASSERT_EQ(d.Model().events.size(), 200u);
  EXPECT_EQ(d.Model().events.front().Domain, "d1.example.com");
  EXPECT_EQ(d.Model().events.back().Domain, "d200.example.com");
  // A closed queue ends the listening.
  EXPECT_EQ(d.Send(tui::ServeEventsEnded{}).kind, term::Cmd::Kind::None);
}

TEST_F(ServeDash, OneTickChainEveryTwoSeconds) {
  auto d = drive();
  term::Cmd init = d.Init();
  const term::Cmd* tick = term::testing::Find(init, term::Cmd::Kind::Tick);
  ASSERT_NE(tick, nullptr);
  EXPECT_EQ(tick->delay, 2s);
  ASSERT_NE(term::testing::Find(init, term::Cmd::Kind::Func), nullptr) << "listens for events";
  // Only the tick is run; the listener from the same batch would block on the empty queue.
  d.Run(*tick);
  src->peers = {peer("a.example.com", "10.201.0.2", true)};
  // Stops 100 ms short of the tick, so the new peer must not show yet; the next advance reaches
  // exactly 2 s.
  d.Advance(1900ms);
  EXPECT_TRUE(d.Model().peers.empty());
  d.Advance(100ms);
  EXPECT_EQ(d.Model().peers.size(), 1u);
  // The handled tick has armed its successor, and only that one.
  EXPECT_EQ(d.PendingTimers(), 1u);
  // A recheck's refresh starts no second chain.
  d.Step(Runes("r"));
  EXPECT_EQ(src->rechecks, 1);
  EXPECT_EQ(d.PendingTimers(), 1u);
}

TEST_F(ServeDash, RecheckShowsARevocationWhenItReturns) {
  src->peers = {peer("a.example.com", "10.201.0.2", true), peer("b.example.com", "10.201.0.3", true)};
  bool hadDeadline = false;
  src->recheck = [&](const base::Context& ctx) {
    // The deadline was set a moment before this runs, so it cannot lie later than 15 s from now.
    hadDeadline = ctx.Deadline().has_value() && *ctx.Deadline() <= base::Clock::now() + 15s;
    src->peers.pop_back();
  };
  auto d = drive();
  d.Step(Runes("j"));
  ASSERT_EQ(d.Model().cursor, 1);
  term::Cmd c = d.Send(Runes("r"));
  EXPECT_EQ(d.Model().peers.size(), 2u) << "nothing changes before the recheck returns";
  ASSERT_EQ(c.kind, term::Cmd::Kind::Func);
  // Running the command performs the recheck and delivers its refresh, which drops the second peer
  // and moves the cursor from 1 to 0.
  d.Run(std::move(c));
  EXPECT_TRUE(hadDeadline);
  EXPECT_EQ(d.Model().peers.size(), 1u);
  EXPECT_EQ(d.Model().cursor, 0);
  // Sent, not stepped: the listening it asks for would wait on the queue.
  (void)d.Send(event("revoked", "b.example.com", "its record no longer lists the key, or names another via="));
  std::string s = screen(d);
  // The four spaces single out the padded peer row; the event line also names the domain but puts
  // only two spaces after it.
  EXPECT_EQ(s.find("b.example.com    "), std::string::npos) << s;
  EXPECT_NE(s.find("revoked  b.example.com  its record no longer lists the key"), std::string::npos) << s;
}

TEST_F(ServeDash, PassedPortsAndEgressShowTheirCounters) {
  src->info.Domains = {"a.example.com", "b.example.com"};
  // The four counters are proxied, tempfailed, passed and redirected. Each row shows only the pair
  // that its mode uses, so the other pair is left at 0.
  src->info.Pass = {{25, "proxy+tempfail", 7, 2, 0, 0}, {80, "acme", 0, 0, 3, 4}};
  src->info.Egress = {true, "10.201.0.1:1080", 5, 1};
  auto d = drive();
  std::string s = screen(d);
  // The second port has no label of its own, only the 12-column indent that lines it up with the
  // first.
  for (const char* want : {"  serves    a.example.com, b.example.com",
                           "  passes    :25   proxy+tempfail  proxied 7   tempfailed 2",
                           "            :80   acme            challenges 3   redirected 4",
                           "  egress    socks5 10.201.0.1:1080   for admitted peers   connections 5   refused 1",
                           " ↑↓ peers  r recheck records  q close"})
    EXPECT_NE(s.find(want), std::string::npos) << want << "\n" << s;
}

TEST(Since, Ages) {
  const base::SysTime now = base::FromUnix(1'700'000'000);
  struct Case {
    std::chrono::nanoseconds age;
    std::string want;
  };
  EXPECT_EQ(tui::Since(base::SysTime{}, now), "?");
  // Both limits are tried at the exact value and one second above: 1h still has seconds and 48h
  // still has hours. 80h holds three whole days, and the 8 hours over are dropped.
  for (const Case& c : std::vector<Case>{{0s, "0s"},
                                         {45s + 900ms, "45s"},
                                         {59min + 59s, "59m59s"},
                                         {1h, "1h0m0s"},
                                         {1h + 1s, "1h0m"},
                                         {1h + 30min + 10s, "1h30m"},
                                         {48h, "48h0m"},
                                         {48h + 1s, "2d"},
                                         {80h, "3d"}})
    EXPECT_EQ(tui::Since(now - c.age, now), c.want) << c.want;
}

}  // namespace
