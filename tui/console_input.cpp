// What the channel console does with keys and typed text: focus between the
// input, the log and the member pane; chat; and the slash commands.
#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "channel/store.h"
#include "identity/identity.h"
#include "tui/model.h"

namespace tui {
namespace {

// A frame left with an index beyond the list fails here, so the code that follows a true result
// may index without a check of its own.
bool hosted(const NavFrame& f, size_t n) { return f.fromKind == fromHosted && f.idx >= 0 && f.idx < int(n); }
bool joined(const NavFrame& f, size_t n) { return f.fromKind == fromJoined && f.idx >= 0 && f.idx < int(n); }

// The words of a text split at runs of white space.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) j++;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// Clears the draft as well as the focus, so text typed for one channel does not turn up in the
// next console opened.
void Model::PopConsole() {
  PopFrame();
  consoleInput.Reset();
  consoleInput.Blur();
}

// Passes on the row number, not the member, so the new frame depends on the order that
// ConsoleMembersFor gives. An empty or shrunken list makes this do nothing.
void Model::OpenMemberPage() {
  const NavFrame& f = NavTop();
  auto members = ConsoleMembersFor(f);
  if (f.sub < 0 || f.sub >= int(members.size())) return;
  PushFrame(Frame(screenMember, screenConsole, f.sub));
}

// Keys are tried in a fixed order: the paused notice, tab, the member pane, the log, and last the
// input line. Each earlier stage returns, so letters such as a and y act as commands only where no
// text is being typed.
term::Cmd Model::ConsoleUpdate(const term::KeyMsg& k) {
  // A paste gets an empty key name, so pasting a lone "a" or "y" cannot trigger a command; it
  // matches no branch and can still reach the input at the end.
  std::string key = k.Paste ? "" : k.String();
  // This refers to the frame on the stack itself, so changes to focus, sub and cursor last. It
  // must not be used once the frame has been popped, which is why PopConsole is followed by a
  // return.
  NavFrame& f = nav.back();
  // A paused channel takes only these three keys; everything else, tab included, is swallowed.
  if (hosted(f, channels.size()) && channels[size_t(f.idx)].Inactive) {
    const core::Channel& ch = channels[size_t(f.idx)];
    if (key == "esc") {
      PopConsole();
    } else if (key == "a") {
      app->Dispatch(core::CmdToggleChannel{ch.ID});
    } else if (key == "delete") {
      OpenConfirm("delete #" + ch.Name + "?", "deleteChannel", std::to_string(ch.ID), true);
    }
    return {};
  }
  bool interactive = ConsoleIsInteractiveFor(f);
  int n = int(LogsForChannel(FrameChID(f), FrameDomain(f)).first.size());
  auto focusInput = [&]() -> term::Cmd { return interactive ? consoleInput.Focus() : term::Cmd{}; };
  if (key == "tab") {
    if (!MemberPaneVisible()) return {};
    // Flips between 0 (log and input) and 1 (member pane). Entering the pane starts at the first
    // row and takes the focus from the input.
    f.focus = 1 - f.focus;
    if (f.focus == 1) {
      f.sub = 0;
      consoleInput.Blur();
      return {};
    }
    // With a log entry still selected the focus goes back to the log, not to the input; -1 is the
    // cursor value for the input line.
    return f.cursor == -1 ? focusInput() : term::Cmd{};
  }
  if (f.focus == 1) {
    int m = int(ConsoleMembersFor(f).size());
    if (key == "enter") {
      OpenMemberPage();
    } else if (key == "esc") {
      f.focus = 0;
      if (f.cursor == -1) return focusInput();
    } else if (key == "down") {
      if (f.sub < m - 1) f.sub++;
    } else if (key == "up") {
      if (f.sub > 0) f.sub--;
    } else if (key == "a" && hosted(f, channels.size())) {
      auto members = ConsoleMembersFor(f);
      if (f.sub >= 0 && f.sub < m && members[size_t(f.sub)].isPending) {
        // members is a local copy, so r stays valid while RemovePending works on the pending
        // requests.
        const ConsoleMember& r = members[size_t(f.sub)];
        app->Dispatch(core::CmdAdmitJoiner{channels[size_t(f.idx)].ID, r.pubKeyB64, r.remoteAddr, r.nick});
        RemovePending(r.remoteAddr);
      }
    }
    return {};
  }
  int C = f.cursor;
  if (key == "enter") {
    if (C >= 0 && C < n) {
      auto idx = LogsForChannel(FrameChID(f), FrameDomain(f)).second;
      // The detail screen wants a position in logs, not in this channel's list. If the channel's
      // entries sit at 0, 3 and 7, cursor 1 opens entry 3.
      PushFrame(Frame(screenLogDetail, screenConsole, idx[size_t(C)]));
      return {};
    }
    return interactive ? ProcessConsoleInput() : term::Cmd{};
  }
  // Esc works in two steps: from a selected entry back to the input, and only from there out of
  // the console.
  if (key == "esc") {
    if (C < 0) {
      PopConsole();
      return {};
    }
    f.cursor = -1;
    return focusInput();
  }
  // Moving past the newest entry returns to the input: with 5 entries, cursor 4 becomes 5 and then
  // -1.
  if (key == "down" && C >= 0) {
    f.cursor = C + 1;
    if (f.cursor >= n) {
      f.cursor = -1;
      return focusInput();
    }
    return {};
  }
  // The log is entered from the input only when that is empty, so up does not pull the user away
  // from a draft. It starts at the newest entry and stops at the oldest.
  if (key == "up") {
    if (C == -1 && consoleInput.Value().empty() && n > 0) {
      f.cursor = n - 1;
      consoleInput.Blur();
    } else if (C > 0) {
      f.cursor = C - 1;
    }
    return {};
  }
  if (key == "y" && C >= 0 && C < n) {
    auto entries = LogsForChannel(FrameChID(f), FrameDomain(f)).first;
    return EnterCopyView(entries[size_t(C)].CopyText());
  }
  if (C < 0 && interactive) return consoleInput.Update(k);
  return {};
}

// Takes the line out of the input first, so text of blanks alone is cleared too, then treats it as
// a command if it starts with a slash and as chat otherwise. The frame is copied, since a command
// may change the stack while it is still in use.
term::Cmd Model::ProcessConsoleInput() {
  const NavFrame f = NavTop();
  uint16_t chID = FrameChID(f);
  std::string domain = FrameDomain(f);
  std::string text(base::TrimSpace(consoleInput.Value()));
  consoleInput.Reset();
  if (text.empty()) return {};
  if (text[0] == '/') {
    auto w = words(std::string_view(text).substr(1));
    // A slash with nothing after it is dropped here; ConsoleSlash reads words[0] and needs at
    // least one word.
    if (w.empty()) return {};
    return ConsoleSlash(w, f);
  }
  app->Dispatch(core::CmdSendChat{chID, text});
  Log((id && !id->Nickname.empty() ? id->Nickname : "you") + ": " + text, chID, domain);
  return {};
}

// Runs one command for the frame's channel. The remaining words are joined by single spaces, so
// "kick Ann   Lee" looks for "Ann Lee". A command unknown to this kind of channel does nothing and
// shows no message.
term::Cmd Model::ConsoleSlash(const std::vector<std::string>& words, const NavFrame& f) {
  const std::string& cmd = words[0];
  std::string arg;
  for (size_t i = 1; i < words.size(); i++) arg += (i > 1 ? " " : "") + words[i];
  bool isHosted = hosted(f, channels.size());
  bool isJoined = joined(f, joinedSessions.size());
  if (isJoined) {
    const core::JoinedSession& s = joinedSessions[size_t(f.idx)];
    if (cmd == "sync") {
      Log("* syncing...", s.ChannelID, s.Domain);
      app->Dispatch(core::CmdSync{s.ChannelID, s.Domain});
    } else if (cmd == "leave") {
      LeaveSession(f.idx);
    } else if (cmd == "folder") {
      app->Dispatch(core::CmdOpenFolder{s.ChannelID, false, s.Domain});
    } else if (cmd == "pay") {
      // The pay page of the host's domain, asking the node when needed.
      return OpenPay(s.Domain);
    }
  }
  if (isHosted) {
    const core::Channel& ch = channels[size_t(f.idx)];
    if (cmd == "kick" && !arg.empty()) {
      // Names are worked out as in ConsoleMembersFor, so the derived name of a member without a
      // nickname works too. Case is ignored, and the first match in the order of ch.Members ends
      // the search.
      for (const auto& key : ch.Members) {
        auto it = ch.MemberNicknames.find(channel::MemberFingerprint(key));
        std::string name = it != ch.MemberNicknames.end() ? it->second : identity::NickName(key);
        if (base::EqualFold(name, arg)) {
          app->Dispatch(core::CmdKickMember{ch.ID, base::Base64Encode(key)});
          break;
        }
      }
    } else if (cmd == "admit") {
      for (const auto& r : pendingJoiners)
        if (r.ChannelID == ch.ID) {
          // Admits the first request for this channel, whatever was typed after the command. The
          // copy keeps the request usable during RemovePending, and the break leaves the loop
          // before the list is read again.
          core::EvJoinRequest req = r;
          app->Dispatch(core::CmdAdmitJoiner{ch.ID, req.PubKeyB64, req.RemoteAddr, req.Nickname});
          RemovePending(req.RemoteAddr);
          break;
        }
    } else if (cmd == "pause" || cmd == "deactivate") {
      // The command toggles, so without this test a pause sent to a paused channel would start it
      // again.
      if (!ch.Inactive) app->Dispatch(core::CmdToggleChannel{ch.ID});
    } else if (cmd == "invite") {
      app->Dispatch(core::CmdGenerateInvite{ch.ID});
    } else if (cmd == "delete") {
      OpenConfirm("delete #" + ch.Name + "?", "deleteChannel", std::to_string(ch.ID), true);
    } else if (cmd == "publish") {
      Log("* publishing...", ch.ID, "");
      app->Dispatch(core::CmdPublish{ch.ID});
    } else if (cmd == "folder") {
      app->Dispatch(core::CmdOpenFolder{ch.ID, true, ""});
    }
  }
  // Shared by both kinds of channel: without a name it opens the list of shortcuts, with one it
  // runs that shortcut directly.
  if (cmd == "launch" && (isHosted || isJoined)) {
    if (arg.empty())
      PushFrame(Frame(screenShortcuts, f.fromKind, f.idx));
    else
      DispatchShortcut(arg, f);
  }
  return {};
}

// Follows the same order of states as ConsoleUpdate, so the hints fit what the keys do at that
// moment. A change to the keys there needs one here.
std::vector<FooterItem> Model::ConsoleFooter() const {
  const NavFrame& f = NavTop();
  if (hosted(f, channels.size()) && channels[size_t(f.idx)].Inactive)
    return {{"esc", "back", "back"}, {"a", "activate", "consoleToggle"}, {"del", "delete", "consoleDelete"}};
  if (f.focus == 1) {
    std::vector<FooterItem> v = {{"esc/tab", "chat", "tabFocus"}};
    auto members = ConsoleMembersFor(f);
    // This user's own row, or a selection beyond the list, offers only the way back to the chat.
    if (f.sub < 0 || f.sub >= int(members.size()) || members[size_t(f.sub)].isSelf) return v;
    if (members[size_t(f.sub)].isPending) {
      v.push_back({"a", "admit", ""});
      v.push_back({"enter", "admit/deny", ""});
    } else {
      v.push_back({"enter", "view member", ""});
    }
    return v;
  }
  if (f.cursor >= 0)
    return {{"esc", "input", "consoleFocusInput"}, {"enter", "detail", "consoleLogDetail"}, {"y", "copy", "consoleCopyLog"}};
  // Here the input line is active, so apart from esc and tab the hints name slash commands, which
  // differ between hosted and joined channels.
  std::vector<FooterItem> v = {{"esc", "back", "back"}};
  if (MemberPaneVisible()) v.push_back({"tab", "members", "tabFocus"});
  if (hosted(f, channels.size())) {
    v.insert(v.end(), {{"/folder", "open dir", "consoleFolder"},
                       {"/publish", "publish", "consolePublish"},
                       {"/launch", "shortcuts", "consoleShortcuts"},
                       {"/invite", "generate", "consoleInvite"},
                       {"/deactivate", "pause", "consoleToggle"},
                       {"/delete", "", "consoleDelete"}});
  } else if (joined(f, joinedSessions.size())) {
    v.insert(v.end(), {{"/folder", "open dir", "consoleFolder"},
                       {"/sync", "", "consoleSync"},
                       {"/launch", "shortcuts", "consoleShortcuts"},
                       {"/pay", "", "consolePay"},
                       {"/leave", "", "consoleLeave"}});
  }
  return v;
}

}  // namespace tui
