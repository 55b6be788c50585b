// The content of each screen: which drawing each kind of frame takes (the
// Host tab in host.cpp, the Join tab in join.cpp, the Logs tab in logs.cpp),
// and the row maps that turn a click into a list position.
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
    case screenJoin: return ViewJoin();
    case screenLogs: return ViewLogs();
    case screenLogDetail: return ViewLogDetail();
    case screenDashboard: return ViewDashboard();
    case screenSignUp: return ViewSignUp();
    case screenPay: return ViewPay();
    case screenMe: return ViewMe();
    case screenChannelStatus: return ViewChannelStatus();
    case screenJoinToken: return ViewJoinToken();
    default: break;
  }
  if (top.kind < 0 || top.kind > screenMe) return "";
  return "  " + th.Dim.Render(ScreenTitle(top) + ": nothing to show here yet");
}

}  // namespace tui
