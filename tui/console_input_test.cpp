// Console input through the headless driver: typed chat and each slash
// command, in hosted and joined consoles, and the records sent to the core.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "channel/store.h"
#include "platform/term/testing.h"
#include "tui/fake_app.h"
#include "wg/nodehttp.h"

namespace tui {
namespace {

using term::KeyType;
using term::testing::Key;
using term::testing::Runes;
using testing::Chan;
using testing::FakeApp;
using testing::Session;
using Driver = term::testing::Driver<Model>;

// Checks what the console's input does by pressing keys in a headless driver and reading back the
// commands recorded by the fake app. Rig builds a model with one hosted channel, one joined
// session and one waiting join request, opens a console and offers Line to type a text and press
// Enter. describe turns a recorded command into a short string, so a test can compare a list of
// strings instead of command types. A Rig holds its own app and model, so the command count starts
// afresh wherever a new one is made.
base::Bytes key(uint8_t b) { return base::Bytes(32, b); }

struct Rig {
  // Must stay declared before d: members are initialized in declaration order, and the lambda that
  // builds the driver's model uses app.
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  Driver d;
  explicit Rig(int from)
      : d(
            [&] {
              app->state.Token = std::make_shared<core::InfraToken>();
              auto id = std::make_shared<identity::Identity>(*identity::Generate());
              id->Nickname = "me";
              app->state.Identity = id;
              // Of the two members, key(2) has a nickname and key(1) has none, so the member pane
              // has to show an unnamed row as well.
              core::Channel c = Chan(3, "games");
              c.Members = {key(1), key(2)};
              c.MemberNicknames[channel::MemberFingerprint(key(2))] = "Amy";
              app->state.Channels = {c};
              Model m = NewModelFor(app, std::make_shared<const term::Renderer>(term::Profile::Ascii));
              m.clipTools = {};
              m.clipTty = "";
              // The session's channel is 5 while the hosted one is 3, so the number in a recorded
              // command tells which console it came from.
              m.joinedSessions = {Session("far.example.net", 5, "music")};
              core::EvJoinRequest r;
              r.ChannelID = 3;
              r.PubKeyB64 = base::Base64Encode(key(9));
              r.RemoteAddr = "10.0.0.9:4000";
              r.Nickname = "newbie";
              m.pendingJoiners = {r};
              return m;
            }(),
            100, 30) {
    (void)d.Model().DoOpenConsole(from, 0);  // the input's focus needs no command
  }
  Model& M() { return d.Model(); }
  // Sends one key message per byte, so the text has to be ASCII; a multi-byte character would
  // arrive in pieces. A blank goes out as the Space key, not as a rune.
  void Line(const std::string& s) {
    for (char c : s) d.Step(c == ' ' ? Key(KeyType::Space) : Runes(std::string(1, c)));
    d.Step(Key(KeyType::Enter));
  }
};

// The if constexpr chain lets one generic lambda name fields that exist in just one command type,
// because the branches for other types are discarded. A command without a branch comes out as its
// bare name, so an unexpected one still shows up in the comparison.
std::string describe(const core::Command& c) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, core::CmdSendChat>) return "chat " + std::to_string(x.ChannelID) + " " + x.Text;
        if constexpr (std::is_same_v<T, core::CmdKickMember>) return "kick " + x.PubKeyB64;
        if constexpr (std::is_same_v<T, core::CmdAdmitJoiner>)
          return "admit " + std::to_string(x.ChannelID) + " " + x.RemoteAddr + " " + x.Nickname;
        // Carries the ID and no direction, which is why "/pause" and "/deactivate" both expect
        // "toggle 3".
        if constexpr (std::is_same_v<T, core::CmdToggleChannel>) return "toggle " + std::to_string(x.ID);
        if constexpr (std::is_same_v<T, core::CmdGenerateInvite>) return "invite " + std::to_string(x.ChannelID);
        if constexpr (std::is_same_v<T, core::CmdPublish>) return "publish " + std::to_string(x.ChannelID);
        if constexpr (std::is_same_v<T, core::CmdSync>) return "sync " + std::to_string(x.ChannelID) + " " + x.Domain;
        if constexpr (std::is_same_v<T, core::CmdLeaveSession>) return "leave " + std::to_string(x.ChannelID);
        if constexpr (std::is_same_v<T, core::CmdClearActiveSession>) return "clear " + x.Domain;
        // A hosted console sends no domain, so the string keeps the blank before it: "folder
        // hosted " ends in a blank, and "run hosted  build all" has two in the middle.
        if constexpr (std::is_same_v<T, core::CmdOpenFolder>)
          return std::string("folder ") + (x.IsHosted ? "hosted " : "joined ") + x.Domain;
        if constexpr (std::is_same_v<T, core::CmdRunShortcut>)
          return std::string("run ") + (x.IsHosted ? "hosted " : "joined ") + x.Domain + " " + x.Name;
        return std::string(core::CommandName(core::Command(x)));
      },
      c);
}

TEST(ConsoleInput, ChatAndSlashCommands) {
  // Kick commands carry the member's key in base64, so the typed names "amy" and "AMY" must both
  // resolve to this string.
  std::string amy = base::Base64Encode(key(2));
  struct Row {
    const char* name;
    int from;
    std::string typed;
    // Compared in order: leaving a session has to send "clear far.example.net" before "leave 5".
    std::vector<std::string> sent;
    std::string lastLog;  // "" = no line logged
    // A row that leaves out top and modal expects the console to stay on top with no dialog open.
    int top = screenConsole;
    int modal = modalNone;
  } rows[] = {
      {"chat is echoed", fromHosted, "  hello there ", {"chat 3 hello there"}, "me: hello there"},
      {"kick by name, any case", fromHosted, "/kick amy", {"kick " + amy}, ""},
      {"space after the slash", fromHosted, "/ kick AMY", {"kick " + amy}, ""},
      {"kick without a name", fromHosted, "/kick", {}, ""},
      {"kick unknown", fromHosted, "/kick bob", {}, ""},
      {"admit the first request", fromHosted, "/admit", {"admit 3 10.0.0.9:4000 newbie"}, ""},
      {"pause", fromHosted, "/pause", {"toggle 3"}, ""},
      {"deactivate", fromHosted, "/deactivate", {"toggle 3"}, ""},
      {"invite", fromHosted, "/invite", {"invite 3"}, ""},
      {"publish", fromHosted, "/publish", {"publish 3"}, "* publishing..."},
      {"folder hosted", fromHosted, "/folder", {"folder hosted "}, ""},
      {"launch by name", fromHosted, "/launch build all", {"run hosted  build all"}, ""},
      {"launch alone opens the list", fromHosted, "/launch", {}, "", screenShortcuts},
      {"delete asks first", fromHosted, "/delete", {}, "", screenConsole, modalConfirm},
      {"upper case is not a command", fromHosted, "/INVITE", {}, ""},
      {"joined command in a hosted console", fromHosted, "/sync", {}, ""},
      {"sync", fromJoined, "/sync", {"sync 5 far.example.net"}, "* syncing..."},
      {"folder joined", fromJoined, "/folder", {"folder joined far.example.net"}, ""},
      {"launch joined", fromJoined, "/launch x", {"run joined far.example.net x"}, ""},
      {"hosted command in a joined console", fromJoined, "/kick amy", {}, ""},
      {"leave", fromJoined, "/leave", {"clear far.example.net", "leave 5"}, "* you left", screenJoin},
      {"chat in a joined console", fromJoined, "hi", {"chat 5 hi"}, "me: hi"},
      {"blank line", fromJoined, "   ", {}, ""},
      {"pay opens the pay page", fromJoined, "/pay", {}, "", screenPay},
      {"pay in a hosted console", fromHosted, "/pay", {}, ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig(r.from);
    // Taken after the console is open, so lines logged during setup don't count as the command's
    // own.
    size_t logsBefore = rig.M().logs.size();
    rig.Line(r.typed);
    std::vector<std::string> got;
    for (auto& c : rig.app->Commands()) got.push_back(describe(c));
    EXPECT_EQ(got, r.sent);
    if (r.lastLog.empty()) {
      // Commands that don't apply, such as "/kick bob" or "/sync" in a hosted console, are
      // expected to add no log line at all.
      EXPECT_EQ(rig.M().logs.size(), logsBefore);
    } else {
      ASSERT_GT(rig.M().logs.size(), logsBefore);
      EXPECT_EQ(rig.M().logs.back().text, r.lastLog);
      // The line must carry the channel of the console it was typed in, since the console filters
      // its log by channel.
      EXPECT_EQ(rig.M().logs.back().chID, r.from == fromHosted ? 3 : 5);
    }
    EXPECT_EQ(rig.M().NavTop().kind, r.top);
    EXPECT_EQ(rig.M().modal.kind, r.modal);
    // Enter empties the input in every row, even when the text was blank or no command was sent.
    EXPECT_EQ(rig.M().consoleInput.Value(), "");
  }
}

TEST(ConsoleInput, PayPageIsTheHostDomains) {
  // Typed or clicked, "/pay" opens the page of the session's domain, in the
  // form the page keys its answers by. The page's query goes to a closed
  // loopback port instead of the domain's node, so the test stays on this
  // machine.
  wg::setNodeAddrOverride("127.0.0.1:1");
  // The override is set outside the Rig and would last into later tests of the process. A
  // destructor resets it however the test is left.
  struct Restore {
    ~Restore() { wg::setNodeAddrOverride(""); }
  } restore;
  for (bool click : {false, true}) {
    SCOPED_TRACE(click ? "footer item" : "typed");
    Rig rig(fromJoined);
    // Blanks and capitals are put in on purpose: the frame's domain must come out trimmed and in
    // lower case.
    rig.M().joinedSessions[0].Domain = " Far.Example.NET ";
    if (click)
      (void)rig.M().DispatchFooterAction("consolePay");  // the page's fetch is not run here
    else
      rig.Line("/pay");
    EXPECT_EQ(rig.M().NavTop().kind, screenPay);
    EXPECT_EQ(rig.M().NavTop().domain, "far.example.net");
    EXPECT_TRUE(rig.app->Commands().empty());
  }
}

TEST(ConsoleInput, FocusMovesAmongInputLogAndMembers) {
  Rig rig(fromHosted);
  auto& m = rig.M();
  m.Log("one", 3);
  m.Log("two", 3);
  // Belongs to channel 4, so it is not counted: the newest entry of channel 3 is "two" at cursor
  // 1, not 2.
  m.Log("elsewhere", 4);
  EXPECT_TRUE(m.consoleInput.Focused());
  auto step = [&](KeyType t) { rig.d.Step(Key(t)); };
  step(KeyType::Up);  // the newest entry of this channel
  EXPECT_EQ(m.NavTop().cursor, 1);
  EXPECT_FALSE(m.consoleInput.Focused());
  rig.d.Step(Runes("x"));  // not typed while an entry is selected
  EXPECT_EQ(m.consoleInput.Value(), "");
  // With two entries the cursor goes from 1 to 0, and the second press here stays at 0.
  step(KeyType::Up);
  step(KeyType::Up);
  EXPECT_EQ(m.NavTop().cursor, 0);
  step(KeyType::Enter);
  EXPECT_EQ(m.NavTop().kind, screenLogDetail);
  EXPECT_EQ(m.NavTop().idx, 0);
  // Closing the detail returns to the console with entry 0 still selected, so the first Down
  // reaches 1 and the second leaves the log.
  step(KeyType::Esc);
  step(KeyType::Down);
  step(KeyType::Down);  // past the newest: back to the input
  EXPECT_EQ(m.NavTop().cursor, -1);
  EXPECT_TRUE(m.consoleInput.Focused());
  // The member pane: the pending row admits with "a".
  step(KeyType::Tab);
  EXPECT_EQ(m.NavTop().focus, 1);
  EXPECT_FALSE(m.consoleInput.Focused());
  EXPECT_EQ(m.ConsoleFooter().size(), 1u);  // own row
  // Five presses on four rows: the selection stops at the last row, index 3, and does not wrap.
  for (int i = 0; i < 5; i++) step(KeyType::Down);
  EXPECT_EQ(m.NavTop().sub, 3);  // own, Amy, the unnamed key, the request
  EXPECT_EQ(m.ConsoleFooter()[1].label, "admit");
  rig.d.Step(Runes("a"));
  ASSERT_EQ(rig.app->Commands().size(), 1u);
  EXPECT_EQ(describe(rig.app->Commands()[0]), "admit 3 10.0.0.9:4000 newbie");
  EXPECT_TRUE(m.pendingJoiners.empty());
  // Esc goes back one level at a time: first from the member pane to the input, then out of the
  // console.
  step(KeyType::Esc);
  EXPECT_EQ(m.NavTop().focus, 0);
  EXPECT_TRUE(m.consoleInput.Focused());
  step(KeyType::Esc);
  EXPECT_EQ(m.NavTop().kind, screenDashboard);
}

TEST(ConsoleInput, PausedChannelKeys) {
  Rig rig(fromHosted);
  // Set after the console was opened, so the keys below meet a channel that is paused while its
  // console is on top.
  rig.M().channels[0].Inactive = true;
  rig.d.Step(Runes("x"));
  rig.d.Step(Runes("a"));
  // One command after two keys shows that "x" sent nothing and "a" sent the toggle.
  ASSERT_EQ(rig.app->Commands().size(), 1u);
  EXPECT_EQ(describe(rig.app->Commands()[0]), "toggle 3");
  EXPECT_EQ(rig.M().ConsoleFooter().size(), 3u);
  rig.d.Step(Key(KeyType::Delete));
  EXPECT_EQ(rig.M().modal.kind, modalConfirm);
  // The dialog keeps the channel's ID as text, not its index in the list.
  EXPECT_EQ(rig.M().modal.confirm.target, "3");
}

}  // namespace
}  // namespace tui
