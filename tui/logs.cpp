// The UI log on screen: log entries turned into display lines (time,
// channel column, the text cut into byte pieces), the Logs tab with its
// selection, keys and footer, and the detail page of one entry.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "tui/model.h"

namespace tui {
namespace {

int clampInt(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

// The 24 in logIndent has this width built in: 2 for the marker, 8 for the clock, 2 for the gap
// and 12 here. Change both together, or continuation lines stop lining up with the first.
constexpr int kChanCol = 12;  // display columns of the channel column

// The continuation indent and the piece width of a log pane.
int logIndent(bool chanCol) { return chanCol ? 24 : 12; }
// The floor of 10 keeps the width positive, since pieces() would not move forward with 0. At w =
// 20 with the channel column, 20 - 24 = -4 becomes 10.
int logPieceWidth(int w, bool chanCol) { return std::max(w - logIndent(chanCol), 10); }

std::tm local(base::SysTime t) {
  std::time_t secs = std::time_t(base::UnixSeconds(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// "15:04:05" in local time.
std::string clock(base::SysTime t) {
  std::tm tm = local(t);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The pieces of a text: at most `w` bytes each; an empty text is one piece.
std::vector<std::string> pieces(const std::string& text, int w) {
  std::vector<std::string> out;
  size_t at = 0;
  // The body runs before the test, which gives an empty text its one piece. 28 bytes at w = 14
  // stop after offsets 0 and 14, with no empty piece at the end.
  do {
    out.push_back(text.substr(at, size_t(w)));
    at += size_t(w);
  } while (at < text.size());
  return out;
}

}  // namespace

// Two domains can use the same channel id, so a given domain is matched against its own session,
// with no fallback to hosted channels. An empty result also means there is no console to open: the
// "g" key and its footer item test for it.
std::string Model::ChannelNameForID(uint16_t chID, const std::string& domain) const {
  if (chID == 0) return "";
  if (!domain.empty()) {
    for (const auto& s : joinedSessions)
      if (s.ChannelID == chID && s.Domain == domain) return s.ChannelName;
    return "";
  }
  for (const auto& c : channels)
    if (c.ID == chID) return c.Name;
  for (const auto& s : joinedSessions)
    if (s.ChannelID == chID) return s.ChannelName;
  return "";
}

// The display lines of one entry, first piece first.
static std::vector<std::string> entryLines(const Model& m, const LogEntry& e, bool selected, int w, bool chanCol) {
  const theme::Theme& th = m.th;
  std::string col;
  if (chanCol) {
    std::string name = term::Safe(m.ChannelNameForID(e.chID, e.domain));
    if (name.empty()) {
      col = std::string(kChanCol, ' ');
    } else {
      // The "#" takes one column besides the name. "#short" uses 6 and gets 6 spaces; an 11-column
      // name uses 12, and the minimum of 1 still parts it from the text.
      int used = 1 + term::Width(name);
      col = th.Dim.Render("#" + name) + std::string(size_t(std::max(kChanCol - used, 1)), ' ');
    }
  }
  std::vector<std::string> out;
  // The raw text is cut first and term::Safe runs on the pieces afterwards. The piece count thus
  // depends on byte length and width alone, which lets LogRowMapForLogs count rows without drawing
  // them.
  auto ps = pieces(e.text, logPieceWidth(w, chanCol));
  for (size_t i = 0; i < ps.size(); i++) {
    std::string text = th.Value.Render(term::Safe(ps[i]));
    if (i > 0) {
      out.push_back(std::string(size_t(logIndent(chanCol)), ' ') + text);
      continue;
    }
    std::string lead = selected ? th.Selected.Render("▸") + " " : "  ";
    out.push_back(lead + th.Timestamp.Render(clock(e.at)) + "  " + col + text);
  }
  return out;
}

// Works back from the last piece of the newest entry until the budget is spent, then reverses the
// result into reading order. A budget below 1 still yields one line.
std::vector<std::string> Model::RenderLogPane(const std::vector<LogEntry>& entries, int cursor, int budget, int w,
                                              bool chanCol) const {
  if (entries.empty()) return {};
  budget = std::max(budget, 1);
  std::vector<std::string> rev;  // newest last piece first
  for (int i = int(entries.size()) - 1; i >= 0 && budget > 0; i--) {
    auto lines = entryLines(*this, entries[size_t(i)], i == cursor, w, chanCol);
    for (auto it = lines.rbegin(); it != lines.rend() && budget > 0; ++it, budget--) rev.push_back(std::move(*it));
  }
  return {rev.rbegin(), rev.rend()};
}

// Gives each display row the index of its log entry, oldest first: slots (2, 3), (1, 1) become 1,
// 2, 2, 2. The width must be the one the lines are drawn with, or rows and pieces disagree.
std::vector<int> Model::LogRowMapForLogs(int budget, int w) const {
  // The row count of each entry is arithmetic: the lines themselves are only
  // drawn for the rows in view.
  int pw = logPieceWidth(w, true);
  std::vector<std::pair<int, int>> slots;  // (log index, rows), newest first
  for (int i = int(logs.size()) - 1; i >= 0 && budget > 0; i--) {
    // Division rounding up: 30 bytes at pw = 14 give (30 + 13) / 14 = 3 rows. An empty text gives
    // 0, raised to 1 to match the single piece from pieces().
    int n = std::max(int((logs[size_t(i)].text.size() + size_t(pw) - 1) / size_t(pw)), 1);
    n = std::min(n, budget);
    budget -= n;
    slots.emplace_back(i, n);
  }
  std::vector<int> m;
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) m.insert(m.end(), size_t(it->second), it->first);
  return m;
}

int Model::LogsScrollY(int rows) const {
  int h = ViewportRows();
  // The selected entry's index is taken as a line number, as the mouse maps
  // do, so both agree on what each row shows.
  if (logCursor >= 0 && rows > h) return clampInt(std::min(logCursor, rows - 1) - h / 2, 0, rows - h);
  // Without a selection the view sticks to the bottom: 12 rows in a view of 5 start at row 7. Rows
  // that fit start at 0.
  return std::max(rows - h, 0);
}

std::string Model::ViewLogs() const {
  if (logs.empty()) return "  " + th.Dim.Render("waiting for events…") + "\n";
  int vh = ViewportRows();
  int w = width - 2;
  // The budget allows 8 rows per entry on top of the view, which bounds the map when texts are
  // long. Three entries with vh = 5 may fill 5 + 24 = 29 rows; beyond that the oldest rows go.
  auto map = LogRowMapForLogs(vh + 8 * int(logs.size()), w);
  int first = LogsScrollY(int(map.size()));
  // Only the rows in view are drawn; the others only count for the bar.
  std::vector<std::string> lines(map.size());
  int drawn = -1;
  std::vector<std::string> cur;
  for (int r = first; r < first + vh && r < int(map.size()); r++) {
    int i = map[size_t(r)];
    if (i != drawn) {
      cur = entryLines(*this, logs[size_t(i)], i == logCursor, w, true);
      drawn = i;
    }
    // An entry cut by the budget keeps its last pieces.
    int k = 0;
    while (r + k + 1 < int(map.size()) && map[size_t(r + k + 1)] == i) k++;
    // k counts the rows of the same entry below this one, so pieces are picked from the end. With
    // 4 pieces and 2 rows kept, k is 1, then 0, giving cur[2] and cur[3].
    lines[size_t(r)] = cur[cur.size() - 1 - size_t(k)];
  }
  return ClipWithScrollbar(lines, first, vh, width, false, false, th.Hint, th.Dim);
}

// logCursor is an index into logs, or -1 for no selection, when the view follows the newest lines.
// A single step past either end lands on -1, while pgup stops at 0.
term::Cmd Model::LogsUpdate(const term::KeyMsg& k) {
  std::string key = k.String();
  int n = int(logs.size());
  int step = std::max(height - 4, 1);
  bool inRange = logCursor >= 0 && logCursor < n;
  if (key == "up" || key == "k") {
    if (n > 0) logCursor = logCursor == -1 ? n - 1 : logCursor - 1;
  } else if (key == "down") {
    if (n > 0) logCursor = logCursor == -1 ? 0 : (logCursor + 1 >= n ? -1 : logCursor + 1);
  } else if (key == "pgup") {
    if (n > 0) logCursor = std::max((logCursor == -1 ? n - 1 : logCursor) - step, 0);
  } else if (key == "pgdown") {
    if (n > 0 && logCursor != -1) logCursor = logCursor + step >= n ? -1 : logCursor + step;
  } else if (key == "home") {
    if (n > 0) logCursor = 0;
  } else if (key == "end") {
    logCursor = -1;
  } else if (key == "esc") {
    if (logCursor >= 0) logCursor = -1;
  } else if (key == "enter") {
    if (inRange) PushFrame(Frame(screenLogDetail, screenLogs, logCursor));
  } else if (key == "y") {
    if (inRange) return EnterCopyView(logs[size_t(logCursor)].CopyText());
  } else if (key == "g") {
    if (!inRange) return {};
    const LogEntry& e = logs[size_t(logCursor)];
    if (!ChannelNameForID(e.chID, e.domain).empty()) return OpenConsoleForChID(e.chID, e.domain);
  }
  return {};
}

std::vector<FooterItem> Model::LogsFooter() const {
  std::vector<FooterItem> items = {{NavHint(), "nav", "nextTab"}, {"q", "restart", "restart"}};
  if (!logs.empty()) items.push_back({"↑↓", "navigate", ""});
  if (logCursor >= 0) {
    items.push_back({"enter", "detail", "openLogDetail"});
    items.push_back({"y", "copy", "copyLogLine"});
  }
  // The item depends on the same two tests as the "g" key in LogsUpdate, so it shows just when the
  // key has a channel to open.
  if (logCursor >= 0 && logCursor < int(logs.size())) {
    const LogEntry& e = logs[size_t(logCursor)];
    if (!ChannelNameForID(e.chID, e.domain).empty()) items.push_back({"g", "go to channel", "goToLogChannel"});
  }
  return items;
}

// ---- the detail page ----

std::string Model::ViewLogDetail() const {
  int idx = NavTop().idx;
  if (idx < 0 || idx >= int(logs.size())) return "  " + th.Dim.Render("log entry not found") + "\n";
  const LogEntry& e = logs[size_t(idx)];
  int w = width;
  std::string rule = th.Separator.Render([&] {
    std::string r;
    // The dash is several bytes in UTF-8, so it is appended as a string; the fill constructor of
    // std::string takes a single char.
    for (int i = clampInt(w - 4, 20, 60); i > 0; i--) r += "─";
    return r;
  }());
  std::tm tm = local(e.at);
  std::string header =
      th.Dim.Render(fmt::format("{:04}-{:02}-{:02}  {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec));
  if (e.chID != 0) {
    std::string name = ChannelNameForID(e.chID, e.domain);
    if (!name.empty()) header += "   " + th.Dim.Render("#" + term::Safe(name));
  }
  std::string b = "  " + header + "\n\n  " + rule + "\n\n";
  // pieces() would return one piece even for an empty text and so add a line holding nothing but
  // the indent.
  if (!e.text.empty())
    for (const auto& p : pieces(e.text, std::max(w - 6, 20))) b += "  " + th.Value.Render(term::Safe(p)) + "\n";
  b += "\n  " + rule + "\n";
  return b;
}

term::Cmd Model::LogDetailUpdate(const term::KeyMsg& k) {
  std::string key = k.String();
  int idx = NavTop().idx;
  // The index was stored when the page was opened, so it is checked against the present log before
  // use.
  bool exists = idx >= 0 && idx < int(logs.size());
  if (key == "q" || key == "esc") {
    PopFrame();
  } else if (key == "y") {
    if (exists) return EnterCopyView(logs[size_t(idx)].CopyText());
  } else if (key == "g") {
    if (!exists) return {};
    const LogEntry& e = logs[size_t(idx)];
    if (!ChannelNameForID(e.chID, e.domain).empty()) return OpenConsoleForChID(e.chID, e.domain);
  }
  return {};
}

std::vector<FooterItem> Model::LogDetailFooter() const {
  std::vector<FooterItem> items = {{"esc", "back", "back"}, {"y", "copy text", "copyLogDetail"}};
  int idx = NavTop().idx;
  if (idx >= 0 && idx < int(logs.size())) {
    const LogEntry& e = logs[size_t(idx)];
    if (!ChannelNameForID(e.chID, e.domain).empty()) items.push_back({"g", "go to channel", "goToLogDetailChannel"});
  }
  return items;
}

}  // namespace tui
