// Key routing and the navigation stack: global keys, the breadcrumb, tab
// keys, list cursors and quitting.
#include <gtest/gtest.h>

#include "platform/term/testing.h"
#include "tui/fake_app.h"

namespace tui {
namespace {

using term::KeyType;
using term::testing::Key;
using term::testing::Paste;
using term::testing::Runes;
using testing::Chan;
using testing::FakeApp;
using Driver = term::testing::Driver<Model>;

struct Rig {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  Driver d;
  explicit Rig(bool host = true, bool remote = false)
      : d(
            [&] {
              if (host) app->state.Token = std::make_shared<core::InfraToken>();
              Model m = NewModelFor(app, std::make_shared<const term::Renderer>(term::Profile::Ascii));
              m.remote = remote;
              return m;
            }(),
            100, 30) {}
  Model& M() { return d.Model(); }
  std::vector<int> Kinds() {
    std::vector<int> k;
    for (auto& f : M().nav) k.push_back(f.kind);
    return k;
  }
};

TEST(Keys, TabKeysMoveBetweenTabs) {
  struct Row {
    bool host;
    int from;
    term::KeyMsg key;
    int to;
  } rows[] = {
      {true, screenDashboard, Runes("3"), screenJoin},
      {true, screenDashboard, Runes("5"), screenLogs},
      {true, screenHost, Key(KeyType::Tab), screenJoin},
      {true, screenLogs, Key(KeyType::Right), screenDashboard},     // wraps forward
      {true, screenDashboard, Key(KeyType::ShiftTab), screenLogs},  // wraps back
      {true, screenJoin, Key(KeyType::Left), screenHost},
      {false, screenJoin, Runes("3"), screenLogs},
      {false, screenJoin, Runes("4"), screenJoin},  // no fourth tab
      {false, screenJoin, Runes("0"), screenJoin},
      {false, screenSignUp, Key(KeyType::ShiftTab), screenLogs},
      {true, screenDashboard, Paste("3"), screenDashboard},  // a paste is no key
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.key.String() + " from " + std::to_string(r.from));
    Rig rig(r.host);
    rig.M().SetRootTab(r.from);
    rig.d.Step(r.key);
    EXPECT_EQ(rig.Kinds(), std::vector<int>{r.to});
  }
}

TEST(Keys, QuitLocallyClosesTheAppAndAsksForRestart) {
  for (auto key : {Runes("q"), Key(KeyType::CtrlQ)}) {
    Rig rig;
    rig.d.Step(key);
    EXPECT_TRUE(rig.d.Quit());
    EXPECT_TRUE(rig.M().restart);
    EXPECT_EQ(rig.app->Closes(), 1);
  }
  // Over SSH only the session ends.
  Rig remote(true, true);
  remote.d.Step(Key(KeyType::CtrlQ));
  EXPECT_TRUE(remote.d.Quit());
  EXPECT_FALSE(remote.M().restart);
  EXPECT_EQ(remote.app->Closes(), 0);
  // A pasted "q" and ctrl+c never quit; ctrl+c reports there is nothing to copy.
  Rig rig;
  rig.d.Step(Paste("q"));
  rig.d.Step(Key(KeyType::CtrlC));
  EXPECT_FALSE(rig.d.Quit());
  EXPECT_EQ(rig.M().logs.back().text, "* nothing selected to copy");
}

TEST(Keys, ModalTakesKeysButNotTheGlobalOnes) {
  Rig rig;
  rig.M().modal.kind = modalConfirm;
  rig.d.Step(Runes("3"));
  EXPECT_EQ(rig.Kinds(), std::vector<int>{screenDashboard});
  rig.d.Step(Key(KeyType::CtrlC));
  EXPECT_EQ(rig.M().modal.kind, modalConfirm);  // copy leaves it open
  rig.d.Step(Key(KeyType::Esc));
  EXPECT_EQ(rig.M().modal.kind, modalNone);
  rig.M().modal.kind = modalConfirm;
  rig.d.Step(Key(KeyType::CtrlQ));
  EXPECT_TRUE(rig.d.Quit());
}

TEST(Keys, BreadcrumbWalksAndJumpsBack) {
  Rig rig;
  Model& m = rig.M();
  m.channels = {Chan(1, "a")};
  m.SetRootTab(screenHost);
  m.PushFrame(Frame(screenConsole, fromHosted, 0, -1));
  m.PushFrame(Frame(screenLogDetail, screenConsole, 0));
  m.PushFrame(Frame(screenCopy));
  EXPECT_EQ(m.breadcrumbCursor, 4);
  rig.d.Step(Key(KeyType::Left));
  EXPECT_EQ(m.breadcrumbCursor, 3);
  rig.d.Step(Key(KeyType::Left));
  rig.d.Step(Key(KeyType::Left));
  rig.d.Step(Key(KeyType::Left));  // stays on crumb 1
  EXPECT_EQ(m.breadcrumbCursor, 1);
  rig.d.Step(Key(KeyType::Right));
  EXPECT_EQ(m.breadcrumbCursor, 2);
  rig.d.Step(Key(KeyType::Enter));
  EXPECT_EQ(rig.Kinds(), (std::vector<int>{screenHost, screenConsole}));
  EXPECT_EQ(m.breadcrumbCursor, 2);
  EXPECT_TRUE(m.consoleInput.Focused());  // an interactive console following the newest line
  // With text in the focused input, esc and enter reach the console.
  m.consoleInput.SetValue("hi");
  m.breadcrumbCursor = 1;
  rig.d.Step(Key(KeyType::Esc));  // the console's own esc: leave it, text discarded
  EXPECT_EQ(rig.Kinds(), (std::vector<int>{screenHost}));
  EXPECT_EQ(m.consoleInput.Value(), "");
  rig.d.Run(m.DoOpenConsole(fromHosted, 0));
  m.PushFrame(Frame(screenCopy));
  m.PopFrame();
  m.consoleInput.SetValue("hi");
  m.breadcrumbCursor = 1;
  // Left gives way to the input while its caret is not at the start.
  rig.d.Step(Key(KeyType::Left));
  EXPECT_EQ(m.consoleInput.Position(), 1);
  EXPECT_EQ(m.breadcrumbCursor, 2);
  m.consoleInput.Reset();
  rig.d.Step(Key(KeyType::Left));
  EXPECT_EQ(m.breadcrumbCursor, 1);
  rig.d.Step(Key(KeyType::Enter));
  EXPECT_EQ(rig.Kinds(), std::vector<int>{screenHost});
  EXPECT_EQ(m.breadcrumbCursor, -1);
}

TEST(Keys, CopyViewAndStatusScreenKeys) {
  Rig rig;
  Model& m = rig.M();
  m.PushFrame(Frame(screenCopy));
  m.copyViewText = "abc";
  rig.d.Step(Key(KeyType::Left));  // the crumb moves, the view stays
  EXPECT_EQ(m.nav.size(), 2u);
  term::Cmd c = rig.d.Send(Runes("x"));
  EXPECT_EQ(c.kind, term::Cmd::Kind::EnableMouseCellMotion);
  EXPECT_EQ(m.nav.size(), 1u);
  EXPECT_EQ(m.copyViewText, "");

  NavFrame st = Frame(screenChannelStatus, fromJoined);
  m.PushFrame(st);
  rig.d.Step(Runes("x"));
  rig.d.Step(Key(KeyType::Up));
  EXPECT_EQ(m.nav.size(), 2u);
  rig.d.Step(Key(KeyType::Esc));
  EXPECT_EQ(m.nav.size(), 1u);
}

TEST(Keys, ListCursorsFollowTheSharedRules) {
  Rig rig;
  Model& m = rig.M();
  m.channels = {Chan(1, "a", true), Chan(2, "b"), Chan(3, "c")};
  m.SetRootTab(screenHost);
  // Display order: active (1, 2), then inactive (0).
  rig.d.Step(Key(KeyType::Up));
  EXPECT_EQ(m.hostedCursor, 0);  // the last row of the display order
  rig.d.Step(Key(KeyType::Down));
  EXPECT_EQ(m.hostedCursor, -1);  // past the last clears
  rig.d.Step(Key(KeyType::Down));
  EXPECT_EQ(m.hostedCursor, 1);
  rig.d.Step(Key(KeyType::Up));
  EXPECT_EQ(m.hostedCursor, -1);  // above the first clears
  rig.d.Step(Key(KeyType::End));
  rig.d.Step(Key(KeyType::Esc));
  EXPECT_EQ(m.hostedCursor, -1);
  for (int i = 0; i < 5; i++) m.Log("line");
  m.SetRootTab(screenLogs);
  rig.d.Step(Key(KeyType::Up));
  EXPECT_EQ(m.logCursor, 4);
}

TEST(Keys, TitlesAndRootValidity) {
  Rig rig(false);
  Model& m = rig.M();
  m.Log(std::string(30, 'x'));
  m.Log(std::string(24, 'y'));
  std::string arrows = "a";
  for (int i = 0; i < 9; i++) arrows += "▸";
  m.Log(arrows);
  EXPECT_EQ(m.ScreenTitle(Frame(screenLogDetail, 4, 0)), std::string(24, 'x') + "…");
  EXPECT_EQ(m.ScreenTitle(Frame(screenLogDetail, 4, 1)), std::string(24, 'y'));
  // 24 bytes end inside the eighth arrow: its two bytes count one column each.
  EXPECT_EQ(term::Width(m.ScreenTitle(Frame(screenLogDetail, 4, 2))), 1 + 7 + 2 + 1);
  EXPECT_EQ(m.ScreenTitle(Frame(screenLogDetail, 4, 9)), "log");
  EXPECT_EQ(m.ScreenTitle(Frame(screenConsole, fromHosted, 3)), "console");
  NavFrame evil = Frame(screenChannelStatus);
  evil.channelName = "x\x1b[2Jy";
  EXPECT_EQ(m.ScreenTitle(evil), "#x\u241b[2Jy");

  // Not a host: Host as root goes to Sign up; Join and Logs stay with frames above.
  m.SetRootTab(screenHost);
  m.EnsureRootValid();
  EXPECT_EQ(m.nav.front().kind, screenSignUp);
  m.SetRootTab(screenLogs);
  m.PushFrame(Frame(screenLogDetail, screenLogs, 0));
  m.EnsureRootValid();
  EXPECT_EQ(m.nav.size(), 2u);
  m.tok = std::make_shared<core::InfraToken>();
  m.SetRootTab(screenSignUp);
  m.EnsureRootValid();
  EXPECT_EQ(m.nav.front().kind, screenDashboard);
  EXPECT_EQ(m.NavHint(), "tab/1-5");
}

TEST(Keys, ConsoleLookupPrefersHostedChannels) {
  Rig rig;
  Model& m = rig.M();
  m.channels = {Chan(5, "hosted")};
  m.joinedSessions = {testing::Session("a.example", 5, "joined")};
  (void)m.OpenConsoleForChID(5, "");
  EXPECT_EQ(m.NavTop(), Frame(screenConsole, fromHosted, 0, -1));
  (void)m.OpenConsoleForChID(5, "a.example");
  EXPECT_EQ(m.NavTop(), Frame(screenConsole, fromJoined, 0, -1));
  size_t n = m.nav.size();
  (void)m.OpenConsoleForChID(6, "");
  EXPECT_EQ(m.nav.size(), n);
  // An inactive channel's console does not take the keys.
  m.channels[0].Inactive = true;
  (void)m.DoOpenConsole(fromHosted, 0);
  EXPECT_FALSE(m.consoleInput.Focused());
}

TEST(Keys, FilteredHistoryHidesJoinedAndFlyingChannels) {
  Rig rig;
  Model& m = rig.M();
  using E = core::JoinHistoryEntry;
  m.joinHistory = {E{"a", "x.example", 1, "", {}, false, 0}, E{"b", "x.example", 2, "", {}, false, 0},
                   E{"c", "y.example", 0, "", {}, false, 0}, E{"d", "z.example", 4, "", {}, false, 0}};
  m.joinedSessions = {testing::Session("x.example", 1, "a")};
  InFlightJoin f;
  f.domain = "y.example";
  f.channelID = 9;
  m.inFlightJoin = {f};
  auto h = m.FilteredHistory();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].ChannelName, "b");
  EXPECT_EQ(h[1].ChannelName, "d");
  EXPECT_EQ(m.JoinListLen(), 1 + 1 + 2);
}

}  // namespace
}  // namespace tui
