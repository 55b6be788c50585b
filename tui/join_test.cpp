// The Join tab and the channel-status screen through the headless driver:
// the rows each state draws, what every key selects, opens or sends, and the
// rejoins after a lost host as the user sees them on a virtual clock.
#include <gtest/gtest.h>

#include "tui/join_testing.h"

namespace tui {
namespace {

using namespace std::chrono_literals;
using testing::Invite;
using testing::JoinRig;
using testing::Session;

// A fixed instant for the invites and history entries, so the tests do not depend on the day they
// run.
const base::SysTime kNow = base::FromUnix(1'800'000'000);

// The token is built from the same domain, ID and name as the entry, so a rejoin with it yields a
// pending row of the same name. Port 0 is the default for tests that do not look at the port.
core::JoinHistoryEntry hist(std::string name, uint16_t id, uint16_t port = 0, std::string domain = "h.example") {
  return core::JoinHistoryEntry{name, domain, id, Invite(domain, id, name, kNow), kNow, false, port};
}

// The sessions made here share one host key of 32 equal bytes. A transport event has to carry the
// base64 form of it to reach them.
core::JoinedSession session(std::string name, uint16_t id, uint16_t port) {
  auto s = Session("h.example", id, name, Invite("h.example", id, name, kNow));
  s.LocalPort = port;
  s.HostPubKey = base::Bytes(32, 7);
  return s;
}

// Column 6 lies inside the text of a list row; y is a screen row, counted from the top of the
// screen and not from the content.
term::MouseMsg click(int y) {
  term::MouseMsg m;
  m.X = 6;
  m.Y = y;
  m.Button = term::MouseButton::Left;
  return m;
}

TEST(JoinTab, EmptyListTellsHowToJoin) {
  JoinRig rig;
  rig.M().SetRootTab(screenJoin);
  // The first line is blank because the empty view puts a line break after the status note even
  // when there is no note.
  EXPECT_EQ(rig.Content(),
            (std::vector<std::string>{"", "  no joined sessions", "  [j] join a channel with an invite token"}));
  EXPECT_EQ(rig.Footer(), (std::vector<std::string>{"tab/1-3=nextTab", "q=restart", "j=joinChannel"}));
  // Keys that need entries or a selection change nothing.
  rig.Keys({"k", "down", "home", "pgdown", "enter", "d"});
  // Up and down both leave an empty list at -1, and the paging keys return early.
  EXPECT_EQ(rig.M().joinedCursor, -1);
  EXPECT_EQ(rig.M().nav.size(), 1u);
  EXPECT_EQ(rig.M().modal.kind, modalNone);
  EXPECT_TRUE(rig.app->Commands().empty());
}

TEST(JoinTab, StatusNoteIsAnErrorOnlyForADenial) {
  struct Row {
    std::string note;
    bool error;
  } rows[] = {{"join denied", true}, {"join denied: host full", true}, {"left #arena", false}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.note);
    // The ANSI profile makes the styles show up as bytes in the output; the choice between two
    // colours could not be tested on plain text.
    JoinRig rig({}, 30, term::Profile::ANSI);
    Model& m = rig.M();
    m.SetRootTab(screenJoin);
    m.joinStatus = r.note;
    std::string view = m.ViewJoin();
    const term::Style& want = r.error ? m.th.Error : m.th.Dim;
    EXPECT_TRUE(view.starts_with("  " + want.Render(r.note) + "\n")) << view;
    EXPECT_EQ(rig.Content().size(), 4u);  // the note above the three lines of an empty list
    EXPECT_EQ(rig.Content()[2], "  no joined sessions");
  }
  // Guards the loop above: if both styles rendered alike, its check would pass whichever one the
  // view had picked.
  EXPECT_NE(JoinRig({}, 30, term::Profile::ANSI).M().th.Error.Render("x"),
            JoinRig({}, 30, term::Profile::ANSI).M().th.Dim.Render("x"));
}

TEST(JoinTab, PendingSessionsThenHistory) {
  JoinRig rig({hist("old", 9, 0, "other.example")});
  Model& m = rig.M();
  m.SetRootTab(screenJoin);
  m.AddInFlightJoin(Invite("h.example", 4, "arena", kNow), 0);
  m.AddInFlightJoin("unreadable", 0);  // names no domain: a bare "#"
  m.joinedSessions = {session("two", 2, 2700)};
  auto lines = rig.Content();
  // Two pending rows, one session, a blank line, the heading, a blank line and one history entry
  // make seven.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "  ◌ #arena waiting…");
  EXPECT_EQ(lines[1], "  ◌ # waiting…");
  EXPECT_EQ(lines[2], "  ●  two                 h.example  :2700  relay");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "  recently joined");
  EXPECT_EQ(lines[5], "");
  EXPECT_TRUE(lines[6].starts_with("  ○  old                 other.example")) << lines[6];
  // With no row selected the footer ends at the navigation hint. That item has no action, hence
  // the empty text after the equals sign.
  EXPECT_EQ(rig.Footer().back(), "↑↓=");

  // The session's traffic moves to a direct path and back.
  std::string hostKey = base::Base64Encode(m.joinedSessions[0].HostPubKey);
  // The event names the host by its base64 key, the same form SessionTransport looks up. The empty
  // transport further down has to read as relay again.
  rig.Event(core::EvPeerTransport{2, hostKey, "p2p"});
  EXPECT_EQ(rig.Content()[2], "  ●  two                 h.example  :2700  peer to peer");
  rig.Event(core::EvPeerTransport{2, hostKey, ""});
  EXPECT_EQ(rig.Content()[2], "  ●  two                 h.example  :2700  relay");

  // The selected row carries the marker.
  m.joinedCursor = 0;
  EXPECT_EQ(rig.Content()[0], "▸ ◌ #arena waiting…");
  // Two joins are pending, so index 2 is the first session.
  m.joinedCursor = 2;
  EXPECT_EQ(rig.Content()[2], "▸ ●  two                 h.example  :2700  relay");

  // History alone: the heading comes first.
  m.inFlightJoin.clear();
  m.joinedSessions.clear();
  m.joinedCursor = -1;
  lines = rig.Content();
  // With nothing above it the heading gets no blank line before it, which leaves the heading, a
  // blank line and the entry.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "  recently joined");
  m.joinStatus = "join denied";
  // The note takes the first line and pushes the list down by one, with no blank line between
  // them.
  EXPECT_EQ(rig.Content()[0], "  join denied");
  EXPECT_EQ(rig.Content()[1], "  recently joined");
}

TEST(JoinTab, KeysMoveTheSelection) {
  std::vector<core::JoinHistoryEntry> thirty;
  for (int i = 0; i < 30; i++) thirty.push_back(hist("c" + std::to_string(i), uint16_t(i + 1)));
  struct Row {
    int from;
    std::vector<std::string> keys;
    int want;
  } rows[] = {
      {-1, {"k"}, 29},      {-1, {"up"}, 29},    {0, {"up"}, -1},      {29, {"down"}, -1},
      {-1, {"down"}, 0},    {5, {"down"}, 6},    {5, {"k", "k"}, 3},   {-1, {"pgup"}, 9},
      {-1, {"pgdown"}, 29}, {3, {"pgdown"}, 23}, {25, {"pgdown"}, 29}, {15, {"pgup"}, 0},
      {10, {"home"}, 0},    {10, {"end"}, 29},   {10, {"esc"}, -1},    {10, {"x"}, 10},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.keys) + " from " + std::to_string(r.from));
    // A new rig per row keeps the selection of one case from leaking into the next.
    JoinRig rig(thirty, 24);  // 20 rows of list
    rig.M().SetRootTab(screenJoin);
    rig.M().joinedCursor = r.from;
    for (auto& k : r.keys) rig.Keys({k});
    EXPECT_EQ(rig.M().joinedCursor, r.want);
    EXPECT_EQ(rig.M().nav.size(), 1u);
  }
  // The selected row is kept in the middle of the viewport.
  JoinRig rig(thirty, 24);
  rig.M().SetRootTab(screenJoin);
  rig.Keys({"k"});
  EXPECT_EQ(rig.M().JoinScrollY(), 12);  // heading lines 0-1, entry 29 on line 31
  EXPECT_TRUE(rig.Content()[19].starts_with("▸ ○  c29")) << rig.Content()[19];
  // "j" opens the form and leaves the selection.
  rig.Keys({"j"});
  EXPECT_EQ(rig.M().NavTop().kind, screenJoinToken);
  EXPECT_EQ(rig.M().joinedCursor, 29);
}

// One pending join, one session, two history entries.
struct Mixed : JoinRig {
  // Built before the constructor's body runs, which needs it for the pending join. The cursor then
  // reads 0 for the pending join, 1 for the session, 2 for "old" and 3 for "older".
  std::string pendTok = Invite("h.example", 4, "arena", kNow);
  Mixed() : JoinRig({hist("old", 9, 2700), hist("older", 8, 0)}) {
    M().SetRootTab(screenJoin);
    M().AddInFlightJoin(pendTok, 5000);
    M().joinedSessions = {session("two", 2, 2701)};
  }
};

TEST(JoinTab, EnterOpensWhatTheRowIs) {
  {
    Mixed rig;
    rig.M().joinedCursor = 0;
    EXPECT_EQ(rig.Footer().back(), "enter=openConsole");
    EXPECT_EQ(rig.M().CurrentFooterItems().back().label, "status");
    rig.Keys({"enter"});
    NavFrame want = Frame(screenChannelStatus, fromJoined, 0);
    want.channelName = "arena";
    want.domain = "h.example";
    EXPECT_EQ(rig.M().NavTop(), want);
    // Looking at a pending join must not send a second join for it.
    EXPECT_TRUE(rig.app->Commands().empty());
  }
  {
    Mixed rig;
    rig.M().joinedCursor = 1;
    EXPECT_EQ(rig.M().CurrentFooterItems().back().label, "open");
    rig.Keys({"enter"});
    // Cursor 1 becomes session index 0, as the one pending row is subtracted.
    EXPECT_EQ(rig.M().NavTop(), Frame(screenConsole, fromJoined, 0, -1));
  }
  for (auto [row, port] : {std::pair{2, 2700}, std::pair{3, 0}}) {
    SCOPED_TRACE(row);
    Mixed rig;
    Model& m = rig.M();
    // Rows 2 and 3 are history entries 0 and 1. The token is copied before enter is pressed, so
    // that the sent join is compared with the state from before it.
    std::string tok = m.joinHistory[size_t(row - 2)].InviteToken;
    m.joinedCursor = row;
    auto bar = m.CurrentFooterItems();
    ASSERT_GE(bar.size(), 2u);
    EXPECT_EQ(bar[bar.size() - 2].label, "rejoin");
    EXPECT_EQ(bar.back().key + "=" + bar.back().label, "d=forget");
    rig.Keys({"enter"});
    auto joins = rig.Joins();
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0].Token, tok);
    EXPECT_EQ(joins[0].LocalPort, port);
    // The entry moved from the history to the pending rows, selected.
    ASSERT_EQ(m.inFlightJoin.size(), 2u);
    // The new join is appended after the existing one, so it has index 1, and the cursor moves
    // from its history row to there.
    EXPECT_EQ(m.joinedCursor, 1);
    EXPECT_EQ(m.FilteredHistory().size(), 1u);
    EXPECT_EQ(m.NavTop().kind, screenChannelStatus);
    EXPECT_EQ(m.NavTop().idx, 1);
    EXPECT_EQ(m.NavTop().statusReason, statusJoining);
    rig.Keys({"esc"});
    // Going back shows the same entry still selected. For the second case the row reads "#older",
    // which this prefix matches as well.
    EXPECT_TRUE(rig.Content()[1].starts_with("▸ ◌ #old")) << rig.Content()[1];
  }
  {
    // The bar's "openConsole" is enter.
    Mixed rig;
    rig.M().joinedCursor = 2;
    // DispatchFooterAction returns a command instead of running it, so the driver has to run it to
    // match a real key press.
    rig.d->Run(rig.M().DispatchFooterAction("openConsole"));
    EXPECT_EQ(rig.Joins().size(), 1u);
  }
}

TEST(JoinTab, ForgetAsksOnlyForAHistoryEntry) {
  // No selection, the pending join and the session: none of the three can be forgotten.
  for (int cursor : {-1, 0, 1}) {
    Mixed rig;
    rig.M().joinedCursor = cursor;
    rig.Keys({"d"});
    EXPECT_EQ(rig.M().modal.kind, modalNone) << cursor;
  }
  for (bool bar : {false, true}) {
    SCOPED_TRACE(bar ? "bar" : "key");
    Mixed rig;
    Model& m = rig.M();
    m.joinedCursor = 2;
    if (bar)
      rig.d->Run(m.DispatchFooterAction("forgetHistory"));
    else
      rig.Keys({"d"});
    EXPECT_EQ(m.modal.kind, modalConfirm);
    // The tab-separated value identifies the entry by domain and channel ID, while the question
    // shows its name.
    EXPECT_EQ(m.modal.confirm, (ConfirmData{"forget #old?", "forgetHistory", "h.example\t9", false}));
    rig.Keys({"y"});
    auto cmds = rig.app->Commands();
    // The single command was sent after the "y"; opening the question sends none.
    ASSERT_EQ(cmds.size(), 1u);
    auto* f = std::get_if<core::CmdForgetHistory>(&cmds[0]);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Domain, "h.example");
    EXPECT_EQ(f->ChannelID, 9);
  }
}

TEST(JoinTab, ClicksSelectAndADoubleClickOpens) {
  Mixed rig;
  Model& m = rig.M();
  // Content starts on screen row 2: pending, session, blank, heading, blank, old, older.
  rig.d->Step(click(3));
  EXPECT_EQ(m.joinedCursor, 1);
  rig.d->Step(click(5));  // the heading
  EXPECT_EQ(m.joinedCursor, -1);
  rig.d->Step(click(7));
  EXPECT_EQ(m.joinedCursor, 2);
  // The first click selects and sends nothing. The second one follows on the same row with no time
  // passing on the driver's clock, and opens the entry as enter does.
  EXPECT_TRUE(rig.app->Commands().empty());
  rig.d->Step(click(7));
  ASSERT_EQ(rig.Joins().size(), 1u);
  EXPECT_EQ(rig.Joins()[0].LocalPort, 2700);
  EXPECT_EQ(m.NavTop().kind, screenChannelStatus);
}

TEST(ChannelStatus, EachReasonDrawsItsText) {
  struct Row {
    std::string name;
    int reason;
    std::string channel, domain, detail;
    std::vector<std::string> lines;
    bool error;
  } rows[] = {
      {"joining",
       statusJoining,
       "arena",
       "h.example",
       "",
       {"  ◌  #arena", "", "  waiting for h.example to admit you…"},
       false},
      {"joining, no domain", statusJoining, "", "", "", {"  ◌  #", "", "  waiting for the host to admit you…"}, false},
      {"inactive", statusInactive, "arena", "h.example", "", {"  ○  #arena", "", "  channel is inactive"}, false},
      {"removed",
       statusRemoved,
       "",
       "h.example",
       "",
       {"  ○  #h.example", "", "  you were removed from this channel"},
       false},
      {"denied", statusDenied, "arena", "h.example", "", {"  ○  #arena", "", "  join request was denied"}, false},
      {"denied with reason",
       statusDenied,
       "arena",
       "h.example",
       "join denied: full",
       {"  ○  #arena", "", "  join denied: full"},
       true},
      {"host lost", statusHostLost, "arena", "h.example", "", {"  ○  #arena", "", "  lost connection to host"}, false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    JoinRig rig({}, 30, term::Profile::ANSI);
    Model& m = rig.M();
    m.SetRootTab(screenJoin);
    NavFrame f = Frame(screenChannelStatus, fromJoined);
    f.statusReason = r.reason;
    f.channelName = r.channel;
    f.domain = r.domain;
    f.detail = r.detail;
    m.PushFrame(f);
    // Content is compared as plain text here; the colour is checked separately on the rendered
    // output below.
    EXPECT_EQ(rig.Content(), r.lines);
    // The view adds the two-column indent outside the style, so the indent is cut off before the
    // text is rendered for the search.
    std::string text = r.lines[2].substr(2);
    EXPECT_NE(m.RenderContent().find((r.error ? m.th.Error : m.th.Dim).Render(text)), std::string::npos);
    // This screen offers no list actions, just moving to another tab and going back.
    EXPECT_EQ(rig.Footer(), (std::vector<std::string>{"tab/1-3=nextTab", "esc=back"}));
    rig.Keys({"esc"});
    EXPECT_EQ(m.nav.size(), 1u);
  }
  // A long reason wraps within the screen.
  JoinRig rig;
  // At width 30 the text is wrapped to 26 columns, and the indent brings a line to 28 at most.
  rig.d->Resize(30, 30);
  NavFrame f = Frame(screenChannelStatus, fromJoined);
  f.statusReason = statusDenied;
  f.detail = "join denied: the host has paused new joins for now";
  rig.M().PushFrame(f);
  auto lines = rig.Content();
  // More than three lines means that the reason really wrapped, as the name and the blank line
  // take the first two.
  ASSERT_GT(lines.size(), 3u);
  for (auto& l : lines) EXPECT_LE(term::Width(l), 28) << l;
}

// The host goes away: the console becomes the status screen, and each rejoin
// shows its countdown and attempt, on the status screen and the Join tab.
TEST(JoinRetries, LostHostShowsEachRejoinAndItsCountdown) {
  JoinRig rig({hist("two", 2, 2700)});
  Model& m = rig.M();
  m.SetRootTab(screenJoin);
  m.joinedSessions = {session("two", 2, 2700)};
  // Gives the history entry and the session one token, so that both stand for the same join.
  m.joinHistory[0].InviteToken = m.joinedSessions[0].InviteToken;
  // Down goes from no selection to row 0, the session, and enter opens its console, which the lost
  // host then has to replace.
  rig.Keys({"down", "enter"});
  ASSERT_EQ(m.NavTop().kind, screenConsole);

  rig.Event(core::EvHostDisconnected{2, "h.example"});
  ASSERT_EQ(m.NavTop().kind, screenChannelStatus);
  EXPECT_EQ(rig.Content(), (std::vector<std::string>{"  ○  #two", "", "  lost connection to host",
                                                     "  rejoining in 5 s · attempt 1 of 5"}));
  auto joinTab = [&] { return JoinRig::Plain(m.ViewJoin()); };
  EXPECT_NE(joinTab()[2].find("rejoining in 5 s · attempt 1 of 5"), std::string::npos) << joinTab()[2];
  rig.d->Advance(2s);
  EXPECT_EQ(rig.Content()[3], "  rejoining in 3 s · attempt 1 of 5");

  // The wait before each of the five attempts, the first counted from the loss of the host and the
  // others from the refusal before them.
  std::chrono::seconds delays[] = {5s, 10s, 20s, 40s, 60s};
  for (int attempt = 1; attempt <= 5; attempt++) {
    SCOPED_TRACE(attempt);
    // Stops one second short of the attempt. Two of the first five seconds were already used
    // above, so 2 s more reach 4 s; the second attempt waits 10 - 1 = 9 s here.
    rig.d->Advance(attempt == 1 ? 2s : delays[attempt - 1] - 1s);
    EXPECT_EQ(rig.Joins().size(), size_t(attempt - 1)) << "not before its time";
    rig.d->Advance(1s);
    ASSERT_EQ(rig.Joins().size(), size_t(attempt));
    EXPECT_EQ(rig.Joins().back().LocalPort, 2700);
    EXPECT_EQ(rig.Content(), (std::vector<std::string>{"  ◌  #two", "", "  waiting for h.example to admit you…"}));
    // The retry counts as a pending join, so it moves to the top of the tab and is selected there.
    EXPECT_EQ(joinTab()[0], "▸ ◌ #two waiting… rejoin " + std::to_string(attempt) + " of 5");
    rig.Event(core::EvJoinDenied{"h.example", 2, base::Error("dial: refused")});
    if (attempt < 5) {
      // delays is indexed from 0, so delays[attempt] is the wait for the attempt after this one:
      // after the first refusal, 10 s and attempt 2.
      std::string next = fmt::format("  rejoining in {} s · attempt {} of 5", delays[attempt].count(), attempt + 1);
      // The last wait is exactly 60 s, which the countdown writes as a minute without seconds.
      if (delays[attempt] == 60s) next = fmt::format("  rejoining in 1 min · attempt {} of 5", attempt + 1);
      EXPECT_EQ(rig.Content().back(), next);
      // While another attempt is due, a refusal is not reported as the outcome of the join.
      EXPECT_EQ(m.joinStatus, "");
    }
  }
  // The fifth refusal is final: the reason, and no timer left behind.
  EXPECT_EQ(rig.Content(), (std::vector<std::string>{"  ○  #two", "", "  join denied: dial: refused"}));
  EXPECT_EQ(m.joinStatus, "join denied: dial: refused");
  // Two minutes exceed the longest wait of 60 s, so a sixth attempt would have been sent by now
  // and counted below.
  rig.d->Advance(2min);
  EXPECT_EQ(rig.d->PendingTimers(), 0u);
  EXPECT_EQ(rig.Joins().size(), 5u);
}

TEST(JoinRetries, AdmittedRejoinOpensTheConsoleAndShowsItsTransport) {
  JoinRig rig({hist("two", 2, 2700)});
  Model& m = rig.M();
  m.SetRootTab(screenJoin);
  auto s = session("two", 2, 2700);
  m.joinedSessions = {s};
  m.joinHistory[0].InviteToken = s.InviteToken;
  m.PushFrame(Frame(screenConsole, fromJoined, 0, -1));
  rig.Event(core::EvHostDisconnected{2, "h.example"});
  // Lets the whole first wait pass, which sends the first rejoin.
  rig.d->Advance(5s);
  ASSERT_EQ(rig.Joins().size(), 1u);
  rig.Event(core::EvJoinedChannel{s});
  // The status screen has to give way to the console of session 0, not stay beneath it or on top
  // of it.
  EXPECT_EQ(m.NavTop(), Frame(screenConsole, fromJoined, 0, -1));
  EXPECT_TRUE(m.rejoinWaits.empty());
  rig.Keys({"esc"});
  // This test sends no key that moves the cursor, so the marker shows that the events selected the
  // session's row.
  EXPECT_EQ(rig.Content()[0], "▸ ●  two                 h.example  :2700  relay");
  rig.Event(core::EvPeerTransport{2, base::Base64Encode(s.HostPubKey), "p2p"});
  EXPECT_EQ(rig.Content()[0], "▸ ●  two                 h.example  :2700  peer to peer");
  // Nothing keeps ticking once no rejoin waits.
  rig.d->Advance(5s);
  // A countdown that kept its timer after the admission would still be pending here.
  EXPECT_EQ(rig.d->PendingTimers(), 0u);
}

}  // namespace
}  // namespace tui
