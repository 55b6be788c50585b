// The Host tab and the add-channel form through the headless driver: the rows
// each state draws, what every key selects or opens, and the commands that
// reach the core.
#include <gtest/gtest.h>

#include "filepool/pool.h"
#include "platform/term/testing.h"
#include "tui/fake_app.h"

namespace tui {
namespace {

using term::KeyType;
using term::testing::Key;
using term::testing::Runes;
using testing::Chan;
using testing::FakeApp;
using Driver = term::testing::Driver<Model>;

// Drives a real Model through a headless driver against a FakeApp, then checks its fields, its
// drawn text and the commands the fake recorded. A Rig fills the fake's state first, builds the
// model from it and starts on the Host tab; keys go in by name through named. Content and
// textLines reduce the drawn output to plain lines that can be compared by index. Most cases sit
// in tables whose rows each get a fresh Rig, while the step list of the picker test shares one Rig
// and depends on its order.
term::KeyMsg named(const std::string& k) {
  // A name missing from this table is sent as typed text, so a special key has to be listed here
  // before a test can press it.
  static const std::map<std::string, KeyType> types = {
      {"enter", KeyType::Enter}, {"esc", KeyType::Esc},         {"up", KeyType::Up},       {"down", KeyType::Down},
      {"home", KeyType::Home},   {"end", KeyType::End},         {"pgup", KeyType::PgUp},   {"pgdown", KeyType::PgDown},
      {"tab", KeyType::Tab},     {"shift+tab", KeyType::ShiftTab}, {"left", KeyType::Left}, {"right", KeyType::Right},
      {"space", KeyType::Space}, {"backspace", KeyType::Backspace}};
  auto it = types.find(k);
  return it != types.end() ? Key(it->second) : Runes(k);
}

struct Rig {
  // Has to stay declared before d: members are initialised in declaration order, and the lambda
  // that builds the driver's model uses app.
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  Driver d;
  // The defaults give a model that may host channels, on a screen 100 columns by 30 rows. Tests
  // pass a smaller h to get a short page for pgup and pgdown.
  Rig(std::vector<core::Channel> chans, bool withId = true, bool withTok = true, int h = 30,
      std::vector<core::JoinHistoryEntry> hist = {})
      : d(
            [&] {
              // When a flag is false the pointer is left as the fake made it, which is how the
              // tests reach the states without a token or an identity.
              if (withTok) app->state.Token = std::make_shared<core::InfraToken>();
              if (withId) app->state.Identity = std::make_shared<identity::Identity>(*identity::Generate());
              app->state.Channels = chans;
              app->state.JoinHistory = hist;
              // The state above must be filled before this call, since the model is created from
              // the app. The Ascii profile keeps colour out of the output.
              Model m = NewModelFor(app, std::make_shared<const term::Renderer>(term::Profile::Ascii));
              m.clipTools = {};
              m.clipTty = "";
              m.SetRootTab(screenHost);
              return m;
            }(),
            100, h) {}
  Model& M() { return d.Model(); }
  void Keys(std::initializer_list<std::string> keys) {
    for (auto& k : keys) d.Step(named(k));
  }
  void Type(const std::string& s) {
    // Sends one key per byte, so the text must be ASCII; a multi-byte character would be split.
    // Spaces go in as the Space key, as the form tells that key apart from text.
    for (char c : s) d.Step(c == ' ' ? Key(KeyType::Space) : Runes(std::string(1, c)));
  }
  // The content area without styles, each line without its trailing blanks.
  std::vector<std::string> Content() {
    std::vector<std::string> out;
    std::string c;
    std::string styled = M().RenderContent();
    for (size_t i = 0; i < styled.size(); i++) {
      // Skips a style sequence from the escape up to its closing 'm'. The index is left on the 'm'
      // and the loop's increment steps past it. An unterminated sequence ends the copy.
      if (styled[i] == '\x1b' && i + 1 < styled.size() && styled[i + 1] == '[') {
        i = styled.find('m', i);
        if (i == std::string::npos) break;
        continue;
      }
      c += styled[i];
    }
    size_t at = 0;
    // The bound is inclusive so that a final newline still yields its empty last line: "a\n" gives
    // "a" and "".
    while (at <= c.size()) {
      size_t nl = c.find('\n', at);
      std::string line = c.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return out;
  }
  // The driver's whole screen, with the bar, where Content holds the content area alone.
  std::string Screen() {
    std::string s;
    for (auto& r : d.Screen()) s += r + "\n";
    return s;
  }
  std::vector<std::string> FooterKeys() {
    std::vector<std::string> v;
    // Joins key and action and leaves the label out, so rewording a label does not break these
    // checks. An item without an action ends in "=".
    for (auto& it : M().CurrentFooterItems()) v.push_back(it.key + "=" + it.action);
    return v;
  }
};

// Trimmed content lines that carry text.
std::vector<std::string> textLines(const std::vector<std::string>& lines) {
  std::vector<std::string> v;
  for (auto l : lines) {
    // Blank lines between texts become empty strings and keep their place, so a test can index
    // rows; only those at the end are dropped.
    size_t a = l.find_first_not_of(' ');
    v.push_back(a == std::string::npos ? "" : l.substr(a));
  }
  while (!v.empty() && v.back().empty()) v.pop_back();
  return v;
}

// The token is looked at only when there is an identity, so the row without an identity expects no
// hint although a token is set.
TEST(HostTab, EmptyListTellsWhatToDo) {
  struct Row {
    const char* name;
    bool id, tok;
    std::vector<std::string> lines;
  } rows[] = {
      {"identity and token", true, true, {"", "no hosted channels", "[c] host a channel"}},
      {"no token",
       true,
       false,
       {"", "no hosted channels", "hosting needs a registered domain: set yours on the Dashboard (d)"}},
      {"no identity", false, true, {"", "no hosted channels"}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig({}, r.id, r.tok);
    rig.M().SetRootTab(screenHost);
    EXPECT_EQ(textLines(rig.Content()), r.lines);
    // "c" opens the form only with both an identity and a token.
    rig.Keys({"c"});
    EXPECT_EQ(rig.M().NavTop().kind, r.id && r.tok ? screenAddChannel : screenHost);
  }
}

TEST(HostTab, RowsInDisplayOrderWithRestingChannelsLast) {
  // The resting channel is second in the store but has to be drawn last. The expected ports show
  // that Chan uses 20 plus the ID, so ID 1 appears as :21.
  Rig rig({Chan(1, "alpha"), Chan(2, "bravo", true), Chan(3, "charlie")});
  auto lines = textLines(rig.Content());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "●  alpha               :21       0 mbr");
  EXPECT_EQ(lines[1], "●  charlie             :23       0 mbr");
  // A blank line stands on both sides of the heading, so two active channels and one resting one
  // fill six lines.
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "recently hosted");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "○  bravo               :22       0 mbr");

  // Only resting channels: the heading is the first line.
  Rig only({Chan(4, "delta", true)});
  auto l2 = textLines(only.Content());
  ASSERT_EQ(l2.size(), 3u);
  EXPECT_EQ(l2[0], "recently hosted");
  EXPECT_EQ(l2[1], "");
  EXPECT_NE(l2[2].find("delta"), std::string::npos);
}

TEST(HostTab, MovementWalksTheDisplayOrder) {
  // Store order A (active), B (resting), C (active), D (active), E (resting);
  // the display order is A C D B E = indices 0 2 3 1 4.
  std::vector<core::Channel> chans = {Chan(1, "A"), Chan(2, "B", true), Chan(3, "C"), Chan(4, "D"),
                                      Chan(5, "E", true)};
  // start and want are channel indices, not display positions. From index 3, at position 2, down
  // goes to position 3, which holds index 1. Six downs from none visit the five rows and then
  // clear.
  struct Row {
    const char* name;
    int start;
    std::vector<std::string> keys;
    int want;
    int height = 30;
  } rows[] = {
      {"down from none is the first", -1, {"down"}, 0},
      {"down walks then clears", -1, {"down", "down", "down", "down", "down", "down"}, -1},
      {"down lands on a resting one", 3, {"down"}, 1},
      {"up from none is the last", -1, {"up"}, 4},
      {"k from none is the last", -1, {"k"}, 4},
      {"up on the first clears", 0, {"up"}, -1},
      {"k walks back", 1, {"k"}, 3},
      {"home", 4, {"home"}, 0},
      {"end", 0, {"end"}, 4},
      {"end from none", -1, {"end"}, 4},
      {"pgdown from none is the last", -1, {"pgdown"}, 4},
      {"pgup from none: last minus a page", -1, {"pgup"}, 0},
      // Height 7: a viewport of 3 rows; from C (pos 1) a page down is pos 4.
      {"pgdown by a page", 2, {"pgdown"}, 4, 7},
      {"pgdown clamps", 3, {"pgdown"}, 4, 7},
      {"pgup by a page", 4, {"pgup"}, 2, 7},
      {"pgup clamps", 2, {"pgup"}, 0, 7},
      {"esc clears", 3, {"esc"}, -1},
      {"esc with none", -1, {"esc"}, -1},
      {"other key", 2, {"x"}, 2},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The short height makes the page visible: pgup from E goes from position 4 to 1, which is C
    // at index 2, while at height 30 a page covers the whole list.
    Rig rig(chans, true, true, r.height);
    // Sets the cursor directly, so each row starts in its state without relying on the keys under
    // test.
    rig.M().hostedCursor = r.start;
    for (auto& k : r.keys) rig.Keys({k});
    EXPECT_EQ(rig.M().hostedCursor, r.want);
    // Moving the selection is purely a matter of the view: no command may reach the app and no
    // frame may open.
    EXPECT_TRUE(rig.app->Commands().empty());
    EXPECT_EQ(rig.M().NavTop().kind, screenHost);
  }
  // A row is drawn selected when its channel is the cursor.
  Rig rig(chans);
  // Two downs select A and then C, so the marker belongs on the second drawn line although C has
  // index 2 in the store.
  rig.Keys({"down", "down"});
  auto lines = rig.Content();
  EXPECT_NE(lines[1].find("▸"), std::string::npos);
  EXPECT_NE(lines[1].find("C"), std::string::npos);
  EXPECT_EQ(lines[0].find("▸"), std::string::npos);
}

// One active and one resting channel let each toggle key be tried both where it acts and where it
// must do nothing.
TEST(HostTab, KeysOnTheSelectedChannel) {
  std::vector<core::Channel> chans = {Chan(7, "games"), Chan(9, "files", true)};
  struct Row {
    const char* name;
    int cursor;
    std::string key;
    uint16_t toggled;  // CmdToggleChannel's ID; 0 = nothing sent
    int top;           // top frame's kind afterwards
    int modal;
  } rows[] = {
      {"d rests an active channel", 0, "d", 7, screenHost, modalNone},
      {"a on an active channel", 0, "a", 0, screenHost, modalNone},
      {"a wakes a resting channel", 1, "a", 9, screenHost, modalNone},
      {"d on a resting channel", 1, "d", 0, screenHost, modalNone},
      {"d without selection", -1, "d", 0, screenHost, modalNone},
      {"enter opens the console", 0, "enter", 0, screenConsole, modalNone},
      {"enter without selection", -1, "enter", 0, screenHost, modalNone},
      {"e opens the target editor", 1, "e", 0, screenHost, modalChannelTarget},
      {"e without selection", -1, "e", 0, screenHost, modalNone},
      {"c opens the form", -1, "c", 0, screenAddChannel, modalNone},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig(chans);
    rig.M().hostedCursor = r.cursor;
    rig.Keys({r.key});
    auto cmds = rig.app->Commands();
    // Zero can mean "nothing sent" because the channels here have the IDs 7 and 9.
    if (r.toggled == 0) {
      EXPECT_TRUE(cmds.empty());
    } else {
      ASSERT_EQ(cmds.size(), 1u);
      // get_if gives null when the command is of another type, so the pointer is asserted before
      // its ID is read.
      auto* c = std::get_if<core::CmdToggleChannel>(&cmds[0]);
      ASSERT_TRUE(c);
      EXPECT_EQ(c->ID, r.toggled);
    }
    EXPECT_EQ(rig.M().NavTop().kind, r.top);
    EXPECT_EQ(rig.M().modal.kind, r.modal);
    // The console frame must carry the list it was opened from and the channel index, not the
    // channel's ID.
    if (r.top == screenConsole) {
      EXPECT_EQ(rig.M().NavTop().fromKind, fromHosted);
      EXPECT_EQ(rig.M().NavTop().idx, r.cursor);
    }
  }
}

TEST(HostTab, TargetEditorDrawnBelowTheListAndSaved) {
  Rig rig({Chan(7, "games"), Chan(9, "files")});
  // Both channels are active, so the second down reaches index 1, the channel with ID 9.
  rig.Keys({"down", "down", "e"});
  ASSERT_EQ(rig.M().modal.kind, modalChannelTarget);
  EXPECT_EQ(rig.M().editTargetInput.Value(), "127.0.0.1:29");
  auto lines = textLines(rig.Content());
  // Two channel rows, a blank line, the input and its hint.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[1].find("files"), std::string::npos);
  EXPECT_EQ(lines[2], "");
  // rfind with position 0 tests for a prefix, so whatever the input draws after the value does not
  // matter.
  EXPECT_EQ(lines[3].rfind("target        ▸ 127.0.0.1:29", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "port or host:port · bare port = this machine");
  for (int i = 0; i < 12; i++) rig.Keys({"backspace"});
  rig.Type("8080");
  rig.Keys({"enter"});
  auto cmds = rig.app->Commands();
  ASSERT_EQ(cmds.size(), 1u);
  auto* c = std::get_if<core::CmdSetChannelTarget>(&cmds[0]);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ID, 9);
  EXPECT_EQ(c->LocalAddr, "8080");  // the core normalises it
  // Saving closes the editor, which takes its three extra lines away and leaves the two channel
  // rows.
  EXPECT_EQ(textLines(rig.Content()).size(), 2u);
}

TEST(HostTab, ActionBarFollowsTheSelection) {
  Rig rig({Chan(7, "games"), Chan(9, "files", true)});
  std::string nav = rig.M().NavHint();
  using V = std::vector<std::string>;
  // With no selection the bar offers no channel actions, and the arrows have an empty action
  // because they are only a hint.
  EXPECT_EQ(rig.FooterKeys(), (V{nav + "=nextTab", "q=restart", "c=hostChannel", "↑↓="}));
  rig.Keys({"down"});
  EXPECT_EQ(rig.FooterKeys(), (V{nav + "=nextTab", "q=restart", "c=hostChannel", "↑↓=", "enter=openConsole",
                                 "e=retargetChannel", "d=toggleHostedChannel"}));
  // The second row is the resting channel, so the last item changes from "d" to "a" while its
  // action stays the same.
  rig.Keys({"down"});
  EXPECT_EQ(rig.FooterKeys().back(), "a=toggleHostedChannel");
  // The bar's toggle acts whatever the channel's state.
  (void)rig.M().DispatchFooterAction("toggleHostedChannel");
  auto cmds = rig.app->Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<core::CmdToggleChannel>(cmds[0]).ID, 9);
  EXPECT_NE(rig.Screen().find("activate"), std::string::npos);

  // Without a token the bar lacks the host item, and dispatching its action directly must not open
  // the form either.
  Rig bare({}, true, false);
  EXPECT_EQ(bare.FooterKeys(), (V{bare.M().NavHint() + "=nextTab", "q=restart"}));
  (void)bare.M().DispatchFooterAction("hostChannel");
  EXPECT_EQ(bare.M().NavTop().kind, screenHost);
}

// ---- add-channel form ----

struct Added {
  // Tells a command that was sent from the default-constructed cmd, which a test would otherwise
  // read as real data.
  bool sent = false;
  core::CmdAddChannel cmd;
};

Added lastAdd(FakeApp& app) {
  Added a;
  // Other commands are passed over, and with several adds the last one wins. The command is
  // copied, so the result does not depend on the list.
  for (auto& c : app.Commands())
    if (auto* p = std::get_if<core::CmdAddChannel>(&c)) {
      a.sent = true;
      a.cmd = *p;
    }
  return a;
}

TEST(AddChannel, ConfirmSendsOnlyAUsableChannel) {
  // The rejected rows cover an empty name, a port of 0, one above 65535, text that is no port, and
  // a host with nothing after the colon.
  struct Row {
    const char* name;
    std::string nameText, target;
    std::vector<std::string> keysBefore;  // after typing both fields
    bool sent;
    std::string addr;
    int fieldAfter;  // when not sent
  } rows[] = {
      {"bare port is this machine", "game", "27015", {}, true, "127.0.0.1:27015", 0},
      {"host:port kept", "  game ", " 10.0.0.5:27015 ", {}, true, "10.0.0.5:27015", 0},
      {"empty name", "", "27015", {}, false, "", 1},
      {"zero port", "game", "0", {}, false, "", 1},
      {"letters", "game", "abc", {}, false, "", 1},
      {"port too big", "game", "70000", {}, false, "", 1},
      {"host without port", "game", "host:", {}, false, "", 1},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig({Chan(7, "games")});
    rig.Keys({"c"});
    rig.Type(r.nameText);
    // Moves to the target, which is why each rejected row expects field 1 afterwards.
    rig.Keys({"tab"});
    rig.Type(r.target);
    rig.Keys({"enter"});
    Added a = lastAdd(*rig.app);
    EXPECT_EQ(a.sent, r.sent);
    if (r.sent) {
      // One of the sent rows types "  game ", so this also checks that blanks around the name are
      // trimmed.
      EXPECT_EQ(a.cmd.Name, "game");
      EXPECT_EQ(a.cmd.LocalAddr, r.addr);
      EXPECT_TRUE(a.cmd.AllowP2P);
      // The picker was not touched, so its index is 0 and no source folder goes along.
      EXPECT_EQ(a.cmd.SourceDir, "");
      EXPECT_EQ(rig.M().NavTop().kind, screenHost);
      // The form opens again empty.
      rig.Keys({"c"});
      EXPECT_EQ(rig.M().chanName.Value(), "");
      EXPECT_EQ(rig.M().chanAddr.Value(), "");
    } else {
      EXPECT_EQ(rig.M().NavTop().kind, screenAddChannel);
      EXPECT_EQ(rig.M().chanField, r.fieldAfter);
      // A rejected target stays exactly as typed and can be corrected in place.
      EXPECT_EQ(rig.M().chanAddr.Value(), r.target);
    }
  }
}

TEST(AddChannel, EnterOnAnEmptyTargetMovesOnOnlyFromTheName) {
  Rig rig({});
  rig.Keys({"c"});
  rig.Type("game");
  // The name is filled and the target empty, so enter on the name moves on and sends nothing.
  rig.Keys({"enter"});
  EXPECT_EQ(rig.M().chanField, 1);
  EXPECT_TRUE(rig.M().chanAddr.Focused());
  EXPECT_FALSE(rig.M().chanName.Focused());
  // The target is still empty, but enter is now pressed on the toggle, where it must not move the
  // field.
  rig.Keys({"tab", "enter"});
  EXPECT_EQ(rig.M().chanField, 2);
  EXPECT_FALSE(lastAdd(*rig.app).sent);
  // Enter with an empty name does nothing on any field.
  Rig empty({});
  empty.Keys({"c"});
  // f is also the expected field: enter leaves it alone and the tab at the end of each pass goes
  // one further, until the last field, where tab stays put.
  for (int f = 0; f < 4; f++) {
    empty.Keys({"enter"});
    EXPECT_EQ(empty.M().chanField, f);
    empty.Keys({"tab"});
  }
  EXPECT_FALSE(lastAdd(*empty.app).sent);
}

TEST(AddChannel, FieldsTogglesAndSourcePicker) {
  core::JoinHistoryEntry h;
  h.Domain = "far.example.net";
  h.ChannelID = 4;
  h.ChannelName = "music";
  Rig rig({Chan(7, "games"), Chan(9, "files")}, true, true, 30, {h});
  rig.Keys({"c"});
  // A reference to the driver's own model, so the checks below see each step's result without
  // fetching it again.
  auto& m = rig.M();
  // The empty choice, two hosted channels and one joined channel, in that order.
  ASSERT_EQ(m.chanSourceOpts.size(), 4u);
  EXPECT_EQ(m.chanSourceOpts[0], (SourceOpt{"Empty", ""}));
  EXPECT_EQ(m.chanSourceOpts[1], (SourceOpt{"from hosted/games", filepool::HostedDir("/nonexistent", 7)}));
  EXPECT_EQ(m.chanSourceOpts[3],
            (SourceOpt{"from joined/far.example.net/music", filepool::JoinedDir("/nonexistent", "far.example.net", 4)}));
  // The steps build on each other: every row states the form after all keys up to and including
  // its own, so inserting one changes those that follow.
  struct Step {
    std::string key;
    int field, src;
    bool p2p;
    std::string name;
  } steps[] = {
      {"shift+tab", 0, 0, true, ""},  // no wrap backwards
      {"g", 0, 0, true, "g"},
      {"space", 0, 0, true, "g "},  // a space is typed on the name
      {"left", 0, 0, true, "g "},   // moves the cursor, not the picker
      {"tab", 1, 0, true, "g "},
      {"tab", 2, 0, true, "g "},
      {"space", 2, 0, false, "g "},
      {"x", 2, 0, false, "g "},  // ignored off the inputs
      {"space", 2, 0, true, "g "},
      {"tab", 3, 0, true, "g "},
      {"tab", 3, 0, true, "g "},  // no wrap forwards
      {"left", 3, 3, true, "g "},  // wraps to the last
      {"right", 3, 0, true, "g "},
      {"space", 3, 1, true, "g "},
      {"right", 3, 2, true, "g "},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.key);
    rig.Keys({s.key});
    // All the state is checked after every key, so a key that also changes another field is
    // caught.
    EXPECT_EQ(m.chanField, s.field);
    EXPECT_EQ(m.chanSourceIdx, s.src);
    EXPECT_EQ(m.chanP2P, s.p2p);
    EXPECT_EQ(m.chanName.Value(), s.name);
    EXPECT_EQ(m.chanName.Focused(), s.field == 0);
    EXPECT_EQ(m.chanAddr.Focused(), s.field == 1);
  }
  // The focused picker with its arrows, the rule and the other rows.
  auto lines = textLines(rig.Content());
  // Two rules, two blank lines and the four fields.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[2], "name     > g");
  // Nothing has been typed into the target yet, so the input shows its example text.
  EXPECT_EQ(lines[3], "target   > 27015 or 10.0.0.5:27015");
  EXPECT_EQ(lines[4], "p2p      > on");
  EXPECT_EQ(lines[5], "source   ▸ ← from hosted/files →");
  EXPECT_EQ(rig.FooterKeys(),
            (std::vector<std::string>{"←/→=", "tab=nextField", "enter=confirmAdd", "esc=back"}));
  // Confirming sends the chosen folder and the toggle.
  rig.Keys({"shift+tab", "shift+tab"});
  rig.Type("9000");
  rig.Keys({"shift+tab", "enter"});  // the name "g " is sent trimmed
  Added a = lastAdd(*rig.app);
  ASSERT_TRUE(a.sent);
  EXPECT_EQ(a.cmd.Name, "g");
  EXPECT_EQ(a.cmd.LocalAddr, "127.0.0.1:9000");
  // Index 2 is the second hosted channel, whose ID is 9.
  EXPECT_EQ(a.cmd.SourceDir, filepool::HostedDir("/nonexistent", 9));
}

TEST(AddChannel, DrawingOfToggleAndSingleSource) {
  Rig rig({});
  rig.Keys({"c"});
  // Without a data directory the fake still has one: hosted and joined lists
  // are empty, so "Empty" is the only choice.
  ASSERT_EQ(rig.M().chanSourceOpts.size(), 1u);
  auto lines = textLines(rig.Content());
  EXPECT_EQ(lines[2].rfind("name     ▸ ", 0), 0u);
  rig.Keys({"tab", "tab"});
  // Each option takes two columns for its marker or blanks, with two more between them, so
  // toggling moves the marker but not the words.
  EXPECT_EQ(textLines(rig.Content())[4], "p2p      ▸ on    off");
  EXPECT_EQ(rig.FooterKeys().front(), "space=toggle");
  rig.Keys({"space"});
  EXPECT_EQ(textLines(rig.Content())[4], "p2p        on  ▸ off");
  // With one source neither the arrows nor space may change the index.
  rig.Keys({"tab", "left", "right", "space"});
  EXPECT_EQ(rig.M().chanSourceIdx, 0);
  // The places of both arrows are left blank, so three spaces separate the marker from the label.
  EXPECT_EQ(textLines(rig.Content())[5], "source   ▸   Empty");
  EXPECT_EQ(rig.FooterKeys().front(), "tab=nextField");
  // Rules: width - 4 up to 52.
  struct W {
    // 56 is the narrowest width that gives the full 52 dashes; 30 lies below it and the others
    // above.
    int width, dashes;
  } widths[] = {{30, 26}, {56, 52}, {60, 52}, {120, 52}};
  for (auto w : widths) {
    // Resizes the open form, so the rule has to follow the current width on the next drawing.
    rig.d.Step(term::WindowSizeMsg{w.width, 30});
    std::string first = textLines(rig.Content())[0];
    std::string want;
    for (int i = 0; i < w.dashes; i++) want += "─";
    EXPECT_EQ(first, want) << w.width;
  }
}

TEST(AddChannel, EscAndCancelClearTheFormAndGoBack) {
  // Esc and the bar's cancel take different routes and must leave the same cleared form behind.
  for (bool click : {false, true}) {
    SCOPED_TRACE(click ? "bar" : "esc");
    Rig rig({Chan(7, "games")});
    rig.Keys({"c"});
    rig.Type("half");
    // Leaves the form on the source field, with the toggle off and the first hosted channel
    // picked, so a value that is not reset shows up.
    rig.Keys({"tab", "tab", "space", "tab", "right"});
    if (click)
      (void)rig.M().DispatchFooterAction("back");
    else
      rig.Keys({"esc"});
    EXPECT_EQ(rig.M().NavTop().kind, screenHost);
    EXPECT_EQ(rig.M().chanName.Value(), "");
    EXPECT_EQ(rig.M().chanSourceIdx, 0);
    EXPECT_TRUE(rig.M().chanSourceOpts.empty());
    EXPECT_FALSE(rig.M().chanName.Focused());
    rig.Keys({"c"});
    // Checked only after reopening, because closing leaves the toggle as it was and opening turns
    // it on.
    EXPECT_TRUE(rig.M().chanP2P);
    EXPECT_EQ(rig.M().chanField, 0);
    EXPECT_TRUE(rig.M().chanName.Focused());
    // lastAdd returns a default command when none was sent, so an empty name here means nothing
    // was added.
    EXPECT_TRUE(lastAdd(*rig.app).cmd.Name.empty());
  }
}

}  // namespace
}  // namespace tui
