// The Host tab (the hosted channels, their keys and bar) and the add-channel
// form it opens.
#include <algorithm>

#include "filepool/pool.h"
#include "tui/model.h"

namespace tui {
namespace {

// Maps key presses on two screens to cursor moves, field edits and commands for the app, and draws
// both screens from the same Model state. hostedCursor is an index into channels, or -1 for none,
// while movement works on positions in HostedDisplayOrder, so the two numberings must not be
// mixed. Opening the form clears it, collects the sources and pushes a frame; confirming and esc
// both clear it and pop that frame. chanField runs from 0 to 3: name, target, p2p, source.
bool valid(int cursor, size_t n) { return cursor >= 0 && cursor < int(n); }

// The focused input shows the bright prompt; the other one the plain one.
void setPrompt(term::TextInput& in, const theme::Theme& th, bool focused) {
  if (focused) {
    in.Prompt = "▸ ";
    in.PromptStyle = th.InputPrompt;
    in.TextStyle = th.InputText;
  } else {
    in.Prompt = "> ";
    // Only the unfocused branch changes focus. Focus() returns a command, so the caller has to
    // call it and pass the result on.
    in.Blur();
  }
}

}  // namespace

// ---- Host tab ----

term::Cmd Model::HostKey(const term::KeyMsg& k) {
  std::string key = k.String();
  bool on = valid(hostedCursor, channels.size());
  const core::Channel* ch = on ? &channels[size_t(hostedCursor)] : nullptr;
  if (key == "enter") return on ? DoOpenConsole(fromHosted, hostedCursor) : term::Cmd{};
  if (key == "e") return on ? OpenChannelTargetModal(hostedCursor) : term::Cmd{};
  if (key == "a" || key == "d") {
    // "a" only wakes a resting channel, "d" only rests an active one.
    if (ch && ch->Inactive == (key == "a")) app->Dispatch(core::CmdToggleChannel{ch->ID});
    return {};
  }
  if (key == "c") return id && tok ? OpenAddChannel() : term::Cmd{};
  auto order = HostedDisplayOrder();
  int cnt = int(order.size());
  // Stays -1 when nothing is selected or the cursor's channel is not in the display order.
  int pos = -1;
  for (int i = 0; i < cnt; i++)
    if (order[size_t(i)] == hostedCursor) pos = i;
  int vh = ViewportRows();
  // Takes a display position and stores the channel index found there. With the order 0 2 3 1 4,
  // select(3) sets hostedCursor to 1; a negative position clears the selection.
  auto select = [&](int p) { hostedCursor = p < 0 ? -1 : order[size_t(p)]; };
  if (key == "k" || key == "up") {
    // Up from no selection enters at the last row, and up from the first row clears, so "none" is
    // one stop in the cycle.
    if (hostedCursor == -1 && cnt > 0)
      select(cnt - 1);
    else
      select(pos >= 1 ? pos - 1 : -1);
  } else if (key == "down") {
    if (hostedCursor == -1 && cnt > 0)
      select(0);
    else
      select(pos >= 0 && pos < cnt - 1 ? pos + 1 : -1);
  } else if (key == "home" || key == "end" || key == "pgup" || key == "pgdown") {
    // Must come before the clamp below: with no rows its upper bound would be -1, under the lower
    // one, which std::clamp does not allow.
    if (cnt == 0) return {};
    // Without a selection paging counts from the last row: with 5 rows and a page of 3, pgup lands
    // on position 1.
    int g = pos < 0 ? cnt - 1 : pos;
    if (key == "home") g = 0;
    if (key == "end") g = cnt - 1;
    if (key == "pgup") g -= vh;
    if (key == "pgdown") g += vh;
    select(std::clamp(g, 0, cnt - 1));
  } else if (key == "esc") {
    hostedCursor = -1;
  }
  return {};
}

std::vector<FooterItem> Model::HostFooter() const {
  std::vector<FooterItem> v = {{NavHint(), "nav", "nextTab"}, {"q", "restart", "restart"}};
  if (id && tok) v.push_back({"c", "host channel", "hostChannel"});
  if (!channels.empty()) v.push_back({"↑↓", "navigate", ""});
  if (valid(hostedCursor, channels.size())) {
    v.push_back({"enter", "open", "openConsole"});
    v.push_back({"e", "retarget", "retargetChannel"});
    // Both keys carry the same action; only the key and label depend on the channel's state.
    if (channels[size_t(hostedCursor)].Inactive)
      v.push_back({"a", "activate", "toggleHostedChannel"});
    else
      v.push_back({"d", "deactivate", "toggleHostedChannel"});
  }
  return v;
}

std::string Model::ViewHost() const {
  if (channels.empty()) {
    std::string b = "\n  " + th.Dim.Render("no hosted channels");
    if (id) {
      if (tok)
        b += "\n  " + th.Hint.Render("[c]") + th.Dim.Render(" host a channel");
      else
        b += "\n  " + th.Dim.Render("hosting needs a registered domain: set yours on the Dashboard (d)");
    }
    return b;
  }
  std::vector<std::string> lines;
  auto map = HostRowMap();
  for (size_t r = 0; r < map.size(); r++) {
    std::string row;
    if (map[r] >= 0) {
      WriteHostedRow(row, map[r] == hostedCursor, channels[size_t(map[r])]);
      // Drops the last character WriteHostedRow appended, since the lines are kept as separate
      // entries. The row must not be empty here.
      row.pop_back();
    } else if (r + 2 < map.size() && map[r + 1] == -1 && map[r + 2] >= 0) {
      row = "  " + th.Dim.Render("recently hosted");
    }
    lines.push_back(std::move(row));
  }
  // The editor rows join the list before clipping, so they scroll with it.
  if (modal.kind == modalChannelTarget) {
    lines.push_back("");
    lines.push_back("  " + th.Label.Render("target       ") + " " + editTargetInput.View());
    lines.push_back("  " + th.Dim.Render("port or host:port · bare port = this machine"));
  }
  return ClipWithScrollbar(lines, HostScrollY(), ViewportRows(), width, false, false, th.Hint, th.Dim);
}

// ---- add-channel form ----

std::vector<SourceOpt> Model::CollectSourceOptions() const {
  // Index 0 has to remain the entry without a folder, because AddChannelConfirm sends an empty
  // source for it.
  std::vector<SourceOpt> v = {{"Empty", ""}};
  std::string dir = app->DataDir();
  if (dir.empty()) return v;
  for (const auto& ch : channels) v.push_back({"from hosted/" + ch.Name, filepool::HostedDir(dir, ch.ID)});
  for (const auto& e : joinHistory)
    v.push_back({"from joined/" + e.Domain + "/" + e.ChannelName, filepool::JoinedDir(dir, e.Domain, e.ChannelID)});
  return v;
}

// Does not pop the frame and leaves chanP2P alone; OpenAddChannel sets that back to on.
void Model::CloseAddChannel() {
  for (auto* in : {&chanName, &chanAddr}) {
    in->Reset();
    in->Blur();
  }
  chanField = 0;
  chanSourceIdx = 0;
  chanSourceOpts.clear();
}

term::Cmd Model::OpenAddChannel() {
  CloseAddChannel();
  chanP2P = true;
  // Collected after CloseAddChannel, which empties this list.
  chanSourceOpts = CollectSourceOptions();
  PushFrame(Frame(screenAddChannel));
  setPrompt(chanAddr, th, false);
  setPrompt(chanName, th, true);
  return chanName.Focus();
}

term::Cmd Model::AddChannelTabField(bool back) {
  if (back && chanField > 0) chanField--;
  if (!back && chanField < 3) chanField++;
  setPrompt(chanName, th, false);
  setPrompt(chanAddr, th, false);
  // The toggle and the picker have no text input, so both inputs stay blurred there.
  if (chanField > 1) return {};
  term::TextInput& in = chanField == 0 ? chanName : chanAddr;
  setPrompt(in, th, true);
  return in.Focus();
}

void Model::AddChannelConfirm() {
  std::string name(base::TrimSpace(chanName.Value()));
  std::string target(base::TrimSpace(chanAddr.Value()));
  if (name.empty()) return;
  if (target.empty()) {
    if (chanField == 0) (void)AddChannelTabField(false);  // the input's focus needs no command
    return;
  }
  auto t = ChannelTarget(target);
  if (!t) return;  // the form stays as typed so the target can be corrected
  int n = int(chanSourceOpts.size());
  // The index is checked against the list, so an index outside it yields no source folder.
  std::string src = chanSourceIdx > 0 && chanSourceIdx < n ? chanSourceOpts[size_t(chanSourceIdx)].dir : "";
  app->Dispatch(core::CmdAddChannel{name, *t, chanP2P, src});
  CloseAddChannel();
  PopFrame();
}

term::Cmd Model::AddChannelUpdate(const term::KeyMsg& k) {
  // A paste gets no key name, so pasted text such as "tab" goes to the focused input and does not
  // act as a key.
  std::string key = k.Paste ? "" : k.String();
  int n = int(chanSourceOpts.size());
  if (key == "tab") return AddChannelTabField(false);
  if (key == "shift+tab") return AddChannelTabField(true);
  if (key == "enter") {
    AddChannelConfirm();
    return {};
  }
  if (key == "esc") {
    CloseAddChannel();
    PopFrame();
    return {};
  }
  // On the name and target a space falls through to the input and is typed.
  if (key == "space" || key == " ") {
    if (chanField == 2) {
      chanP2P = !chanP2P;
      return {};
    }
    if (chanField == 3 && n >= 2) {
      chanSourceIdx = (chanSourceIdx + 1) % n;
      return {};
    }
  }
  if ((key == "left" || key == "right") && chanField == 3 && n > 1) {
    // Going left adds n - 1 so the remainder never turns negative: with 4 sources, index 0 becomes
    // (0 + 3) % 4 = 3.
    chanSourceIdx = (chanSourceIdx + (key == "left" ? n - 1 : 1)) % n;
    return {};
  }
  if (chanField == 0) return chanName.Update(k);
  if (chanField == 1) return chanAddr.Update(k);
  return {};
}

std::vector<FooterItem> Model::AddChannelFooter() const {
  std::vector<FooterItem> v;
  if (chanField == 2) v.push_back({"space", "toggle", "toggle"});
  if (chanField == 3 && chanSourceOpts.size() > 1) v.push_back({"←/→", "cycle", ""});
  v.push_back({"tab", "next field", "nextField"});
  v.push_back({"enter", "add", "confirmAdd"});
  v.push_back({"esc", "cancel", "back"});
  return v;
}

std::string Model::ViewAddChannel() const {
  std::string rule;
  // Width 30 gives 26 dashes, 56 and more give 52, and 4 or less gives none.
  for (int i = std::clamp(width - 4, 0, 52); i > 0; i--) rule += "─";
  rule = "  " + th.Separator.Render(rule);
  std::string toggle;
  if (chanField == 2) {
    for (const char* o : {"on", "off"}) {
      if (!toggle.empty()) toggle += "  ";
      // True for the option that matches the toggle: when chanP2P is false, "on" compares unequal
      // and "off" equal.
      bool cur = (std::string(o) == "on") == chanP2P;
      toggle += cur ? th.InputPrompt.Render("▸ ") + th.InputText.Render(o) : th.Dim.Render(std::string("  ") + o);
    }
  } else {
    toggle = th.Dim.Render("> ") + th.Value.Render(chanP2P ? "on" : "off");
  }
  std::string picker;
  int n = int(chanSourceOpts.size());
  if (n == 0) {
    picker = th.Dim.Render("> Empty");
  } else {
    // Labels contain channel and domain names, so they pass through term::Safe before styling. A
    // single source gets blanks for arrows, which keeps the label in the same column.
    std::string label = term::Safe(chanSourceOpts[size_t(std::clamp(chanSourceIdx, 0, n - 1))].label);
    if (chanField == 3)
      picker = th.InputPrompt.Render("▸ ") + (n == 1 ? " " : th.Dim.Render("←")) + " " + th.InputText.Render(label) +
               " " + (n == 1 ? " " : th.Dim.Render("→"));
    else
      picker = th.Dim.Render("> ") + th.Value.Render(label);
  }
  return rule + "\n\n" +                                                  //
         "  " + th.Label.Render("name     ") + chanName.View() + "\n" +   //
         "  " + th.Label.Render("target   ") + chanAddr.View() + "\n" +   //
         "  " + th.Label.Render("p2p      ") + toggle + "\n" +            //
         "  " + th.Label.Render("source   ") + picker + "\n\n" + rule;
}

}  // namespace tui
