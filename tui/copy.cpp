// The clipboard and the copy view: ctrl+c copies the selection, ctrl+v pastes
// into the focused input, and the copy view shows a text with mouse reporting
// off so the terminal's own selection can take it.
#include <algorithm>

#include "tui/model.h"

namespace tui {

bool Model::ClipboardWrite(std::string_view text) const {
  // Over SSH these tools and this device belong to the serving machine, not
  // to the user's terminal.
  if (remote) return false;
  return desktop::ClipboardWrite(clipTools, text, clipTty);
}

std::string Model::ReadClipboard() const {
  if (remote) return "";
  return desktop::ClipboardRead(clipTools);
}

std::pair<std::string, std::string> Model::CopyContextual() const {
  const NavFrame& top = NavTop();
  switch (top.kind) {
    case screenHost:
      if (hostedCursor >= 0 && hostedCursor < int(channels.size()))
        return {channels[size_t(hostedCursor)].Name, "channel name"};
      break;
    case screenJoin: {
      int a = int(inFlightJoin.size()), s = int(joinedSessions.size());
      int c = joinedCursor;
      if (c < 0) break;
      if (c < a) return {inFlightJoin[size_t(c)].token, "invite token"};
      if (c < a + s) {
        const auto& js = joinedSessions[size_t(c - a)];
        return {js.Domain + " #" + js.ChannelName, "channel"};
      }
      auto hist = FilteredHistory();
      if (c - a - s < int(hist.size())) return {hist[size_t(c - a - s)].InviteToken, "invite token"};
      break;
    }
    case screenLogs:
      if (logCursor >= 0 && logCursor < int(logs.size())) return {logs[size_t(logCursor)].CopyText(), "log line"};
      break;
    case screenLogDetail:
      if (top.idx >= 0 && top.idx < int(logs.size())) return {logs[size_t(top.idx)].CopyText(), "log line"};
      break;
    default: break;
  }
  return {};
}

void Model::CopyKey() {
  auto [text, label] = CopyContextual();
  if (text.empty()) {
    Log("* nothing selected to copy");
  } else if (ClipboardWrite(text)) {
    Log("* copied " + label + " to clipboard");
  } else {
    Log("* copy failed — " + std::string(desktop::kClipboardMissing));
  }
}

bool Model::PasteIntoFocusedField() {
  std::string t = ReadClipboard();
  if (t.empty()) return false;
  for (auto* in :
       {&domainInput, &chanName, &chanAddr, &joinInput, &joinPort, &consoleInput, &editTargetInput, &publicTargetInput}) {
    if (!in->Focused()) continue;
    // The new value goes through the setter: control characters are cleaned
    // out and the character limit cuts the end of the value, not the paste.
    auto chars = term::CleanInput(in->Value());
    auto add = term::CleanInput(t);
    int at = std::min(in->Position(), int(chars.size()));
    chars.insert(chars.begin() + at, add.begin(), add.end());
    std::string v;
    for (const auto& c : chars) v += c;
    in->SetValue(v);
    in->SetCursor(at + int(add.size()));
    return true;
  }
  return false;
}

void Model::PasteKey() {
  if (!PasteIntoFocusedField())
    Log("* paste failed — no focused field or " + std::string(desktop::kClipboardMissing));
}

term::Cmd Model::ClipboardCmd(std::string text) const {
  // Runs on a task of its own: it copies what it needs and touches no state.
  return term::Func([tools = clipTools, tty = clipTty, remote = remote, text = std::move(text)]() -> term::Msg {
    if (!remote) (void)desktop::ClipboardWrite(tools, text, tty);  // the copy view shows the text either way
    return ClipboardMsg{text};
  });
}

term::Cmd Model::EnterCopyView(std::string text) {
  copyViewText = text;
  PushFrame(Frame(screenCopy));
  return term::Batch(ClipboardCmd(std::move(text)), term::DisableMouse());
}

std::string Model::ViewCopyView() const {
  size_t piece = size_t(std::max(width - 4, 20));
  std::string b;
  size_t at = 0;
  do {
    b += "  " + th.Value.Render(term::Safe(copyViewText.substr(at, piece))) + "\n";
    at += piece;
  } while (at < copyViewText.size());
  b += "\n";
  b += "  " + th.Dim.Render("mouse selection enabled — select above, then copy with ctrl+shift+c") + "\n";
  b += "  " + th.Dim.Render("press any key to return") + "\n";
  return b;
}

}  // namespace tui
