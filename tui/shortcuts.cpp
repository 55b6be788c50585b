// A channel's shortcuts: the list opened from its console and the launch
// screen of one shortcut. Neither keeps the shortcuts: every drawing, key and
// click reads the channel folder again, so edits of shortcuts.json and
// shortcuts.local.json show at once. Launching sends only the name; the core
// looks the shortcut up again and reports the outcome in the log.
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "filepool/pool.h"
#include "tui/model.h"

namespace tui {
namespace {

// The lower bound wins when the bounds cross: clampInt(5, 0, -1) is 0.
int clampInt(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

// An index means something only together with fromKind, which says which list it points into. It
// is checked against the current size because the list can shrink while the frame stays open.
bool hostedFrame(const NavFrame& f, size_t n) { return f.fromKind == fromHosted && f.idx >= 0 && f.idx < int(n); }
bool joinedFrame(const NavFrame& f, size_t n) { return f.fromKind == fromJoined && f.idx >= 0 && f.idx < int(n); }

std::string rule(int width) {
  std::string r;
  // A width of 40 gives 36 strokes. They are appended one by one because the stroke takes several
  // bytes in UTF-8 and cannot be a fill character.
  for (int i = clampInt(width - 4, 20, 52); i > 0; i--) r += "─";
  return r;
}

}  // namespace

// Writes the shortest digits that read back as v, choosing the form by the exponent: 1500 is first
// "1.5e+03" and comes out as "1500", while 2000000 stays "2e+06". The exponent limits also keep
// the fixed form short enough for the buffer.
std::string ShortNumber(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  size_t e = s.find('e');
  int exp = e == std::string::npos ? 0 : std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Positions in a frame count within the list returned here, after host-only entries are removed
// for joiners. Code that turns f.sub into a shortcut has to use this list, or it would pick the
// wrong one. Without a data folder or a valid frame the result is empty.
Model::FrameShortcuts Model::LoadShortcutsForFrame(const NavFrame& f) const {
  FrameShortcuts out;
  std::string data = app ? app->DataDir() : "";
  if (data.empty()) return out;
  if (hostedFrame(f, channels.size())) {
    out.folder = filepool::HostedDir(data, channels[size_t(f.idx)].ID);
    out.hosted = true;
  } else if (joinedFrame(f, joinedSessions.size())) {
    const core::JoinedSession& s = joinedSessions[size_t(f.idx)];
    out.folder = filepool::JoinedDir(data, s.Domain, s.ChannelID);
  } else {
    return out;
  }
  // An unreadable or malformed file reads as none here; the core reports
  // the error when a launch is tried.
  if (auto list = filepool::LoadShortcuts(out.folder)) out.shortcuts = std::move(*list);
  if (auto over = filepool::LoadShortcutOverrides(out.folder)) out.overrides = std::move(*over);
  // Joiners never see what the host keeps for itself.
  if (!out.hosted) std::erase_if(out.shortcuts, [](const filepool::Shortcut& s) { return s.HostOnly; });
  return out;
}

int Model::ShortcutsScrollY(int count) const {
  int vh = ViewportRows();
  int sub = NavTop().sub;
  if (vh >= count || sub < 0) return 0;
  // Keeps the selected row near the middle: with 30 rows, 10 of them visible, position 12 starts
  // the view at 7, and position 28 would give 23 but stops at 20.
  return clampInt(sub - vh / 2, 0, count - vh);
}

std::string Model::ViewShortcuts() const {
  const NavFrame& f = NavTop();
  auto list = LoadShortcutsForFrame(f).shortcuts;
  if (list.empty())
    return "  " + th.Dim.Render("no shortcuts defined") + "\n\n  " +
           th.Dim.Render("the host populates shortcuts.json in the channel dir;") + "\n  " +
           th.Dim.Render("/publish broadcasts the list to admitted joiners.");
  int n = int(list.size());
  // Limited for the drawing only; the position stored in the frame does not change here.
  int sel = clampInt(f.sub, 0, n - 1);
  std::vector<std::string> lines;
  for (int i = 0; i < n; i++) {
    const filepool::Shortcut& s = list[size_t(i)];
    std::string line = i == sel ? th.Selected.Render("▸ ") : th.Dim.Render("> ");
    line += th.Value.Render(term::Safe(s.Name)) + "  " + th.Dim.Render("(" + term::Safe(s.Type) + ")");
    if (s.Type == "binary" && !filepool::PickPlatform(s))
      line += "  " + th.Dim.Render("— not supported on " + std::string(filepool::PlatformName()));
    if (s.HostOnly) line += "  " + th.Dim.Render("[host-only]");
    lines.push_back(std::move(line));
  }
  return ClipWithScrollbar(lines, ShortcutsScrollY(n), ViewportRows(), width, false, false, th.Hint, th.Dim);
}

term::Cmd Model::ShortcutsUpdate(const term::KeyMsg& k) {
  // Pasted text becomes an empty key, so a pasted "e" or "j" does nothing.
  std::string key = k.Paste ? "" : k.String();
  if (key == "esc") {
    PopFrame();
    return {};
  }
  // A reference, so the movement keys write straight into the frame. It is not used after
  // PushFrame, which changes the stack it points into.
  NavFrame& f = nav.back();
  auto list = LoadShortcutsForFrame(f).shortcuts;
  int n = int(list.size()), s = f.sub, vh = ViewportRows();
  if (key == "e") {
    if (s >= 0 && s < n) {
      NavFrame run = Frame(screenShortcutRun, f.fromKind, f.idx);
      run.sub = s;
      run.channelName = list[size_t(s)].Name;
      PushFrame(std::move(run));
    }
  } else if (key == "enter") {
    if (s >= 0 && s < n) DispatchShortcut(list[size_t(s)].Name, f);
  } else if (key == "j" || key == "down") {
    if (s < n - 1) f.sub = s + 1;
  } else if (key == "k" || key == "up") {
    if (s >= 1) f.sub = s - 1;
  } else if (n > 0 && (key == "home" || key == "pgup" || key == "end" || key == "pgdown")) {
    // A page step may overshoot and is limited below: from position 3 with 10 rows, page up gives
    // -7 and lands on 0. The test for n > 0 keeps an empty list from setting a position.
    int to = key == "home" ? 0 : key == "pgup" ? s - vh : key == "end" ? n - 1 : s + vh;
    f.sub = clampInt(to, 0, n - 1);
  }
  return {};
}

std::string Model::ViewShortcutRun() const {
  const NavFrame& f = NavTop();
  auto loaded = LoadShortcutsForFrame(f);
  // The file is read again for each drawing, so an edit can leave the stored position past the end
  // of the list.
  if (f.sub < 0 || f.sub >= int(loaded.shortcuts.size()))
    return "  " + th.Dim.Render("shortcut no longer available");
  const filepool::Shortcut& s = loaded.shortcuts[size_t(f.sub)];
  auto over = loaded.overrides.find(s.Name);
  // A shortcut without an entry among the overrides is resolved with an empty one.
  auto values = filepool::ResolveParams(s, over != loaded.overrides.end() ? over->second : filepool::ShortcutOverride{});
  std::string b = "  " + th.Value.Render(term::Safe(s.Name)) + "  " + th.Dim.Render("(" + term::Safe(s.Type) + ")") +
                  "\n\n";
  if (s.Params.empty()) return b + "  " + th.Dim.Render("no parameters declared — enter to launch");
  b += "  " + th.Separator.Render(rule(width)) + "\n\n";
  for (const filepool::Param& p : s.Params) {
    b += "  " + th.Label.Render(term::PadChars(term::Safe(p.Label.empty() ? p.Key : p.Label), 18)) + "  " +
         th.Value.Render(term::Safe(values[p.Key]));
    std::string hint;
    if (p.Type == "int") {
      // One bound alone is written as "≥ 1" or "≤ 10", both as "1..10"; without bounds no hint is
      // drawn.
      if (p.Min && p.Max)
        hint = ShortNumber(*p.Min) + ".." + ShortNumber(*p.Max);
      else if (p.Min)
        hint = "≥ " + ShortNumber(*p.Min);
      else if (p.Max)
        hint = "≤ " + ShortNumber(*p.Max);
    } else if (p.Type == "enum" && !p.Options.empty()) {
      hint = "[";
      for (size_t i = 0; i < p.Options.size(); i++) hint += (i ? "|" : "") + term::Safe(p.Options[i]);
      hint += "]";
    }
    if (!hint.empty()) b += "  " + th.Dim.Render(hint);
    b += "\n";
  }
  return b + "\n  " + th.Dim.Render("edit shortcuts.local.json in the channel dir to change defaults");
}

term::Cmd Model::ShortcutRunUpdate(const term::KeyMsg& k) {
  std::string key = k.Paste ? "" : k.String();
  if (key == "esc") {
    PopFrame();
  } else if (key == "enter") {
    // A copy, because the frame is taken off the stack below.
    NavFrame f = NavTop();
    auto list = LoadShortcutsForFrame(f).shortcuts;
    // The screen stays open in this case and goes on showing that the shortcut is gone.
    if (f.sub < 0 || f.sub >= int(list.size())) return {};
    DispatchShortcut(list[size_t(f.sub)].Name, f);
    PopFrame();
  }
  return {};
}

// The flag tells the core whether the channel is hosted; a joined one also needs its domain, which
// stays empty for a hosted one. A frame that fits neither list sends nothing. The callers take the
// name from a loaded list, which is empty without app, so app is set here.
void Model::DispatchShortcut(const std::string& name, const NavFrame& f) {
  if (hostedFrame(f, channels.size())) {
    app->Dispatch(core::CmdRunShortcut{channels[size_t(f.idx)].ID, true, "", name});
  } else if (joinedFrame(f, joinedSessions.size())) {
    const core::JoinedSession& s = joinedSessions[size_t(f.idx)];
    app->Dispatch(core::CmdRunShortcut{s.ChannelID, false, s.Domain, name});
  }
}

}  // namespace tui
