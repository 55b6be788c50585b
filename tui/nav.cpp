// The navigation stack: the root tab, frames pushed on it, the tab sets and
// the breadcrumb cursor.
#include <algorithm>

#include "tui/model.h"

namespace tui {

// Keeps nav, a stack whose front is the chosen tab and whose back is the screen in view, together
// with breadcrumbCursor, a 1-based depth that equals nav.size() on the current frame and is set to
// -1 once only the root is left. Tab changes go through SetRootTab, which drops pushed frames and
// the modal; consoles go through PushFrame. No method here empties the stack, so front() and
// back() are used unchecked. Frames refer to channels, sessions and logs by index, so that index
// is range-checked before use.
bool Model::IsHost() const { return tok != nullptr || domainSt.Registered; }

// The order here is also the order of the digit keys and of CycleTab. The spaces in a label count
// towards its clickable width: "  Host  " takes 8 columns.
std::vector<std::pair<std::string, int>> Model::RoleTabs() const {
  if (IsHost())
    return {{" LANTERNWEIR ", screenDashboard},
            {"  Host  ", screenHost},
            {"  Join  ", screenJoin},
            {"  Public  ", screenPublic},
            {"  Logs  ", screenLogs}};
  return {{" LANTERNWEIR ", screenSignUp}, {"  Join  ", screenJoin}, {"  Logs  ", screenLogs}};
}

std::string Model::NavHint() const { return "tab/1-" + std::to_string(RoleTabs().size()); }

void Model::PushFrame(NavFrame f) {
  nav.push_back(std::move(f));
  breadcrumbCursor = int(nav.size());
}

void Model::PopFrame() {
  // The root frame stays, whatever the number of pops.
  if (nav.size() > 1) nav.pop_back();
  breadcrumbCursor = nav.size() > 1 ? int(nav.size()) : -1;
}

void Model::BlurInputs() {
  // An input added to the model belongs in this list too, or SetRootTab leaves it focused.
  for (auto* in :
       {&domainInput, &chanName, &chanAddr, &joinInput, &joinPort, &consoleInput, &editTargetInput, &publicTargetInput})
    in->Blur();
}

void Model::SetRootTab(int kind) {
  nav = {Frame(kind)};
  modal = {};
  breadcrumbCursor = -1;
  // An input left focused on a screen that is gone would take the next paste.
  BlurInputs();
}

void Model::TabByNumber(int n) {
  auto tabs = RoleTabs();
  // Without the host tabs there are three, so 4 does nothing.
  if (n >= 1 && n <= int(tabs.size())) SetRootTab(tabs[n - 1].second);
}

void Model::CycleTab(int dir) {
  auto tabs = RoleTabs();
  int count = int(tabs.size());
  int j = 0;
  for (int i = 0; i < count; i++)
    if (tabs[i].second == nav.front().kind) j = i;
  // A remainder of a negative number is negative in C++, hence the second one: from tab 0 of 5
  // with dir -1, -1 + 5 gives 4, the last tab.
  SetRootTab(tabs[((j + dir) % count + count) % count].second);
}

// The tab set follows IsHost, so the root can drop out of it: Host then gives way to Sign up,
// while Join and Logs are in both sets and keep their pushed frames.
void Model::EnsureRootValid() {
  auto tabs = RoleTabs();
  int root = nav.front().kind;
  if (std::none_of(tabs.begin(), tabs.end(), [&](const auto& t) { return t.second == root; }))
    SetRootTab(IsHost() ? screenDashboard : screenSignUp);
}

std::string Model::ScreenTitle(const NavFrame& f) const {
  switch (f.kind) {
    case screenDashboard: return "Dashboard";
    case screenHost: return "Host";
    case screenJoin: return "Join";
    case screenPublic: return "Public";
    case screenLogs: return "Logs";
    case screenConsole:
      if (f.fromKind == fromHosted && f.idx >= 0 && f.idx < int(channels.size()))
        return "#" + term::Safe(channels[f.idx].Name);
      if (f.fromKind == fromJoined && f.idx >= 0 && f.idx < int(joinedSessions.size()))
        return "#" + term::Safe(joinedSessions[f.idx].ChannelName);
      return "console";
    case screenMember: return "member";
    case screenLogDetail:
      if (f.idx >= 0 && f.idx < int(logs.size())) {
        const std::string& t = logs[f.idx].text;
        return term::Safe(t.size() > 24 ? t.substr(0, 24) + "…" : t);
      }
      return "log";
    case screenCopy: return "copy";
    case screenAddChannel: return "new channel";
    case screenChannelStatus: return f.channelName.empty() ? "joining…" : "#" + term::Safe(f.channelName);
    case screenJoinToken: return "join channel";
    case screenShortcuts: return "shortcuts";
    case screenShortcutRun: return f.channelName.empty() ? "launch" : term::Safe(f.channelName);
    case screenSignUp: return "Sign up";
    case screenPay: return f.domain.empty() ? "pay" : "pay " + term::Safe(f.domain);
    case screenMe: return "what LanternWeir holds";
    default: return "";
  }
}

bool Model::ConsoleIsInteractiveFor(const NavFrame& f) const {
  if (f.fromKind == fromHosted) return f.idx >= 0 && f.idx < int(channels.size()) && !channels[f.idx].Inactive;
  if (f.fromKind == fromJoined) return f.idx >= 0 && f.idx < int(joinedSessions.size());
  return false;
}

term::Cmd Model::DoOpenConsole(int fromKind, int idx) {
  PushFrame(Frame(screenConsole, fromKind, idx, -1));
  consoleInput.Width = width - 8;
  // The frame just pushed decides the focus; an inactive hosted channel opens without a focused
  // input.
  if (ConsoleIsInteractiveFor(nav.back())) return consoleInput.Focus();
  consoleInput.Blur();
  return {};
}

// An empty domain tries hosted channels first, then a joined session of any domain; a given domain
// matches joined sessions only. Without a match nothing is pushed.
term::Cmd Model::OpenConsoleForChID(uint16_t chID, const std::string& domain) {
  if (domain.empty()) {
    for (size_t i = 0; i < channels.size(); i++)
      if (channels[i].ID == chID) return DoOpenConsole(fromHosted, int(i));
  }
  for (size_t i = 0; i < joinedSessions.size(); i++) {
    const auto& s = joinedSessions[i];
    if (s.ChannelID == chID && (domain.empty() || s.Domain == domain)) return DoOpenConsole(fromJoined, int(i));
  }
  return {};
}

std::vector<core::JoinHistoryEntry> Model::FilteredHistory() const {
  std::vector<core::JoinHistoryEntry> out;
  for (const auto& e : joinHistory) {
    bool joined = std::any_of(joinedSessions.begin(), joinedSessions.end(), [&](const core::JoinedSession& s) {
      return s.Domain == e.Domain && s.ChannelID == e.ChannelID;
    });
    bool flying = std::any_of(inFlightJoin.begin(), inFlightJoin.end(), [&](const InFlightJoin& f) {
      // A channel ID of 0 on either side matches any channel of that domain, so one such join in
      // flight hides all of the domain's history.
      return f.domain == e.Domain && (f.channelID == e.ChannelID || f.channelID == 0 || e.ChannelID == 0);
    });
    if (!joined && !flying) out.push_back(e);
  }
  return out;
}

int Model::JoinListLen() const { return int(inFlightJoin.size() + joinedSessions.size() + FilteredHistory().size()); }

bool Model::BreadcrumbKey(const term::KeyMsg& k, term::Cmd* cmd) {
  int n = int(nav.size());
  int& c = breadcrumbCursor;
  bool inputFocused = consoleInput.Focused() && NavTop().kind == screenConsole;
  if (k.Type == term::KeyType::Left && !k.Alt && !k.Ctrl && !k.Shift) {
    // Left belongs to the console input until its caret is at the start.
    if (!(inputFocused && consoleInput.Position() > 0)) {
      if (c > 1)
        c--;
      else if (c < 1)
        c = n - 1;
      return true;
    }
  } else if (k.Type == term::KeyType::Right && !k.Alt && !k.Ctrl && !k.Shift) {
    if (c > 0 && c < n) {
      c++;
      return true;
    }
  } else if (k.Type == term::KeyType::Enter || k.Type == term::KeyType::Esc) {
    // Text in the focused console input keeps Enter and Esc away from the breadcrumb.
    if (!(inputFocused && !consoleInput.Value().empty()) && c > 0 && c < n) {
      // c is below n, so this only cuts: with three frames and the cursor on 2, the third goes and
      // the second is in view.
      nav.resize(size_t(c));
      breadcrumbCursor = c < 2 ? -1 : c;
      const NavFrame& top = nav.back();
      if (top.kind == screenConsole && ConsoleIsInteractiveFor(top) && top.cursor == -1 && top.focus == 0) {
        *cmd = consoleInput.Focus();
      } else {
        consoleInput.Blur();
      }
      return true;
    }
  }
  return false;
}

}  // namespace tui
