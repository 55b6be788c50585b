// The action bar on the last row: the items of the open modal or the top
// screen, their drawing, the column each item covers, and the dispatcher that
// runs an item's action when it is clicked.
#include <string>

#include "tui/model.h"

namespace tui {

// The modal is tested before the screen, so an open form or question replaces the whole list of
// the screen beneath it. An item holds key, label and action id, and the id is what a click hands
// to DispatchFooterAction. An empty id, as on "↑↓", gives an item that is drawn but does nothing
// when clicked.
std::vector<FooterItem> Model::CurrentFooterItems() const {
  switch (modal.kind) {
    case modalNone: break;
    case modalDomain: return {{"enter", "set domain", "confirmModal"}, {"esc", "cancel", "cancel"}};
    // Questions use the id "confirm" and input forms use "confirmModal", because the dispatcher
    // sends the first to ExecuteConfirmedAction and the second to FormConfirm. FormConfirm would
    // find no input for a question and simply return.
    case modalConfirm: return {{"enter/y", "confirm", "confirm"}, {"esc/n", "cancel", "cancel"}};
    case modalPublicTarget:
    case modalChannelTarget: return {{"enter", "save", "confirmModal"}, {"esc", "cancel", "cancel"}};
    default: return {};
  }
  switch (NavTop().kind) {
    // The tab screens' full lists come with those screens; until then each
    // offers the tab cycle, the domain form where it belongs, and quitting.
    case screenDashboard: return DashboardFooter();
    case screenSignUp: return SignUpFooter();
    case screenHost: return HostFooter();
    case screenJoin: return JoinFooter();
    case screenLogs: return LogsFooter();
    case screenPublic: return {{"↑↓", "nav", ""}, {"enter", "edit", "publicEdit"}};
    case screenCopy: return {};
    case screenAddChannel: return AddChannelFooter();
    case screenChannelStatus: return {{NavHint(), "nav", "nextTab"}, {"esc", "back", "back"}};
    case screenJoinToken:
      return {{"tab", "next field", "nextField"}, {"enter", "join", "confirmJoin"}, {"esc", "cancel", "back"}};
    case screenShortcuts:
      return {{"esc", "back", "back"}, {"↑↓", "navigate", ""}, {"enter", "launch", ""}, {"e", "edit params", "shortcutEdit"}};
    case screenShortcutRun: return {{"esc", "back", "back"}, {"enter", "launch", ""}};
    case screenPay: return PayFooter();
    case screenMe: return MeFooter();
    case screenConsole: return ConsoleFooter();
    case screenMember: return MemberFooter();
    case screenLogDetail: return LogDetailFooter();
    default: return {};
  }
}

// The spacing here is a contract with FooterHit, which works out the same columns without looking
// at the drawn text. Change one and clicks land on the wrong item unless the other changes too.
std::string RenderFooter(const theme::Theme& th, const std::vector<FooterItem>& items) {
  std::string b = " ";
  bool first = true;
  for (const auto& it : items) {
    if (!first) b += "  ";
    first = false;
    b += th.Hint.Render(it.key);
    // The blank before the label is drawn with the label, so an item without one takes no cell
    // beyond its key.
    if (!it.label.empty()) b += th.Dim.Render(" " + it.label);
  }
  return b;
}

// Column 0 is the leading blank. For "enter edit" followed by "esc back", the first item is 5 + 1
// + 4 = 10 wide and covers columns 1 to 10, columns 11 and 12 are the gap, and the second starts
// at 1 + 10 + 2 = 13.
std::string FooterHit(const std::vector<FooterItem>& items, int x) {
  // Columns as drawn: one leading blank, two between items, display widths.
  int col = 1;
  for (const auto& it : items) {
    // Widths are counted in terminal cells, not bytes: "↑↓" is six bytes in UTF-8, and using that
    // would push the later items too far right.
    int w = term::Width(it.key) + (it.label.empty() ? 0 : 1 + term::Width(it.label));
    if (x >= col && x < col + w && !it.action.empty()) return it.action;
    col += w + 2;
  }
  return "";
}

std::string Model::RenderActionBar() const { return RenderFooter(th, CurrentFooterItems()); }

// The list is built afresh for the click, so the column is matched against the state at that
// moment and not against a list kept from the last drawing.
std::string Model::FooterHitTest(int x) const { return FooterHit(CurrentFooterItems(), x); }

// Many branches test the top screen again, so an id that does not fit the current screen ends in
// the empty command. The returned command has to be run by the caller; moving focus to an input is
// one of the actions that return one.
term::Cmd Model::DispatchFooterAction(const std::string& action) {
  if (modal.kind != modalNone) {
    // An open modal owns the bar: only its own three ids act.
    if (action == "cancel")
      CloseModal();
    else if (action == "confirm")
      ExecuteConfirmedAction();
    else if (action == "confirmModal")
      FormConfirm();
    return {};
  }
  const NavFrame& top = NavTop();
  // The cursors are range-checked once here so that the branches can index directly. With two
  // channels, a cursor of -1 or 2 makes onChannel false.
  bool onChannel = hostedCursor >= 0 && hostedCursor < int(channels.size());
  // The console is searched for down the stack, so the console ids that rely on con also work
  // while another page lies on top of it.
  int cf = ConsoleFrame();
  const NavFrame* con = cf >= 0 ? &nav[size_t(cf)] : nullptr;
  // The same idx counts into channels for a hosted console and into joinedSessions for a joined
  // one, so fromKind must be tested before idx is used.
  bool hostedConsole = con && con->fromKind == fromHosted && con->idx >= 0 && con->idx < int(channels.size());
  bool joinedConsole = con && con->fromKind == fromJoined && con->idx >= 0 && con->idx < int(joinedSessions.size());
  bool onLog = logCursor >= 0 && logCursor < int(logs.size());
  // The detail page goes by the index stored in its own frame, while the log list goes by
  // logCursor.
  bool detailOnLog = top.kind == screenLogDetail && top.idx >= 0 && top.idx < int(logs.size());
  auto toLogChannel = [&](const LogEntry& e) -> term::Cmd {
    // Entries with channel 0, or whose channel has no name to be found, lead nowhere.
    if (e.chID == 0 || ChannelNameForID(e.chID, e.domain).empty()) return {};
    return OpenConsoleForChID(e.chID, e.domain);
  };

  if (action == "back") {
    // What the screen holds is cleared before PopFrame, while top still describes the frame being
    // left.
    if (top.kind == screenJoinToken) {
      ClearJoinToken();
    } else if (top.kind == screenAddChannel) {
      CloseAddChannel();
    } else if (top.kind == screenConsole) {
      consoleInput.Reset();
      consoleInput.Blur();
    }
    PopFrame();
    // NavTop() is asked again because the pop has uncovered another frame. If that is a console
    // that takes no input, a focus left over from earlier is removed.
    if (NavTop().kind == screenConsole && !ConsoleIsInteractiveFor(NavTop())) consoleInput.Blur();
  } else if (action == "nextTab") {
    CycleTab(+1);
  } else if (action == "restart") {
    return Quit();
  } else if (action == "toggle") {
    if (top.kind == screenAddChannel && chanField == 2) chanP2P = !chanP2P;
  } else if (action == "nextField") {
    if (top.kind == screenAddChannel) return AddChannelTabField(false);
    if (top.kind == screenJoinToken) return JoinTokenTabField(false);
  } else if (action == "confirmAdd") {
    if (top.kind == screenAddChannel) AddChannelConfirm();
  } else if (action == "hostChannel") {
    if (top.kind == screenHost && id && tok) return OpenAddChannel();
  } else if (action == "createIdentity") {
    app->Dispatch(core::CmdCreateIdentity{});
  } else if (action == "setDomain") {
    if (id) return OpenDomainModal();
  } else if (action == "publicEdit") {
    if (top.kind == screenPublic) return OpenPublicTargetModal(publicCursor);
  } else if (action == "openConsole") {
    if (top.kind == screenHost && onChannel) return DoOpenConsole(fromHosted, hostedCursor);
    if (top.kind == screenJoin) return OpenJoinedOrRejoin();
  } else if (action == "toggleHostedChannel") {
    if (top.kind == screenHost && onChannel) app->Dispatch(core::CmdToggleChannel{channels[size_t(hostedCursor)].ID});
  } else if (action == "retargetChannel") {
    if (top.kind == screenHost && onChannel) return OpenChannelTargetModal(hostedCursor);
  } else if (action == "forgetHistory") {
    if (top.kind == screenJoin) OpenForgetHistory();
  } else if (action == "joinChannel") {
    if (top.kind == screenJoin) return OpenJoinChannel();
  } else if (action == "confirmJoin") {
    if (top.kind == screenJoinToken) return JoinTokenConfirm();
  } else if (action == "copyLogLine") {
    if (top.kind == screenLogs && onLog) return EnterCopyView(logs[size_t(logCursor)].CopyText());
  } else if (action == "openLogDetail") {
    // The frame records logCursor as its idx, which is what detailOnLog checks when the detail
    // page is on top.
    if (top.kind == screenLogs && onLog) PushFrame(Frame(screenLogDetail, screenLogs, logCursor));
  } else if (action == "goToLogChannel") {
    if (onLog) return toLogChannel(logs[size_t(logCursor)]);
  } else if (action == "copyLogDetail") {
    if (detailOnLog) return EnterCopyView(logs[size_t(top.idx)].CopyText());
  } else if (action == "goToLogDetailChannel") {
    if (detailOnLog) return toLogChannel(logs[size_t(top.idx)]);
  } else if (action == "tabFocus") {
    if (top.kind != screenConsole) return {};
    NavFrame& f = nav.back();
    // Focus is 0 or 1, so subtracting from 1 swaps the two sides.
    f.focus = 1 - f.focus;
    if (f.focus == 1) {
      f.sub = 0;
      consoleInput.Blur();
    } else if (f.cursor == -1 && ConsoleIsInteractiveFor(f)) {
      // Returning to side 0 focuses the input only when the cursor is -1, the value
      // consoleFocusInput also sets, and the console takes input.
      return consoleInput.Focus();
    }
  } else if (action == "consoleFocusInput") {
    if (top.kind != screenConsole) return {};
    NavFrame& f = nav.back();
    f.cursor = -1;
    f.focus = 0;
    if (ConsoleIsInteractiveFor(f)) return consoleInput.Focus();
  } else if (action == "consoleInvite") {
    if (hostedConsole) app->Dispatch(core::CmdGenerateInvite{channels[size_t(con->idx)].ID});
  } else if (action == "consoleToggle") {
    if (hostedConsole) app->Dispatch(core::CmdToggleChannel{channels[size_t(con->idx)].ID});
  } else if (action == "consoleDelete") {
    if (hostedConsole) {
      // The question keeps the channel's ID as text, not its position, so a list that shifts while
      // it is open cannot redirect the deletion to a neighbour.
      const auto& ch = channels[size_t(con->idx)];
      OpenConfirm("delete #" + ch.Name + "?", "deleteChannel", std::to_string(ch.ID), true);
    }
  } else if (action == "consoleLeave") {
    // No target is stored for leaving: ExecuteConfirmedAction finds the console frame again and
    // takes the session from its idx.
    if (joinedConsole)
      OpenConfirm("leave #" + joinedSessions[size_t(con->idx)].ChannelName + "?", "leaveSession", "", false);
  } else if (action == "consoleFolder" || action == "consolePublish" || action == "consoleSync" ||
             action == "consolePay") {
    // The bar's slash items run the slash command of the same word.
    std::string word = base::ToLower(action.substr(7));
    // Dropping the first seven characters and lowering the case turns "consoleFolder" into
    // "folder".
    if (con) return ConsoleSlash({word}, *con);
  } else if (action == "consoleLogDetail" || action == "consoleCopyLog") {
    term::KeyMsg k;
    if (action == "consoleCopyLog") {
      k.Type = term::KeyType::Runes;
      k.Text = "y";
    } else {
      k.Type = term::KeyType::Enter;
    }
    // With the cursor at -1 the key is dropped, so this Enter cannot act on a console where no
    // line is selected.
    if (top.kind == screenConsole && top.cursor >= 0) return ConsoleUpdate(k);
  } else if (action == "admitMember" || action == "denyMember" || action == "kickMember" ||
             action == "copyMemberKey") {
    // The bar's member items are the page's keys.
    static const std::map<std::string, std::string> keys = {
        {"admitMember", "a"}, {"denyMember", "x"}, {"kickMember", "k"}, {"copyMemberKey", "y"}};
    term::KeyMsg k;
    // The lookup with at() cannot throw, since the branch condition names the same four ids as the
    // map. An id added to the condition must be added to the map as well.
    k.Text = keys.at(action);
    if (top.kind == screenMember) return MemberUpdate(k);
  } else if (action == "consoleShortcuts") {
    if (con) {
      // con points into nav, so its fields are copied into the new frame before PushFrame changes
      // the stack.
      NavFrame f = Frame(screenShortcuts, con->fromKind, con->idx);
      PushFrame(f);
    }
  } else if (action == "shortcutEdit") {
    // The list's "edit params" item is its "e" key.
    term::KeyMsg k;
    k.Type = term::KeyType::Runes;
    k.Text = "e";
    if (top.kind == screenShortcuts) return ShortcutsUpdate(k);
  }
  // No other item id has an action.
  return {};
}

}  // namespace tui
