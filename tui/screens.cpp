// The content of each screen. The Join tab draws its list rows here (the
// Host tab in host.cpp, the Logs tab in logs.cpp), from the same row maps
// that turn a click into a list position; the screens still to come show
// their title and a plain placeholder line.
#include <algorithm>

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

int Model::HostScrollY() const { return listOffset(HostRowMap(), hostedCursor, ViewportRows()); }

int Model::JoinScrollY() const { return listOffset(JoinRowMap(), joinedCursor, ViewportRows()); }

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
    case screenLogs: return ViewLogs();
    case screenLogDetail: return ViewLogDetail();
    case screenDashboard: return ViewDashboard();
    case screenSignUp: return ViewSignUp();
    case screenPay: return ViewPay();
    case screenMe: return ViewMe();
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
