// The screen frame and the drawing helpers: where header, content and
// action bar land, the header's pieces, the scrollbar clip, and that text
// from other parties reaches the screen only as visible characters.
#include <gtest/gtest.h>

#include "platform/term/testing.h"
#include "tui/fake_app.h"
#include "wg/register.h"

namespace tui {
namespace {

using testing::Chan;
using testing::FakeApp;
using Driver = term::testing::Driver<Model>;

// The text of a drawn row without its style sequences.
std::string bare(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) i++;
      continue;
    }
    out += s[i];
  }
  return out;
}

Model plain(core::State st = {}) {
  auto app = std::make_shared<FakeApp>();
  app->state = std::move(st);
  Model m = NewModelFor(app, std::make_shared<const term::Renderer>(term::Profile::Ascii));
  m.wallNow = [] { return base::FromUnix(1'800'000'000); };
  return m;
}

TEST(View, FramePlacesHeaderContentAndFooter) {
  Driver d(plain(), 60, 12);
  auto rows = d.Screen();
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_TRUE(bare(rows[0]).starts_with(" LANTERNWEIR   Join    Logs  ")) << rows[0];
  EXPECT_EQ(rows[1], "");
  EXPECT_EQ(bare(rows[11]), " tab/1-3 nav  q restart  j join by invite");
  // Content taller than the screen pushes the footer out; the header stays.
  Model& m = d.Model();
  m.SetRootTab(screenLogs);
  for (int i = 0; i < 30; i++) m.Log("line " + std::to_string(i));
  rows = d.Screen();
  EXPECT_TRUE(bare(rows[0]).starts_with(" LANTERNWEIR ")) << rows[0];
  EXPECT_EQ(bare(rows[11]), " tab/1-3 nav  q restart  ↑↓ navigate");
  EXPECT_NE(bare(rows[9]).find("line 29"), std::string::npos) << rows[9];  // following the newest
}

TEST(View, HeaderRightPart) {
  struct Row {
    std::string version, channel;
    bool identity;
    std::string want;
  } rows[] = {
      {"0.4.0", "beta", false, "v0.4.0 · beta"},
      {"dev-1a2b3c4d", "stable", false, "dev-1a2b3c4d"},
      {"1.0.0", "", true, "○ dom.example  v1.0.0"},
  };
  for (auto& r : rows) {
    SetVersion(r.version);
    SetChannel(r.channel);
    core::State st;
    if (r.identity) {
      st.Identity = std::make_shared<identity::Identity>(*identity::Generate());
      st.DomainSt.Domain = "dom.example";
    }
    Driver d(plain(st), 60, 10);
    std::string row0 = bare(d.Screen()[0]);
    EXPECT_TRUE(row0.ends_with(r.want)) << row0;
    EXPECT_EQ(term::Width(row0), 60);
  }
  SetVersion("dev");
  SetChannel("");
  // Too narrow: one blank still separates the two parts.
  Driver d(plain(), 20, 10);
  EXPECT_NE(bare(d.Model().RenderHeader()).find("  Logs   dev"), std::string::npos);
}

TEST(View, StatusDotFollowsTunnelAndRegistration) {
  Model m = plain();
  struct Row {
    core::WGStatus st;
    bool regErr;
    std::string dot;
  } rows[] = {{core::WGStatus::Idle, false, "○"},
              {core::WGStatus::Connecting, false, "◌"},
              {core::WGStatus::Up, false, "●"},
              {core::WGStatus::Failed, false, "✕"},
              {core::WGStatus::Up, true, "✕"}};
  for (auto& r : rows) {
    m.wgSt = r.st;
    m.regErr = r.regErr ? core::Err(base::Error("x")) : std::nullopt;
    EXPECT_EQ(m.WgDot(), r.dot);
  }
}

TEST(View, BreadcrumbAndItsHitTest) {
  Driver d(plain(), 80, 10);
  Model& m = d.Model();
  m.channels = {Chan(1, "games")};
  m.SetRootTab(screenJoin);
  m.PushFrame(Frame(screenConsole, fromHosted, 0, -1));
  m.PushFrame(Frame(screenCopy));
  std::string row = bare(d.Screen()[0]);
  EXPECT_TRUE(row.starts_with(" LANTERNWEIR  > Join > #games ▸ copy")) << row;
  // Columns: badge 0-12, " > " 13-15, "Join" 16-19, " > " 20-22, "#games" 23-28, " ▸ " 29-31, "copy" 32-35.
  struct Hit {
    int x, crumb;
  } hits[] = {{0, 1}, {12, 1}, {14, -1}, {16, 1}, {19, 1}, {20, -1}, {23, 2}, {28, 2}, {32, -1}, {50, -1}};
  for (auto h : hits) EXPECT_EQ(m.BreadcrumbHitTest(h.x), h.crumb) << h.x;
  // A home root is drawn as the badge alone; with crumb 1 selected the mark
  // before the badge moves every crumb one column.
  m.SetRootTab(screenSignUp);
  m.PushFrame(Frame(screenCopy));
  m.breadcrumbCursor = 1;
  row = bare(d.Screen()[0]);
  EXPECT_TRUE(row.starts_with("▸ LANTERNWEIR  > copy")) << row;
  EXPECT_EQ(m.BreadcrumbHitTest(13), 1);
  EXPECT_EQ(m.BreadcrumbHitTest(17), -1);
}

TEST(View, ClipWithScrollbar) {
  std::vector<std::string> ten;
  for (int i = 0; i < 10; i++) ten.push_back("l" + std::to_string(i));
  term::Style s;
  auto rows = ClipWithScrollbarLines(ten, -1, 4, 10, false, false, s, s);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "l6       │");
  EXPECT_EQ(rows[3], "l9       █");
  rows = ClipWithScrollbarLines(ten, 0, 4, 10, false, false, s, s);
  EXPECT_EQ(rows[0], "l0       █");
  EXPECT_EQ(rows[1], "l1       │");
  // Fits, no flags: rows as they are, nothing padded, no bar.
  std::vector<std::string> three = {"a", "b", "c"};
  EXPECT_EQ(ClipWithScrollbar(three, 0, 4, 10, false, false, s, s), "a\nb\nc\n");
  // No gap: the bar right after the padding to w - 1.
  rows = ClipWithScrollbarLines(three, 0, 3, 5, true, true, s, s);
  EXPECT_EQ(rows[0], "a   │");
}

TEST(View, TextHelpers) {
  EXPECT_EQ(Wrap("a b c", 3), (std::vector<std::string>{"a b", "c"}));
  EXPECT_EQ(Wrap("", 3), std::vector<std::string>{""});
  EXPECT_EQ(Wrap("x\n\ny", 3), (std::vector<std::string>{"x", "", "y"}));
  EXPECT_EQ(Wrap("abcdefghij", 4), std::vector<std::string>{"abcdefghij"});
  EXPECT_EQ(Wrap("\xc3\xa9\xc3\xa9 \xc3\xa9", 5), (std::vector<std::string>{"\xc3\xa9\xc3\xa9", "\xc3\xa9"}));  // bytes
  struct {
    int64_t n;
    const char* s;
  } bytes[] = {{0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {-5, "-5 B"}};
  for (auto& b : bytes) EXPECT_EQ(HumanBytes(b.n), b.s);
  struct {
    const char *in, *out;
  } targets[] = {{"127.0.0.1:8080", ":8080"},
                 {"localhost:8080", ":8080"},
                 {"[::1]:8080", ":8080"},
                 {"10.0.0.5:8080", "10.0.0.5:8080"},
                 {"8080", "8080"},
                 {"", ""}};
  for (auto& t : targets) EXPECT_EQ(PublicDisplay(t.in), t.out) << t.in;
}

TEST(View, ErrorRows) {
  Model m = plain();
  m.width = 30;
  wg::RegisterError old;
  old.Reason = "client_too_old";
  old.MinVersion = "0.5.0";
  auto rows = m.ErrRows(2, base::Error("register: too old").With(old));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(bare(rows[0]), "    update required   v0.5.0");
  old.MinVersion.clear();
  rows = m.ErrRows(0, base::Error("register: refused: client_too_old please update").With(old));
  EXPECT_EQ(rows.size(), 3u);  // wrapped to 26 bytes
  m.regErr = base::Error("a");
  m.domainSt.Err = base::Error("a");
  EXPECT_EQ(m.RegErrs().size(), 1u);
  m.domainSt.Err = base::Error("b");
  EXPECT_EQ(m.RegErrs().size(), 2u);
}

TEST(View, ListRowsAndAges) {
  Model m = plain();
  std::string b;
  auto ch = Chan(1, "minecraft");
  core::EvJoinRequest req;
  req.ChannelID = 1;
  m.pendingJoiners = {req, req};
  m.WriteHostedRow(b, true, ch);
  EXPECT_EQ(bare(b), "▸ ●  minecraft           :21       0 mbr  +2\n");
  b.clear();
  auto s = testing::Session("h.example", 2, "chat");
  s.LocalPort = 2700;
  m.WriteSessionRow(b, false, s);
  EXPECT_EQ(bare(b), "  ●  chat                h.example  :2700\n");
  base::SysTime now = m.wallNow();
  struct {
    std::chrono::seconds ago;
    std::string want;
  } ages[] = {{std::chrono::seconds(59), "just now"},
              {std::chrono::seconds(60), "1m ago"},
              {std::chrono::hours(23) + std::chrono::minutes(59), "23h ago"},
              {std::chrono::hours(24), "1d ago"}};
  std::string tok = testing::Invite("h.example", 2, "chat", now);
  for (auto& a : ages) {
    b.clear();
    m.WriteHistoryRow(b, false, core::JoinHistoryEntry{"chat", "h.example", 2, tok, now - a.ago, false, 0});
    EXPECT_TRUE(bare(b).ends_with(a.want + "\n")) << b;
  }
  b.clear();
  m.WriteHistoryRow(b, false, core::JoinHistoryEntry{"chat", "h.example", 2, "bad", now, false, 0});
  EXPECT_TRUE(bare(b).ends_with("expired\n"));
}

TEST(View, OutsideTextIsDrawnAsVisibleCharacters) {
  // A nickname, a channel name from a token and a domain carrying escape
  // sequences: on screen they are visible marks, never control bytes.
  const std::string evil = "ev\x1b]52;c;cm0gLXJm\x07il\x1b[2J\x9b";
  Driver d(plain(), 100, 20);
  Model& m = d.Model();
  m.domainSt.Domain = evil;
  m.id = std::make_shared<identity::Identity>(*identity::Generate());
  m.joinedSessions = {testing::Session(evil, 1, evil)};
  m.channels = {Chan(1, evil)};
  d.Step(testing::Ev(core::EvJoinRequest{1, "c", "AAAA", "1.2.3.4:5", evil}));
  d.Step(testing::Ev(core::EvDeeplink{"lanternweir://x?y=" + evil, {}, base::FromUnix(1)}));
  for (int kind : {screenLogs, screenJoin, screenHost}) {
    m.tok = std::make_shared<core::InfraToken>();
    m.SetRootTab(kind);
    std::string view = m.View();
    for (unsigned char c : view) {
      if (c == 0x1b) continue;  // our own styles; checked below on plain text
      EXPECT_TRUE(c >= 0x20 || c == '\n') << int(c);
    }
    EXPECT_EQ(view.find("\x1b]"), std::string::npos);
    EXPECT_EQ(view.find("\x1b[2J"), std::string::npos);
    EXPECT_NE(view.find("ev\u241b]52;c;cm0gLXJm\u2407il\u241b[2J"), std::string::npos) << kind;
  }
}

}  // namespace
}  // namespace tui
