// The member page opened from a console's member list: what it draws, which
// keys act for each kind of row, and what reaches the core.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "channel/store.h"
#include "platform/term/testing.h"
#include "tui/fake_app.h"

namespace tui {
namespace {

using term::testing::Runes;
using testing::Chan;
using testing::FakeApp;
using testing::Session;

// Fixed keys let a test work out the expected base64 and fingerprint beforehand.
base::Bytes key(uint8_t b) { return base::Bytes(32, b); }

// Holds the fake app next to the model, so that a test can press keys on one and read the commands
// that reached the other.
struct Rig {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  Model m;
  // A page for row `row` of the console of `from` (hosted "games" with member
  // Amy and a request with a bad key; joined "music").
  Rig(int from, int row) {
    auto id = std::make_shared<identity::Identity>(*identity::Generate());
    id->Nickname = "me";
    app->state.Identity = id;
    app->state.Token = std::make_shared<core::InfraToken>();
    core::Channel c = Chan(3, "games");
    c.Members = {key(2)};
    // Nicknames are stored by fingerprint, not by key, so Amy needs both this entry and the one in
    // Members.
    c.MemberNicknames[channel::MemberFingerprint(key(2))] = "Amy";
    app->state.Channels = {c};
    // The state must be filled in by now, since NewModelFor copies it once. The Ascii profile
    // leaves out colour codes, so drawn text can be compared as plain strings.
    m = NewModelFor(app, std::make_shared<const term::Renderer>(term::Profile::Ascii));
    m.clipTools = {};
    m.clipTty = "";
    m.width = 60;
    m.height = 30;
    // NewModelFor does not fill in joined sessions or pending requests, so both are set on the
    // model directly.
    m.joinedSessions = {Session("far.example.net", 5, "music")};
    core::EvJoinRequest r;
    r.ChannelID = 3;
    // "*" is outside the base64 alphabet, so decoding fails and ViewMember takes its fallback for
    // the fingerprint.
    r.PubKeyB64 = "not*base64*at*all*";
    r.RemoteAddr = "10.0.0.9:4000";
    r.Nickname = "newbie";
    m.pendingJoiners = {r};
    // The console frame goes first, because PageMember needs one in nav besides the page on top.
    // The rows of the hosted console are 0 for self, 1 for Amy and 2 for the request.
    m.PushFrame(Frame(screenConsole, from, 0, -1));
    m.PushFrame(Frame(screenMember, screenConsole, row));
  }
  std::vector<std::string> Bar() {
    std::vector<std::string> v;
    for (auto& it : m.MemberFooter()) v.push_back(it.key);
    return v;
  }
};

TEST(MemberPage, KeysByRowKind) {
  using V = std::vector<std::string>;
  // One key press on a fresh page: bar holds the footer keys before it, while sent, top and modal
  // describe the result. Keys missing from the bar are pressed too, to show that they do nothing.
  struct Row {
    const char* name;
    int from, row;
    V bar;
    std::string key;
    std::string sent;  // kind of command sent; "" = none
    int top, modal;
  } rows[] = {
      {"pending: admit", fromHosted, 2, V{"esc", "a", "x"}, "a", "CmdAdmitJoiner", screenConsole, modalNone},
      {"pending: deny", fromHosted, 2, V{"esc", "a", "x"}, "x", "CmdDenyJoiner", screenConsole, modalNone},
      {"pending: no kick", fromHosted, 2, V{"esc", "a", "x"}, "k", "", screenMember, modalNone},
      {"pending: no copy", fromHosted, 2, V{"esc", "a", "x"}, "y", "", screenMember, modalNone},
      {"member: kick asks", fromHosted, 1, V{"esc", "y", "k"}, "k", "", screenMember, modalConfirm},
      {"member: no admit", fromHosted, 1, V{"esc", "y", "k"}, "a", "", screenMember, modalNone},
      {"self: no kick", fromHosted, 0, V{"esc", "y"}, "k", "", screenMember, modalNone},
      {"self: copy", fromHosted, 0, V{"esc", "y"}, "y", "", screenCopy, modalNone},
      {"joined: no kick", fromJoined, 0, V{"esc", "y"}, "k", "", screenMember, modalNone},
      {"joined: no admit", fromJoined, 0, V{"esc", "y"}, "a", "", screenMember, modalNone},
      {"gone row: only back", fromHosted, 7, V{"esc"}, "a", "", screenMember, modalNone},
      {"q leaves", fromHosted, 1, V{"esc", "y", "k"}, "q", "", screenConsole, modalNone},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig(r.from, r.row);
    EXPECT_EQ(rig.Bar(), r.bar);
    (void)rig.m.Update(Runes(r.key));  // the copy view's command is not run here
    auto cmds = rig.app->Commands();
    if (r.sent.empty()) {
      EXPECT_TRUE(cmds.empty());
    } else {
      ASSERT_EQ(cmds.size(), 1u);
      EXPECT_EQ(core::CommandName(cmds[0]), r.sent);
      // Admit and deny also drop the request from the model at once, without waiting for an event
      // from the core.
      EXPECT_TRUE(rig.m.pendingJoiners.empty());
    }
    EXPECT_EQ(rig.m.NavTop().kind, r.top);
    EXPECT_EQ(rig.m.modal.kind, r.modal);
    if (r.modal == modalConfirm) {
      EXPECT_EQ(rig.m.modal.confirm.msg, "kick Amy from #games?");
      EXPECT_EQ(rig.m.modal.confirm.target, base::Base64Encode(key(2)));
    }
  }
}

TEST(MemberPage, Drawing) {
  Rig member(fromHosted, 1);
  std::string rule;
  // A width of 60 gives 60 - 4 = 56, capped at 52.
  for (int i = 0; i < 52; i++) rule += "─";
  std::string b64 = base::Base64Encode(key(2));
  std::string want = "  ●  Amy\n\n  " + rule + "\n\n  fingerprint  " + identity::ShortKey(key(2)) +
                     "\n\n  public key   " + b64 + "\n\n  " + rule + "\n";
  EXPECT_EQ(member.m.ViewMember(), want);

  Rig pending(fromHosted, 2);
  // 22 - 4 = 18 is raised to the minimum rule length of 20.
  pending.m.width = 22;
  std::string narrow;
  for (int i = 0; i < 20; i++) narrow += "─";
  std::string got = pending.m.ViewMember();
  EXPECT_NE(got.find("fingerprint  not*base64*at*al\n"), std::string::npos) << got;
  EXPECT_NE(got.find("public key   not*base64*at*all*\n"), std::string::npos);
  EXPECT_NE(got.find("  " + narrow + "\n"), std::string::npos);

  Rig self(fromHosted, 0);
  // The 24 counts bytes: the dot takes 3 in UTF-8 and the other characters 21.
  EXPECT_EQ(self.m.ViewMember().substr(0, 24), "  ●  me  (you)  host\n\n");
  Rig gone(fromHosted, 9);
  EXPECT_EQ(gone.m.ViewMember(), "  member not found\n");
}

}  // namespace
}  // namespace tui
