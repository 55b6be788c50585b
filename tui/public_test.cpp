// The Public tab through the headless driver: the domain and relay lines for
// each registration state, the three routes with their full targets, the
// cursor keys, and the targets the form sends to the core.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "base/file.h"
#include "platform/term/testing.h"
#include "tests/testutil.h"
#include "tui/fake_app.h"

namespace tui {
namespace {

using term::KeyType;
using term::testing::Key;
using term::testing::Runes;
using testing::FakeApp;
using Driver = term::testing::Driver<Model>;

// Drives the Public tab in two ways. Most tests build a Rig, whose model runs over a FakeApp, step
// named keys through it, and compare the unstyled screen lines, the model's fields and the
// commands the fake received. The last test starts the built program in its own tmux server and
// checks the captured screen and the saved file instead. Each Rig starts from the same stored
// targets, so a test that needs a fresh state makes a new one.
term::KeyMsg named(const std::string& k) {
  static const std::map<std::string, KeyType> types = {
      {"enter", KeyType::Enter}, {"esc", KeyType::Esc},   {"up", KeyType::Up},       {"down", KeyType::Down},
      {"tab", KeyType::Tab},     {"left", KeyType::Left}, {"right", KeyType::Right}, {"backspace", KeyType::Backspace},
      {"shift+tab", KeyType::ShiftTab}};
  auto it = types.find(k);
  // Names outside the table are sent as text, so "j" and "1" type themselves, and "space" arrives
  // as that word, not as a blank.
  return it != types.end() ? Key(it->second) : Runes(k);
}

// Text without its SGR escapes.
std::string plain(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // i lands on the closing 'm' and the loop steps past it: in "\x1b[1mHi" it jumps to 3 and
      // only "Hi" is kept. A sequence with no 'm' drops the rest of the text.
      i = s.find('m', i);
      if (i == std::string::npos) break;
      continue;
    }
    out += s[i];
  }
  return out;
}

// A final newline yields one more, empty line, and trailing blanks stay. The line counts expected
// below include that last empty line.
std::vector<std::string> lines(const std::string& styled) {
  std::string s = plain(styled);
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t nl = s.find('\n', at);
    out.push_back(s.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) return out;
    at = nl + 1;
  }
}

struct Rig {
  // Must stay declared before d: members are initialised in declaration order, and the lambda that
  // builds d's model fills app->state.
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  Driver d;
  explicit Rig(bool withTok = true, std::string tokDomain = "home.example.net", uint16_t relay = 40123,
               std::string stDomain = "")
      : d(
            [&] {
              // The state has to be complete before NewModelFor runs below.
              app->state.Identity = std::make_shared<identity::Identity>(*identity::Generate());
              if (withTok) {
                auto t = std::make_shared<core::InfraToken>();
                t->Domain = tokDomain;
                t->RelayPort = relay;
                app->state.Token = t;
              }
              app->state.DomainSt.Domain = stDomain;
              // HTTPS and UDP have targets and TCP has none, so one page shows both a set route
              // and "(not set)".
              app->state.Public.HTTPSTarget = "127.0.0.1:3000";
              app->state.Public.UDPTarget = "10.1.2.3:5353";
              Model m = NewModelFor(app, std::make_shared<const term::Renderer>(term::Profile::Ascii));
              // The model gets no clipboard tool and no tty to copy through, as in the rig for the
              // other pages.
              m.clipTools = {};
              m.clipTty = "";
              m.SetRootTab(screenPublic);
              return m;
            }(),
            100, 30) {}
  Model& M() { return d.Model(); }
  void Keys(std::initializer_list<std::string> keys) {
    for (auto& k : keys) d.Step(named(k));
  }
};

// Covers each source of the two lines: a token's domain beats the status, an empty token domain
// falls back to it, and a missing token or a port of 0 leaves the relay line at the dash.
TEST(PublicPage, DomainAndRelayByRegistration) {
  struct Row {
    const char* name;
    bool withTok;
    std::string tokDomain;
    uint16_t relay;
    std::string stDomain;
    std::string domainLine, relayLine;
  } rows[] = {
      {"registered", true, "home.example.net", 40123, "", "  Domain      home.example.net",
       "  Relay port  :40123 (TCP + UDP)"},
      {"token wins over status", true, "home.example.net", 40123, "other.example.net", "  Domain      home.example.net",
       "  Relay port  :40123 (TCP + UDP)"},
      {"relay port 0", true, "home.example.net", 0, "", "  Domain      home.example.net", "  Relay port  —"},
      {"domain only", false, "", 0, "asked.example.net", "  Domain      asked.example.net (not registered yet)",
       "  Relay port  —"},
      {"token without a domain", true, "", 0, "asked.example.net",
       "  Domain      asked.example.net (not registered yet)", "  Relay port  —"},
      {"nothing", false, "", 0, "", "  Domain      —", "  Relay port  —"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig(r.withTok, r.tokDomain, r.relay, r.stDomain);
    auto got = lines(rig.M().ViewPublic());
    // Stops the row here if the page is too short for the indexes below.
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[0], "  PUBLIC ROUTING");
    EXPECT_EQ(got[1], "");
    EXPECT_EQ(got[2], r.domainLine);
    EXPECT_EQ(got[3], r.relayLine);
    EXPECT_EQ(got[4], "");
  }
}

// Names are padded to 9 columns plus a space, so the targets start in one column; the notes follow
// their target directly and don't line up.
TEST(PublicPage, RoutesShowFullTargetsUnderTheCursor) {
  Rig rig;
  auto got = lines(rig.M().RenderContent());
  std::vector<std::string> want = {
      "  PUBLIC ROUTING",
      "",
      "  Domain      home.example.net",
      "  Relay port  :40123 (TCP + UDP)",
      "",
      "▸ HTTPS     127.0.0.1:3000   traffic on :443 (not /lanternweir/*)",
      "> TCP       (not set)   raw TCP on the relay port",
      "> UDP       10.1.2.3:5353   raw UDP on the relay port",
      "",
  };
  EXPECT_EQ(got, want);
}

// Each row starts on HTTPS, index 0. Four steps down still end on 2, the last route. Public is the
// fourth of five tabs, so tab leads to Logs and left to Join.
TEST(PublicPage, Keys) {
  struct Row {
    const char* name;
    std::vector<std::string> keys;
    int cursor;
    int top;
    int modal;
  } rows[] = {
      {"j down", {"j"}, 1, screenPublic, modalNone},
      {"down arrow", {"down"}, 1, screenPublic, modalNone},
      {"stops at UDP", {"j", "j", "j", "down"}, 2, screenPublic, modalNone},
      {"k at HTTPS stays", {"k", "up"}, 0, screenPublic, modalNone},
      {"back up", {"j", "j", "k"}, 1, screenPublic, modalNone},
      {"other keys ignored", {"x", "g", "space"}, 0, screenPublic, modalNone},
      {"enter opens the form", {"j", "enter"}, 1, screenPublic, modalPublicTarget},
      {"tab leaves", {"tab"}, 0, screenLogs, modalNone},
      {"left leaves", {"left"}, 0, screenJoin, modalNone},
      {"digit picks a tab", {"1"}, 0, screenDashboard, modalNone},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    for (auto& k : r.keys) rig.d.Step(named(k));
    EXPECT_EQ(rig.M().publicCursor, r.cursor);
    EXPECT_EQ(rig.M().NavTop().kind, r.top);
    EXPECT_EQ(rig.M().modal.kind, r.modal);
    // Moving around and opening the form send nothing to the core.
    EXPECT_TRUE(rig.app->Commands().empty());
  }
  // The cursor survives leaving the tab and coming back.
  Rig rig;
  // Tab goes on to Logs and shift+tab returns. SetRootTab replaces the frames but leaves
  // publicCursor alone.
  rig.Keys({"j", "j", "tab", "shift+tab"});
  EXPECT_EQ(rig.M().NavTop().kind, screenPublic);
  EXPECT_EQ(rig.M().publicCursor, 2);
}

TEST(PublicPage, EditingSendsTheWholeConfig) {
  struct Row {
    const char* name;
    std::vector<std::string> keys;  // after the cursor is on `row` and the form is open
    int row;
    std::string editorLabel;
    std::string https, tcp, udp;
  } rows[] = {
      {"bare port on TCP", {"8", "0", "8", "0"}, 1, "  tcp target    ", "127.0.0.1:3000", "127.0.0.1:8080",
       "10.1.2.3:5353"},
      {"host:port on HTTPS", {"backspace", "1"}, 0, "  https target  ", "127.0.0.1:3001", "", "10.1.2.3:5353"},
      {"0 clears UDP", {"0"}, 2, "  udp target    ", "127.0.0.1:3000", "", ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    for (int i = 0; i < r.row; i++) rig.Keys({"j"});
    rig.Keys({"enter"});
    // The editor starts with the stored target, below the routes.
    auto view = lines(rig.M().RenderContent());
    // The nine lines of the plain page plus the input, its hint and one more: the blank line at
    // index 8 now separates the form, and the final newline adds an empty line at index 11.
    ASSERT_EQ(view.size(), 12u);
    // Only the start is compared, as the rest of the line is the input's own rendering.
    EXPECT_EQ(view[9].substr(0, r.editorLabel.size()), r.editorLabel) << view[9];
    EXPECT_EQ(view[10], "  port or host:port · bare port = this machine · 0 clears");
    if (r.row == 2)
      for (int i = 0; i < 13; i++) rig.Keys({"backspace"});
    for (auto& k : r.keys) rig.d.Step(named(k));
    rig.Keys({"enter"});
    EXPECT_EQ(rig.M().modal.kind, modalNone);
    auto cmds = rig.app->Commands();
    // One command per submitted form, and none for the keys typed before it.
    ASSERT_EQ(cmds.size(), 1u);
    auto* set = std::get_if<core::CmdSetPublicConfig>(&cmds[0]);
    // get_if returns null for another kind of command, and the lines below dereference it.
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->HTTPSTarget, r.https);
    EXPECT_EQ(set->TCPTarget, r.tcp);
    EXPECT_EQ(set->UDPTarget, r.udp);
    // The page shows the new target at once.
    EXPECT_EQ(rig.M().publicCfg.HTTPSTarget, r.https);
    EXPECT_EQ(rig.M().publicCfg.TCPTarget, r.tcp);
    EXPECT_EQ(rig.M().publicCfg.UDPTarget, r.udp);
  }
}

TEST(PublicPage, EscKeepsTheTargetsAndTheBarEdits) {
  Rig rig;
  // Moves to UDP, opens the form, types a 9 onto the target and leaves with Esc.
  rig.Keys({"j", "j", "enter", "9", "esc"});
  EXPECT_EQ(rig.M().modal.kind, modalNone);
  EXPECT_TRUE(rig.app->Commands().empty());
  EXPECT_EQ(rig.M().publicCfg.UDPTarget, "10.1.2.3:5353");
  EXPECT_EQ(lines(rig.M().RenderContent()).size(), 9u);  // the editor is gone

  auto bar = rig.M().CurrentFooterItems();
  ASSERT_EQ(bar.size(), 2u);
  EXPECT_EQ(bar[1].action, "publicEdit");
  (void)rig.M().DispatchFooterAction("publicEdit");  // the input's blink is not run here
  EXPECT_EQ(rig.M().modal.kind, modalPublicTarget);
  EXPECT_EQ(rig.M().editingPublicField, 2);
  // The reopened form starts from the stored target again, without the abandoned 9.
  EXPECT_EQ(rig.M().publicTargetInput.Value(), "10.1.2.3:5353");
}

// The real binary in tmux, registered through a stored token: the tab shows
// the token's domain and relay port, and a target typed into the form reaches
// the core, which saves it in public.json and shows it back.
TEST(PublicPage, RealBinarySavesTheTargetTyped) {
  LW_REQUIRE_PEER(testutil::Have("tmux"), "tmux not installed");
  testutil::TempDir dir("tuipublic");
  // The program is started with HOME inside the temporary directory, so its state is looked for
  // here. The token must be written before the start.
  std::string state = dir / "home/.local/state/LanternWeir";
  ASSERT_TRUE(base::MkdirAll(state, 0700));
  std::ofstream(state + "/token.json") << R"({"token": "", "domain": "pub.example.net", "relay_port": 40123})";
  // -L gives the test a tmux server of its own, -f /dev/null keeps the user's tmux settings out,
  // and -u turns on UTF-8 for characters such as ▸.
  std::string tmux = "tmux -u -L " + testutil::UniqueName("lwtuipub") + " -f /dev/null";
  struct Server {
    std::string tmux;
    // Runs on an early return from a failed ASSERT too, so no server or program is left running.
    ~Server() { testutil::Run(tmux + " kill-server 2>/dev/null"); }
  } server{tmux};
  std::string bin = std::string(LW_BINARY_DIR) + "/bin/lanternweir";
  // XDG_STATE_HOME is removed so that a value from the caller's environment can't redirect the
  // state directory. stderr goes to a file, which keeps it out of the captured pane.
  ASSERT_EQ(testutil::Run("LANG=C.UTF-8 " + tmux + " new-session -d -x 100 -y 30 'exec env -u XDG_STATE_HOME HOME=" +
                          dir.path + "/home LANG=C.UTF-8 " + bin + " < /dev/null 2>" + dir.path + "/stderr'")
                .status,
            0);
  auto screen = [&] { return testutil::Run(tmux + " capture-pane -p").out; };
  auto waitFor = [&](const std::string& text) {
    // The program draws in its own time, so the screen is polled rather than read once.
    return testutil::Eventually([&] { return screen().find(text) != std::string::npos; });
  };
  // The Public tab is offered to a host only, so seeing its label also shows that the stored token
  // was loaded. Only then does 4 pick this tab.
  ASSERT_TRUE(waitFor("Public")) << screen();
  testutil::Run(tmux + " send-keys 4");
  ASSERT_TRUE(waitFor("Relay port  :40123 (TCP + UDP)")) << screen();
  EXPECT_NE(screen().find("Domain      pub.example.net"), std::string::npos);
  // j moves from HTTPS to TCP, and Enter opens its form; the digits wait until the form is on
  // screen.
  testutil::Run(tmux + " send-keys j Enter");
  ASSERT_TRUE(waitFor("tcp target")) << screen();
  testutil::Run(tmux + " send-keys 8 0 8 0 Enter");
  EXPECT_TRUE(waitFor("▸ TCP       127.0.0.1:8080   raw TCP on the relay port")) << screen();
  // The page can show a new target before the file is written, so the file is polled separately.
  EXPECT_TRUE(testutil::Eventually([&] {
    auto saved = base::ReadFile(state + "/public.json");
    return saved && saved->find("\"tcp_target\": \"127.0.0.1:8080\"") != std::string::npos;
  })) << screen();
  std::cout << "screen of the Public tab:\n" << screen();
}

}  // namespace
}  // namespace tui
