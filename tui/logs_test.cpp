// The Logs tab and the log detail page through the headless driver: the
// lines entries render to, channel names, the selection keys, the scroll
// position, the footer, and what copy, detail and go-to-channel do.
#include <gtest/gtest.h>

#include "tui/pages_test_rig.h"

namespace tui {
namespace {

using testing::Chan;
using testing::PageRig;
using testing::PlainLines;
using testing::Session;

struct UTC {
  UTC() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

LogEntry entry(std::string text, uint16_t chID = 0, std::string domain = "", std::string link = "") {
  LogEntry e;
  e.at = base::FromUnix(3723);  // 01:02:03 UTC
  e.text = std::move(text);
  e.chID = chID;
  e.domain = std::move(domain);
  e.link = std::move(link);
  return e;
}

PageRig logsRig(std::vector<LogEntry> logs, int w = 100, int h = 30) {
  PageRig rig([](core::State& s) { s.Identity = testing::NewIdentity("ada"); }, w, h);
  rig.M().logs = std::move(logs);
  rig.M().SetRootTab(screenLogs);
  return rig;
}

TEST(Logs, ChannelNames) {
  PageRig rig([](core::State& s) { s.Channels = {Chan(7, "hosted7")}; });
  Model& m = rig.M();
  m.joinedSessions = {Session("a.example", 7, "joinedA"), Session("b.example", 7, "joinedB"),
                      Session("c.example", 9, "joined9")};
  struct {
    uint16_t id;
    std::string domain, want;
  } cases[] = {{0, "", ""},
               {7, "b.example", "joinedB"},     // the session of that very domain
               {7, "z.example", ""},            // no session of that domain
               {7, "", "hosted7"},              // a hosted channel wins
               {9, "", "joined9"},              // else the first session with the id
               {8, "", ""}};
  for (auto& c : cases) EXPECT_EQ(m.ChannelNameForID(c.id, c.domain), c.want) << c.id << " " << c.domain;
}

TEST(Logs, EntriesRenderToTimedChunkedLines) {
  UTC utc;
  PageRig rig([](core::State& s) {
    s.Channels = {Chan(1, "abcdefghijklmnopqrstuv"), Chan(2, "short")};
  });
  Model& m = rig.M();
  std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
  auto pane = [&](std::vector<LogEntry> es, int cursor, int budget, int w, bool col) {
    std::vector<std::string> out;
    for (auto& l : m.RenderLogPane(es, cursor, budget, w, col)) out.push_back(testing::Plain(l));
    return out;
  };
  // 30 bytes at a width of 38 with the channel column: pieces of 14, 14, 2.
  EXPECT_EQ(pane({entry(thirty)}, -1, 100, 38, true),
            (std::vector<std::string>{"  01:02:03              abcdefghijklmn", std::string(24, ' ') + "opqrstuvwxyz01",
                                      std::string(24, ' ') + "23"}));
  // Without the column: indent 12, pieces of max(38 - 12, 10) = 26.
  EXPECT_EQ(pane({entry(thirty)}, 0, 100, 38, false),
            (std::vector<std::string>{"▸ 01:02:03  abcdefghijklmnopqrstuvwxyz", std::string(12, ' ') + "0123"}));
  // An empty text is one line: the time and the channel column.
  EXPECT_EQ(pane({entry("")}, -1, 5, 80, true), (std::vector<std::string>{"  01:02:03  " + std::string(12, ' ')}));
  // Channel columns: a 22-column name pushes the text to column 24 + 2; a
  // 5-column name is padded to 12.
  EXPECT_EQ(pane({entry("x", 1), entry("y", 2)}, -1, 10, 80, true),
            (std::vector<std::string>{"  01:02:03  #abcdefghijklmnopqrstuv x", "  01:02:03  #short      y"}));
  // The budget keeps the newest lines; a cut entry keeps its last pieces.
  EXPECT_EQ(pane({entry("old"), entry(thirty)}, -1, 2, 38, true),
            (std::vector<std::string>{std::string(24, ' ') + "opqrstuvwxyz01", std::string(24, ' ') + "23"}));
  EXPECT_EQ(pane({entry("a"), entry("b")}, -1, 0, 80, false), (std::vector<std::string>{"  01:02:03  b"}));
  EXPECT_TRUE(pane({}, -1, 10, 80, true).empty());
}

TEST(Logs, SelectionKeys) {
  struct Case {
    int n;  // entries
    int from;
    std::string key;
    int want;
  } cases[] = {
      {0, -1, "up", -1},       {0, -1, "down", -1},   {0, -1, "pgup", -1},    {0, -1, "home", -1},
      {5, -1, "up", 4},        {5, -1, "k", 4},       {5, 0, "up", -1},       {5, 3, "up", 2},
      {5, -1, "down", 0},      {5, 4, "down", -1},    {5, 1, "down", 2},      {5, -1, "j", -1},
      {5, -1, "pgup", 0},      {40, -1, "pgup", 33},  {40, 3, "pgup", 0},     {5, -1, "pgdown", -1},
      {40, 3, "pgdown", 9},    {40, 34, "pgdown", -1}, {5, 2, "home", 0},     {5, 2, "end", -1},
      {5, 2, "esc", -1},       {5, -1, "end", -1},
  };
  for (auto& c : cases) {
    std::vector<LogEntry> es;
    for (int i = 0; i < c.n; i++) es.push_back(entry("line " + std::to_string(i)));
    PageRig rig = logsRig(es, 100, 10);  // step 6
    rig.M().logCursor = c.from;
    rig.Keys({c.key});
    EXPECT_EQ(rig.M().logCursor, c.want) << c.n << " entries, from " << c.from << ", " << c.key;
    EXPECT_EQ(rig.M().NavTop().kind, screenLogs);
  }
}

TEST(Logs, TabContentAndScroll) {
  UTC utc;
  PageRig empty = logsRig({});
  EXPECT_EQ(empty.Content(), (std::vector<std::string>{"  waiting for events…"}));
  EXPECT_EQ(empty.Footer(), (std::vector<std::string>{"tab/1-3|nav|nextTab", "q|restart|restart"}));

  // 3 entries of 4 lines each at width 40 (pieces of 14 bytes), vh = 5.
  std::string text(56, 'a');
  PageRig rig = logsRig({entry(text), entry(text), entry(text)}, 40, 9);
  auto lines = rig.Content();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[4].starts_with(std::string(24, ' ') + std::string(14, 'a'))) << "following the newest lines";
  // Entry 2 selected: top = clamp(2 - 2, 0, 7) = 0, so entry 2 is off screen.
  rig.M().logCursor = 2;
  lines = rig.Content();
  EXPECT_TRUE(lines[0].starts_with("  01:02:03")) << lines[0];
  EXPECT_TRUE(lines[4].starts_with("  01:02:03")) << lines[4];
  EXPECT_EQ(lines[4].find("▸"), std::string::npos);
  EXPECT_TRUE(lines[0].ends_with("█")) << "the bar shows when the lines overflow: " << lines[0];
}

TEST(Logs, FooterCopyDetailAndGoToChannel) {
  UTC utc;
  PageRig rig = logsRig({entry("invite    https://x/j#t", 0, "", "https://x/j#t"), entry("chat", 3)});
  rig.M().channels = {Chan(3, "game")};
  rig.M().logCursor = 0;
  EXPECT_EQ(rig.Footer(), (std::vector<std::string>{"tab/1-3|nav|nextTab", "q|restart|restart", "↑↓|navigate|",
                                                    "enter|detail|openLogDetail", "y|copy|copyLogLine"}));
  rig.Keys({"g"});
  EXPECT_EQ(rig.M().nav.size(), 1u) << "a general line has no channel";
  rig.Keys({"y"});
  ASSERT_EQ(rig.M().NavTop().kind, screenCopy);
  EXPECT_EQ(rig.M().copyViewText, "https://x/j#t") << "the invite line copies only its link";
  rig.Keys({"x", "down"});
  EXPECT_EQ(rig.Footer().back(), "g|go to channel|goToLogChannel");
  rig.Keys({"y"});
  EXPECT_EQ(rig.M().copyViewText, "chat");
  rig.Keys({"x", "enter"});
  ASSERT_EQ(rig.M().NavTop(), Frame(screenLogDetail, screenLogs, 1));
  rig.Keys({"q"});
  EXPECT_EQ(rig.M().NavTop().kind, screenLogs) << "q goes back from the detail page";
  rig.Keys({"g"});
  EXPECT_EQ(rig.M().NavTop().kind, screenConsole);
  // A removed channel: no name, no item, "g" does nothing.
  PageRig gone = logsRig({entry("chat", 3)});
  gone.M().logCursor = 0;
  EXPECT_NE(gone.Footer().back(), "g|go to channel|goToLogChannel");
  gone.Keys({"g"});
  EXPECT_EQ(gone.M().nav.size(), 1u);
}

TEST(LogDetail, RuleTextAndKeys) {
  UTC utc;
  struct Case {
    int w;
    size_t rule, piece;
  } cases[] = {{30, 26, 24}, {10, 20, 20}, {200, 60, 194}};
  std::string text(400, 'x');
  for (auto& c : cases) {
    SCOPED_TRACE(c.w);
    PageRig rig = logsRig({entry(text, 5, "j.example")}, c.w, 30);
    rig.M().joinedSessions = {Session("j.example", 5, "room")};
    rig.M().PushFrame(Frame(screenLogDetail, screenLogs, 0));
    auto lines = rig.Content();
    EXPECT_EQ(lines[0], "  1970-01-01  01:02:03   #room");
    EXPECT_EQ(lines[1], "");
    std::string rule;
    for (size_t i = 0; i < c.rule; i++) rule += "─";
    EXPECT_EQ(lines[2], "  " + rule);
    EXPECT_EQ(lines[4], "  " + std::string(c.piece, 'x'));
    EXPECT_EQ(lines.back(), "  " + rule);
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_EQ(lines.size(), 4 + (400 + c.piece - 1) / c.piece + 2);
  }
  // An empty text: header, blank, rule, two blanks, rule.
  PageRig rig = logsRig({entry(""), entry("chat", 5, "j.example", "")}, 30, 30);
  rig.M().joinedSessions = {Session("j.example", 5, "room")};
  rig.M().PushFrame(Frame(screenLogDetail, screenConsole, 0));
  auto lines = rig.Content();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "  1970-01-01  01:02:03");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(rig.Footer(), (std::vector<std::string>{"esc|back|back", "y|copy text|copyLogDetail"}));
  rig.Keys({"g"});
  EXPECT_EQ(rig.M().NavTop().kind, screenLogDetail);
  rig.Keys({"esc"});
  EXPECT_EQ(rig.M().NavTop().kind, screenLogs);
  // The entry of a channel: "g" opens its console.
  rig.M().PushFrame(Frame(screenLogDetail, screenLogs, 1));
  EXPECT_EQ(rig.Footer().back(), "g|go to channel|goToLogDetailChannel");
  rig.Keys({"g"});
  EXPECT_EQ(rig.M().NavTop().kind, screenConsole);
  // An index outside the log.
  rig.M().PushFrame(Frame(screenLogDetail, screenLogs, 9));
  EXPECT_EQ(rig.Content(), (std::vector<std::string>{"  log entry not found"}));
  EXPECT_EQ(rig.Footer(), (std::vector<std::string>{"esc|back|back", "y|copy text|copyLogDetail"}));
  size_t depth = rig.M().nav.size();
  rig.Keys({"y", "g"});
  EXPECT_EQ(rig.M().nav.size(), depth);
}

}  // namespace
}  // namespace tui
