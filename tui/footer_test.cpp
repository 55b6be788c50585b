// The action bar: which items each modal and screen shows, and clicks that
// land on the item drawn under the pointer at every column, wide and
// combining characters included.
#include <gtest/gtest.h>

#include "platform/term/testing.h"
#include "tui/fake_app.h"

namespace tui {
namespace {

using Driver = term::testing::Driver<Model>;

// The columns each item covers, read from the drawn line the way a terminal
// places it: items are separated by exactly two blanks after one leading blank.
std::vector<std::string> actionsByColumn(const std::vector<FooterItem>& items, const std::string& drawn) {
  std::vector<std::string> cols;
  size_t item = 0, i = 0;
  int blanks = 0;
  bool started = false;
  while (i < drawn.size()) {
    size_t n = 1;
    unsigned char c = static_cast<unsigned char>(drawn[i]);
    if (c >= 0xf0) n = 4; else if (c >= 0xe0) n = 3; else if (c >= 0xc0) n = 2;
    std::string ch = drawn.substr(i, n);
    i += n;
    int w = term::Width(ch);
    if (ch == " ") {
      blanks++;
    } else {
      if (started && blanks >= 2) item++;
      started = true;
      blanks = 0;
    }
    // A blank is inside an item only when the next visible glyph belongs to it.
    for (int k = 0; k < w; k++) cols.push_back(ch == " " || item >= items.size() ? "?" : items[item].action);
  }
  // Blanks inside a label (one blank between two glyphs of the same item).
  for (size_t x = 1; x + 1 < cols.size(); x++)
    if (cols[x] == "?" && cols[x - 1] != "?" && cols[x + 1] == cols[x - 1]) cols[x] = cols[x - 1];
  for (auto& c : cols)
    if (c == "?") c = "";
  return cols;
}

TEST(Footer, ClicksHitTheDrawnItemAtEveryColumn) {
  std::vector<std::vector<FooterItem>> lists = {
      {{"enter/y", "confirm", "confirm"}, {"esc/n", "cancel", "cancel"}},
      {{"↑↓", "nav", ""}, {"enter", "edit", "publicEdit"}},
      {{"x", "", "a1"}, {"y", "", "a2"}, {"z", "", ""}, {"w", "go", "a3"}},  // empty labels
      {{"漢字", "広い", "wide"}, {"é", "accent", "comb"}, {"k", "e\u0301te\u0301", "comb2"}},
      {{"tab/1-5", "nav", "nextTab"}, {"e", "", ""}, {"ü", "naïve café", "last"}},
  };
  theme::Theme th = theme::NewFor(std::make_shared<const term::Renderer>(term::Profile::Ascii), theme::ByName(""));
  for (const auto& items : lists) {
    std::string plain;  // the bar without styles, as the terminal shows it
    for (size_t i = 0; i < items.size(); i++) {
      plain += i ? "  " : " ";
      plain += items[i].key + (items[i].label.empty() ? "" : " " + items[i].label);
    }
    SCOPED_TRACE(plain);
    EXPECT_EQ(term::Width(RenderFooter(th, items)), term::Width(plain));
    auto cols = actionsByColumn(items, plain);
    for (int x = 0; x < int(cols.size()) + 5; x++) {
      std::string want = x < int(cols.size()) ? cols[size_t(x)] : "";
      EXPECT_EQ(FooterHit(items, x), want) << "column " << x;
    }
  }
}

TEST(Footer, EmptyLabelItemIsAsWideAsItsKey) {
  std::vector<FooterItem> items = {{"ab", "", "first"}, {"c", "d", "second"}};
  // " ab  c d": the second item's key sits at column 5.
  EXPECT_EQ(FooterHit(items, 0), "");
  EXPECT_EQ(FooterHit(items, 1), "first");
  EXPECT_EQ(FooterHit(items, 2), "first");
  EXPECT_EQ(FooterHit(items, 3), "");
  EXPECT_EQ(FooterHit(items, 4), "");
  EXPECT_EQ(FooterHit(items, 5), "second");
  EXPECT_EQ(FooterHit(items, 7), "second");
  EXPECT_EQ(FooterHit(items, 8), "");
}

struct Rig {
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  Driver d;
  Rig()
      : d(
            [&] {
              app->state.Token = std::make_shared<core::InfraToken>();
              Model m = NewModelFor(app, std::make_shared<const term::Renderer>(term::Profile::Ascii));
              m.clipTools = {};  // no clipboard reached from here
              m.clipTty = "";
              return m;
            }(),
            80, 24) {}
};

TEST(Footer, ListsPerScreenAndModal) {
  struct Row {
    const char* name;
    std::function<void(Model&)> set;
    std::vector<std::string> keys;
  } rows[] = {
      {"public", [](Model& m) { m.SetRootTab(screenPublic); }, {"↑↓", "enter"}},
      {"copy view", [](Model& m) { m.PushFrame(Frame(screenCopy)); }, {}},
      {"add channel, toggle field",
       [](Model& m) {
         m.PushFrame(Frame(screenAddChannel));
         m.chanField = 2;
       },
       {"space", "tab", "enter", "esc"}},
      {"join by token", [](Model& m) { m.PushFrame(Frame(screenJoinToken)); }, {"tab", "enter", "esc"}},
      {"shortcut list", [](Model& m) { m.PushFrame(Frame(screenShortcuts)); }, {"esc", "↑↓", "enter", "e"}},
      {"channel status", [](Model& m) { m.PushFrame(Frame(screenChannelStatus)); }, {"tab/1-5", "esc"}},
      {"confirmation", [](Model& m) { m.OpenConfirm("?", "kick", "", true); }, {"enter/y", "esc/n"}},
      {"target form", [](Model& m) { m.OpenPublicTargetModal(0); }, {"enter", "esc"}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    r.set(rig.d.Model());
    std::vector<std::string> keys;
    for (auto& it : rig.d.Model().CurrentFooterItems()) keys.push_back(it.key);
    EXPECT_EQ(keys, r.keys);
    // The bar sits on the last row.
    auto screen = rig.d.Screen();
    std::string want = keys.empty() ? "" : keys[0];
    EXPECT_NE(screen.back().find(want), std::string::npos) << screen.back();
  }
}

TEST(Footer, BackEmptiesAndBlursWhatTheScreenLeaves) {
  Rig rig;
  Model& m = rig.d.Model();
  m.SetRootTab(screenHost);
  // back on a root changes nothing.
  m.DispatchFooterAction("back");
  EXPECT_EQ(m.nav.size(), 1u);
  m.channels = {testing::Chan(1, "on"), testing::Chan(2, "paused", true)};
  m.DoOpenConsole(fromHosted, 0);
  m.consoleInput.SetValue("half");
  m.DispatchFooterAction("back");
  EXPECT_EQ(m.consoleInput.Value(), "");
  EXPECT_FALSE(m.consoleInput.Focused());
  // Back from a member page onto a paused channel's console unfocuses the input.
  m.PushFrame(Frame(screenConsole, fromHosted, 1, -1));
  m.PushFrame(Frame(screenMember, screenConsole, 0));
  (void)m.consoleInput.Focus();  // left focused by an earlier screen
  m.DispatchFooterAction("back");
  EXPECT_EQ(m.NavTop().kind, screenConsole);
  EXPECT_FALSE(m.consoleInput.Focused());
}

TEST(Footer, ActionsThatDoNothingWithoutTheirCondition) {
  Rig rig;
  Model& m = rig.d.Model();
  m.logs.push_back({base::Now(), "general", 0, "", ""});
  m.SetRootTab(screenLogs);
  m.logCursor = 0;
  // A general log line has no channel to go to.
  m.DispatchFooterAction("goToLogChannel");
  EXPECT_EQ(m.nav.size(), 1u);
  m.logs.push_back({base::Now(), "gone", 42, "", ""});
  m.logCursor = 1;
  m.DispatchFooterAction("goToLogChannel");
  EXPECT_EQ(m.nav.size(), 1u);
  // setDomain without an identity.
  m.DispatchFooterAction("setDomain");
  EXPECT_EQ(m.modal.kind, modalNone);
  // copyLogLine opens the copy view on the line with the mouse off.
  rig.d.Run(m.DispatchFooterAction("copyLogLine"));
  EXPECT_EQ(m.NavTop().kind, screenCopy);
  EXPECT_EQ(m.copyViewText, "gone");
  EXPECT_FALSE(rig.d.MouseOn());
  EXPECT_TRUE(rig.app->Commands().empty());
}

}  // namespace
}  // namespace tui
