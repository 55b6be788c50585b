// Core events applied to the interface: each event as (state before, event,
// state after and commands sent), and the multi-step paths (sessions that
// end, joins answered, rejoins, removed channels, deep links).
#include <gtest/gtest.h>

#include "platform/term/testing.h"
#include "tui/fake_app.h"
#include "wg/register.h"

namespace tui {
namespace {

using namespace std::chrono_literals;
using testing::Chan;
using testing::Ev;
using testing::FakeApp;
using testing::Invite;
using testing::Session;
using Driver = term::testing::Driver<Model>;

// Holds a FakeApp and a driver that owns the model under test. The app is kept here as well as
// being passed to the model, so a test can read the commands the model dispatched. The model's
// clock points back into this object, so a Rig has to stay where it was built; moving one would
// leave that pointer behind.
struct Rig {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::unique_ptr<Driver> d;
  explicit Rig(std::function<void(core::State&)> st = {}, bool remote = false) {
    // The script edits the app's state before NewModelFor runs, because the model takes its
    // identity, token and domain status from that state at construction. An identity set later
    // would have to arrive as an event.
    if (st) st(app->state);
    Model m = NewModelFor(app, std::make_shared<const term::Renderer>(term::Profile::Ascii));
    m.remote = remote;
    d = std::make_unique<Driver>(std::move(m), 100, 30);
    // The local m has been moved into the driver, so the clocks must be set on the driver's model;
    // setting them on m at this point would change nothing the test looks at.
    Model& mm = d->Model();
    // Monotonic time is the driver's own clock, so d->Advance moves the model's idea of elapsed
    // time along with its timers, and tests with delays of up to a minute do not wait. Wall time
    // stays fixed at one instant.
    mm.monoNow = [this] { return d->Now(); };
    mm.wallNow = [] { return base::FromUnix(1'800'000'000); };
  }
  Model& M() { return d->Model(); }
  // Returns the resulting command so that a test can inspect its timers, then run it itself with
  // d->Run, as the lost-host test does. Step returns nothing and suits tests that just advance the
  // clock afterwards.
  term::Cmd Send(core::Event e) { return d->Send(Ev(std::move(e))); }
  void Step(core::Event e) { d->Step(Ev(std::move(e))); }
  std::vector<std::string> CmdNames() {
    std::vector<std::string> out;
    for (auto& c : app->Commands()) out.emplace_back(core::CommandName(c));
    return out;
  }
  // Gives an empty string when nothing was logged, so a missing line shows up as a failed
  // comparison; back() on an empty vector would be undefined behaviour.
  std::string LastLog() { return M().logs.empty() ? "" : M().logs.back().text; }
};

// Wraps a typed RegisterError in a general error. The reason travels in the attached value and not
// in the text, which stays "register: refused" whatever the reason, as the register error case
// below expects. AttemptErr is tested with such an error at the end.
base::Error refused(std::string reason) {
  wg::RegisterError re;
  re.Reason = std::move(reason);
  return base::Error("register: refused").With(re);
}

// ---- one event at a time ----

struct Case {
  // Goes to SCOPED_TRACE, so a failure inside a shared loop names the case it came from. For each
  // case, before prepares a fresh model, ev is sent once, and after receives the model, the rig
  // and the command that Send returned.
  std::string name;
  std::function<void(Model&)> before;
  core::Event ev;
  std::function<void(Model&, Rig&, const term::Cmd&)> after;
};

TEST(Events, EachEventAsATable) {
  auto id = std::make_shared<const identity::Identity>(*identity::Generate());
  // A copy of the same identity with nothing but the palette changed. Since each case starts from
  // id, finding idGreen in the model by pointer shows that the event's object replaced the one
  // from the snapshot.
  auto idGreen = std::make_shared<identity::Identity>(*id);
  idGreen->Palette = "green";
  auto tok = std::make_shared<core::InfraToken>();
  tok->Domain = "a.example.net";
  core::DomainStatus registered;
  registered.Domain = "a.example.net";
  registered.Registered = true;
  // Names a different domain from the token's. Published is set because an error on an unpublished
  // domain is not treated as a registration error, which the AttemptErr checks at the end of the
  // file show; without it the regErr check would have nothing to find.
  core::DomainStatus other;
  other.Domain = "b.example.net";
  other.Published = true;
  other.Err = base::Error("lookup: no answer");
  std::string inv = Invite("h.example.net", 7, "mc");
  base::SysTime at = base::FromUnix(1'700'000'000);
  // Used by cases that need no preparation. Case::before is called without a check for an empty
  // function, and calling an empty std::function throws, so each case has to supply one.
  auto none = [](Model&) {};
  std::vector<Case> cases = {
      {"identity loaded takes its palette", none, core::EvIdentityLoaded{idGreen},
       [&](Model& m, Rig&, const term::Cmd&) {
         EXPECT_EQ(m.id, idGreen);
         EXPECT_EQ(m.th.P.Name, "green");
       }},
      {"identity error shows as tunnel error", none, core::EvIdentityErr{base::Error("identity: broken")},
       [](Model& m, Rig&, const term::Cmd&) { EXPECT_EQ(m.wgErr->Text(), "identity: broken"); }},
      {"token clears the registration error and makes a host", [](Model& m) { m.regErr = base::Error("x"); },
       core::EvTokenRegistered{tok},
       [&](Model& m, Rig&, const term::Cmd&) {
         EXPECT_EQ(m.tok, tok);
         EXPECT_FALSE(m.regErr);
         EXPECT_TRUE(m.IsHost());
         EXPECT_EQ(m.nav.front().kind, screenJoin);  // Join is a tab of both sets
       }},
      {"registered status clears the error", [](Model& m) { m.regErr = base::Error("x"); },
       core::EvDomainStatus{registered},
       [](Model& m, Rig&, const term::Cmd&) {
         EXPECT_FALSE(m.regErr);
         EXPECT_TRUE(m.domainSt.Registered);
       }},
      {"another domain drops the token and the tunnel",
       [&](Model& m) {
         // Token, tunnel state, address and listen address are filled in first, so their
         // disappearance can be observed. The root is put on Host because that tab depends on the
         // token, and its loss must move the user to a tab that still exists.
         m.tok = tok;
         m.wgSt = core::WGStatus::Up;
         m.wgIP = "10.0.0.2";
         m.listenAddr = "80,443";
         m.SetRootTab(screenHost);
       },
       core::EvDomainStatus{other},
       [](Model& m, Rig&, const term::Cmd&) {
         EXPECT_FALSE(m.tok);
         EXPECT_EQ(m.wgSt, core::WGStatus::Idle);
         EXPECT_EQ(m.wgIP, "");
         EXPECT_EQ(m.listenAddr, "");
         EXPECT_EQ(m.regErr->Text(), "lookup: no answer");  // published: worth showing
         EXPECT_EQ(m.nav.front().kind, screenSignUp);       // Host is no tab any more
       }},
      {"register error", none, core::EvRegisterErr{refused("client_too_old")},
       [](Model& m, Rig&, const term::Cmd&) { EXPECT_EQ(m.regErr->Text(), "register: refused"); }},
      {"tunnel status", [](Model& m) { m.wgErr = base::Error("old"); },
       core::EvWGStatus{core::WGStatus::Up, "10.1.0.3", std::nullopt},
       [](Model& m, Rig&, const term::Cmd&) {
         EXPECT_EQ(m.wgSt, core::WGStatus::Up);
         EXPECT_EQ(m.wgIP, "10.1.0.3");
         EXPECT_FALSE(m.wgErr);
       }},
      {"router up", none, core::EvRouterUp{},
       [](Model& m, Rig&, const term::Cmd&) { EXPECT_EQ(m.listenAddr, "80,443"); }},
      {"router error", none, core::EvRouterErr{base::Error("bind: in use")},
       [](Model& m, Rig&, const term::Cmd&) { EXPECT_EQ(m.listenAddr, "err: bind: in use"); }},
      {"channel added opens its console", [](Model& m) { m.channels = {Chan(1, "a")}; },
       core::EvChannelAdded{Chan(2, "b")},
       [](Model& m, Rig&, const term::Cmd&) {
         // The new channel is appended, so it sits at position 1. The list cursor and the console
         // frame both refer to that position and not to the channel's ID, which is 2.
         ASSERT_EQ(m.channels.size(), 2u);
         EXPECT_EQ(m.hostedCursor, 1);
         EXPECT_EQ(m.NavTop(), Frame(screenConsole, fromHosted, 1, -1));
         EXPECT_TRUE(m.consoleInput.Focused());
         // The driver's terminal is 100 columns wide, which leaves 92 for the input, 8 fewer.
         EXPECT_EQ(m.consoleInput.Width, 92);
       }},
      {"channel updated replaces it in place",
       [](Model& m) {
         m.channels = {Chan(1, "a"), Chan(2, "b")};
       },
       core::EvChannelUpdated{Chan(2, "renamed")},
       [](Model& m, Rig&, const term::Cmd&) { EXPECT_EQ(m.channels[1].Name, "renamed"); }},
      {"members updated replaces the channel", [](Model& m) { m.channels = {Chan(1, "a")}; },
       [] {
         // The channel needs an edit after Chan has built it, so a lambda called on the spot
         // assembles the event inside the initializer list. The public config case does the same.
         auto c = Chan(1, "a");
         c.Members.push_back(base::Bytes(32, 1));
         return core::EvMembersUpdated{c};
       }(),
       [](Model& m, Rig&, const term::Cmd&) { EXPECT_EQ(m.channels[0].Members.size(), 1u); }},
      {"update of an unknown channel changes nothing", [](Model& m) { m.channels = {Chan(1, "a")}; },
       core::EvChannelUpdated{Chan(9, "z")},
       [](Model& m, Rig&, const term::Cmd&) { EXPECT_EQ(m.channels, std::vector<core::Channel>{Chan(1, "a")}); }},
      {"log line keeps the event's time and channel", none, core::EvLogLine{"relay up", at, 4, "d.example"},
       [&](Model& m, Rig&, const term::Cmd&) {
         ASSERT_EQ(m.logs.size(), 1u);
         EXPECT_EQ(m.logs[0].text, "relay up");
         EXPECT_EQ(m.logs[0].at, at);
         EXPECT_EQ(m.logs[0].chID, 4);
         EXPECT_EQ(m.logs[0].domain, "d.example");
       }},
      {"join request by nickname", none, core::EvJoinRequest{3, "mc", "AAAA", "1.2.3.4:5", "bob"},
       [](Model& m, Rig&, const term::Cmd&) {
         EXPECT_EQ(m.pendingJoiners.size(), 1u);
         EXPECT_EQ(m.logs.back().text, "* bob wants to join");
         EXPECT_EQ(m.logs.back().chID, 3);
       }},
      {"join request without nickname shows the short key", none,
       core::EvJoinRequest{3, "mc", base::Base64Encode(base::Bytes(32, 7)), "1.2.3.4:5", ""},
       [](Model& m, Rig&, const term::Cmd&) {
         // The event carries the key as Base64, while ShortKey is given the raw 32 bytes here, so
         // the logged form must agree with the one computed from the decoded key.
         EXPECT_EQ(m.logs.back().text, "* " + identity::ShortKey(base::Bytes(32, 7)) + " wants to join");
       }},
      {"peer transport set", none, core::EvPeerTransport{1, "KEY", "p2p"},
       [](Model& m, Rig&, const term::Cmd&) { EXPECT_EQ(m.peerTransport.at("KEY"), "p2p"); }},
      {"empty peer transport deletes", [](Model& m) { m.peerTransport["KEY"] = "relay"; },
       core::EvPeerTransport{1, "KEY", ""},
       [](Model& m, Rig&, const term::Cmd&) { EXPECT_TRUE(m.peerTransport.empty()); }},
      {"invite token logs the web link", none, core::EvInviteToken{7, inv},
       [&](Model& m, Rig&, const term::Cmd&) {
         // The event holds just a channel ID and the token, so the host name in the link can come
         // only from reading the token. That is why the next case, whose token cannot be read,
         // falls back to logging the token alone. CopyText leaves out the "invite" label in both
         // cases.
         std::string url = "https://h.example.net/lanternweir/j/" + inv;
         EXPECT_EQ(m.logs.back().text, "invite    " + url);
         EXPECT_EQ(m.logs.back().CopyText(), url);
         EXPECT_EQ(m.logs.back().chID, 7);
       }},
      {"unreadable invite token logs the bare token", none, core::EvInviteToken{7, "garbage"},
       [](Model& m, Rig&, const term::Cmd&) {
         EXPECT_EQ(m.logs.back().text, "invite    garbage");
         EXPECT_EQ(m.logs.back().CopyText(), "garbage");
       }},
      {"chat", none, core::EvChannelChat{2, "h.example", "ann", "hi", at},
       [&](Model& m, Rig&, const term::Cmd&) {
         EXPECT_EQ(m.logs.back().text, "ann: hi");
         EXPECT_EQ(m.logs.back().at, at);
         EXPECT_EQ(m.logs.back().domain, "h.example");
       }},
      {"publish done", none, core::EvPublishDone{2, 5, std::nullopt},
       [](Model& m, Rig&, const term::Cmd&) { EXPECT_EQ(m.logs.back().text, "* published: 5 file(s) in manifest"); }},
      {"publish failed", none, core::EvPublishDone{2, 0, base::Error("disk full")},
       [](Model& m, Rig&, const term::Cmd&) { EXPECT_EQ(m.logs.back().text, "* publish failed: disk full"); }},
      {"sync done", none, core::EvSyncDone{2, "h.example", 3, std::nullopt},
       [](Model& m, Rig&, const term::Cmd&) {
         EXPECT_EQ(m.logs.back().text, "* sync complete: 3 file(s)");
         EXPECT_EQ(m.logs.back().domain, "h.example");
       }},
      {"sync failed", none, core::EvSyncDone{2, "h.example", 0, base::Error("gone")},
       [](Model& m, Rig&, const term::Cmd&) { EXPECT_EQ(m.logs.back().text, "* sync: gone"); }},
      {"public config", none,
       [] {
         public_::Config c;
         c.HTTPSTarget = "127.0.0.1:3000";
         return core::EvPublicConfigUpdated{c, base::Error("save: denied")};
       }(),
       [](Model& m, Rig&, const term::Cmd&) {
         // The event carries a new config together with a save error. The model takes over the
         // config even so and reports the failure in the log, so the interface shows the settings
         // in use and not the ones last saved.
         EXPECT_EQ(m.publicCfg.HTTPSTarget, "127.0.0.1:3000");
         EXPECT_EQ(m.logs.back().text, "* public config save failed: save: denied");
       }},
  };
  // The events that change nothing here.
  std::vector<core::Event> quiet = {
      core::EvRelayUp{},        core::EvRelayErr{base::Error("x")},       core::EvForwardsUpdated{{}, std::nullopt},
      core::EvForwardsUp{{80}}, core::EvForwardErr{80, base::Error("x")}, core::EvShortcutsUpdated{1, "d"}};
  // Turns each quiet event into a case of the same table, named after the event. Three things must
  // stay empty: the returned command, the log and the commands sent to the app. To make one of
  // these events do something, take it out of this list and give it a case of its own.
  for (auto& e : quiet)
    cases.push_back(
        {std::string(core::EventName(e)) + " changes nothing", none, e, [](Model& m, Rig& rig, const term::Cmd& c) {
           EXPECT_FALSE(c);
           EXPECT_TRUE(m.logs.empty());
           EXPECT_TRUE(rig.app->Commands().empty());
         }});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps logs, frames and sent commands from leaking into the next one;
    // several cases rely on the log holding exactly one line or none.
    Rig rig([&](core::State& s) { s.Identity = id; });
    c.before(rig.M());
    term::Cmd cmd = rig.Send(c.ev);
    c.after(rig.M(), rig, cmd);
  }
}

TEST(Events, StartModelFromSnapshot) {
  auto id = std::make_shared<identity::Identity>(*identity::Generate());
  struct Row {
    std::string palette;
    bool token, registered;
    int root;
    std::string themeName;
  } rows[] = {
      {"cyan", false, false, screenJoin, "cyan"},
      {"", false, false, screenJoin, "terminal"},
      {"no-such", true, false, screenDashboard, "terminal"},
      {"magenta", false, true, screenDashboard, "magenta"},
  };
  // Either a token or a registered domain is enough to open on the dashboard, and with neither the
  // model opens on Join. An empty or unknown palette name falls back to "terminal" instead of
  // failing.
  for (auto& r : rows) {
    SCOPED_TRACE(r.palette);
    Rig rig([&](core::State& s) {
      // The palette is changed on the shared identity, then a copy goes into the state. Each row
      // therefore has its own object, while the key is generated once for the whole table.
      id->Palette = r.palette;
      s.Identity = std::make_shared<identity::Identity>(*id);
      if (r.token) s.Token = std::make_shared<core::InfraToken>();
      s.DomainSt.Registered = r.registered;
    });
    EXPECT_EQ(rig.M().nav, std::vector<NavFrame>{Frame(r.root)});
    EXPECT_EQ(rig.M().th.P.Name, r.themeName);
    EXPECT_EQ(rig.M().hostedCursor, -1);
    EXPECT_EQ(rig.M().breadcrumbCursor, -1);
  }
  // No identity: the terminal palette, and a size of 0 until the first message.
  auto app = std::make_shared<FakeApp>();
  Model m = NewModelFor(app, nullptr);
  EXPECT_EQ(m.th.P.Name, "terminal");
  EXPECT_EQ(m.width, 0);
  EXPECT_EQ(m.View(), "");
}

// ---- sessions that end (kicked, deactivated, host lost) ----

TEST(Events, EndedSessionTurnsItsConsoleIntoStatusAndRenumbersLaterFrames) {
  struct Row {
    core::Event ev;
    int reason;
    std::string log;
    bool clears;
  } rows[] = {
      {core::EvKicked{2, "h.example"}, statusRemoved, "kicked from h.example ch:2", true},
      {core::EvChannelDeactivated{2, "h.example"}, statusInactive, "deactivated  h.example ch:2", true},
      {core::EvHostDisconnected{2, "h.example"}, statusHostLost, "* host disconnected", false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.log);
    Rig rig;
    Model& m = rig.M();
    // The session that ends is the middle one, at position 1, so there is a neighbour before it
    // that must not move and one after it that must shift down.
    m.joinedSessions = {Session("a.example", 1, "one"), Session("h.example", 2, "two"),
                        Session("c.example", 3, "three")};
    // The entry has an empty token, so losing the host cannot start a rejoin here. Its WasActive
    // flag starts as true: a kick or a deactivation clears it and sends CmdClearActiveSession,
    // while a lost host leaves it set.
    m.joinHistory = {core::JoinHistoryEntry{"two", "h.example", 2, "", {}, true, 0}};
    // Join tab, the console of session 1 with its shortcut list above it,
    // and (deeper) nothing else; a console of session 2 lives in another
    // test below.
    m.SetRootTab(screenJoin);
    m.PushFrame(Frame(screenConsole, fromJoined, 1, -1));
    m.PushFrame(Frame(screenShortcuts, fromJoined, 1));
    m.consoleInput.SetValue("draft");
    // The cursor is on "three" at position 2. Once "two" is gone, "three" is at position 1, and
    // the cursor has to follow it there.
    m.joinedCursor = 2;
    rig.Send(r.ev);
    // Of three frames two remain: the status screen takes the console's place, and the shortcut
    // list above it is dropped because its session no longer exists. The draft in the input goes
    // with the console.
    ASSERT_EQ(m.nav.size(), 2u);
    EXPECT_EQ(m.nav[1].kind, screenChannelStatus);
    EXPECT_EQ(m.nav[1].statusReason, r.reason);
    EXPECT_EQ(m.nav[1].channelName, "two");
    EXPECT_EQ(m.nav[1].domain, "h.example");
    EXPECT_EQ(m.nav[1].idx, r.reason == statusHostLost ? 2 : 0);
    EXPECT_EQ(m.consoleInput.Value(), "");
    EXPECT_EQ(m.joinedSessions.size(), 2u);
    EXPECT_EQ(m.joinedCursor, 1);
    EXPECT_EQ(rig.LastLog(), r.log);
    EXPECT_EQ(m.joinHistory[0].WasActive, !r.clears);
    EXPECT_EQ(rig.CmdNames(),
              r.clears ? std::vector<std::string>{"CmdClearActiveSession"} : std::vector<std::string>{});
  }
}

TEST(Events, FramesOfLaterSessionsFollowTheirSession) {
  Rig rig;
  Model& m = rig.M();
  m.joinedSessions = {Session("a.example", 1, "one"), Session("b.example", 2, "two"), Session("c.example", 3, "three")};
  m.SetRootTab(screenJoin);
  // A frame stores a position in joinedSessions and not a channel ID. Removing position 0 must
  // therefore lower both frames from 2 to 1, or they would point past the end of the two sessions
  // left.
  m.PushFrame(Frame(screenConsole, fromJoined, 2, -1));
  m.PushFrame(Frame(screenShortcuts, fromJoined, 2));
  rig.Send(core::EvKicked{1, "a.example"});
  // The open screens still show "three", now at position 1.
  EXPECT_EQ(m.nav[1], Frame(screenConsole, fromJoined, 1, -1));
  EXPECT_EQ(m.nav[2], Frame(screenShortcuts, fromJoined, 1));
  EXPECT_EQ(m.ScreenTitle(m.nav[1]), "#three");
}

TEST(Events, KickMovesTheCursorBySessionsAlone) {
  // Kick: limit is the sessions; the other endings count joins in flight too.
  for (bool kick : {true, false}) {
    Rig rig;
    Model& m = rig.M();
    m.joinedSessions = {Session("a.example", 1, "one"), Session("b.example", 2, "two")};
    m.AddInFlightJoin("tok", 0);
    m.joinedCursor = 1;
    if (kick)
      rig.Send(core::EvKicked{2, "b.example"});
    else
      rig.Send(core::EvChannelDeactivated{2, "b.example"});
    // The cursor starts on the session that is removed. After a kick one session is left, so the
    // limit is 1 and the cursor falls back to 0. After a deactivation the list counts one session
    // plus one join in flight, so position 1 still exists and the cursor stays.
    EXPECT_EQ(m.joinedCursor, kick ? 0 : 1);
  }
}

// ---- hosted channels removed under open frames ----

TEST(Events, RemovedChannelTakesItsFramesAndLaterOnesFollow) {
  Rig rig;
  Model& m = rig.M();
  m.channels = {Chan(10, "a"), Chan(20, "b"), Chan(30, "c")};
  m.SetRootTab(screenHost);
  // Three frames of the same channel are stacked so that the renumbering is checked along the
  // whole stack and not just at the console or the top.
  m.PushFrame(Frame(screenConsole, fromHosted, 2, -1));
  m.PushFrame(Frame(screenShortcuts, fromHosted, 2));
  m.PushFrame(Frame(screenShortcutRun, fromHosted, 2));
  m.hostedCursor = 2;
  rig.Send(core::EvChannelRemoved{10});
  ASSERT_EQ(m.channels.size(), 2u);
  // Every frame still shows "c", now at position 1.
  EXPECT_EQ(m.nav[1].idx, 1);
  EXPECT_EQ(m.nav[2].idx, 1);
  EXPECT_EQ(m.nav[3].idx, 1);
  EXPECT_EQ(m.ScreenTitle(m.nav[1]), "#c");
  EXPECT_EQ(m.hostedCursor, 1);

  // Removing "c" itself cuts the stack below its console.
  m.consoleInput.SetValue("draft");
  rig.Send(core::EvChannelRemoved{30});
  // "c" was at position 1 of the two remaining channels. Its console and both frames above it go,
  // leaving the root, and the input loses its draft and its focus because no console is open to
  // receive typing.
  EXPECT_EQ(m.nav, std::vector<NavFrame>{Frame(screenHost)});
  EXPECT_EQ(m.consoleInput.Value(), "");
  EXPECT_FALSE(m.consoleInput.Focused());
  EXPECT_EQ(m.channels, std::vector<core::Channel>{Chan(20, "b")});
  EXPECT_EQ(m.hostedCursor, 0);

  // A shortcut list of a removed channel goes even without a console under it.
  m.PushFrame(Frame(screenShortcuts, fromHosted, 0));
  rig.Send(core::EvChannelRemoved{20});
  EXPECT_EQ(m.nav.size(), 1u);
  rig.Send(core::EvChannelRemoved{99});  // unknown: nothing
  EXPECT_TRUE(m.channels.empty());
}

// ---- joins answered ----

TEST(Events, JoinedTurnsTheWaitingScreenIntoAConsole) {
  Rig rig;
  Model& m = rig.M();
  // The two invites differ in channel ID, so the answer can be matched to the right join. The
  // position in a waiting frame counts within inFlightJoin, while the position in a joined console
  // counts within joinedSessions; turning one into the other means changing what the number refers
  // to.
  std::string t0 = Invite("h.example", 1, "zero"), t1 = Invite("h.example", 2, "one");
  m.AddInFlightJoin(t0, 0);
  m.AddInFlightJoin(t1, 0);
  NavFrame w0 = Frame(screenChannelStatus, fromJoined, 0);
  NavFrame w1 = Frame(screenChannelStatus, fromJoined, 1);
  // The waiting screens are stacked in reverse order, with join 0 on top. Answering join 0 must
  // change the top frame and renumber the one beneath it, so frames have to be found by position
  // in the join list and not by depth in the stack.
  m.nav = {Frame(screenJoin), w1, w0};
  term::Cmd c = rig.Send(core::EvJoinedChannel{Session("h.example", 1, "zero", t0)});
  EXPECT_EQ(m.nav[2], Frame(screenConsole, fromJoined, 0, -1));
  EXPECT_EQ(m.nav[1].kind, screenChannelStatus);
  EXPECT_EQ(m.nav[1].idx, 0);  // follows join 1 to its new position
  EXPECT_TRUE(m.consoleInput.Focused());
  ASSERT_EQ(m.inFlightJoin.size(), 1u);
  EXPECT_EQ(m.inFlightJoin[0].token, t1);
  // One session plus one waiting join make two rows, so the cursor ends on the last, position 1.
  EXPECT_EQ(m.joinedCursor, 0 + 2 - 1);
  EXPECT_EQ(m.joinHistory.at(0).ChannelName, "zero");
  EXPECT_TRUE(m.joinHistory.at(0).WasActive);
  EXPECT_EQ(rig.LastLog(), "* you joined #zero");

  // The same channel again replaces the session in place.
  rig.Send(core::EvJoinedChannel{Session("h.example", 1, "zero-again", "other")});
  // The second answer carries a different token but the same domain and channel ID, and that pair
  // identifies a session. Matching on the token would have added a duplicate.
  EXPECT_EQ(m.joinedSessions.size(), 1u);
  EXPECT_EQ(m.joinedSessions[0].ChannelName, "zero-again");
}

TEST(Events, DenialWithoutJoinStillReportsAndClearsHistory) {
  Rig rig;
  Model& m = rig.M();
  m.joinHistory = {core::JoinHistoryEntry{"x", "h.example", 4, "t", {}, true, 0}};
  // No join is in flight, so there is no waiting screen to update. The denial still sets the
  // status and the log line, and it clears the matching history entry so that the channel is not
  // joined again at the next start.
  rig.Send(core::EvJoinDenied{"h.example", 4, base::Error("hub: full")});
  EXPECT_EQ(m.joinStatus, "join denied: hub: full");
  EXPECT_EQ(rig.LastLog(), "join denied: hub: full");
  EXPECT_FALSE(m.joinHistory[0].WasActive);
  EXPECT_EQ(rig.CmdNames(), std::vector<std::string>{"CmdClearActiveSession"});
}

TEST(Events, DenialOfAJoinShowsOnItsWaitingScreen) {
  Rig rig;
  Model& m = rig.M();
  m.AddInFlightJoin("unreadable", 0);  // channel ID 0: any denial for "" matches
  m.AddInFlightJoin(Invite("h.example", 5, "five"), 0);
  m.nav = {Frame(screenJoin), Frame(screenChannelStatus, fromJoined, 1), Frame(screenChannelStatus, fromJoined, 0)};
  rig.Send(core::EvJoinDenied{"h.example", 5, std::nullopt});
  EXPECT_EQ(m.nav[1].statusReason, statusDenied);
  // The event has no error, so the text is the bare "join denied" without a colon and reason. The
  // channel name is checked on the frame because the join that held it has already been removed.
  EXPECT_EQ(m.nav[1].detail, "join denied");
  EXPECT_EQ(m.nav[1].channelName, "five");
  EXPECT_EQ(m.nav[2].idx, 0);
  EXPECT_EQ(m.inFlightJoin.size(), 1u);
}

// ---- the rejoin after a lost host ----

TEST(Events, LostHostIsRejoinedFiveTimesWithGrowingDelays) {
  Rig rig;
  Model& m = rig.M();
  std::string tok = Invite("h.example", 2, "two");
  auto s = Session("h.example", 2, "two", tok);
  s.LocalPort = 2700;
  m.joinedSessions = {s};
  // The rejoin needs the invite token, and the local port 2700 has to survive each attempt so that
  // the channel comes back on the same address. The test checks the port on every new join.
  m.joinHistory = {core::JoinHistoryEntry{"two", "h.example", 2, tok, {}, true, 2700}};
  m.SetRootTab(screenJoin);
  m.PushFrame(Frame(screenConsole, fromJoined, 0, -1));
  // The rejoin's timer comes first; a countdown tick may come with it.
  auto retryTimer = [](const term::Cmd& c) { return term::testing::Find(c, term::Cmd::Kind::Tick); };
  term::Cmd c = rig.Send(core::EvHostDisconnected{2, "h.example"});
  ASSERT_NE(retryTimer(c), nullptr);
  EXPECT_EQ(retryTimer(c)->delay, 5s);
  EXPECT_EQ(m.nav[1].statusReason, statusHostLost);
  std::chrono::seconds want[] = {10s, 20s, 40s, 60s};
  // On entry to each round c holds the timer for that attempt, and the denial at the end of the
  // round replaces it. The waits are 5, 10, 20, 40 and 60 seconds: each doubles the last, except
  // that the fifth would be 80 and is capped.
  for (int attempt = 1; attempt <= 5; attempt++) {
    SCOPED_TRACE(attempt);
    rig.app->ClearCommands();
    // The delay has to be read before c is moved into Run, since c is left in a moved-from state
    // until the denial below assigns it again. Advancing one second beyond the delay makes sure
    // the timer has fired.
    auto delay = retryTimer(c)->delay;
    rig.d->Run(std::move(c));
    rig.d->Advance(delay + 1s);
    // The timer fired: one join, and the status screen waits for it.
    EXPECT_EQ(rig.CmdNames(), std::vector<std::string>{"CmdJoinChannel"});
    ASSERT_EQ(m.inFlightJoin.size(), 1u);
    EXPECT_EQ(m.inFlightJoin[0].retryAttempt, attempt);
    EXPECT_EQ(m.inFlightJoin[0].localPort, 2700);
    EXPECT_EQ(m.nav[1].statusReason, statusJoining);
    EXPECT_EQ(m.nav[1].idx, 0);
    c = rig.Send(core::EvJoinDenied{"h.example", 2, base::Error("dial: refused")});
    if (attempt < 5) {
      ASSERT_NE(retryTimer(c), nullptr);
      EXPECT_EQ(retryTimer(c)->delay, want[attempt - 1]);
      EXPECT_EQ(m.nav[1].statusReason, statusHostLost);
      // While attempts remain, a denial is kept off the status line and the screen goes back to
      // the lost-host state. The fifth denial is the one the user gets to see.
      EXPECT_EQ(m.joinStatus, "");
    }
  }
  EXPECT_FALSE(c);  // no sixth attempt
  EXPECT_EQ(m.nav[1].statusReason, statusDenied);
  EXPECT_EQ(m.joinStatus, "join denied: dial: refused");
}

TEST(Events, RejoinEndsAtDeniedByHostAndSkipsChannelsBackAlready) {
  Rig rig;
  Model& m = rig.M();
  std::string tok = Invite("h.example", 2, "two");
  // Starts a rejoin directly, without waiting for its timer. What ends it is the text "denied by
  // host": in the test above, "dial: refused" led to another attempt.
  m.OnRetryJoin(RetryJoinMsg{tok, "h.example", 2, 0, 2});
  term::Cmd c = rig.Send(core::EvJoinDenied{"h.example", 2, base::Error("join: denied by host")});
  EXPECT_FALSE(c);
  EXPECT_EQ(m.joinStatus, "join denied: join: denied by host");

  // A session that came back by other means: the timer's join is dropped.
  m.joinedSessions = {Session("h.example", 2, "two", tok)};
  // The direct rejoin above has already sent a join, so the record is cleared first; otherwise the
  // check for no commands would see that one.
  rig.app->ClearCommands();
  rig.d->Step(RetryJoinMsg{tok, "h.example", 2, 0, 1});
  EXPECT_TRUE(rig.app->Commands().empty());

  // No history token: the session ends without a rejoin.
  Rig r2;
  r2.M().joinedSessions = {Session("h.example", 2, "two")};
  EXPECT_FALSE(r2.Send(core::EvHostDisconnected{2, "h.example"}));
  EXPECT_EQ(r2.LastLog(), "* host disconnected");
}

// ---- the start-up rejoin ----

TEST(Events, StartupRejoinIsPacedSoNoJoinIsDropped) {
  Rig rig;
  Model& m = rig.M();
  // Entries at even positions were active, so 20 of the 40 qualify, with channel IDs 1, 3, 5 up to
  // 39. The inactive ones in between show that they are skipped without upsetting the order.
  for (int i = 0; i < 40; i++)
    m.joinHistory.push_back(core::JoinHistoryEntry{
        "c", "h.example", uint16_t(i + 1), Invite("h.example", uint16_t(i + 1), "c"), {}, i % 2 == 0, 0});
  rig.Step(core::EvAutoRejoin{});
  EXPECT_TRUE(m.autoRejoinDone);
  // Never more than the unanswered limit at once, so the core's queue of 16
  // always has room.
  EXPECT_EQ(rig.app->Commands().size(), 1u);
  // No join has been answered yet, so the number sent equals the number unanswered. Waiting longer
  // must not push it past the limit.
  rig.d->Advance(10s);
  EXPECT_EQ(rig.app->Commands().size(), kRejoinUnanswered);
  // Answers let the rest through, in history order.
  for (int round = 0; round < 20 && !m.inFlightJoin.empty(); round++) {
    // A copy, because answering the join removes it from inFlightJoin and a reference to the front
    // would then dangle. The loop is capped at 20 rounds, one per expected join, so it ends even
    // if joins keep appearing.
    auto f = m.inFlightJoin.front();
    rig.Step(core::EvJoinedChannel{Session(f.domain, f.channelID, "c", f.token)});
    rig.d->Advance(1s);
  }
  auto cmds = rig.app->Commands();
  ASSERT_EQ(cmds.size(), 20u);
  for (size_t i = 0; i < cmds.size(); i++) {
    auto& j = std::get<core::CmdJoinChannel>(cmds[i]);
    // Checks the order through the tokens: command 0 must be for channel 1, command 1 for channel
    // 3 and command 19 for channel 39.
    EXPECT_EQ(channel::ParseInvite(j.Token)->ChannelID, 2 * i + 1);
  }
  // Once only.
  rig.app->ClearCommands();
  rig.Step(core::EvAutoRejoin{});
  rig.d->Advance(10s);
  EXPECT_TRUE(rig.app->Commands().empty());
}

// ---- deep links ----

TEST(Events, DeeplinkJoinsWithItsToken) {
  struct Row {
    std::string url;
    std::vector<std::string> args;
    std::string token;
  } rows[] = {
      {"lanternweir://h.example?ch=1&token=AAA&t=BBB", {}, "AAA"},
      {"lanternweir://h.example?ch=1&t=BBB", {"--token=CCC"}, "BBB"},
      {"lanternweir://h.example?token=&t=", {"--x=1", "--t=DDD", "--token=EEE"}, "DDD"},
      {"lanternweir://h.example?ch=1", {}, ""},
      {"%zz not a url", {"--token="}, ""},
  };
  // The first token that is not empty wins, and the link is searched before the arguments. In row
  // two the link's BBB beats CCC from the arguments. In row three both link values are empty, the
  // unrelated --x is passed over, and DDD wins because it comes before EEE.
  for (auto& r : rows) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(DeeplinkToken(r.url, r.args), r.token);
    Rig rig;
    Model& m = rig.M();
    // An extra frame and an open dialog are set up so that the effect on the view can be seen: a
    // link with a token closes both and goes to the Join tab, while one without a token leaves the
    // frames as they are.
    m.PushFrame(Frame(screenLogDetail, screenLogs, 0));
    m.modal.kind = modalDomain;
    rig.Send(core::EvDeeplink{r.url, r.args, base::FromUnix(5)});
    EXPECT_EQ(m.logs.at(0).text, r.url);
    if (r.token.empty()) {
      EXPECT_TRUE(rig.app->Commands().empty());
      EXPECT_EQ(m.nav.size(), 2u);
      continue;
    }
    ASSERT_EQ(rig.app->Commands().size(), 1u);
    // AAA is no readable invite, yet it is sent and gets an in-flight entry. The model does not
    // filter tokens by whether it can read them.
    EXPECT_EQ(std::get<core::CmdJoinChannel>(rig.app->Commands()[0]).Token, r.token);
    EXPECT_EQ(m.nav, std::vector<NavFrame>{Frame(screenJoin)});
    EXPECT_EQ(m.modal.kind, modalNone);
    EXPECT_EQ(m.inFlightJoin.size(), 1u);
  }
}

// ---- one action for several interfaces ----

TEST(Events, InterfacesOverSSHOnlyShowWhatTheLocalOneStarts) {
  Rig rig({}, /*remote=*/true);
  Model& m = rig.M();
  m.joinHistory = {core::JoinHistoryEntry{"c", "h.example", 1, Invite("h.example", 1, "c"), {}, true, 0}};
  rig.Step(core::EvDeeplink{"lanternweir://h?token=AAA", {}, base::FromUnix(5)});
  rig.Step(core::EvAutoRejoin{});
  rig.Step(core::EvChannelAdded{Chan(3, "new")});
  // The start-up rejoin is spread over timers, so checking straight after the events could miss a
  // late join. Ten seconds is the same wait the pacing test uses.
  rig.d->Advance(10s);
  EXPECT_TRUE(rig.app->Commands().empty());
  EXPECT_EQ(m.logs.size(), 1u);  // the link is shown
  // The new channel appears in the list, but its console does not open and the input stays
  // unfocused. Shared state is followed, while the view of someone connected over SSH is not moved
  // by an action taken elsewhere.
  EXPECT_EQ(m.channels.size(), 1u);
  EXPECT_EQ(m.nav.size(), 1u);
  EXPECT_FALSE(m.consoleInput.Focused());
}

// ---- helpers the events use ----

TEST(Events, HistoryHelpers) {
  using E = core::JoinHistoryEntry;
  std::vector<E> h = {E{"a", "x", 1, "", {}, true, 0}, E{"b", "x", 0, "", {}, true, 0},
                      E{"c", "y", 1, "", {}, true, 0}};
  // The result is a separate vector and h keeps its flags, so the upsert below starts from the
  // original entries. The domain must match as well, which is why "c" on domain y stays active
  // despite having the same ID.
  auto c = ClearWasActiveByDomain(h, "x", 1);
  EXPECT_FALSE(c[0].WasActive);
  EXPECT_FALSE(c[1].WasActive);  // ID 0 matches any
  EXPECT_TRUE(c[2].WasActive);
  // Domain x with ID 1 matches the first entry, so it is replaced where it stands: the size stays
  // 3 and "b" keeps position 1.
  auto u = UpsertHistory(h, E{"new", "x", 1, "", {}, false, 0});
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0].ChannelName, "new");
  EXPECT_EQ(u[1].ChannelName, "b");
  // Values below 1 are treated like the first attempt. From there the delay doubles from 5
  // seconds, so 4 gives 40, and 5 is held at 60.
  for (auto [n, s] : std::vector<std::pair<int, int>>{{-1, 5}, {0, 5}, {1, 5}, {2, 10}, {3, 20}, {4, 40}, {5, 60}})
    EXPECT_EQ(RetryDelay(n), std::chrono::seconds(s));
  core::DomainStatus st;
  st.Err = base::Error("lookup failed");
  EXPECT_FALSE(AttemptErr(st));  // not published yet: not a registration error
  // The same unpublished status now counts, because the error carries a RegisterError. An answer
  // from registration is worth showing even before the domain is published, unlike a failed
  // lookup.
  st.Err = refused("no_record");
  EXPECT_TRUE(AttemptErr(st));
}

}  // namespace
}  // namespace tui
