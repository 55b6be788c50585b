// The join-by-token form through the headless driver: what a pasted invite
// becomes, how the local port is read, the focus rules, and the waiting
// screen that replaces the form once the join is sent.
#include <gtest/gtest.h>

#include "channel/invite.h"
#include "tui/join_testing.h"

namespace tui {
namespace {

using testing::Invite;
using testing::JoinRig;

// Checks the join-by-token form from the outside: keys, pastes and footer actions go in, and the
// tests compare the fields, the navigation stack, the drawn rows and the commands the fake app
// received. Most cases start from this helper, which opens the form over the Join tab with "j",
// leaving two frames on the stack. A join then takes two confirmations, the first moving from the
// token to the port and the second sending. Cases that loop build a new rig per round, so commands
// and pending joins never carry over.
JoinRig openForm() {
  JoinRig rig;
  rig.M().SetRootTab(screenJoin);
  rig.Keys({"j"});
  return rig;
}

// Every pasted form must reduce to the same bare token. The port falls back to 0 for text that is
// empty, not a number or too large: 99999 is above 65535, and "+80" fails because std::from_chars
// takes no plus sign.
TEST(JoinToken, PastedInvitesAndPortsJoinAsTheBareTokenAndPort) {
  std::string tok = Invite("h.example", 7, "arena");
  struct Row {
    std::string name, pasted, port;
    uint16_t wantPort;
  } rows[] = {
      {"bare token", tok, "27016", 27016},
      {"port with blanks around", tok, " 443 ", 443},
      {"token broken over lines", tok.substr(0, 20) + "\n" + tok.substr(20, 30) + "\r\n" + tok.substr(50), "", 0},
      {"after the word invite", "invite " + tok, "abc", 0},
      {"app link", channel::InviteDeeplink(tok), "0", 0},
      {"web link", channel::InviteURL(tok), "99999", 0},
      {"highest port", tok, "65535", 65535},
      {"port with a sign", tok, "+80", 0},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    JoinRig rig = openForm();
    Model& m = rig.M();
    ASSERT_EQ(m.NavTop().kind, screenJoinToken);
    rig.Paste(r.pasted);
    // Enter on the token field only moves to the port field.
    rig.Keys({"enter"});
    EXPECT_EQ(m.joinField, 1);
    EXPECT_TRUE(m.joinPort.Focused());
    EXPECT_FALSE(m.joinInput.Focused());
    EXPECT_TRUE(rig.Joins().empty());
    // Spaces go by name, as the form would get them from a keyboard. An empty port sends no key
    // here, so the next enter confirms an untouched field.
    for (char c : r.port) rig.Keys({c == ' ' ? "space" : std::string(1, c)});
    rig.Keys({"enter"});
    auto joins = rig.Joins();
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0].Token, tok);
    EXPECT_EQ(joins[0].LocalPort, r.wantPort);
    // A pending join, and the form's frame is now its waiting screen.
    ASSERT_EQ(m.inFlightJoin.size(), 1u);
    EXPECT_EQ(m.inFlightJoin[0].localPort, r.wantPort);
    // The waiting screen replaces the form's frame. Had it been pushed on top, there would be
    // three frames and esc would land on the form again.
    ASSERT_EQ(m.nav.size(), 2u);
    NavFrame want = Frame(screenChannelStatus, fromJoined, 0);
    want.channelName = "arena";
    want.domain = "h.example";
    EXPECT_EQ(m.NavTop(), want);
    EXPECT_EQ(rig.Content(), (std::vector<std::string>{"  ◌  #arena", "", "  waiting for h.example to admit you…"}));
    // The form is cleared, and esc on the status goes back to the Join tab.
    EXPECT_EQ(m.joinInput.Value(), "");
    EXPECT_EQ(m.joinPort.Value(), "");
    EXPECT_EQ(m.joinField, 0);
    EXPECT_FALSE(m.joinPort.Focused());
    // Leaving the waiting screen does not cancel the join: the Join tab still lists it as waiting.
    rig.Keys({"esc"});
    EXPECT_EQ(m.nav.size(), 1u);
    EXPECT_EQ(m.NavTop().kind, screenJoin);
    EXPECT_NE(rig.Content()[0].find("#arena waiting…"), std::string::npos) << rig.Content()[0];
  }
}

TEST(JoinToken, NothingToJoinKeepsTheFormOnTheTokenField) {
  for (std::string pasted : {"", "   ", "invite", "\n\t  invite  \n"}) {
    SCOPED_TRACE("[" + pasted + "]");
    JoinRig rig = openForm();
    if (!pasted.empty()) rig.Paste(pasted);
    // The second enter proves the first did not move on: from the port field it would have
    // confirmed the join.
    rig.Keys({"enter", "enter"});
    EXPECT_EQ(rig.M().NavTop().kind, screenJoinToken);
    EXPECT_EQ(rig.M().joinField, 0);
    EXPECT_TRUE(rig.M().joinInput.Focused());
    // Looks at all commands, not just Joins(), so nothing of any kind may have been sent.
    EXPECT_TRUE(rig.app->Commands().empty());
    EXPECT_TRUE(rig.M().inFlightJoin.empty());
  }
}

TEST(JoinToken, FocusMovesWithoutWrappingAndArrowsEditTheField) {
  JoinRig rig = openForm();
  Model& m = rig.M();
  rig.Keys({"shift+tab"});
  EXPECT_EQ(m.joinField, 0);
  EXPECT_TRUE(m.joinInput.Focused());
  rig.Keys({"tab", "tab"});
  EXPECT_EQ(m.joinField, 1);
  EXPECT_TRUE(m.joinPort.Focused());
  EXPECT_FALSE(m.joinInput.Focused());
  // Left and right move inside the field, not along the breadcrumb.
  rig.Type("27");
  // From "27", left puts the caret before the 7, "5" makes "257", right steps past the 7 and "0"
  // makes "2570".
  rig.Keys({"left", "5", "right", "0"});
  EXPECT_EQ(m.joinPort.Value(), "2570");
  EXPECT_EQ(m.NavTop().kind, screenJoinToken);
  rig.Keys({"shift+tab", "x"});
  EXPECT_EQ(m.joinField, 0);
  EXPECT_EQ(m.joinInput.Value(), "x");
  EXPECT_EQ(m.joinPort.Value(), "2570");
  // The port field holds five characters at most.
  rig.Keys({"tab"});
  // "2570" has room for one more character, so the 1 is taken and 2, 3 and 4 are dropped.
  rig.Type("1234");
  EXPECT_EQ(m.joinPort.Value(), "25701");
}

TEST(JoinToken, DrawsBothFieldsBetweenRules) {
  JoinRig rig = openForm();
  std::string rule = "  ";
  // The rig is 100 columns wide; 100 - 4 = 96 is capped at 52 dashes.
  for (int i = 0; i < 52; i++) rule += "─";
  auto lines = rig.Content();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], rule);
  EXPECT_EQ(lines[1], "");
  EXPECT_TRUE(lines[2].starts_with("  token    ▸ ")) << lines[2];
  EXPECT_NE(lines[2].find("aste an invite link or token"), std::string::npos);
  EXPECT_TRUE(lines[3].starts_with("  local port> ")) << lines[3];
  EXPECT_NE(lines[3].find("e.g. 27016"), std::string::npos);
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], rule);
  EXPECT_EQ(rig.Footer(), (std::vector<std::string>{"tab=nextField", "enter=confirmJoin", "esc=back"}));
  rig.Keys({"tab"});
  // Content() returns a copy, so the rows must be read again after the key.
  lines = rig.Content();
  EXPECT_TRUE(lines[2].starts_with("  token    > p")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("  local port▸ ")) << lines[3];
  // A narrow screen shortens the rules.
  rig.d->Resize(20, 30);
  // 20 columns less 4 leave 16 dashes after the indent.
  EXPECT_EQ(rig.Content()[0], "  ────────────────");
}

TEST(JoinToken, CancelClearsTheFormAndReopensEmpty) {
  // The footer's "back" and the esc key must leave the same state behind.
  for (bool bar : {false, true}) {
    SCOPED_TRACE(bar ? "bar" : "esc");
    JoinRig rig = openForm();
    Model& m = rig.M();
    rig.Type("abc");
    rig.Keys({"tab"});
    rig.Type("99");
    if (bar)
      (void)m.DispatchFooterAction("back");
    else
      rig.Keys({"esc"});
    EXPECT_EQ(m.nav.size(), 1u);
    EXPECT_EQ(m.NavTop().kind, screenJoin);
    // The port field had the focus when the form closed, yet both are checked, since closing has
    // to blur whichever one was active.
    EXPECT_FALSE(m.joinInput.Focused());
    EXPECT_FALSE(m.joinPort.Focused());
    rig.Keys({"j"});
    EXPECT_EQ(m.joinInput.Value(), "");
    EXPECT_EQ(m.joinPort.Value(), "");
    // Reopening starts on the token field even though the form was left on the port.
    EXPECT_EQ(m.joinField, 0);
    EXPECT_TRUE(m.joinInput.Focused());
    EXPECT_TRUE(rig.app->Commands().empty());
  }
}

TEST(JoinToken, BarActionsMoveAndConfirmLikeTheKeys) {
  std::string tok = Invite("h.example", 3, "three");
  JoinRig rig;
  Model& m = rig.M();
  m.SetRootTab(screenJoin);
  // DispatchFooterAction returns a command, which the test hands to the driver to run.
  rig.d->Run(m.DispatchFooterAction("joinChannel"));
  ASSERT_EQ(m.NavTop().kind, screenJoinToken);
  rig.Paste(tok);
  rig.d->Run(m.DispatchFooterAction("confirmJoin"));  // moves to the port field
  EXPECT_EQ(m.joinField, 1);
  rig.Type("4000");
  rig.d->Run(m.DispatchFooterAction("confirmJoin"));
  ASSERT_EQ(rig.Joins().size(), 1u);
  EXPECT_EQ(rig.Joins()[0].LocalPort, 4000);
  EXPECT_EQ(m.NavTop().kind, screenChannelStatus);

  // "nextField" is "tab".
  rig.Keys({"esc", "j"});
  rig.d->Run(m.DispatchFooterAction("nextField"));
  EXPECT_EQ(m.joinField, 1);
}

// The form sends any non-empty token without checking that it can be decoded. With no channel name
// or host to show, the title row is a bare "#" and the text says "the host".
TEST(JoinToken, UnreadableTokenStillJoinsAndWaitsForTheHost) {
  JoinRig rig = openForm();
  Model& m = rig.M();
  rig.Type("notatoken");
  rig.Keys({"enter", "enter"});
  ASSERT_EQ(rig.Joins().size(), 1u);
  EXPECT_EQ(rig.Joins()[0].Token, "notatoken");
  EXPECT_EQ(m.NavTop().statusReason, statusJoining);
  EXPECT_EQ(rig.Content(), (std::vector<std::string>{"  ◌  #", "", "  waiting for the host to admit you…"}));
  EXPECT_EQ(m.ScreenTitle(m.NavTop()), "joining…");
  // The core's refusal reaches the same screen.
  rig.Event(core::EvJoinDenied{"", 0, base::Error("invalid invite")});
  EXPECT_EQ(m.NavTop().statusReason, statusDenied);
  EXPECT_EQ(rig.Content(), (std::vector<std::string>{"  ○  #", "", "  join denied: invalid invite"}));
}

}  // namespace
}  // namespace tui
