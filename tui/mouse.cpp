// Mouse reports turned into the changes keys make: tabs and crumbs on the
// header, action-bar items on the last row, list rows selected and opened,
// the wheel moving the selection, and scrollbar drags. Every position is
// mapped through the same row maps the lists are drawn from.
#include <algorithm>

#include "tui/model.h"

namespace tui {
namespace {

constexpr auto kDoubleClick = std::chrono::milliseconds(400);
constexpr int kWheelStep = 3;

// The upper bound is applied first, so lo wins when hi is below it.
int clampInt(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

}  // namespace

term::Cmd Model::HandleMouse(const term::MouseMsg& m) {
  using term::MouseAction;
  using term::MouseButton;
  // The wheel is handled before the drag check, so it still moves the selection while the
  // scrollbar is held, and it never touches the double-click record.
  if (m.Action == MouseAction::Press && (m.Button == MouseButton::WheelUp || m.Button == MouseButton::WheelDown)) {
    HandleWheel(m.Button == MouseButton::WheelUp);
    return {};
  }
  // Until the release arrives, a drag swallows every other report, so moving off the bar cannot
  // select rows or press buttons.
  if (dragScroll.active) {
    if (m.Action == MouseAction::Motion) ApplyScrollDrag(m.Y);
    if (m.Action == MouseAction::Release) dragScroll.active = false;
    return {};
  }
  if (m.Action != MouseAction::Press || m.Button != MouseButton::Left) return {};
  // Tested before the click is recorded, so grabbing the bar never counts as half of a double
  // click. The press itself already moves the selection to the grabbed position.
  if (auto hit = ScrollbarHitTest(m.X, m.Y); hit.hit) {
    dragScroll = DragScroll{true, NavTop().kind, hit.subPane, hit.top, hit.h};
    ApplyScrollDrag(m.Y);
    return {};
  }
  term::Clock::time_point now = monoNow();
  // Only row and time are compared. Each press replaces the record, so presses on one row at 0,
  // 300 and 600 ms make both the second and the third a double click.
  bool dbl = m.Y == lastClickRow && now - lastClickAt < kDoubleClick;
  lastClickRow = m.Y;
  lastClickAt = now;

  if (m.Y == 0) {
    if (nav.size() > 1) {
      int v = BreadcrumbHitTest(m.X);
      // v is the number of frames to keep. Cutting the stack also drops the open modal and console
      // focus, which belonged to the screen being left.
      if (v > 0) {
        nav.resize(size_t(v));
        modal = {};
        breadcrumbCursor = v < 2 ? -1 : v;
        consoleInput.Blur();
      }
    } else {
      // Tabs lie side by side from column 0, measured in display columns; each covers col up to
      // but excluding col + w.
      int col = 0;
      for (const auto& [label, kind] : RoleTabs()) {
        int w = term::Width(label);
        if (m.X >= col && m.X < col + w) {
          SetRootTab(kind);
          break;
        }
        col += w;
      }
    }
    return {};
  }
  if (m.Y == height - 1) {
    std::string action = FooterHitTest(m.X);
    if (!action.empty()) return DispatchFooterAction(action);
    return {};
  }
  if (NavTop().kind == screenShortcuts) {
    // The list at any depth: a row selects its shortcut, a double click
    // launches it as enter does.
    auto list = LoadShortcutsForFrame(NavTop()).shortcuts;
    // The body starts at screen row 2, so with a scroll of 10 a click on row 5 means list row 13.
    int r = m.Y - 2 + ShortcutsScrollY(int(list.size()));
    if (m.Y >= 2 && r >= 0 && r < int(list.size())) {
      nav.back().sub = r;
      if (dbl) DispatchShortcut(list[size_t(r)].Name, NavTop());
    }
    return {};
  }
  // Below the root, only the header, action bar, scrollbar and shortcut list react to clicks.
  if (nav.size() != 1) return {};
  int kind = NavTop().kind;
  if (kind == screenDashboard && modal.kind == modalNone) {
    std::string url = DashboardClickAt(m.Y, m.X);
    if (url.empty()) return {};
    // Over SSH the opener would start on the serving machine: show the link.
    if (remote) return EnterCopyView(url);
    return OpenURLCmd(url);
  }
  if (kind == screenHost) {
    // The map gives a channel index for each drawn row and a negative value for rows that hold
    // none; clicking one of those clears the selection.
    auto map = HostRowMap();
    int r = m.Y - 2 + HostScrollY();
    if (r >= 0 && r < int(map.size()) && map[size_t(r)] >= 0) {
      hostedCursor = map[size_t(r)];
      if (dbl) return DoOpenConsole(fromHosted, hostedCursor);
    } else {
      hostedCursor = -1;
    }
  } else if (kind == screenJoin) {
    auto map = JoinRowMap();
    int r = m.Y - 2 + JoinScrollY();
    if (r >= 0 && r < int(map.size()) && map[size_t(r)] >= 0) {
      int p = map[size_t(r)];
      joinedCursor = p;
      if (dbl) return OpenJoinedOrRejoin();
    } else {
      joinedCursor = -1;
    }
  } else if (kind == screenLogs && !logs.empty()) {
    int h = ViewportRows();
    // The budget is larger than the viewport, growing with the log, so the map can cover rows
    // scrolled out of view before the scroll offset is added.
    auto map = LogRowMapForLogs(h + 8 * int(logs.size()), width - 2);
    int r = m.Y - 2 + LogsScrollY(int(map.size()));
    if (r >= 0 && r < int(map.size()) && m.Y >= 2 && m.Y < 2 + h) {
      logCursor = map[size_t(r)];
      if (dbl) PushFrame(Frame(screenLogDetail, screenLogs, logCursor));
    } else {
      logCursor = -1;
    }
  }
  return {};
}

void Model::HandleWheel(bool up) {
  int d = up ? -kWheelStep : kWheelStep;
  switch (NavTop().kind) {
    case screenDashboard: dashboardScroll = clampInt(dashboardScroll + d, 0, DashboardScrollMax()); break;
    case screenHost: {
      // Steps follow the order on screen, not the order of channels. With order {2, 0, 1, 3} and
      // channel 0 selected, one notch down goes from position 1 to 4, clamped to 3, which is
      // channel 3. An unlisted cursor counts as position 0.
      auto order = HostedDisplayOrder();
      if (order.empty()) break;
      int pos = 0;
      for (size_t i = 0; i < order.size(); i++)
        if (order[i] == hostedCursor) pos = int(i);
      hostedCursor = order[size_t(clampInt(pos + d, 0, int(order.size()) - 1))];
      break;
    }
    case screenJoin: {
      int n = JoinListLen();
      if (n == 0) break;
      joinedCursor = clampInt(std::max(joinedCursor, 0) + d, 0, n - 1);
      break;
    }
    case screenLogs: {
      int n = int(logs.size());
      if (n == 0) break;
      // -1 means no entry is selected and stands past the last one: wheel up enters at the last
      // entry, wheel down stays.
      if (logCursor == -1) {
        if (up) logCursor = n - 1;
        break;
      }
      // Running past the end returns to -1: with 10 entries, 8 + 3 = 11 deselects, while 1 - 3
      // stops at 0.
      int c = std::max(logCursor + d, 0);
      logCursor = c >= n ? -1 : c;
      break;
    }
    case screenShortcuts: {
      int n = int(LoadShortcutsForFrame(NavTop()).shortcuts.size());
      if (n > 0) nav.back().sub = clampInt(nav.back().sub + d, 0, n - 1);
      break;
    }
    default: break;
  }
}

Model::ScrollHit Model::ScrollbarHitTest(int x, int y) const {
  int h = height - 4;
  if (h < 1) return {};
  int n = 0;
  switch (NavTop().kind) {
    case screenHost: n = int(HostRowMap().size()); break;
    case screenJoin: n = int(JoinRowMap().size()); break;
    case screenLogs: n = int(logs.size()); break;
    // One more than the shortcuts, so a list that just fits still drags.
    case screenShortcuts: n = int(LoadShortcutsForFrame(NavTop()).shortcuts.size()) + 1; break;
    default: return {};
  }
  // The grab zone is three columns wide. At 80x24 it spans columns 77 to 79 and rows 2 to 21, and
  // exists only when n exceeds the 20 rows.
  if (n > h && x >= width - 3 && x < width && y >= 2 && y < height - 2) return {2, h, 0, true};
  return {};
}

void Model::ApplyScrollDrag(int y) {
  // A one-row viewport would make the divisor m zero.
  if (!dragScroll.active || dragScroll.viewportH <= 1) return;
  int m = dragScroll.viewportH - 1;
  int o = clampInt(y - dragScroll.viewportTop, 0, m);
  double f = double(o) / double(m);
  // Maps the bar's rows onto the whole list, rounding down. With 20 rows and 100 items, offset 10
  // gives 10/19 * 99, item 52, and offset 19 gives item 99. Callers rule out n = 0 first.
  auto index = [&](int n) { return clampInt(int(f * double(n - 1)), 0, n - 1); };
  switch (dragScroll.page) {
    case screenHost: {
      auto order = HostedDisplayOrder();
      if (!order.empty()) hostedCursor = order[size_t(index(int(order.size())))];
      break;
    }
    case screenJoin: {
      int n = JoinListLen();
      if (n > 0) joinedCursor = index(n);
      break;
    }
    case screenLogs: {
      int n = int(logs.size());
      if (n == 0) break;
      // The bottom row deselects instead of picking the last entry, matching the wheel's -1.
      logCursor = o == m ? -1 : (o == 0 ? 0 : index(n));
      break;
    }
    case screenShortcuts: {
      int n = int(LoadShortcutsForFrame(NavTop()).shortcuts.size());
      // The top frame is checked again because the selection is stored in it, and the screen may
      // have changed since the drag began.
      if (n > 0 && NavTop().kind == screenShortcuts) nav.back().sub = index(n);
      break;
    }
    default: break;
  }
}

}  // namespace tui
