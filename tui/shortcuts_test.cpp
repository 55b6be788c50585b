// Shortcut list and launch screen through the headless driver, over real
// channel folders the test writes: what each list draws for a host and a
// joiner, the keys and clicks, the parameters a launch will use, and the
// CmdRunShortcut records that reach the core.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/file.h"
#include "channel/store.h"
#include "core/app.h"
#include "filepool/pool.h"
#include "platform/term/testing.h"
#include "tests/testutil.h"
#include "tui/fake_app.h"

namespace tui {
namespace {

using namespace std::chrono_literals;
using term::KeyType;
using term::testing::Key;
using term::testing::Runes;
using testing::Chan;
using testing::FakeApp;
using testing::Session;
using Driver = term::testing::Driver<Model>;

// An App whose data directory is a real folder.
class DirApp : public FakeApp {
 public:
  // DataDir() reads this on each call, so a test can repoint it while the model is running; the
  // empty-folder test sets it to "" and expects the list to go blank.
  std::string dir;
  std::string DataDir() const override { return dir; }
};

// Turns a key's name into the message the driver steps with. A string missing from the table is
// sent as typed text, which is how "j", "k" and "e" work; a misspelled name such as "pgdn" would
// therefore be typed rather than rejected.
term::KeyMsg named(const std::string& k) {
  static const std::map<std::string, KeyType> types = {
      {"enter", KeyType::Enter}, {"esc", KeyType::Esc}, {"up", KeyType::Up},     {"down", KeyType::Down},
      {"home", KeyType::Home},   {"end", KeyType::End}, {"pgup", KeyType::PgUp}, {"pgdown", KeyType::PgDown}};
  auto it = types.find(k);
  return it != types.end() ? Key(it->second) : Runes(k);
}

// Text without its SGR escapes.
std::string plain(const std::string& s) {
  // Copies everything except ESC [ ... m runs. After such a run i stands on the 'm' and the loop's
  // own increment steps past it. A run with no closing 'm' ends the copy, dropping the rest of the
  // text.
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i = s.find('m', i);
      if (i == std::string::npos) break;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Names the running system as the only platform, so a binary built with this line counts as
// supported wherever the tests run. The path goes into the JSON as it is, so it must hold nothing
// that needs escaping.
std::string platformLine(const std::string& path) {
  return "\"platforms\": {\"" + std::string(filepool::PlatformName()) + "\": {\"path\": \"" + path + "\"}}";
}

// Six shortcuts: one of each kind, two binaries this system cannot run, one
// the host keeps for itself.
std::string sixShortcuts() {
  // The order matters to the tests: "server" is third and is reached with two "j" keys, and the
  // host-only entry is last so that dropping the final row gives the joiner's list. The comment
  // inside the array is deliberate input: the reader has to accept it for the rows to appear.
  return R"([
  // the files everyone works on
  {"name": "open docs", "type": "folder", "path": "docs"},
  {"name": "site", "type": "url", "url": "https://example.net/"},
  {"name": "server", "type": "binary", )" +
         platformLine("bin/server") + R"(, "params": [
     {"key": "port", "type": "int", "label": "Listen port", "default": 8080, "min": 1, "max": 65535},
     {"key": "workers", "type": "int", "default": 4, "min": 0},
     {"key": "budget", "type": "int", "default": 1, "max": 2500000},
     {"key": "seed", "type": "int", "default": 7},
     {"key": "level", "type": "enum", "label": "Level", "default": "low", "options": ["low", "high"]},
     {"key": "mode", "type": "enum", "default": "a"},
     {"key": "name", "type": "string", "label": "Name", "default": "world"}]},
  {"name": "tool", "type": "binary", "platforms": {"plan9": {"path": "tool"}}},
  {"name": "bare", "type": "binary"},
  {"name": "secret", "type": "folder", "path": "private", "host_only": true}
])";
}

// One console with the shortcut list opened on top of it, driven without a terminal. The clock
// hook set in the constructor captures this, so a Rig has to stay where it was built. Members are
// destroyed in reverse order, so the driver and its model go before the temporary folder and the
// app they use.
struct Rig {
  std::shared_ptr<DirApp> app = std::make_shared<DirApp>();
  testutil::TempDir data{"tuishortcuts"};
  std::unique_ptr<Driver> d;
  std::string hostedDir, joinedDir;

  // A console of `from` (hosted channel 3 "games" or joined channel 5 of
  // far.example.net) with its shortcut list on top.
  explicit Rig(int from, int h = 30) {
    // The folder, token, identity and channels are all put in the app before NewModelFor is called
    // with it, so the model starts from a complete state.
    app->dir = data.path;
    hostedDir = filepool::HostedDir(data.path, 3);
    joinedDir = filepool::JoinedDir(data.path, "far.example.net", 5);
    app->state.Token = std::make_shared<core::InfraToken>();
    app->state.Identity = std::make_shared<identity::Identity>(*identity::Generate());
    app->state.Channels = {Chan(3, "games")};
    Model m = NewModelFor(app, std::make_shared<const term::Renderer>(term::Profile::Ascii));
    m.clipTools = {};
    m.clipTty = "";
    m.joinedSessions = {Session("far.example.net", 5, "music")};
    d = std::make_unique<Driver>(std::move(m), 80, h);
    // Ties the model's monotonic clock to the driver's. Advance() then decides how far apart two
    // clicks are, and the mouse test doesn't depend on real time.
    M().monoNow = [this] { return d->Now(); };
    (void)M().DoOpenConsole(from, 0);  // the input's blink is not run here
    // Typed into the console opened just above, so each test begins on the list screen with the
    // console beneath it, and "esc" has somewhere to return to.
    Line("/launch");
  }
  Model& M() { return d->Model(); }
  // Sends one message per byte and then Enter, so the text must be ASCII; a multibyte character
  // would arrive in pieces.
  void Line(const std::string& s) {
    for (char c : s) d->Step(Runes(std::string(1, c)));
    d->Step(Key(KeyType::Enter));
  }
  void Keys(const std::vector<std::string>& keys) {
    for (auto& k : keys) d->Step(named(k));
  }
  void Write(const std::string& dir, const std::string& name, const std::string& text) {
    // A failed ASSERT leaves only this helper, not the calling test, which goes on without the
    // file.
    ASSERT_TRUE(base::MkdirAll(dir, 0755));
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the next drawing reads it. An existing file of that name is replaced, which
    // the tests use to edit a list under an open screen.
    std::ofstream(dir + "/" + name) << text;
  }
  // The content area, each line without its trailing blanks.
  std::vector<std::string> Content() {
    std::vector<std::string> out;
    // Drawn afresh on every call, so a changed file shows up without any key being pressed.
    std::string c = plain(M().RenderContent());
    size_t at = 0;
    for (;;) {
      size_t nl = c.find('\n', at);
      // Without a further newline the rest of the text is the last line. Blank lines at the end
      // are dropped afterwards, while those between other lines stay and have to be listed in the
      // expected rows.
      std::string line = c.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  // Renders each launch record as "<id> hosted |<name>" or "<id> joined <domain>|<name>" and skips
  // other commands. A hosted channel is expected to carry no domain, hence the blank right before
  // the bar in "3 hosted |s1". Records accumulate until ClearCommands().
  std::vector<std::string> Sent() {
    std::vector<std::string> v;
    for (auto& c : app->Commands())
      if (auto* r = std::get_if<core::CmdRunShortcut>(&c))
        v.push_back(std::to_string(r->ChannelID) + (r->IsHosted ? " hosted " : " joined ") + r->Domain + "|" +
                    r->Name);
    return v;
  }
};

TEST(Shortcuts, ListForHostAndJoiner) {
  // Expected on both unsupported entries: "tool" lists only another platform, and "bare" lists no
  // platforms at all.
  std::string off = "  — not supported on " + std::string(filepool::PlatformName());
  std::vector<std::string> hostRows = {
      "▸ open docs  (folder)", "> site  (url)", "> server  (binary)", "> tool  (binary)" + off,
      "> bare  (binary)" + off, "> secret  (folder)  [host-only]",
  };
  Rig host(fromHosted);
  ASSERT_EQ(host.M().NavTop(), Frame(screenShortcuts, fromHosted, 0));
  host.Write(host.hostedDir, "shortcuts.json", sixShortcuts());
  // The list was opened before the file existed, so these rows also prove that the folder is read
  // when drawing and not only when the screen opens.
  EXPECT_EQ(host.Content(), hostRows);

  // The joiner's copy of the same list leaves the host's own entry out.
  Rig joiner(fromJoined);
  joiner.Write(joiner.joinedDir, "shortcuts.json", sixShortcuts());
  // Removes "secret", the last row. The remaining five must match in text and order.
  hostRows.pop_back();
  EXPECT_EQ(joiner.Content(), hostRows);
}

TEST(Shortcuts, EmptyUnreadableAndChangingFolders) {
  std::vector<std::string> none = {"  no shortcuts defined", "",
                                   "  the host populates shortcuts.json in the channel dir;",
                                   "  /publish broadcasts the list to admitted joiners."};
  Rig rig(fromHosted);
  EXPECT_EQ(rig.Content(), none);  // no folder yet
  rig.Write(rig.hostedDir, "shortcuts.json", "[{\"name\": \"x\", \"type\": ");
  // JSON that breaks off in the middle draws the same help text as a missing folder, without an
  // error row.
  EXPECT_EQ(rig.Content(), none);  // malformed
  // With no entry to act on, launching, opening the launch screen and moving must all do nothing;
  // the checks below want no command at all and the list still on top.
  rig.Keys({"enter", "e", "j"});
  EXPECT_TRUE(rig.app->Commands().empty());
  EXPECT_EQ(rig.M().NavTop().kind, screenShortcuts);

  // An edit of the file shows at the next drawing.
  rig.Write(rig.hostedDir, "shortcuts.json", R"([{"name": "a", "type": "url"}])");
  EXPECT_EQ(rig.Content(), std::vector<std::string>{"▸ a  (url)"});

  // Without a data directory there is no folder to read.
  rig.app->dir = "";
  EXPECT_EQ(rig.Content(), none);
}

TEST(Shortcuts, ListKeys) {
  // Ten shortcuts s0..s9 with a viewport of 6 rows (height 10).
  std::string json = "[";
  // The name is built from a single digit character, so this works for ten entries at most. The
  // comma goes before each entry except the first.
  for (int i = 0; i < 10; i++) json += (i ? "," : "") + std::string("{\"name\":\"s") + char('0' + i) + "\",\"type\":\"url\"}";
  json += "]";
  // sub is the selection expected after the keys, counted from 0, top the kind of screen expected
  // on top, and sent the launch records in the form Sent() gives. Paging moves by the 6 visible
  // rows: one "pgdown" goes from 0 to 6, a second would reach 12 and is held at 9, the last entry.
  struct Row {
    const char* name;
    std::vector<std::string> keys;
    int sub;
    int top;
    std::vector<std::string> sent;
  } rows[] = {
      {"down twice", {"j", "down"}, 2, screenShortcuts, {}},
      {"up at the top stays", {"k", "up"}, 0, screenShortcuts, {}},
      {"down stops at the end", {"end", "j", "down"}, 9, screenShortcuts, {}},
      {"page down by the viewport", {"pgdown"}, 6, screenShortcuts, {}},
      {"page down held to the end", {"pgdown", "pgdown"}, 9, screenShortcuts, {}},
      {"page up held to 0", {"j", "pgup"}, 0, screenShortcuts, {}},
      {"home", {"end", "home"}, 0, screenShortcuts, {}},
      {"enter launches and stays", {"j", "enter"}, 1, screenShortcuts, {"3 hosted |s1"}},
      {"e opens the launch screen", {"j", "j", "e"}, 2, screenShortcutRun, {}},
      {"run screen enter launches and returns", {"j", "j", "e", "enter"}, 2, screenShortcuts, {"3 hosted |s2"}},
      {"run screen esc returns", {"j", "e", "esc"}, 1, screenShortcuts, {}},
      {"esc goes back to the console", {"j", "esc"}, 0, screenConsole, {}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new rig for each row, so the selection starts at 0 and no record is left over from the row
    // before.
    Rig rig(fromHosted, 10);
    rig.Write(rig.hostedDir, "shortcuts.json", json);
    rig.Keys(r.keys);
    EXPECT_EQ(rig.M().NavTop().kind, r.top);
    // On the console, sub is not a place in the shortcut list, so it is compared only while the
    // list or the launch screen is on top.
    if (r.top != screenConsole) {
      EXPECT_EQ(rig.M().NavTop().sub, r.sub);
    }
    EXPECT_EQ(rig.Sent(), r.sent);
  }
  // The launch screen is titled with the shortcut's name and keeps the list's place.
  Rig rig(fromHosted, 10);
  rig.Write(rig.hostedDir, "shortcuts.json", json);
  rig.Keys({"j", "e"});
  // The whole frame is compared, so a field that the "e" key set beyond these would fail the test
  // too. sub stays the index in the list, and the name travels in channelName.
  NavFrame want = Frame(screenShortcutRun, fromHosted, 0);
  want.sub = 1;
  want.channelName = "s1";
  EXPECT_EQ(rig.M().NavTop(), want);
  // The bar's "edit params" is the "e" key.
  rig.Keys({"esc"});
  (void)rig.M().DispatchFooterAction("shortcutEdit");
  // "esc" returned to the list with the second entry still selected, so the footer action has to
  // build the very same frame.
  EXPECT_EQ(rig.M().NavTop(), want);
}

TEST(Shortcuts, LongListScrollsAroundTheSelection) {
  // Fifty shortcuts, a viewport of 20 rows, the 31st selected: rows 20 to 39.
  std::string json = "[";
  for (int i = 0; i < 50; i++) json += (i ? "," : "") + ("{\"name\":\"n" + std::to_string(i) + "\",\"type\":\"url\"}");
  json += "]";
  Rig rig(fromJoined, 24);
  rig.Write(rig.joinedDir, "shortcuts.json", json);
  // Sets the selection directly in the top frame instead of pressing "j" thirty times.
  rig.M().nav.back().sub = 30;
  // The selection is kept on row 10 of the 20: 30 - 10 = 20. Near the ends the window stops
  // instead: selection 3 gives 0, and 49 gives 50 - 20 = 30, so the last page is still full.
  EXPECT_EQ(rig.M().ShortcutsScrollY(50), 20);
  auto c = rig.Content();
  ASSERT_EQ(c.size(), 20u);
  EXPECT_EQ(c[0].substr(0, 8), "> n20  (");
  // substr counts bytes. The selection mark takes three where ">" takes one, so the same visible
  // prefix is 10 bytes long here and 8 on the other rows. Only the prefix is compared, leaving the
  // rest of the row free.
  EXPECT_EQ(c[10].substr(0, 10), "▸ n30  (");
  EXPECT_EQ(c[19].substr(0, 8), "> n39  (");
  rig.M().nav.back().sub = 3;
  EXPECT_EQ(rig.M().ShortcutsScrollY(50), 0);
  rig.M().nav.back().sub = 49;
  EXPECT_EQ(rig.M().ShortcutsScrollY(50), 30);
}

TEST(Shortcuts, LaunchScreenShowsTheValuesALaunchUses) {
  Rig rig(fromJoined);
  rig.Write(rig.joinedDir, "shortcuts.json", sixShortcuts());
  rig.Write(rig.joinedDir, "shortcuts.local.json",
            R"({"server": {"params": {"port": 9000, "name": "moon", "undeclared": 1}}})");
  rig.Keys({"j", "j", "e"});
  std::string rule;
  // The rule character is several bytes in UTF-8, so it is appended as a string; the std::string
  // constructor that repeats a char can't be used.
  for (int i = 0; i < 52; i++) rule += "─";
  std::vector<std::string> want = {
      "  server  (binary)",
      "",
      "  " + rule,
      "",
      "  Listen port         9000  1..65535",
      "  workers             4  ≥ 0",
      "  budget              1  ≤ 2.5e+06",
      "  seed                7",
      "  Level               low  [low|high]",
      "  mode                a",
      "  Name                moon",
      "",
      "  edit shortcuts.local.json in the channel dir to change defaults",
  };
  // The local file overrides port (8080 to 9000) and name ("world" to "moon"), and its undeclared
  // key gets no row. "workers", "budget", "seed" and "mode" have no label and show their key. The
  // limits depend on which bounds are declared: both give a range, one gives ≥ or ≤, none gives
  // nothing.
  EXPECT_EQ(rig.Content(), want);
  rig.Keys({"enter"});
  EXPECT_EQ(rig.Sent(), std::vector<std::string>{"5 joined far.example.net|server"});
  EXPECT_EQ(rig.M().NavTop().kind, screenShortcuts);

  // No parameters: the header and one line.
  rig.Keys({"k", "e"});
  // The launch returned to the list with "server" still selected, so a single "k" reaches "site".
  EXPECT_EQ(rig.Content(),
            (std::vector<std::string>{"  site  (url)", "", "  no parameters declared — enter to launch"}));
  // The list shrinks under the screen: nothing left to launch.
  rig.Write(rig.joinedDir, "shortcuts.json", R"([{"name": "only", "type": "url"}])");
  // The screen was opened for the second entry, "site", and the new file has one entry with
  // another name, so neither the place nor the name can still match.
  EXPECT_EQ(rig.Content(), std::vector<std::string>{"  shortcut no longer available"});
  // The record of the earlier "server" launch is still held; without clearing it, the emptiness
  // check below would fail.
  rig.app->ClearCommands();
  rig.Keys({"enter"});
  EXPECT_TRUE(rig.app->Commands().empty());
  // A refused launch leaves the screen open, whereas a successful one goes back to the list.
  EXPECT_EQ(rig.M().NavTop().kind, screenShortcutRun);
}

TEST(Shortcuts, LaunchesNameTheirChannel) {
  // Channel ids differ between the two kinds, 3 hosted and 5 joined, so a record that named the
  // wrong channel or lost its domain would show in the compared text.
  struct Row {
    const char* name;
    int from;
    std::string typed;  // in the console, before the list opens; "" = launch from the list
    std::string sent;
  } rows[] = {
      {"hosted list", fromHosted, "", "3 hosted |first"},
      {"joined list", fromJoined, "", "5 joined far.example.net|first"},
      {"hosted by name", fromHosted, "/launch two words", "3 hosted |two words"},
      {"joined by name", fromJoined, "/launch two words", "5 joined far.example.net|two words"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig(r.from);
    rig.Write(r.from == fromHosted ? rig.hostedDir : rig.joinedDir, "shortcuts.json",
              R"([{"name": "first", "type": "url"}])");
    if (r.typed.empty()) {
      rig.Keys({"enter"});
    } else {
      // Leaves the list that Rig opened. The console input is then focused by hand so that it
      // takes the typed line.
      rig.Keys({"esc"});
      (void)rig.M().consoleInput.Focus();
      // "two words" is not in the file, yet a record is expected: a launch by name passes on
      // everything after the command, blanks included, without first looking it up in the list.
      rig.Line(r.typed);
    }
    EXPECT_EQ(rig.Sent(), std::vector<std::string>{r.sent});
  }
  // A list whose channel is gone sends nothing.
  Rig stale(fromJoined);
  stale.Write(stale.joinedDir, "shortcuts.json", R"([{"name": "first", "type": "url"}])");
  // The file still offers the entry, so it is the missing session alone that has to keep the
  // record from being sent.
  stale.M().joinedSessions.clear();
  stale.Keys({"enter"});
  EXPECT_TRUE(stale.Sent().empty());
}

// Coordinates count from 0, with the header on row 0. The result is a left press unless another
// button is given; callers change Action for other events.
term::MouseMsg press(int x, int y, term::MouseButton b = term::MouseButton::Left) {
  term::MouseMsg m;
  m.X = x;
  m.Y = y;
  m.Button = b;
  m.Action = term::MouseAction::Press;
  return m;
}

TEST(Shortcuts, MouseSelectsLaunchesAndScrolls) {
  Rig rig(fromHosted, 10);  // 6 rows
  std::string json = "[";
  for (int i = 0; i < 6; i++) json += (i ? "," : "") + std::string("{\"name\":\"s") + char('0' + i) + "\",\"type\":\"url\"}";
  rig.Write(rig.hostedDir, "shortcuts.json", json + "]");
  // Row 4 of the screen is row 2 of the content, so the third entry is selected. A single press
  // selects without launching.
  rig.d->Step(press(5, 4));  // content starts on row 2
  EXPECT_EQ(rig.M().NavTop().sub, 2);
  EXPECT_TRUE(rig.Sent().empty());
  rig.d->Advance(399ms);
  // A second press on the same row 399 ms later launches. The column differs, 30 against 5, so
  // only the row has to match.
  rig.d->Step(press(30, 4));
  EXPECT_EQ(rig.Sent(), std::vector<std::string>{"3 hosted |s2"});
  EXPECT_EQ(rig.M().NavTop().kind, screenShortcuts);
  // Lets enough time pass that the next press isn't taken as the second half of a double click.
  rig.d->Advance(1s);
  // Screen row 8 is content row 6, one past the last of the six entries (0 to 5).
  rig.d->Step(press(5, 8));  // below the list: nothing
  EXPECT_EQ(rig.M().NavTop().sub, 2);

  // The wheel moves the selection by three, held to the list.
  rig.d->Step(press(5, 5, term::MouseButton::WheelDown));
  EXPECT_EQ(rig.M().NavTop().sub, 5);
  rig.d->Step(press(5, 5, term::MouseButton::WheelUp));
  // From 5 the first turn up gives 2 and the second would give -1, which is held at 0.
  rig.d->Step(press(5, 5, term::MouseButton::WheelUp));
  EXPECT_EQ(rig.M().NavTop().sub, 0);

  // Exactly as many shortcuts as rows: no bar drawn, yet its columns drag.
  EXPECT_EQ(rig.Content()[0], "▸ s0  (url)");
  // Column 79 is the last of the 80, and row 7 is content row 5, so the press jumps straight to
  // the last entry and starts a drag.
  rig.d->Step(press(79, 7));  // the bar's last row
  EXPECT_TRUE(rig.M().dragScroll.active);
  EXPECT_EQ(rig.M().NavTop().sub, 5);
  term::MouseMsg up = press(79, 2);
  // The same button is still held, now moving; dragging to content row 0 takes the selection back
  // to the first entry.
  up.Action = term::MouseAction::Motion;
  rig.d->Step(up);
  EXPECT_EQ(rig.M().NavTop().sub, 0);
}

// The real core behind the list: the launch screen shows the value the local
// override gives, and "enter" there makes the core start the program with it.
TEST(Shortcuts, RealCoreLaunchesWithTheOverride) {
  // A variable called base doesn't get in the way of base::MkdirAll below, because the name before
  // :: is looked up only among namespaces, types and templates.
  testutil::TempDir base("tuishortcore");
  channel::Store st;
  channel::Channel ch;
  ch.ID = 9;
  ch.Name = "tools";
  ch.LocalAddr = "127.0.0.1:8000";
  ASSERT_TRUE(st.Add(ch));
  // The channel has to be on disk before core::App::New is given the same folder, since that is
  // where the core gets it from.
  ASSERT_TRUE(st.Save(base.path));
  std::string dir = filepool::HostedDir(base.path, 9);
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  // The program writes its parameter into a file, so the test can see which value really reached
  // the process. The default is "plain" and the override "overridden"; the two can't be mistaken
  // for each other.
  std::ofstream(dir + "/shortcuts.json") << R"([{"name": "mark", "type": "binary", )" + platformLine("/bin/sh") +
                                               R"(, "args": ["-c", "echo {param.word} > {files_dir}/marker"],
      "params": [{"key": "word", "type": "string", "label": "Word", "default": "plain"}]}])";
  std::ofstream(dir + "/shortcuts.local.json") << R"({"mark": {"params": {"word": "overridden"}}})";

  auto core = core::App::New(base.path, base.path, "127.0.0.1:0");
  // The lambda holds its own shared pointer, so the core outlives the loop whatever the test does
  // with its copy.
  std::thread loop([core] { core->Run(base::Context::Background()); });
  // Closes the core and then joins, in that order, since the join waits for Run to return. It is
  // declared after the thread and so is destroyed first, also when an ASSERT leaves the test
  // early; destroying a thread that is still joinable would end the whole process.
  struct Stop {
    std::shared_ptr<core::App> core;
    std::thread& loop;
    ~Stop() {
      core->Close();
      loop.join();
    }
  } stop{core, loop};

  Model m = NewModelFor(CoreApp(core), std::make_shared<const term::Renderer>(term::Profile::Ascii));
  Driver d(std::move(m), 80, 30);
  ASSERT_EQ(d.Model().channels.size(), 1u);
  (void)d.Model().DoOpenConsole(fromHosted, 0);  // the input's blink is not run here
  for (char c : std::string("/launch")) d.Step(Runes(std::string(1, c)));
  d.Step(Key(KeyType::Enter));
  d.Step(Runes("e"));
  ASSERT_EQ(d.Model().NavTop().kind, screenShortcutRun);
  std::string view = plain(d.Model().RenderContent());
  // Two blanks, then the label padded to 20 columns, then the value. The newline in the searched
  // text makes sure that nothing follows it.
  EXPECT_NE(view.find("  Word                overridden\n"), std::string::npos) << view;
  d.Step(Key(KeyType::Enter));
  EXPECT_EQ(d.Model().NavTop().kind, screenShortcuts);
  std::string marker = filepool::FilesDir(dir) + "/marker";
  // The core starts the program on its own time, so the marker is polled for. A file that is
  // missing or only partly written counts as not yet; the newline comes from echo. On failure the
  // program's launch log is printed.
  EXPECT_TRUE(testutil::Eventually([&] {
    auto got = base::ReadFile(marker);
    return got && *got == "overridden\n";
  })) << base::ReadFile(dir + "/launch-mark.log").value_or("(no log)");
}

TEST(Shortcuts, ShortNumbers) {
  // Plain digits are expected from 0.0001 up to 123456, and an exponent for 0.00001 and from 1e6.
  // Digits aren't cut to six: 1234567 keeps all seven as "1.234567e+06".
  struct Row {
    double v;
    const char* want;
  } rows[] = {
      {0, "0"},           {1, "1"},         {65535, "65535"},         {-2.5, "-2.5"},      {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {123456, "123456"}, {1e6, "1e+06"},       {1234567, "1.234567e+06"}, {0.1, "0.1"},
  };
  for (auto& r : rows) EXPECT_EQ(ShortNumber(r.v), r.want) << r.v;
}

}  // namespace
}  // namespace tui
