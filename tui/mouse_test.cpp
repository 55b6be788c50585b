// Mouse reports: the row under a click is the row drawn there; the header,
// the action bar, double clicks, the wheel and scrollbar drags.
#include <gtest/gtest.h>

#include "platform/term/testing.h"
#include "tui/fake_app.h"

namespace tui {
namespace {

using namespace std::chrono_literals;
using term::MouseAction;
using term::MouseButton;
using testing::Chan;
using testing::FakeApp;
using Driver = term::testing::Driver<Model>;

term::MouseMsg press(int x, int y, MouseButton b = MouseButton::Left, MouseAction a = MouseAction::Press) {
  term::MouseMsg m;
  m.X = x;
  m.Y = y;
  m.Button = b;
  m.Action = a;
  return m;
}

struct Rig {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::unique_ptr<Driver> d;
  explicit Rig(int w = 80, int h = 20) {
    app->state.Token = std::make_shared<core::InfraToken>();
    d = std::make_unique<Driver>(NewModelFor(app, std::make_shared<const term::Renderer>(term::Profile::Ascii)), w, h);
    M().monoNow = [this] { return d->Now(); };
  }
  Model& M() { return d->Model(); }
  void Click(int x, int y) { d->Step(press(x, y)); }
  // The row of the screen whose drawn text contains `s`.
  int RowOf(const std::string& s) {
    auto rows = d->Screen();
    for (size_t i = 0; i < rows.size(); i++)
      if (rows[i].find(s) != std::string::npos) return int(i);
    return -1;
  }
};

TEST(Mouse, TabsAndFooterOnTheirRows) {
  Rig rig;
  Model& m = rig.M();
  // Five tabs of 13, 8, 8, 10 and 8 columns, edge to edge.
  struct {
    int x, kind;
  } tabs[] = {{0, screenDashboard}, {12, screenDashboard}, {13, screenHost}, {21, screenJoin},
              {29, screenPublic},   {38, screenPublic},    {39, screenLogs}, {46, screenLogs}};
  for (auto t : tabs) {
    rig.d->Advance(1s);
    rig.Click(t.x, 0);
    EXPECT_EQ(m.nav.front().kind, t.kind) << t.x;
  }
  rig.d->Advance(1s);
  rig.Click(60, 0);  // past the tabs: nothing
  EXPECT_EQ(m.nav.front().kind, screenLogs);
  // The bar " tab/1-5 nav  q quit": the first item at 1-11, "q quit" at 14-19.
  rig.d->Advance(1s);
  rig.Click(0, 19);
  EXPECT_EQ(m.nav.front().kind, screenLogs);
  rig.Click(5, 19);
  EXPECT_EQ(m.nav.front().kind, screenDashboard);
  rig.d->Advance(1s);
  rig.Click(12, 19);  // the gap
  EXPECT_FALSE(rig.d->Quit());
  rig.Click(14, 19);
  EXPECT_TRUE(rig.d->Quit());
  EXPECT_TRUE(m.restart);
}

TEST(Mouse, BreadcrumbClicks) {
  Rig rig;
  Model& m = rig.M();
  m.channels = {Chan(1, "games")};
  m.SetRootTab(screenHost);
  m.PushFrame(Frame(screenConsole, fromHosted, 0, -1));
  m.PushFrame(Frame(screenCopy));
  m.modal.kind = modalConfirm;
  rig.Click(34, 0);  // the current screen's title: nothing
  EXPECT_EQ(m.nav.size(), 3u);
  rig.d->Advance(1s);
  rig.Click(24, 0);  // "#games"
  EXPECT_EQ(m.nav.size(), 2u);
  EXPECT_EQ(m.breadcrumbCursor, 2);
  EXPECT_EQ(m.modal.kind, modalNone);
  rig.d->Advance(1s);
  rig.Click(3, 0);  // the badge: the root
  EXPECT_EQ(m.nav.size(), 1u);
  EXPECT_EQ(m.breadcrumbCursor, -1);
}

TEST(Mouse, HostRowsAndDoubleClicks) {
  Rig rig;
  Model& m = rig.M();
  m.channels = {Chan(1, "alpha"), Chan(2, "bravo", true), Chan(3, "charlie")};
  m.SetRootTab(screenHost);
  EXPECT_EQ(m.HostRowMap(), (std::vector<int>{0, 2, -1, -1, -1, 1}));
  int bravo = rig.RowOf("bravo");
  ASSERT_EQ(bravo, 7);
  EXPECT_EQ(rig.RowOf("recently hosted"), 5);
  rig.Click(10, bravo);
  EXPECT_EQ(m.hostedCursor, 1);
  rig.d->Advance(1s);
  rig.Click(10, 5);  // the heading clears the selection
  EXPECT_EQ(m.hostedCursor, -1);
  // Two presses on one row 399 ms apart, in different columns: a double click.
  rig.d->Advance(1s);
  rig.Click(3, rig.RowOf("charlie"));
  rig.d->Advance(399ms);
  rig.Click(40, rig.RowOf("charlie"));
  EXPECT_EQ(m.NavTop(), Frame(screenConsole, fromHosted, 2, -1));
  // 400 ms apart: two single clicks.
  m.SetRootTab(screenHost);
  rig.d->Advance(1s);
  rig.Click(3, 2);
  rig.d->Advance(400ms);
  rig.Click(3, 2);
  EXPECT_EQ(m.nav.size(), 1u);
  EXPECT_EQ(m.hostedCursor, 0);
}

TEST(Mouse, JoinRowsOpenWhatTheyShow) {
  Rig rig;
  Model& m = rig.M();
  m.SetRootTab(screenJoin);
  m.joinStatus = "join denied";
  m.AddInFlightJoin(testing::Invite("w.example", 4, "waiting"), 0);
  m.joinedSessions = {testing::Session("s.example", 5, "session")};
  m.joinHistory = {core::JoinHistoryEntry{"old", "o.example", 6, "x", {}, false, 0}};
  EXPECT_EQ(m.JoinRowMap(), (std::vector<int>{-1, 0, 1, -1, -1, -1, 2}));
  EXPECT_EQ(rig.RowOf("join denied"), 2);
  EXPECT_EQ(rig.RowOf("old"), 8);
  rig.Click(5, rig.RowOf("old"));
  EXPECT_EQ(m.joinedCursor, 2);
  rig.d->Advance(1s);
  int w = rig.RowOf("waiting");
  rig.Click(5, w);
  rig.Click(5, w);
  EXPECT_EQ(m.NavTop().kind, screenChannelStatus);
  EXPECT_EQ(m.NavTop().channelName, "waiting");
  EXPECT_EQ(m.NavTop().idx, 0);
  m.SetRootTab(screenJoin);
  rig.d->Advance(1s);
  int s = rig.RowOf("session");
  rig.Click(5, s);
  rig.Click(5, s);
  EXPECT_EQ(m.NavTop(), Frame(screenConsole, fromJoined, 0, -1));
}

TEST(Mouse, LogRowsOfWrappedLinesMapToTheirLine) {
  Rig rig(40, 14);  // pieces of max(38 - 24, 10) = 14 bytes
  Model& m = rig.M();
  m.SetRootTab(screenLogs);
  m.Log("short");
  m.Log(std::string(14, 'a') + std::string(14, 'b') + "ccc");  // three rows
  m.Log("last");
  auto map = m.LogRowMapForLogs(10 + 8 * 3, 38);
  EXPECT_EQ(map, (std::vector<int>{0, 1, 1, 1, 2}));
  int first = rig.RowOf("aaaaaaaaaaaaaa"), last = rig.RowOf("ccc");
  ASSERT_EQ(last - first, 2);
  rig.Click(10, first);
  EXPECT_EQ(m.logCursor, 1);
  m.logCursor = -1;
  rig.d->Advance(1s);
  rig.Click(10, last);
  EXPECT_EQ(m.logCursor, 1);
  rig.Click(10, last);  // double click opens the line
  EXPECT_EQ(m.NavTop(), Frame(screenLogDetail, screenLogs, 1));
  EXPECT_EQ(m.ScreenTitle(m.NavTop()), "aaaaaaaaaaaaaabbbbbbbbbb…");
}

TEST(Mouse, WheelMovesTheSelection) {
  Rig rig;
  Model& m = rig.M();
  m.channels = {Chan(1, "a", true), Chan(2, "b"), Chan(3, "c"), Chan(4, "d"), Chan(5, "e")};
  m.SetRootTab(screenHost);
  // Display order 1, 2, 3, 4, 0: down from none selects the fourth.
  rig.d->Step(press(5, 5, MouseButton::WheelDown));
  EXPECT_EQ(m.hostedCursor, 4);
  rig.d->Step(press(5, 5, MouseButton::WheelDown));
  EXPECT_EQ(m.hostedCursor, 0);  // held to the last
  rig.d->Step(press(5, 5, MouseButton::WheelUp));
  rig.d->Step(press(5, 5, MouseButton::WheelUp));
  EXPECT_EQ(m.hostedCursor, 1);

  m.SetRootTab(screenLogs);
  for (int i = 0; i < 10; i++) m.Log("l" + std::to_string(i));
  rig.d->Step(press(5, 5, MouseButton::WheelDown));
  EXPECT_EQ(m.logCursor, -1);  // following: down does nothing
  rig.d->Step(press(5, 5, MouseButton::WheelUp));
  EXPECT_EQ(m.logCursor, 9);
  rig.d->Step(press(5, 5, MouseButton::WheelUp));
  EXPECT_EQ(m.logCursor, 6);
  rig.d->Step(press(5, 5, MouseButton::WheelDown));
  rig.d->Step(press(5, 5, MouseButton::WheelDown));
  EXPECT_EQ(m.logCursor, -1);  // past the newest: following again
}

TEST(Mouse, ScrollbarDrag) {
  Rig rig(60, 10);  // viewport rows 2..7
  Model& m = rig.M();
  m.SetRootTab(screenLogs);
  for (int i = 0; i < 50; i++) m.Log("l" + std::to_string(i));
  // A press in the rightmost three columns starts a drag and is no click.
  m.lastClickRow = -1;
  rig.Click(58, 2);
  EXPECT_TRUE(m.dragScroll.active);
  EXPECT_EQ(m.lastClickRow, -1);
  EXPECT_EQ(m.logCursor, 0);  // the bar's first row: the oldest
  rig.d->Step(press(58, 4, MouseButton::None, MouseAction::Motion));
  EXPECT_EQ(m.logCursor, int(2.0 / 5.0 * 49));
  rig.d->Step(press(58, 9, MouseButton::None, MouseAction::Motion));
  EXPECT_EQ(m.logCursor, -1);  // the last row: following
  rig.d->Step(press(58, 9, MouseButton::Left, MouseAction::Release));
  EXPECT_FALSE(m.dragScroll.active);
  // Motion and releases without a drag, right and middle presses: nothing.
  auto before = m.logCursor;
  for (auto msg :
       {press(58, 3, MouseButton::None, MouseAction::Motion), press(58, 3, MouseButton::Left, MouseAction::Release),
        press(10, 3, MouseButton::Right), press(10, 3, MouseButton::Middle)})
    rig.d->Step(msg);
  EXPECT_EQ(m.logCursor, before);
  EXPECT_FALSE(m.dragScroll.active);
  // A viewport of one row ignores drags.
  m.dragScroll = DragScroll{true, screenLogs, 0, 2, 1};
  m.ApplyScrollDrag(2);
  EXPECT_EQ(m.logCursor, before);
}

}  // namespace
}  // namespace tui
