// Modal forms and confirmations driven by keys and bar clicks through the
// headless driver: what opens, what each key does, the error line, and the
// commands that reach the core.
#include <gtest/gtest.h>

#include "platform/term/testing.h"
#include "tui/fake_app.h"

namespace tui {
namespace {

using term::KeyType;
using term::testing::Key;
using term::testing::Runes;
using testing::Chan;
using testing::FakeApp;
using testing::Session;
using Driver = term::testing::Driver<Model>;

// Drives a real Model over a fake app. The channels have IDs 7 and 9 at positions 0 and 1, so a
// test can tell an ID from an index. HTTPS and UDP have targets while TCP has none, and the public
// target rows count on that gap.
struct Rig {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  Driver d;
  explicit Rig(int w = 100, bool withId = true)
      : d(
            [&] {
              app->state.Token = std::make_shared<core::InfraToken>();
              // With withId false the identity stays null, which is the state
              // DomainFormNeedsAnIdentity needs.
              if (withId) app->state.Identity = std::make_shared<identity::Identity>(*identity::Generate());
              app->state.Channels = {Chan(7, "games"), Chan(9, "files")};
              app->state.Public.HTTPSTarget = "127.0.0.1:3000";
              app->state.Public.UDPTarget = "127.0.0.1:9000";
              // The Ascii profile keeps colour codes out of the drawn rows, so Screen() can be
              // searched for plain text.
              Model m = NewModelFor(app, std::make_shared<const term::Renderer>(term::Profile::Ascii));
              m.clipTools = {};  // no clipboard reached from here
              m.clipTty = "";
              return m;
            }(),
            w, 30) {}
  Model& M() { return d.Model(); }
  void Type(const std::string& s) {
    // The string is sent byte by byte, so it has to be ASCII; a multi-byte character would arrive
    // in pieces. A blank goes as its own key type.
    for (char c : s) d.Step(c == ' ' ? Key(KeyType::Space) : Runes(std::string(1, c)));
  }
  // Only "enter" and "esc" are named keys here; another string is sent as typed characters, case
  // included.
  void Press(const std::string& key) {
    if (key == "enter")
      d.Step(Key(KeyType::Enter));
    else if (key == "esc")
      d.Step(Key(KeyType::Esc));
    else
      d.Step(Runes(key));
  }
  // Rows are joined with line breaks, so a search finds only text that lies within one row.
  std::string Screen() {
    std::string s;
    for (auto& r : d.Screen()) s += r + "\n";
    return s;
  }
  // A click on the bar at the first column of the item whose key is `key`.
  void ClickFooter(const std::string& key) {
    // The column sum follows the layout of FooterHit: one leading blank, then each width plus two.
    // If no item has the key, the column ends beyond the last item and the click hits nothing.
    int col = 1;
    for (auto& it : M().CurrentFooterItems()) {
      if (it.key == key) break;
      col += term::Width(it.key) + (it.label.empty() ? 0 : 1 + term::Width(it.label)) + 2;
    }
    term::MouseMsg m;
    m.X = col;
    // The driver is 30 rows high and rows count from 0, so the action bar is row 29.
    m.Y = 29;
    m.Action = term::MouseAction::Press;
    m.Button = term::MouseButton::Left;
    d.Step(m);
  }
};

// Each row starts from a fresh Rig, so text or errors of one case cannot leak into the next. The
// rows cover the three ways out of the form: closing without a command, closing with one, and
// staying open with an error.
TEST(Forms, DomainForm) {
  struct Row {
    const char* name;
    std::string typed;
    std::string key;  // enter or esc
    bool open;        // still open afterwards
    std::string err;
    std::string sent;  // CmdSetDomain's Domain; empty = nothing sent
  } rows[] = {
      {"empty enter closes", "", "enter", false, "", ""},
      {"trimmed, case kept", "  Lantern.Example.NET  ", "enter", false, "", "Lantern.Example.NET"},
      {"single label", "localhost", "enter", true, "not a domain name", ""},
      {"blank inside", "my host.example.com", "enter", true, "not a domain name", ""},
      {"label with leading hyphen", "-bad.example.com", "enter", true, "not a domain name", ""},
      {"esc cancels", "good.example.com", "esc", false, "", ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    rig.Press("d");
    ASSERT_EQ(rig.M().modal.kind, modalDomain);
    EXPECT_TRUE(rig.M().domainInput.Focused());
    rig.Type(r.typed);
    rig.Press(r.key);
    EXPECT_EQ(rig.M().modal.kind, r.open ? modalDomain : modalNone);
    EXPECT_EQ(rig.M().domainErr, r.err);
    // The commands are read right after the key, before the extra esc and reopening below, so they
    // belong to that key alone.
    auto cmds = rig.app->Commands();
    if (r.sent.empty()) {
      EXPECT_TRUE(cmds.empty());
    } else {
      ASSERT_EQ(cmds.size(), 1u);
      auto* c = std::get_if<core::CmdSetDomain>(&cmds[0]);
      ASSERT_TRUE(c);
      EXPECT_EQ(c->Domain, r.sent);
      // The form fills in only the domain; the command's second field is sent empty.
      EXPECT_EQ(c->Upstream, "");
    }
    if (r.open) {
      // The text stays as typed under the error; esc removes both, and the
      // form opens again empty.
      EXPECT_EQ(rig.M().domainInput.Value(), r.typed);
      EXPECT_NE(rig.Screen().find("not a domain name"), std::string::npos);
      rig.Press("esc");
      EXPECT_EQ(rig.M().modal.kind, modalNone);
      EXPECT_EQ(rig.M().domainErr, "");
      EXPECT_EQ(rig.M().domainInput.Value(), "");
      rig.Press("d");
      EXPECT_EQ(rig.M().domainInput.Value(), "");
    }
    // The one forbidden combination is a closed modal with a focused input, since hidden focus
    // would swallow later text. A form that is still open may keep its focus.
    EXPECT_FALSE(rig.M().modal.kind == modalNone && rig.M().domainInput.Focused());
  }
}

// Both routes are tried because the "d" key and the bar action can each reach the form.
TEST(Forms, DomainFormNeedsAnIdentity) {
  Rig rig(100, false);
  rig.Press("d");
  EXPECT_EQ(rig.M().modal.kind, modalNone);
  rig.M().DispatchFooterAction("setDomain");
  EXPECT_EQ(rig.M().modal.kind, modalNone);
}

// The expected values list all three targets, because the command always carries the whole
// configuration. In the "bare 0" row HTTPS becomes empty, TCP is empty because it had no target,
// and UDP keeps its stored one.
TEST(Forms, PublicTargetForm) {
  struct Row {
    const char* name;
    int row;
    std::string typed;
    bool sent;
    std::string https, tcp, udp;
  } rows[] = {
      {"bare port on tcp", 1, "25565", true, "127.0.0.1:3000", "127.0.0.1:25565", "127.0.0.1:9000"},
      {"bare 0 removes the route", 0, "0", true, "", "", "127.0.0.1:9000"},
      {"host:port kept", 2, " 10.0.0.5:53 ", true, "127.0.0.1:3000", "", "10.0.0.5:53"},
      {"not a target: closes, nothing sent", 1, "no way", false, "", "", ""},
      {"empty: closes, nothing sent", 1, "", false, "", "", ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    rig.d.Step(Runes("4"));  // the Public tab
    ASSERT_EQ(rig.M().NavTop().kind, screenPublic);
    // The cursor is set directly, so the row under test does not depend on how the arrow keys
    // move.
    rig.M().publicCursor = r.row;
    rig.Press("enter");
    ASSERT_EQ(rig.M().modal.kind, modalPublicTarget);
    // The stored target is shown in full, ready to edit.
    std::string stored[] = {"127.0.0.1:3000", "", "127.0.0.1:9000"};
    EXPECT_EQ(rig.M().publicTargetInput.Value(), stored[r.row]);
    rig.M().publicTargetInput.Reset();
    rig.Type(r.typed);
    rig.Press("enter");
    EXPECT_EQ(rig.M().modal.kind, modalNone);
    EXPECT_FALSE(rig.M().publicTargetInput.Focused());
    // The input must be empty and unfocused after a refused text too, because the form closes
    // before it looks at the target.
    EXPECT_EQ(rig.M().publicTargetInput.Value(), "");
    auto cmds = rig.app->Commands();
    // For rows that send nothing the three expected targets are not read, so they are left empty.
    ASSERT_EQ(cmds.size(), r.sent ? 1u : 0u);
    if (r.sent) {
      auto* c = std::get_if<core::CmdSetPublicConfig>(&cmds[0]);
      ASSERT_TRUE(c);
      EXPECT_EQ(c->HTTPSTarget, r.https);
      EXPECT_EQ(c->TCPTarget, r.tcp);
      EXPECT_EQ(c->UDPTarget, r.udp);
    }
  }
}

// The search runs over the drawn screen, not the input's value, so it would notice a field that
// cuts the address short.
TEST(Forms, PublicTargetFormShowsTheFullStoredTarget) {
  Rig rig;
  rig.d.Step(Runes("4"));
  rig.Press("enter");
  EXPECT_NE(rig.Screen().find("127.0.0.1:3000"), std::string::npos) << rig.Screen();
}

// Cursor 1 is channel 9. A bare "27015" is expected just so, without a host in front, since the
// form checks that the target can be normalised but sends the trimmed text.
TEST(Forms, ChannelTargetForm) {
  struct Row {
    const char* name;
    int cursor;
    std::string typed;
    std::string key;
    bool opens;
    std::string sent;  // LocalAddr sent to channel 9; empty = nothing
  } rows[] = {
      {"bare port goes as typed", 1, "27015", "enter", true, "27015"},
      {"trimmed host:port", 1, "  10.0.0.5:80 ", "enter", true, "10.0.0.5:80"},
      {"refused target", 1, "10.0.0.5", "enter", true, ""},
      {"empty", 1, "", "enter", true, ""},
      {"esc", 1, "27015", "esc", true, ""},
      {"cursor outside the list", -1, "", "enter", false, ""},
      {"cursor past the list", 2, "", "enter", false, ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    rig.d.Step(Runes("2"));
    rig.M().hostedCursor = r.cursor;
    // The action returns a command, so the driver runs it to bring the form to the state a click
    // would give.
    rig.d.Run(rig.M().DispatchFooterAction("retargetChannel"));
    // With two channels both -1 and 2 lie outside the list, so the dispatcher stops before the
    // form is opened and no input may have gained focus.
    if (!r.opens) {
      EXPECT_EQ(rig.M().modal.kind, modalNone);
      EXPECT_FALSE(rig.M().editTargetInput.Focused());
      continue;
    }
    ASSERT_EQ(rig.M().modal.kind, modalChannelTarget);
    EXPECT_EQ(rig.M().editTargetInput.Value(), "127.0.0.1:29");  // the channel's current target
    // The form opens with the current target filled in, so it is emptied before typing.
    rig.M().editTargetInput.Reset();
    rig.Type(r.typed);
    rig.Press(r.key);
    EXPECT_EQ(rig.M().modal.kind, modalNone);
    EXPECT_FALSE(rig.M().editTargetInput.Focused());
    auto cmds = rig.app->Commands();
    ASSERT_EQ(cmds.size(), r.sent.empty() ? 0u : 1u);
    if (!r.sent.empty()) {
      auto* c = std::get_if<core::CmdSetChannelTarget>(&cmds[0]);
      ASSERT_TRUE(c);
      // Expecting 9 and not 1 shows that the form remembered the channel's ID instead of its
      // position.
      EXPECT_EQ(c->ID, 9);
      EXPECT_EQ(c->LocalAddr, r.sent);
    }
  }
}

// Covers three ways past an open form: a key that would change tabs, a screen's action id, and a
// click on the bar.
TEST(Forms, ModalOwnsTheBarAndTheKeys) {
  Rig rig;
  rig.Press("d");
  auto items = rig.M().CurrentFooterItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].action, "confirmModal");
  EXPECT_EQ(items[1].action, "cancel");
  // Tab keys do not reach the screen under the form: "2" is typed.
  rig.Press("2");
  EXPECT_EQ(rig.M().NavTop().kind, screenDashboard);
  EXPECT_EQ(rig.M().domainInput.Value(), "2");
  // The screen's ids do nothing while a modal is open.
  rig.M().DispatchFooterAction("nextTab");
  EXPECT_EQ(rig.M().NavTop().kind, screenDashboard);
  // A click on [enter set domain] confirms the form.
  rig.M().domainInput.SetValue("ok.example.com");
  rig.ClickFooter("enter");
  EXPECT_EQ(rig.M().modal.kind, modalNone);
  // One command shows that the click was matched to the "enter" item and went through to
  // FormConfirm.
  ASSERT_EQ(rig.app->Commands().size(), 1u);
}

// A root change is not the same as esc: it closes the form and blurs the input but keeps the text,
// while esc in DomainForm empties it.
TEST(Forms, RootChangeClosesTheModalAndBlursItsInput) {
  Rig rig;
  rig.Press("d");
  rig.Type("half.typed");
  rig.M().SetRootTab(screenHost);
  EXPECT_EQ(rig.M().modal.kind, modalNone);
  EXPECT_FALSE(rig.M().domainInput.Focused());
  // The text stays for the next opening.
  rig.M().SetRootTab(screenDashboard);
  rig.Press("d");
  EXPECT_EQ(rig.M().domainInput.Value(), "half.typed");
}

// ---- confirmations ----

// A Join tab with one joined session and two history entries, the second
// without a channel name.
Rig joinRig() {
  // The session and the first history entry share domain and channel 4, and that entry starts with
  // WasActive set, so the leave test can watch the flag being cleared.
  Rig rig;
  Model& m = rig.M();
  m.joinedSessions = {Session("play.example.com", 4, "lobby")};
  core::JoinHistoryEntry a, b;
  a.Domain = "play.example.com";
  a.ChannelID = 4;
  a.ChannelName = "lobby";
  a.WasActive = true;
  b.Domain = "other.example.org";
  b.ChannelID = 12;
  m.joinHistory = {a, b};
  m.SetRootTab(screenJoin);
  return rig;
}

// Keys are compared with their case, so "Y" and "N" leave the question open while "y" and "n"
// answer it.
TEST(Confirmations, KeysConfirmCancelOrAreIgnored) {
  struct Row {
    std::string key;
    bool open, sent;
  } rows[] = {
      {"y", false, true}, {"enter", false, true}, {"n", false, false}, {"esc", false, false},
      {"q", false, false}, {"Y", true, false},    {"N", true, false},  {"x", true, false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.key);
    Rig rig = joinRig();
    auto hist = rig.M().FilteredHistory();
    ASSERT_FALSE(hist.empty());
    // The one session takes position 0 and history follows. With two entries shown, the last is at
    // 1 + 2 - 1 = 2.
    rig.M().joinedCursor = 1 + int(hist.size()) - 1;  // the last history entry
    rig.M().DispatchFooterAction("forgetHistory");
    ASSERT_EQ(rig.M().modal.kind, modalConfirm);
    rig.Press(r.key);
    EXPECT_EQ(rig.M().modal.kind, r.open ? modalConfirm : modalNone);
    EXPECT_EQ(rig.app->Commands().size(), r.sent ? 1u : 0u);
    EXPECT_EQ(rig.M().NavTop().kind, screenJoin);  // "q" cancels, it does not quit
    EXPECT_FALSE(rig.d.Quit());
  }
}

TEST(Confirmations, ForgetHistory) {
  Rig rig = joinRig();
  // FilteredHistory's result is kept from before the removal, because the expected domain and ID
  // are compared after the entry is gone.
  auto hist = rig.M().FilteredHistory();
  int last = 1 + int(hist.size()) - 1;
  // On the joined session the action does nothing.
  rig.M().joinedCursor = 0;
  rig.M().DispatchFooterAction("forgetHistory");
  EXPECT_EQ(rig.M().modal.kind, modalNone);

  rig.M().joinedCursor = last;
  rig.M().DispatchFooterAction("forgetHistory");
  // This reference looks into modal.confirm, which is reset by the "y" below, so its checks come
  // before that key.
  const auto& c = rig.M().modal.confirm;
  EXPECT_EQ(c.action, "forgetHistory");
  EXPECT_EQ(c.msg, "forget #" + (hist.back().ChannelName.empty() ? hist.back().Domain : hist.back().ChannelName) + "?");
  EXPECT_FALSE(c.danger);
  EXPECT_NE(rig.Screen().find(c.msg), std::string::npos);
  rig.Press("y");
  auto cmds = rig.app->Commands();
  ASSERT_EQ(cmds.size(), 1u);
  auto* f = std::get_if<core::CmdForgetHistory>(&cmds[0]);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Domain, hist.back().Domain);
  EXPECT_EQ(f->ChannelID, hist.back().ChannelID);
  // One of the two entries must remain, so the removal has to match the domain and ID and not
  // clear the list.
  EXPECT_EQ(rig.M().joinHistory.size(), 1u);
  // The cursor stays inside the shorter list.
  int n = int(rig.M().inFlightJoin.size() + rig.M().joinedSessions.size() + rig.M().FilteredHistory().size());
  EXPECT_LT(rig.M().joinedCursor, n);
}

// No session is joined here, so position 0 is the history entry itself. The target joins domain
// and ID with a tab, the form ExecuteConfirmedAction splits again.
TEST(Confirmations, ForgetWithoutANameShowsTheDomain) {
  Rig rig;
  core::JoinHistoryEntry b;
  b.Domain = "other.example.org";
  b.ChannelID = 12;
  rig.M().joinHistory = {b};
  rig.M().SetRootTab(screenJoin);
  rig.M().joinedCursor = 0;
  rig.M().DispatchFooterAction("forgetHistory");
  EXPECT_EQ(rig.M().modal.confirm.msg, "forget #other.example.org?");
  EXPECT_EQ(rig.M().modal.confirm.target, "other.example.org\t12");
  rig.Press("enter");
  // Nothing is left to count, so n is 0 and the cursor becomes n - 1 = -1.
  EXPECT_EQ(rig.M().joinedCursor, -1);  // the list is empty now
}

// The same question is asked twice: the cancelled round must leave the console in place, or the
// second consoleDelete would find no hosted console to ask about.
TEST(Confirmations, DeleteReturnsToHostWithAnEmptyInput) {
  Rig rig;
  rig.d.Step(Runes("2"));
  rig.M().hostedCursor = 1;
  rig.d.Run(rig.M().DispatchFooterAction("openConsole"));
  ASSERT_EQ(rig.M().NavTop().kind, screenConsole);
  rig.M().consoleInput.SetValue("half typed");
  rig.M().DispatchFooterAction("consoleDelete");
  EXPECT_EQ(rig.M().modal.confirm.msg, "delete #files?");
  EXPECT_TRUE(rig.M().modal.confirm.danger);
  // The bar offers the confirmation's two items and a click on cancel runs nothing.
  rig.ClickFooter("esc/n");
  EXPECT_EQ(rig.M().modal.kind, modalNone);
  EXPECT_TRUE(rig.app->Commands().empty());
  rig.M().DispatchFooterAction("consoleDelete");
  rig.ClickFooter("enter/y");
  auto cmds = rig.app->Commands();
  ASSERT_EQ(cmds.size(), 1u);
  auto* rm = std::get_if<core::CmdRemoveChannel>(&cmds[0]);
  ASSERT_TRUE(rm);
  // Position 1 holds channel 9, so this shows that the ID survived its trip through the question's
  // text target.
  EXPECT_EQ(rm->ID, 9);
  // A single frame shows that the console was dropped from the stack and not just covered by the
  // Host tab.
  ASSERT_EQ(rig.M().nav.size(), 1u);
  EXPECT_EQ(rig.M().NavTop().kind, screenHost);
  EXPECT_EQ(rig.M().consoleInput.Value(), "");
  EXPECT_FALSE(rig.M().consoleInput.Focused());
}

// "70000" is beyond 65535 and fails to parse. The Logs page is pushed first so that the return to
// Host is a visible change.
TEST(Confirmations, DeleteWithAnUnreadableTargetStillReturnsToHost) {
  Rig rig;
  rig.M().PushFrame(Frame(screenLogs));
  rig.M().OpenConfirm("delete #x?", "deleteChannel", "70000", true);
  rig.Press("y");
  EXPECT_TRUE(rig.app->Commands().empty());
  ASSERT_EQ(rig.M().nav.size(), 1u);
  EXPECT_EQ(rig.M().NavTop().kind, screenHost);
}

TEST(Confirmations, LeaveReturnsToJoinAndLogs) {
  Rig rig = joinRig();
  rig.M().joinedCursor = 0;
  // The frame points at joined session 0, with its cursor at -1.
  rig.M().PushFrame(Frame(screenConsole, fromJoined, 0, -1));
  rig.M().DispatchFooterAction("consoleLeave");
  EXPECT_EQ(rig.M().modal.confirm.msg, "leave #lobby?");
  rig.Press("enter");
  auto cmds = rig.app->Commands();
  // The order matters here: the stored active session is cleared first, then the session is left.
  // Swapping the two dispatches in LeaveSession would fail this test.
  ASSERT_EQ(cmds.size(), 2u);
  auto* clear = std::get_if<core::CmdClearActiveSession>(&cmds[0]);
  auto* leave = std::get_if<core::CmdLeaveSession>(&cmds[1]);
  ASSERT_TRUE(clear && leave);
  EXPECT_EQ(clear->Domain, "play.example.com");
  EXPECT_EQ(clear->ChannelID, 4);
  EXPECT_EQ(leave->ChannelID, 4);
  EXPECT_TRUE(rig.M().joinedSessions.empty());
  ASSERT_EQ(rig.M().nav.size(), 1u);
  EXPECT_EQ(rig.M().NavTop().kind, screenJoin);
  ASSERT_FALSE(rig.M().logs.empty());
  // The log line is checked for its channel and domain as well as its text, since these tie it to
  // the channel that was left.
  const auto& l = rig.M().logs.back();
  EXPECT_EQ(l.text, "* you left");
  EXPECT_EQ(l.chID, 4);
  EXPECT_EQ(l.domain, "play.example.com");
  EXPECT_FALSE(rig.M().joinHistory[0].WasActive);
}

TEST(Confirmations, StaleConsoleConfirmsNothing) {
  // The console went away between asking and confirming.
  Rig rig = joinRig();
  rig.M().PushFrame(Frame(screenConsole, fromJoined, 0, -1));
  rig.M().DispatchFooterAction("consoleLeave");
  // The frame still says session 0 but the list is empty, so LeaveSession returns at its range
  // check, before it logs, dispatches or changes tabs. That is why the console is still on top.
  rig.M().joinedSessions.clear();
  rig.Press("y");
  EXPECT_EQ(rig.M().modal.kind, modalNone);
  EXPECT_TRUE(rig.app->Commands().empty());
  EXPECT_EQ(rig.M().NavTop().kind, screenConsole);
  // A kick without a hosted console below does nothing either.
  rig.M().OpenConfirm("kick a from #b?", "kick", "AAAA", true);
  // A console is on the stack, but a joined one, so the kick branch finds no hosted channel to act
  // on.
  rig.Press("y");
  EXPECT_TRUE(rig.app->Commands().empty());
}

// The member page lies above the console, so the channel comes from the frame below it: position
// 0, which is channel 7. The target must reach the command unchanged, and only the member page is
// popped.
TEST(Confirmations, KickFromTheMemberPageReturnsToTheConsole) {
  Rig rig;
  rig.M().PushFrame(Frame(screenConsole, fromHosted, 0, -1));
  rig.M().PushFrame(Frame(screenMember, screenConsole, 0));
  rig.M().OpenConfirm("kick bob from #games?", "kick", "a2V5", true);
  rig.Press("y");
  auto cmds = rig.app->Commands();
  ASSERT_EQ(cmds.size(), 1u);
  auto* k = std::get_if<core::CmdKickMember>(&cmds[0]);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->ChannelID, 7);
  EXPECT_EQ(k->PubKeyB64, "a2V5");
  EXPECT_EQ(rig.M().NavTop().kind, screenConsole);
}

// The rule is the width minus 4, held between 20 and 60: 30 gives 26, 10 is raised to 20, and 100
// is cut to 60. Widths 24 and 64 sit exactly on the two limits.
TEST(Confirmations, RuleWidthFollowsTheScreen) {
  struct Row {
    int width, rule;
  } rows[] = {{10, 20}, {24, 20}, {30, 26}, {64, 60}, {100, 60}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.width);
    Rig rig(r.width);
    rig.M().OpenConfirm("delete #x?", "deleteChannel", "1", true);
    std::string v = rig.M().ViewConfirmContent();
    std::string want;
    for (int i = 0; i < r.rule; i++) want += "─";
    EXPECT_NE(v.find("  " + want + "\n"), std::string::npos);
    // The first search alone shows that a rule of the wanted length is present; this one rules out
    // a longer one.
    EXPECT_EQ(v.find(want + "─"), std::string::npos);
  }
}

}  // namespace
}  // namespace tui
