// ctrl+c, ctrl+v and the copy view with clipboard tools that are small
// programs of the test's own: one keeps what it is given, one prints a
// scripted text, one fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/file.h"
#include "platform/term/testing.h"
#include "tests/testutil.h"
#include "tui/fake_app.h"

namespace tui {
namespace {

using term::KeyType;
using term::testing::Key;
using term::testing::Runes;
using Driver = term::testing::Driver<Model>;

struct Rig {
  testutil::TempDir dir{"tuicopy"};
  // Stays ahead of d, whose initializer fills this app's state and builds the model on it.
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  Driver d;
  explicit Rig(int w = 100, bool remote = false)
      : d(
            [&] {
              app->state.Token = std::make_shared<core::InfraToken>();
              app->state.Identity = std::make_shared<identity::Identity>(*identity::Generate());
              app->state.Channels = {testing::Chan(7, "games")};
              Model m = NewModelFor(app, std::make_shared<const term::Renderer>(term::Profile::Ascii));
              m.remote = remote;
              return m;
            }(),
            w, 24) {
    script("copy", "cat > " + dir.path + "/clip");
    script("paste", "cat " + dir.path + "/clip");
    script("fail", "exit 1");
    // The first list holds the commands that write the clipboard, the second those that read it.
    M().clipTools = {{{dir.path + "/copy"}}, {{dir.path + "/paste"}}};
    // A plain file stands in for the terminal device.
    M().clipTty = dir.path + "/tty";
    // Creates the file empty, so a later check can tell a terminal that was never written to from
    // a file that is missing.
    std::ofstream(M().clipTty).flush();
  }
  void script(const std::string& name, const std::string& body) {
    std::string p = dir.path + "/" + name;
    // The unnamed stream closes at the end of this statement, so the script is complete on disk
    // before anything runs it.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  Model& M() { return d.Model(); }
  std::string Clip() { return base::ReadFile(dir.path + "/clip").value_or("<none>"); }
  void SetClip(const std::string& s) { std::ofstream(dir.path + "/clip", std::ios::binary) << s; }
  void CtrlC() { d.Step(Key(KeyType::CtrlC)); }
  void CtrlV() { d.Step(Key(KeyType::CtrlV)); }
  std::string LastLog() { return M().logs.empty() ? "" : M().logs.back().text; }
};

TEST(Copy, CtrlCCopiesTheSelection) {
  struct Row {
    const char* name;
    // Prepares the selection just before the key is pressed. A row with an empty text expects
    // CopyContextual to find nothing.
    std::function<void(Model&)> set;
    std::string text, label;
  } rows[] = {
      {"host, no selection", [](Model& m) { m.SetRootTab(screenHost); }, "", ""},
      {"host channel",
       [](Model& m) {
         m.SetRootTab(screenHost);
         m.hostedCursor = 0;
       },
       "games", "channel name"},
      {"join in-flight",
       [](Model& m) {
         m.SetRootTab(screenJoin);
         m.inFlightJoin = {{"tok-123", "a.example", "", 0, 0, false, 0}};
         // On this tab the cursor counts joins in flight first, then sessions, then history. With
         // one join in flight, 0 is that join; in the next row there is none, so 0 is the first
         // session.
         m.joinedCursor = 0;
       },
       "tok-123", "invite token"},
      {"join session",
       [](Model& m) {
         m.SetRootTab(screenJoin);
         m.joinedSessions = {testing::Session("b.example", 3, "lobby")};
         m.joinedCursor = 0;
       },
       "b.example #lobby", "channel"},
      {"log line with a link",
       [](Model& m) {
         m.SetRootTab(screenLogs);
         // The entry has both a text and a link, and the link is what gets copied.
         m.logs = {{base::Now(), "invite ready", 0, "", "lanternweir://x"}};
         m.logCursor = 0;
       },
       "lanternweir://x", "log line"},
      {"log cursor out of range",
       [](Model& m) {
         m.SetRootTab(screenLogs);
         // Lies beyond the log, so the range check in CopyContextual falls through to the empty
         // pair instead of reading the entry.
         m.logCursor = 5;
       },
       "", ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    r.set(rig.M());
    rig.CtrlC();
    if (r.text.empty()) {
      EXPECT_EQ(rig.LastLog(), "* nothing selected to copy");
      EXPECT_EQ(rig.Clip(), "<none>");
    } else {
      EXPECT_EQ(rig.LastLog(), "* copied " + r.label + " to clipboard");
      EXPECT_EQ(rig.Clip(), r.text);
      // The terminal got the selection sequence too.
      EXPECT_EQ(base::ReadFile(rig.dir.path + "/tty").value_or(""), desktop::Osc52(r.text));
    }
    // Ctrl+c copies in place; it must not open the copy view.
    EXPECT_NE(rig.M().NavTop().kind, screenCopy);
  }
}

TEST(Copy, FailedToolAndRemoteSessionLogTheFailure) {
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "failing tool");
    Rig rig(100, remote);
    // Gives two candidates that can't succeed, one exiting with 1 and one that does not exist. In
    // the remote case the working tools stay set, so the untouched clip shows that they were not
    // run.
    if (!remote) rig.M().clipTools.write = {{rig.dir.path + "/fail"}, {rig.dir.path + "/missing"}};
    rig.M().SetRootTab(screenHost);
    rig.M().hostedCursor = 0;
    rig.CtrlC();
    EXPECT_EQ(rig.LastLog(), "* copy failed — pbcopy/pbpaste not found in PATH (this should never happen on macOS)");
    EXPECT_EQ(rig.Clip(), "<none>");
    // A served session never writes this machine's terminal either.
    if (remote) {
      EXPECT_EQ(base::ReadFile(rig.dir.path + "/tty").value_or("?"), "");
    }
  }
}

TEST(Paste, CtrlVInsertsAtTheCursor) {
  struct Row {
    const char* name;
    std::string before;
    // Cursor and pos count characters, not bytes: in "éy" position 1 is after the two-byte "é",
    // and pasting "ab" there moves it to 3.
    int cursor;
    std::string clip;
    // The limit row starts with 250 characters and pastes 6 at the front. That makes 256, so the
    // last 3 of the old text are cut to fit 253 and the paste stays whole.
    std::string after;
    int pos;
  } rows[] = {
      {"between x and y", "xy", 1, "ab", "xaby", 3},
      {"after a multi-byte character", "éy", 1, "ab", "éaby", 3},
      {"trailing line feeds dropped", "", 0, "ab\n\n", "ab", 2},
      {"carriage return kept (as a blank)", "", 0, "ab\r\n", "ab ", 3},
      {"control characters removed", "", 0, "a\x1b]52;c;eA==\x07" "b\x7f" "c", "a]52;c;eA==bc", 13},
      {"limit cuts the end", std::string(250, 'x'), 0, "abcdef", "abcdef" + std::string(247, 'x'), 6},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    // Opening the form gives its input the focus, and PasteIntoFocusedField needs a focused input
    // to paste into.
    rig.d.Step(Runes("d"));  // the domain form (253 characters)
    ASSERT_EQ(rig.M().modal.kind, modalDomain);
    rig.M().domainInput.SetValue(r.before);
    rig.M().domainInput.SetCursor(r.cursor);
    rig.SetClip(r.clip);
    rig.CtrlV();
    EXPECT_EQ(rig.M().domainInput.Value(), r.after);
    EXPECT_EQ(rig.M().domainInput.Position(), r.pos);
    EXPECT_EQ(rig.M().modal.kind, modalDomain);  // the key went no further
  }
}

TEST(Paste, NothingToPasteIntoOrFromLogsTheFailure) {
  // PasteIntoFocusedField answers false for each of these causes, so PasteKey logs one message
  // that names both possibilities.
  const std::string failed =
      "* paste failed — no focused field or pbcopy/pbpaste not found in PATH (this should never happen on macOS)";
  {
    Rig rig;  // no input has focus
    rig.SetClip("abc");
    rig.CtrlV();
    EXPECT_EQ(rig.LastLog(), failed);
  }
  {
    Rig rig;  // an empty clipboard
    rig.d.Step(Runes("d"));
    // Trailing line feeds are dropped on reading, so this clipboard counts as empty.
    rig.SetClip("\n");
    rig.CtrlV();
    EXPECT_EQ(rig.LastLog(), failed);
    EXPECT_EQ(rig.M().domainInput.Value(), "");
  }
  {
    Rig rig(100, true);  // a served session reads no clipboard of this machine
    rig.d.Step(Runes("d"));
    rig.SetClip("abc");
    rig.CtrlV();
    EXPECT_EQ(rig.LastLog(), failed);
    EXPECT_EQ(rig.M().domainInput.Value(), "");
  }
}

TEST(CopyView, PiecesFollowTheWidth) {
  struct Row {
    int width;
    // A piece is width - 4 but at least 20. For 45 letters, width 30 gives 26 and 19; width 10
    // falls back to 20, 20 and 5; width 100 fits them in one.
    std::vector<size_t> pieces;
  } rows[] = {{30, {26, 19}}, {10, {20, 20, 5}}, {100, {45}}};
  std::string text;
  for (int i = 0; i < 45; i++) text += char('a' + i % 26);
  for (auto& r : rows) {
    SCOPED_TRACE(r.width);
    Rig rig(r.width);
    rig.M().copyViewText = text;
    std::vector<size_t> got;
    std::string v = rig.M().ViewCopyView();
    for (size_t at = 0; at < v.size();) {
      size_t nl = v.find('\n', at);
      std::string line = v.substr(at, nl - at);
      at = nl + 1;
      // The blank line ends the text; the hints below it are not pieces.
      if (line.empty()) break;
      // Takes off the two blanks of the indent.
      got.push_back(line.size() - 2);
    }
    EXPECT_EQ(got, r.pieces);
  }
  // An empty text still draws one indented line, because the loop in ViewCopyView runs its body
  // before testing.
  Rig empty;
  EXPECT_EQ(empty.M().ViewCopyView().substr(0, 3), "  \n");
}

TEST(CopyView, OpensWithMouseOffAndAnyKeyReturns) {
  Rig rig;
  rig.M().SetRootTab(screenLogs);
  rig.M().logs = {{base::Now(), "line one", 0, "", ""}};
  rig.M().logCursor = 0;
  // EnterCopyView pushes the frame itself and returns the clipboard task and the mouse change as a
  // command, so neither happens until the driver runs it.
  rig.d.Run(rig.M().EnterCopyView("line one"));  // the framework runs the clipboard task
  EXPECT_EQ(rig.M().NavTop().kind, screenCopy);
  EXPECT_FALSE(rig.d.MouseOn());
  EXPECT_EQ(rig.Clip(), "line one");
  EXPECT_NE(rig.d.View().find("press any key to return"), std::string::npos);
  // Leaving this way pops the frame, clears the text and turns mouse reporting back on.
  rig.d.Step(Runes("x"));
  EXPECT_EQ(rig.M().NavTop().kind, screenLogs);
  EXPECT_EQ(rig.M().copyViewText, "");
  EXPECT_TRUE(rig.d.MouseOn());
}

TEST(CopyView, BreadcrumbJumpKeepsTheText) {
  Rig rig;
  rig.M().SetRootTab(screenLogs);
  rig.M().PushFrame(Frame(screenLogDetail, screenLogs, 0));
  rig.d.Run(rig.M().EnterCopyView("kept"));
  // Left and Enter go back along the breadcrumb instead of closing the view with a key. The text
  // is kept and mouse reporting is still off afterwards.
  rig.d.Step(Key(KeyType::Left));
  rig.d.Step(Key(KeyType::Enter));
  EXPECT_EQ(rig.M().NavTop().kind, screenLogDetail);
  EXPECT_EQ(rig.M().copyViewText, "kept");
  EXPECT_FALSE(rig.d.MouseOn());
}

TEST(CopyView, ClipboardTaskReportsWhateverTheOutcome) {
  Rig rig;
  // Has to come before ClipboardCmd, which copies the tools when the command is made.
  rig.M().clipTools.write = {{rig.dir.path + "/fail"}};
  term::Cmd c = rig.M().ClipboardCmd("abc");
  ASSERT_EQ(c.kind, term::Cmd::Kind::Func);
  // Calls the task directly. The tool's failure is ignored and the message still brings the text
  // back.
  term::Msg m = c.fn();
  ASSERT_TRUE(m.Is<ClipboardMsg>());
  EXPECT_EQ(m.Get<ClipboardMsg>()->text, "abc");
}

}  // namespace
}  // namespace tui
