// The channel console as drawn: geometry by terminal size, the member list
// and its scrolling, the log lines of exactly one channel, and the paused view.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "channel/store.h"
#include "platform/term/testing.h"
#include "tui/fake_app.h"

namespace tui {
namespace {

using testing::Chan;
using testing::FakeApp;
using testing::Session;

// Draws console frames straight from a model, with no driver, and compares the visible text. Rig
// prepares the app state, builds the model from it and sets the terminal size; Draw renders a
// frame, strips the styling with plain and splits the result with lines. The tests then cut rows
// at the first "│", which parts the log column from the member pane. They cut by bytes, so that
// glyph counts as three, while widths are measured in columns with term::Width.
std::string plain(const std::string& styled) {
  std::string c;
  for (size_t i = 0; i < styled.size(); i++) {
    // Relies on a sequence ending in "m", as style codes do. The index is left on that "m" and the
    // loop's own step moves past it; a sequence with no end drops the rest of the text.
    if (styled[i] == '\x1b' && i + 1 < styled.size() && styled[i + 1] == '[') {
      i = styled.find('m', i);
      if (i == std::string::npos) break;
      continue;
    }
    c += styled[i];
  }
  return c;
}

// The lines of a text, each without its trailing blanks.
std::vector<std::string> lines(const std::string& s) {
  // A final line feed adds no extra line: "a  \nb\n" gives "a" and "b". An empty text gives no
  // lines.
  std::vector<std::string> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t nl = s.find('\n', at);
    if (nl == std::string::npos) nl = s.size();
    std::string l = s.substr(at, nl - at);
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out.push_back(l);
    at = nl + 1;
  }
  return out;
}

base::Bytes key(uint8_t b) { return base::Bytes(32, b); }

struct Rig {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  Model m;
  Rig(int w, int h) {
    app->state.Token = std::make_shared<core::InfraToken>();
    auto id = std::make_shared<identity::Identity>(*identity::Generate());
    id->Nickname = "me";
    app->state.Identity = id;
    core::Channel c = Chan(3, "games");
    c.Members = {key(1), key(2)};
    // The names run against the order of the keys, so a list that comes out as amy, zed was sorted
    // by name and not left as stored.
    c.MemberNicknames[channel::MemberFingerprint(key(1))] = "zed";
    c.MemberNicknames[channel::MemberFingerprint(key(2))] = "amy";
    app->state.Channels = {c, Chan(4, "rest", true)};
    m = NewModelFor(app, std::make_shared<const term::Renderer>(term::Profile::Ascii));
    m.width = w;
    m.height = h;
    // The session shares ID 3 with the hosted channel, so the two can be told apart by domain
    // alone.
    m.joinedSessions = {Session("far.example.net", 3, "music")};
  }
  std::vector<std::string> Draw(NavFrame f) { return lines(plain(m.RenderConsoleFrame(f))); }
};

TEST(Console, GeometryByTerminalSize) {
  // With the pane, logW + paneW + 3 equals w, as in 75 + 22 + 3 = 100; without it logW is w - 2.
  // The rows are h - 4 but at least 2, so a height of 5 gives 2. The pane appears between widths
  // 51 and 52.
  struct Row {
    int w, h;
    bool pane;
    int logW, paneW, rows;
  } rows[] = {
      {51, 20, false, 49, 0, 16}, {52, 20, true, 33, 16, 16}, {100, 20, true, 75, 22, 16}, {80, 5, true, 58, 19, 2},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.w << "x" << r.h);
    Rig rig(r.w, r.h);
    EXPECT_EQ(rig.m.MemberPaneVisible(), r.pane);
    auto out = rig.Draw(Frame(screenConsole, fromHosted, 0, -1));
    ASSERT_EQ(int(out.size()), r.rows + 1);  // viewport rows and the input line
    // The log column is w + 1 wide (text and its bar), then the pane.
    std::string first = out[0];
    // The bar is three bytes but one column, so the cut keeps it whole and the width is logW + 1.
    EXPECT_EQ(term::Width(first.substr(0, first.find("│") + 3)), r.logW + 1);
    if (r.pane) {
      EXPECT_EQ(first.substr(first.find("│") + 3), " members");
      // Skips the bar's three bytes and one blank, then expects a rule exactly paneW columns long.
      EXPECT_EQ(out[1].substr(out[1].find("│") + 4), std::string() + [&] {
        std::string s;
        for (int i = 0; i < r.paneW; i++) s += "─";
        return s;
      }());
    }
    if (r.h == 5) {
      EXPECT_EQ(out[1].find("me"), std::string::npos);  // header and rule only
    }
  }
}

TEST(Console, MemberLists) {
  Rig rig(100, 20);
  // One request has a key that is not base64 and no nickname, so its key text serves as the name.
  // The other is for channel 4 and must not be listed under channel 3.
  core::EvJoinRequest bad, other;
  bad.ChannelID = 3;
  bad.PubKeyB64 = "not base64!";
  bad.RemoteAddr = "10.0.0.9:5000";
  other.ChannelID = 4;
  other.Nickname = "other";
  rig.m.pendingJoiners = {bad, other};
  auto hosted = rig.m.ConsoleMembersFor(Frame(screenConsole, fromHosted, 0));
  ASSERT_EQ(hosted.size(), 4u);
  EXPECT_TRUE(hosted[0].isSelf && hosted[0].isHost);
  EXPECT_EQ(hosted[0].nick, "me");
  EXPECT_EQ(hosted[1].nick, "amy");
  EXPECT_EQ(hosted[1].pubKeyB64, base::Base64Encode(key(2)));
  EXPECT_EQ(hosted[2].nick, "zed");
  EXPECT_TRUE(hosted[3].isPending);
  EXPECT_EQ(hosted[3].nick, "not base64!");
  EXPECT_EQ(hosted[3].remoteAddr, "10.0.0.9:5000");

  // The transport is looked up by the member's key in base64. Amy has no entry, so her row ends
  // after the name.
  rig.m.peerTransport[base::Base64Encode(key(1))] = "p2p";
  auto out = rig.Draw(Frame(screenConsole, fromHosted, 0, -1));
  // Text of a pane row without the bar and the blank after it. Members start at row 2, below the
  // header and the rule.
  auto pane = [&](int r) { return out[size_t(r)].substr(out[size_t(r)].find("│") + 4); };
  EXPECT_EQ(pane(2), "  ● @me (you)");
  EXPECT_EQ(pane(3), "  ● amy");
  EXPECT_EQ(pane(4), "  ● zed p2p");
  EXPECT_EQ(pane(5), "  ◌ not base64! ?");

  // A joined session without host details: the user alone; with a port the
  // header shows it.
  EXPECT_EQ(rig.m.ConsoleMembersFor(Frame(screenConsole, fromJoined, 0)).size(), 1u);
  // Once the host has a name it gets a row of its own, ahead of the user's.
  rig.m.joinedSessions[0].HostNickname = "boss";
  rig.m.joinedSessions[0].LocalPort = 27016;
  auto joined = rig.m.ConsoleMembersFor(Frame(screenConsole, fromJoined, 0));
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_TRUE(joined[0].isHost);
  EXPECT_EQ(joined[0].nick, "boss");
  auto jout = rig.Draw(Frame(screenConsole, fromJoined, 0, -1));
  EXPECT_EQ(jout[0].substr(jout[0].find("│") + 3), " members :27016");
  // A stale frame: the user alone and nothing drawn.
  EXPECT_EQ(rig.m.ConsoleMembersFor(Frame(screenConsole, fromJoined, 5)).size(), 1u);
  EXPECT_EQ(rig.m.RenderConsoleFrame(Frame(screenConsole, fromHosted, 9)), "");
}

TEST(Console, MemberScrollKeepsTheSelectionInView) {
  // 10 rows, vh 8 (f = 6), sub 9: first shown 4, thumb 3 rows from row 3.
  Rig rig(100, 12);
  rig.m.channels[0].Members.clear();
  rig.m.channels[0].MemberNicknames.clear();
  // Nine members and the user's own row make ten. Single digits keep the order by name the same as
  // the order by number, so list row 4 is m4.
  for (uint8_t i = 1; i <= 9; i++) {
    rig.m.channels[0].Members.push_back(key(i));
    rig.m.channels[0].MemberNicknames[channel::MemberFingerprint(key(i))] = std::string("m") + char('0' + i);
  }
  NavFrame f = Frame(screenConsole, fromHosted, 0, -1);
  // Focus 1 is the member pane, and sub 9 is its last row. Six rows are left below header and
  // rule, so rows 4 to 9 are shown.
  f.focus = 1;
  f.sub = 9;
  auto out = rig.Draw(f);
  ASSERT_EQ(out.size(), 9u);  // 8 rows and the empty input line
  EXPECT_EQ(out[8], "");
  std::vector<std::string> bar;
  for (int r = 2; r < 8; r++) {
    std::string row = out[size_t(r)];
    // The scroll bar is the last cell of a row, and both of its glyphs take three bytes.
    bar.push_back(row.substr(row.size() - 3));
    EXPECT_NE(row.find(std::string("m") + char('0' + r + 2)), std::string::npos) << row;
  }
  EXPECT_EQ(bar, (std::vector<std::string>{"│", "│", "│", "█", "█", "█"}));
  EXPECT_NE(out[7].find("▸ ● m9"), std::string::npos);
}

TEST(Console, LogOfExactlyOneChannel) {
  Rig rig(60, 10);
  rig.m.Log("hosted three", 3, "");
  rig.m.Log("joined three", 3, "far.example.net");
  rig.m.Log("global", 0, "");
  rig.m.Log(std::string(70, 'x'), 3, "");  // 70 bytes in chunks of 41 - 12 = 29
  // The second list gives each entry's place in the whole log: the two hosted lines of channel 3
  // were logged first and fourth, hence 0 and 3.
  auto [hosted, idx] = rig.m.LogsForChannel(3, "");
  ASSERT_EQ(hosted.size(), 2u);
  EXPECT_EQ(idx, (std::vector<int>{0, 3}));
  // Channel 0 yields nothing, although the "global" line was logged under it.
  EXPECT_TRUE(rig.m.LogsForChannel(0, "").first.empty());
  auto out = rig.Draw(Frame(screenConsole, fromHosted, 0, -1));
  // The log column up to the bar keeps its padding, since lines trims blanks at the end of the
  // whole row and not before the bar.
  auto text = [&](int r) { return out[size_t(r)].substr(0, out[size_t(r)].find("│")); };
  EXPECT_NE(text(0).find("hosted three"), std::string::npos);
  EXPECT_EQ(text(1).find_first_not_of(' ', 10), 12u);  // the time column and its gap
  // 41 columns of text, the bar right after them.
  EXPECT_EQ(text(1).substr(12), std::string(29, 'x'));
  EXPECT_EQ(text(2), std::string(12, ' ') + std::string(29, 'x'));
  // The rest is 70 - 29 - 29 = 12 letters. With the 12 blank columns before them that fills 24 of
  // 41, and blanks fill the other 17.
  EXPECT_EQ(text(3), std::string(12, ' ') + std::string(12, 'x') + std::string(41 - 24, ' '));
  EXPECT_EQ(out.back(), "> type a message or /command");
  auto jout = rig.Draw(Frame(screenConsole, fromJoined, 0, -1));
  EXPECT_NE(jout[0].find("joined three"), std::string::npos);
  EXPECT_EQ(jout[1].find("x"), std::string::npos);
}

TEST(Console, PausedChannelShowsANotice) {
  Rig rig(100, 20);
  struct Row {
    size_t members;
    std::string count;
  } rows[] = {{0, ""}, {1, "1 member"}, {2, "2 members"}};
  for (auto& r : rows) {
    // Repeats one key on purpose: the notice counts entries, not distinct members.
    rig.m.channels[1].Members.assign(r.members, key(7));
    auto out = rig.Draw(Frame(screenConsole, fromHosted, 1, -1));
    std::vector<std::string> want = {"", "  ○  #rest", "", "  channel is inactive"};
    if (!r.count.empty()) want.push_back("  " + r.count);
    // Compares the whole output, so a paused channel must draw neither a member pane nor an input
    // line, and with no members no count line either.
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace tui
