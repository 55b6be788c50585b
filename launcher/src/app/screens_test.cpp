// The picker and the update screen driven headless: keys in, phases,
// results and the drawn screen out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "launcher/src/app/identities.h"
#include "launcher/src/app/picker.h"
#include "launcher/src/app/update_screen.h"
#include "platform/term/testing.h"
#include "tests/testutil.h"

namespace launcher {
namespace {
using term::KeyType;
using term::testing::Driver;
using term::testing::Key;
using term::testing::Runes;

// With the Ascii profile styled text carries no colour codes, so RenderBar's result can be
// compared with a plain string.
Styles Plain() { return MakeStyles(std::make_shared<term::Renderer>(term::Profile::Ascii)); }

// The rows as text, without their SGR sequences.
std::string Joined(const std::vector<std::string>& rows) {
  std::string s;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      // Skips from ESC [ to the next 'm', and the loop's own step then passes the 'm'. A sequence
      // without an 'm' drops the rest of its row. A sequence of another kind would swallow text up
      // to the next 'm', so this suits SGR only.
      if (r[i] == '\x1b' && i + 1 < r.size() && r[i + 1] == '[') {
        i = r.find('m', i);
        if (i == std::string::npos) break;
        continue;
      }
      s += r[i];
    }
    // Every row ends in a newline, the last one too, so a search can pin text to the end of a row.
    s += "\n";
  }
  return s;
}

// Makes a new key pair on each call, so fingerprints and ports differ from run to run and tests
// must derive them. The check is an EXPECT because a gtest ASSERT cannot be used in a function
// that returns a value.
identity::Identity MakeId(const std::string& nick) {
  auto id = identity::Generate();
  EXPECT_TRUE(id);
  id->Nickname = nick;
  id->Palette = "green";
  return *id;
}

// A picker over two identities and one remote, in a fresh data folder.
struct PickerFixture : ::testing::Test {
  // Must stay above d: members are built in the order declared, and d takes the folder's path as
  // well as a and b.
  testutil::TempDir dir{"picker"};
  identity::Identity a = MakeId("alice"), b = MakeId("");
  Driver<PickerModel> d{NewPickerModel(Plain(), dir.path, "127.0.0.1", {a, b}, {Remote{"dev", "box", 2222}}, ""), 80,
                        30};
  // Sends the messages one by one, so each key acts on the state the one before it left.
  void Keys(std::initializer_list<term::Msg> ks) {
    for (const auto& k : ks) d.Step(k);
  }
};

// The rows are alice at 0, the nameless identity at 1 and the remote at 2. Two steps down from the
// start therefore reach the remote, and moving up from row 0 stays there.
TEST_F(PickerFixture, ChoosesAnIdentityOrARemote) {
  struct Case {
    const char* name;
    std::vector<term::Msg> keys;
    int chosenIdentity;  // -1: none
    bool remote, quit;
  };
  const std::vector<Case> cases = {
      {"enter on the first row", {Key(KeyType::Enter)}, 0, false, false},
      {"j then enter", {Runes("j"), Key(KeyType::Enter)}, 1, false, false},
      {"down twice reaches the remote", {Key(KeyType::Down), Key(KeyType::Down), Key(KeyType::Enter)}, -1, true, false},
      {"k stops at the top", {Runes("k"), Key(KeyType::Up), Key(KeyType::Enter)}, 0, false, false},
      {"q leaves", {Runes("q")}, -1, false, true},
      {"ctrl+c leaves", {Key(KeyType::CtrlC)}, -1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh picker for each case, since every case ends its program.
    Driver<PickerModel> p(NewPickerModel(Plain(), dir.path, "127.0.0.1", {a, b}, {Remote{"dev", "box", 2222}}, ""));
    for (const auto& k : c.keys) p.Step(k);
    // The driver's Quit is true however the picker ends; the model's own Quit is true only when
    // the user left without choosing.
    EXPECT_TRUE(p.Quit());
    auto& m = p.Model();
    EXPECT_EQ(m.Quit, c.quit);
    EXPECT_EQ(m.ChosenRemote.has_value(), c.remote);
    if (c.remote) {
      EXPECT_EQ(*m.ChosenRemote, (Remote{"dev", "box", 2222}));
    }
    // An ASSERT, because the lines below read the optional.
    ASSERT_EQ(m.Chosen.has_value(), c.chosenIdentity >= 0);
    if (c.chosenIdentity >= 0) {
      EXPECT_EQ(*m.Chosen, c.chosenIdentity == 0 ? a : b);
    }
  }
}

TEST_F(PickerFixture, ListShowsRowsDotsAndHints) {
  std::string fpB = identity::Fingerprint(b.Ed25519Public);
  // The probe's answer is handed in directly, so no port has to be open. Only the second identity
  // is marked, which leaves alice with the hollow dot.
  d.Step(RunningMsg{{{fpB, true}}});
  std::string s = Joined(d.Screen());
  EXPECT_NE(s.find("◆ LANTERNWEIR"), std::string::npos) << s;
  EXPECT_NE(s.find("▸ ○  alice"), std::string::npos) << s;
  EXPECT_NE(s.find("green"), std::string::npos) << s;
  // A nameless identity shows its short fingerprint, running with a full dot.
  EXPECT_NE(s.find("●  " + fpB.substr(0, 8)), std::string::npos) << s;
  EXPECT_NE(s.find("running"), std::string::npos) << s;
  EXPECT_NE(s.find("ssh box:2222"), std::string::npos) << s;
  EXPECT_NE(s.find("+ new identity"), std::string::npos);
  EXPECT_NE(s.find("+ add remote"), std::string::npos);
  // The cursor is still on an identity; the hint appears once two steps down put it on the remote.
  EXPECT_EQ(s.find("x remove"), std::string::npos);
  Keys({Runes("j"), Runes("j")});
  EXPECT_NE(Joined(d.Screen()).find("x remove"), std::string::npos);
  // The separator is width - 4 wide, never more than 60.
  d.Resize(30, 30);
  // At 30 columns the line is 26 cells. The spaces before and the newline after pin the length
  // exactly: a longer or shorter line would not match.
  EXPECT_NE(Joined(d.Screen()).find("  " + std::string() + [] {
    std::string s;
    for (int i = 0; i < 26; ++i) s += "─";
    return s;
  }() + "\n"), std::string::npos);
}

TEST_F(PickerFixture, CreatesAnIdentityWithThePickedPalette) {
  Keys({Runes("n")});
  EXPECT_EQ(d.Model().phase, PickerPhase::Nick);
  Keys({Key(KeyType::Enter)});  // a blank nickname goes nowhere
  EXPECT_EQ(d.Model().phase, PickerPhase::Nick);
  // Left puts the cursor before "d", Backspace takes the "e" and "o" goes in its place, giving
  // "zod". Right moves past the "d", so "!" lands at the end.
  Keys({Runes("zed"), Key(KeyType::Left), Key(KeyType::Backspace), Runes("o"), Key(KeyType::Right), Runes("!")});
  EXPECT_EQ(d.Model().InputText(), "zod!");
  Keys({Key(KeyType::Enter)});
  EXPECT_EQ(d.Model().phase, PickerPhase::Theme);
  std::string s = Joined(d.Screen());
  EXPECT_NE(s.find("new identity (2/2)"), std::string::npos) << s;
  EXPECT_NE(s.find("● terminal   ○ cyan"), std::string::npos) << s;
  // Three steps right and one left end on index 2. Esc returns to the nickname, and the two Enters
  // below accept it and then the palette, so the result "magenta" shows that the palette cursor
  // survives the way back.
  Keys({Runes("l"), Runes("l"), Key(KeyType::Right), Key(KeyType::Left), Key(KeyType::Esc)});
  EXPECT_EQ(d.Model().phase, PickerPhase::Nick);
  EXPECT_EQ(d.Model().InputText(), "zod!");
  Keys({Key(KeyType::Enter), Key(KeyType::Enter)});
  ASSERT_TRUE(d.Quit());
  ASSERT_TRUE(d.Model().Chosen);
  EXPECT_EQ(d.Model().Chosen->Nickname, "zod!");
  EXPECT_EQ(d.Model().Chosen->Palette, "magenta");
  // Reads the folder again to prove the identity was saved. It is the only one there, as a and b
  // were only handed to the picker and never written.
  auto listed = ListIdentities(dir.path);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], *d.Model().Chosen);
}

TEST_F(PickerFixture, AddsAndRemovesRemotes) {
  // A target that does not parse keeps the phase and the typed text, and shows ParseRemote's
  // error.
  Keys({Runes("r"), Runes("box:0"), Key(KeyType::Enter)});
  EXPECT_EQ(d.Model().phase, PickerPhase::RemoteAddr);
  EXPECT_NE(Joined(d.Screen()).find("! port in \"box:0\""), std::string::npos);
  // "box:0" is five characters, so five Backspaces empty the field before the next target is
  // typed.
  for (int i = 0; i < 5; ++i) Keys({Key(KeyType::Backspace)});
  Keys({Runes("alice@new:22"), Key(KeyType::Enter)});
  ASSERT_EQ(d.Model().phase, PickerPhase::RemoteName);
  EXPECT_TRUE(d.Model().createErr.empty());
  std::string s = Joined(d.Screen());
  EXPECT_NE(s.find("ssh target  alice@new"), std::string::npos) << s;
  EXPECT_NE(s.find("e.g. www-dev (enter keeps the target)"), std::string::npos) << s;
  Keys({Key(KeyType::Esc)});  // back with the target as Display shows it
  // Port 22 was typed but is the default, so Display leaves it out; parsing the shorter text again
  // gives the same remote.
  EXPECT_EQ(d.Model().InputText(), "alice@new");
  Keys({Key(KeyType::Enter), Key(KeyType::Enter)});  // no name: the target is the name
  ASSERT_EQ(d.Model().phase, PickerPhase::Pick);
  ASSERT_EQ(d.Model().remotes.size(), 2u);
  EXPECT_EQ(d.Model().remotes[1], (Remote{"alice@new", "alice@new", 22}));
  // Two identities and "dev" fill rows 0 to 2, so the cursor has moved to the new remote.
  EXPECT_EQ(d.Model().cursor, 3);
  auto saved = LoadRemotes(dir.path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 2u);

  // x on a remote row removes it and saves; on an identity row it does nothing.
  Keys({Runes("x")});
  EXPECT_EQ(d.Model().remotes.size(), 1u);
  // The cursor keeps its row, which now lies just past the last remote, on the first of the two
  // closing rows.
  EXPECT_EQ(d.Model().cursor, 3);
  // Two steps up from row 3 reach row 1, an identity.
  Keys({Runes("k"), Runes("k"), Runes("x")});
  EXPECT_EQ(d.Model().remotes.size(), 1u);
  saved = LoadRemotes(dir.path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (std::vector<Remote>{{"dev", "box", 2222}}));
}

// With neither identities nor remotes the list is skipped. The hint line then offers no way back,
// and Esc must not lead to an empty list.
TEST(Picker, OpensOnTheNicknameWhenThereIsNothingToPick) {
  testutil::TempDir dir("picker-empty");
  Driver<PickerModel> d(NewPickerModel(Plain(), dir.path, "127.0.0.1", {}, {}, "lanternweir://h.example"));
  EXPECT_EQ(d.Model().phase, PickerPhase::Nick);
  EXPECT_NE(Joined(d.Screen()).find("enter next   ctrl+c quit"), std::string::npos);
  d.Step(Key(KeyType::Esc));  // nowhere to go back to
  EXPECT_EQ(d.Model().phase, PickerPhase::Nick);
}

// Runs the real probe against one identity with an open port and one without.
TEST(Picker, ProbeMarksAnsweringIdentities) {
  testutil::TempDir dir("probe");
  // An identity whose IPC port answers on loopback.
  identity::Identity live;
  int fd = -1;
  uint16_t port = 0;
  // The port follows from the public key, so a port that is already taken calls for a new identity
  // and not a second try with the same one.
  for (int i = 0; i < 20 && fd < 0; ++i) {
    live = MakeId("live");
    port = identity::IPCPort(live.Ed25519Public);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Listening is enough: the kernel completes connections from the backlog, so the test needs no
    // accept and no thread.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ASSERT_GE(fd, 0) << "no free port among 20 fresh identities";
  identity::Identity idle = MakeId("idle");
  Driver<PickerModel> d(NewPickerModel(Plain(), dir.path, "127.0.0.1", {live, idle}, {}, ""));
  // The socket must stay open until the probe has run, so it is closed only after this.
  d.Run(d.Init());
  ::close(fd);
  EXPECT_TRUE(d.Model().running.contains(identity::Fingerprint(live.Ed25519Public)));
  // Together with the check above, a size of one proves that the idle identity was left out.
  EXPECT_EQ(d.Model().running.size(), 1u);
}

// Covers rounding, the limits of the bar and totals that are not known. The result is compared
// whole, with its indent, label and padding.
TEST(RenderBar, WidthsFractionsAndMissingTotals) {
  auto st = Plain();
  struct Case {
    int64_t done, total;
    int width;
    int filled, cells;
    const char* tail;
  };
  // Fractions round down: 1023 of 1024 fills 35 of 36 cells and reads 99%. Going past the total
  // stops at a full bar and 100%. A total of 0 or -1 leaves the bar empty and shows whole
  // kilobytes, so 5000 bytes read as 4 KB and 1000 as 0 KB. The bar has 36 cells at 60 columns, 10
  // at 30 and 40 at 100.
  const Case cases[] = {
      {512, 1024, 60, 18, 36, "   50%"}, {1023, 1024, 60, 35, 36, "   99%"}, {2000, 1024, 60, 36, 36, "  100%"},
      {0, 1024, 30, 0, 10, "    0%"},    {1, 2, 100, 20, 40, "   50%"},     {5000, -1, 60, 0, 36, "  4 KB"},
      {1000, 0, 60, 0, 36, "  0 KB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.total) + " at " + std::to_string(c.width));
    std::string bar;
    for (int i = 0; i < c.filled; ++i) bar += "█";
    for (int i = c.filled; i < c.cells; ++i) bar += "░";
    EXPECT_EQ(RenderBar(st, "Downloading", c.done, c.total, c.width), "  Downloading  " + bar + c.tail);
  }
}

// Leaves the phase at its default, which the first test shows to be the wait for the app to close.
// canRun decides how a failure ends.
UpdateModel NewScreen(bool canRun, std::string version = "1.2.0") {
  UpdateModel m;
  m.st = Plain();
  m.appName = "LanternWeir";
  m.version = std::move(version);
  m.canRun = canRun;
  return m;
}

TEST(UpdateScreen, PhasesFollowTheInstall) {
  Driver<UpdateModel> d(NewScreen(false), 60, 12);
  std::string s = Joined(d.Screen());
  EXPECT_NE(s.find("Updating LanternWeir  →  v1.2.0"), std::string::npos) << s;
  EXPECT_NE(s.find("Waiting for LanternWeir to close…"), std::string::npos) << s;
  d.Step(Key(KeyType::Enter));  // keys do nothing while installing
  EXPECT_FALSE(d.Quit());
  d.Step(UpdDlProgressMsg{512, 1024});
  s = Joined(d.Screen());
  EXPECT_NE(s.find("Downloading"), std::string::npos);
  EXPECT_NE(s.find(" 50%"), std::string::npos);
  EXPECT_EQ(s.find("Extracting"), std::string::npos);
  // A total of -1 gives no percentage, so 2048 bytes show as 2 KB. The download bar stays on
  // screen above the new one.
  d.Step(UpdExProgressMsg{2048, -1});
  s = Joined(d.Screen());
  EXPECT_NE(s.find("Downloading"), std::string::npos);
  EXPECT_NE(s.find("Extracting "), std::string::npos);
  EXPECT_NE(s.find("2 KB"), std::string::npos);
  // Success ends the screen without a key.
  d.Step(UpdDoneMsg{});
  EXPECT_TRUE(d.Quit());
  EXPECT_EQ(d.Model().phase, UpdPhase::Done);
}

// When canRun is set a failure goes on by itself after a pause; otherwise it stays until a key is
// pressed. The error remains in the model either way, for the caller to read.
TEST(UpdateScreen, FailureWaitsForAKeyOrGoesOnByItself) {
  struct Case {
    bool canRun;
    const char* hint;
  };
  for (const Case& c : {Case{true, "enter continue"}, Case{false, "q quit"}}) {
    SCOPED_TRACE(c.hint);
    Driver<UpdateModel> d(NewScreen(c.canRun), 60, 12);
    d.Step(UpdDlProgressMsg{1, 10});
    d.Step(UpdErrMsg{base::Error("download: connection reset")});
    std::string s = Joined(d.Screen());
    EXPECT_NE(s.find("! download: connection reset"), std::string::npos) << s;
    EXPECT_NE(s.find(c.hint), std::string::npos) << s;
    // Four seconds and then one more put the end of the pause after the fourth second and no later
    // than the fifth.
    d.Advance(std::chrono::seconds(4));
    EXPECT_FALSE(d.Quit());
    d.Advance(std::chrono::seconds(1));
    EXPECT_EQ(d.Quit(), c.canRun);
    // This key matters for the case that cannot run; the other has already quit.
    d.Step(Runes("x"));
    EXPECT_TRUE(d.Quit());
    ASSERT_TRUE(d.Model().err);
    EXPECT_EQ(d.Model().err->Text(), "download: connection reset");
  }
}

// Starts in the failed phase with no version, as when the check fails before a version is known.
TEST(UpdateScreen, CheckFailureScreenAndWrappedErrors) {
  UpdateModel m = NewScreen(true, "");
  m.phase = UpdPhase::Failed;
  m.err = base::Error("manifest signature: the signature does not match the manifest bytes at all");
  Driver<UpdateModel> d(std::move(m), 30, 14);
  // No UpdErrMsg arrives here to start the pause, so Init has to do it; before Init runs there
  // must be no timer.
  EXPECT_EQ(d.PendingTimers(), 0u);
  d.Run(d.Init());  // the failed phase starts its own pause
  EXPECT_EQ(d.PendingTimers(), 1u);
  std::string s = Joined(d.Screen());
  std::vector<std::string> rows;
  // Cuts at each newline; since Joined ends every row with one, no row is lost.
  for (size_t a = 0, b; (b = s.find('\n', a)) != std::string::npos; a = b + 1) rows.push_back(s.substr(a, b - a));
  EXPECT_NE(s.find("Updating LanternWeir\n"), std::string::npos) << s;
  EXPECT_EQ(s.find("→"), std::string::npos);
  // Wrapped at 26 columns, each line indented by two spaces.
  int errLines = 0;
  for (const auto& r : rows) {
    if (r.find("manifest") != std::string::npos || r.find("bytes") != std::string::npos) {
      ++errLines;
      EXPECT_TRUE(r.starts_with("  ")) << r;
      // Counts from the first character that is not a space, so the indent is left out. The
      // message is plain ASCII, so bytes equal columns.
      EXPECT_LE(r.size() - r.find_first_not_of(' '), 26u + 2) << r;
    }
  }
  // A message cut off at the edge instead of wrapped would match on one row only.
  EXPECT_GE(errLines, 2) << s;
}

}  // namespace
}  // namespace launcher
