// Key routing: the global keys, an open modal, the breadcrumb, then the
// screen on top of the stack.
#include <algorithm>

#include "tui/model.h"

namespace tui {
namespace {

// Routes each key press through a fixed chain, where the first stage that takes the key ends it.
// OnKey handles the global control keys, then an open modal, then the breadcrumb, and passes the
// rest to ScreenKey, which picks a handler by the kind of the top frame. Tab screens go through
// TabKey, so tab switching and "q" win over the screen's own keys.
bool isTabScreen(int kind) {
  return kind == screenDashboard || kind == screenHost || kind == screenJoin || kind == screenPublic ||
         kind == screenLogs || kind == screenSignUp;
}

}  // namespace

// On these screens OnKey skips the breadcrumb, so left, right, enter and esc reach the text
// fields.
bool Model::FormOnTop() const {
  int k = NavTop().kind;
  return k == screenAddChannel || k == screenJoinToken;
}

term::Cmd Model::OnKey(const term::KeyMsg& k) {
  using term::KeyType;
  if (!k.Paste && k.Type == KeyType::CtrlC) {
    CopyKey();
    return {};
  }
  if (!k.Paste && k.Type == KeyType::CtrlQ) return Quit();
  if (!k.Paste && k.Type == KeyType::CtrlV) {
    PasteKey();
    return {};
  }
  // Comes after the control keys, so ctrl+q quits even while a modal is open.
  if (modal.kind != modalNone) return UpdateModal(k);
  if (nav.size() >= 2 && !FormOnTop()) {
    term::Cmd cmd;
    if (BreadcrumbKey(k, &cmd)) return cmd;
  }
  // A key the breadcrumb did not take puts its cursor back on the top frame: 3 with three frames,
  // -1 with one. This precedes ScreenKey, which may itself push or pop frames.
  breadcrumbCursor = nav.size() >= 2 ? int(nav.size()) : -1;
  return ScreenKey(k);
}

term::Cmd Model::ScreenKey(const term::KeyMsg& k) {
  int kind = NavTop().kind;
  if (isTabScreen(kind)) return TabKey(k);
  if (kind == screenCopy) return CopyViewUpdate(k);
  if (kind == screenAddChannel) return AddChannelUpdate(k);
  if (kind == screenJoinToken) return JoinTokenUpdate(k);
  if (kind == screenConsole) return ConsoleUpdate(k);
  if (kind == screenMember) return MemberUpdate(k);
  if (kind == screenLogDetail) return LogDetailUpdate(k);
  if (kind == screenMe) return MeUpdate(k);
  if (kind == screenPay) return PayUpdate(k);
  if (kind == screenShortcuts) return ShortcutsUpdate(k);
  if (kind == screenShortcutRun) return ShortcutRunUpdate(k);
  // Relies on the numeric order of the screen constants: a kind in this range without a handler
  // above closes on esc and ignores other keys.
  if (kind >= screenConsole && kind <= screenMe && k.String() == "esc") {
    if (kind == screenConsole) {
      // Leaving a console discards what was typed there.
      consoleInput.Reset();
      consoleInput.Blur();
    }
    PopFrame();
  }
  return {};
}

term::Cmd Model::TabKey(const term::KeyMsg& k) {
  std::string key = k.String();
  // Pastes are not tested for here; a pasted "3" stays out because its String() is not the bare
  // digit.
  if (key.size() == 1 && key[0] >= '1' && key[0] <= '9') {
    TabByNumber(key[0] - '0');
    return {};
  }
  if (key == "tab" || key == "right") {
    CycleTab(+1);
    return {};
  }
  if (key == "shift+tab" || key == "left") {
    CycleTab(-1);
    return {};
  }
  if (key == "q") return Quit();
  int top = NavTop().kind;
  if (top == screenDashboard) return DashboardUpdate(k);
  if (top == screenSignUp) return SignUpUpdate(k);
  if (top == screenLogs) return LogsUpdate(k);
  if (key == "d" && id && (top == screenDashboard || top == screenSignUp)) return OpenDomainModal();
  if (top == screenPublic) return PublicUpdate(k);
  if (top == screenHost) return HostKey(k);
  if (top == screenJoin) return JoinKey(k);
  return {};
}

// Any key that gets this far closes the view. The caller must pass the returned command on, or
// mouse motion is not enabled again.
term::Cmd Model::CopyViewUpdate(const term::KeyMsg&) {
  PopFrame();
  copyViewText.clear();
  dragScroll = {};
  return term::EnableMouseCellMotion();
}

}  // namespace tui
