// The content of each screen. The Join and Logs tabs draw their list rows
// here (the Host tab in host.cpp), from the same row maps that turn a click
// into a list position; the screens still to come show their title and a
// plain placeholder line.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "tui/model.h"

namespace tui {
namespace {

int clampInt(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

// The first shown row of a tab list: the row of the selected position
// (cursor, -1 = none) kept in the middle of the viewport.
int listOffset(const std::vector<int>& map, int cursor, int vh) {
  int lines = int(map.size());
  auto it = cursor < 0 ? map.end() : std::find(map.begin(), map.end(), cursor);
  if (it == map.end() || lines <= vh) return 0;
  return clampInt(int(it - map.begin()) - vh / 2, 0, lines - vh);
}

int logPieceWidth(int w) { return std::max(w - 24, 10); }

// "15:04:05" in local time.
std::string clock(base::SysTime t) {
  std::time_t secs = std::time_t(base::UnixSeconds(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::vector<int> Model::HostedDisplayOrder() const {
  std::vector<int> order;
  for (size_t i = 0; i < channels.size(); i++)
    if (!channels[i].Inactive) order.push_back(int(i));
  for (size_t i = 0; i < channels.size(); i++)
    if (channels[i].Inactive) order.push_back(int(i));
  return order;
}

std::vector<int> Model::HostRowMap() const {
  std::vector<int> m;
  std::vector<int> inactive;
  for (size_t i = 0; i < channels.size(); i++) (channels[i].Inactive ? inactive : m).push_back(int(i));
  if (!inactive.empty()) {
    if (!m.empty()) m.push_back(-1);
    m.push_back(-1);
    m.push_back(-1);
    m.insert(m.end(), inactive.begin(), inactive.end());
  }
  return m;
}

std::vector<int> Model::JoinRowMap() const {
  std::vector<int> m;
  if (!joinStatus.empty()) m.push_back(-1);
  int a = int(inFlightJoin.size()), s = int(joinedSessions.size());
  for (int i = 0; i < a + s; i++) m.push_back(i);
  int c = int(FilteredHistory().size());
  if (c > 0) {
    if (a + s > 0) m.push_back(-1);
    m.push_back(-1);
    m.push_back(-1);
    for (int i = 0; i < c; i++) m.push_back(a + s + i);
  }
  return m;
}

std::vector<int> Model::LogRowMapForLogs(int budget, int w) const {
  int pw = logPieceWidth(w);
  std::vector<std::pair<int, int>> slots;  // (log index, rows), newest first
  for (int i = int(logs.size()) - 1; i >= 0 && budget > 0; i--) {
    int n = std::max(int((logs[size_t(i)].text.size() + size_t(pw) - 1) / size_t(pw)), 1);
    n = std::min(n, budget);
    budget -= n;
    slots.emplace_back(i, n);
  }
  std::vector<int> m;
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) m.insert(m.end(), size_t(it->second), it->first);
  return m;
}

int Model::HostScrollY() const { return listOffset(HostRowMap(), hostedCursor, ViewportRows()); }

int Model::JoinScrollY() const { return listOffset(JoinRowMap(), joinedCursor, ViewportRows()); }

int Model::LogsScrollY(int rows) const {
  int h = ViewportRows();
  if (logCursor >= 0 && rows > h) return clampInt(std::min(logCursor, rows - 1) - h / 2, 0, rows - h);
  return std::max(rows - h, 0);
}

std::string Model::RenderContent() const {
  const NavFrame& top = NavTop();
  int vh = ViewportRows();
  auto clip = [&](const std::vector<std::string>& lines, int first) {
    return ClipWithScrollbar(lines, first, vh, width, false, false, th.Hint, th.Dim);
  };
  // A confirmation replaces the screen; the forms are drawn on their screens.
  if (modal.kind == modalConfirm) return ViewConfirmContent();
  if (modal.kind == modalDomain) return ViewDomainModal();
  // The Host tab draws its channel-target editor below its list.
  if (modal.kind == modalChannelTarget && top.kind == screenHost) return ViewHost();
  // The Public tab draws its target editor below its routes.
  if (modal.kind == modalPublicTarget && top.kind == screenPublic) return ViewPublic();
  if (modal.kind == modalPublicTarget || modal.kind == modalChannelTarget) {
    static const char* rows[] = {"https", "tcp", "udp"};
    bool pub = modal.kind == modalPublicTarget;
    std::string what = "target";
    if (pub && editingPublicField >= 0 && editingPublicField <= 2) what = rows[editingPublicField];
    return "  " + th.Label.Render(term::PadChars(what, 10)) +
           (pub ? publicTargetInput : editTargetInput).View() + "\n";
  }
  switch (top.kind) {
    case screenCopy: return ViewCopyView();
    case screenHost: return ViewHost();
    case screenAddChannel: return ViewAddChannel();
    case screenConsole: return ViewConsole();
    case screenMember: return ViewMember();
    case screenPublic: return ViewPublic();
    case screenShortcuts: return ViewShortcuts();
    case screenShortcutRun: return ViewShortcutRun();
    case screenJoin: {
      auto map = JoinRowMap();
      if (map.empty()) break;
      auto hist = FilteredHistory();
      int a = int(inFlightJoin.size()), s = int(joinedSessions.size());
      std::vector<std::string> lines;
      for (size_t r = 0; r < map.size(); r++) {
        int p = map[r];
        std::string row;
        if (p < 0) {
          if (r == 0 && !joinStatus.empty())
            row = "  " + th.Error.Render(term::Safe(joinStatus));
          else if (r + 2 < map.size() && map[r + 1] == -1 && map[r + 2] >= 0)
            row = "  " + th.Label.Render("recently joined");
        } else if (p < a) {
          const auto& f = inFlightJoin[size_t(p)];
          row = (p == joinedCursor ? th.Hint.Render("▸") + " " : "  ") + th.StatusPending.Render("◌") + "  " +
                th.Value.Render(term::PadChars(term::Safe(f.channelName.empty() ? "joining" : f.channelName), 20)) +
                th.Dim.Render(term::Safe(f.domain) + "  waiting…");
        } else if (p < a + s) {
          WriteSessionRow(row, p == joinedCursor, joinedSessions[size_t(p - a)]);
          row.pop_back();
        } else {
          WriteHistoryRow(row, p == joinedCursor, hist[size_t(p - a - s)]);
          row.pop_back();
        }
        lines.push_back(std::move(row));
      }
      return clip(lines, JoinScrollY());
    }
    case screenLogs: {
      if (logs.empty()) break;
      int w = width - 2;
      auto map = LogRowMapForLogs(vh + 8 * int(logs.size()), w);
      int pw = logPieceWidth(w);
      int first = LogsScrollY(int(map.size()));
      // Only the rows in view are drawn; the others only count for the bar.
      std::vector<std::string> lines(map.size());
      for (int r = first; r < first + vh && r < int(map.size()); r++) {
        int i = map[size_t(r)];
        int k = 0;  // which piece of its line this row shows
        while (r - k - 1 >= 0 && map[size_t(r - k - 1)] == i) k++;
        const LogEntry& e = logs[size_t(i)];
        std::string piece =
            size_t(k) * size_t(pw) < e.text.size() ? e.text.substr(size_t(k) * size_t(pw), size_t(pw)) : "";
        std::string lead = k == 0 ? th.Timestamp.Render(clock(e.at)) + "  " : std::string(10, ' ');
        std::string mark = i == logCursor ? th.Hint.Render("▸") + " " : "  ";
        lines[size_t(r)] = mark + lead + term::Safe(piece);
      }
      return clip(lines, first);
    }
    case screenChannelStatus: {
      static const char* what[] = {"waiting for the host to admit you", "the host paused this channel",
                                   "you were removed from this channel", "the join was refused",
                                   "the host is unreachable; rejoining"};
      int r = top.statusReason >= 0 && top.statusReason <= 4 ? top.statusReason : 0;
      std::string b = "  " + th.Value.Render(term::Safe(top.domain)) + "  " + th.Dim.Render(what[r]);
      if (!top.detail.empty()) b += "\n  " + th.Error.Render(term::Safe(top.detail));
      return b;
    }
    default: break;
  }
  if (top.kind < 0 || top.kind > screenMe) return "";
  return "  " + th.Dim.Render(ScreenTitle(top) + ": nothing to show here yet");
}

}  // namespace tui
