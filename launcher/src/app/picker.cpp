/*
 * Runs the start screen on which a user opens a saved identity or remote, or adds a new one.
 * Update takes each message and moves between phases: Pick leads to Nick and Theme for an
 * identity, or to RemoteAddr and RemoteName for a remote. View draws the current phase from the
 * same fields without changing them. The text phases share input and iCursr, while cursor numbers
 * the rows in one order: identities, remotes, then the two add rows. CheckRunning probes ports in
 * a command whose RunningMsg comes back through Update.
 */
#include "launcher/src/app/picker.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "launcher/src/app/identities.h"
#include "launcher/src/core/deeplink.h"
#include "platform/term/key.h"

namespace launcher {

namespace {

// Splits UTF-8 into one string per code point, so that the caret and backspace move by whole
// characters.
std::vector<std::string> SplitChars(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so "é" takes two bytes. A stray
    // byte counts as one, which keeps the loop moving, and substr shortens a sequence cut off at
    // the end.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that do not continue a character, so the three bytes of "─" count once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Pads on the right to `w` characters; escape sequences count as
// characters, so a styled name gets less visible padding than a plain one.
std::string PadRight(std::string s, size_t w) {
  size_t n = CharCount(s);
  // Longer text is returned whole, not cut.
  if (n < w) s.append(w - n, ' ');
  return s;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

bool IsCtrlC(const term::KeyMsg& k) { return k.Type == term::KeyType::CtrlC; }

}  // namespace

PickerModel NewPickerModel(Styles st, std::string dataDir, std::string ipcHost, std::vector<identity::Identity> ids,
                           std::vector<Remote> remotes, std::string deeplink) {
  PickerModel m;
  m.st = std::move(st);
  // With nothing to pick from, the first screen asks for a nickname straight away.
  m.phase = ids.empty() && remotes.empty() ? PickerPhase::Nick : PickerPhase::Pick;
  m.identities = std::move(ids);
  m.remotes = std::move(remotes);
  m.dataDir = std::move(dataDir);
  m.ipcHost = std::move(ipcHost);
  m.deeplink = std::move(deeplink);
  return m;
}

int PickerModel::RemoteIdx() const {
  // With two identities and one remote, cursor 2 gives 0, while cursor 3 is the "new identity" row
  // and gives -1.
  int i = cursor - int(identities.size());
  return i >= 0 && i < int(remotes.size()) ? i : -1;
}

std::string PickerModel::InputText() const {
  std::string s;
  for (const auto& c : input) s += c;
  return s;
}

term::Cmd PickerModel::CheckRunning() const {
  // The lists and host are captured by copy, so the command does not depend on the model while the
  // user goes on editing it.
  return term::Func([ids = identities, rs = remotes, host = ipcHost]() -> term::Msg {
    RunningMsg out;
    // Identities are recorded by fingerprint and remotes by address, the same keys View looks up.
    // Entries that do not answer are left out, so absence means not running.
    for (const auto& id : ids)
      if (IsTCPListening(base::JoinHostPort(host, identity::IPCPort(id.Ed25519Public)), std::chrono::milliseconds(200)))
        out.running[identity::Fingerprint(id.Ed25519Public)] = true;
    for (const auto& r : rs)
      if (IsTCPListening(r.Addr(), std::chrono::milliseconds(300))) out.running[r.Addr()] = true;
    return out;
  });
}

term::Cmd PickerModel::Update(const term::Msg& m) {
  if (auto* r = m.Get<RunningMsg>()) {
    // The new result replaces the old one whole, so entries that have stopped lose their mark.
    running = r->running;
    return {};
  }
  if (auto* w = m.Get<term::WindowSizeMsg>()) {
    // A width of zero is ignored and the last usable one kept.
    if (w->Width > 0) width = w->Width;
    return {};
  }
  auto* k = m.Get<term::KeyMsg>();
  if (!k) return {};
  std::string key = k->String();
  int nI = int(identities.size()), nR = int(remotes.size());
  // Leaving sets Quit; a choice also ends the program but fills Chosen or ChosenRemote instead, so
  // the fields tell the two apart.
  auto quit = [&] {
    Quit = true;
    return term::Quit();
  };
  auto clearInput = [&] {
    input.clear();
    iCursr = 0;
  };
  // iCursr counts elements of input and stays between 0 and its size. Typing "b" into {"a", "c"}
  // at 1 gives {"a", "b", "c"} and moves it to 2.
  auto edit = [&] {
    if (k->Type == term::KeyType::Runes) {
      // One message may carry several characters, so the caret advances by their number.
      auto cs = SplitChars(k->Text);
      input.insert(input.begin() + iCursr, cs.begin(), cs.end());
      iCursr += int(cs.size());
    } else if (k->Type == term::KeyType::Space) {
      // A blank belongs in a nickname or a remote's name as much as any letter.
      input.insert(input.begin() + iCursr, " ");
      ++iCursr;
    } else if (k->Type == term::KeyType::Backspace) {
      // The caret steps back first, so the element to its left is erased; at 0 nothing happens.
      if (iCursr >= 1) input.erase(input.begin() + --iCursr);
    } else if (k->Type == term::KeyType::Left) {
      iCursr = std::max(0, iCursr - 1);
    } else if (k->Type == term::KeyType::Right) {
      iCursr = std::min(int(input.size()), iCursr + 1);
    }
    return term::Cmd{};
  };
  switch (phase) {
    case PickerPhase::Pick:
      // "q" quits only in this phase, because in the text phases it is a letter to type.
      if (key == "q" || IsCtrlC(*k)) return quit();
      if (key == "k" || key == "up") cursor = std::max(0, cursor - 1);
      else if (key == "j" || key == "down") cursor = std::min(nI + nR + 1, cursor + 1);
      else if (key == "n") {
        // Moving to the matching row leaves the highlight there when esc returns to the list.
        cursor = nI + nR;
        clearInput();
        phase = PickerPhase::Nick;
      } else if (key == "r") {
        cursor = nI + nR + 1;
        createErr.clear();
        clearInput();
        phase = PickerPhase::RemoteAddr;
      } else if (key == "x") {
        // Only remotes can be removed here; on other rows the key does nothing. The cursor stays
        // put and remains valid, since the two add rows always follow.
        if (int ri = RemoteIdx(); ri >= 0) {
          remotes.erase(remotes.begin() + ri);
          if (auto sv = SaveRemotes(dataDir, remotes); !sv) createErr = sv.error().Text();
        }
      } else if (key == "enter") {
        if (cursor < nI) {
          Chosen = identities[size_t(cursor)];
          return term::Quit();
        }
        if (int ri = RemoteIdx(); ri >= 0) {
          ChosenRemote = remotes[size_t(ri)];
          return term::Quit();
        }
        clearInput();
        // Identities and remotes have been handled above, so only the two add rows are left.
        if (cursor == nI + nR) {
          phase = PickerPhase::Nick;
        } else {
          createErr.clear();
          phase = PickerPhase::RemoteAddr;
        }
      }
      return {};
    case PickerPhase::Nick:
      if (IsCtrlC(*k)) return quit();
      if (key == "enter") {
        // A blank nickname keeps the user on this step. The text stays in input, since Theme reads
        // it again and esc there returns to it.
        if (!base::TrimSpace(InputText()).empty()) {
          createErr.clear();
          phase = PickerPhase::Theme;
        }
        return {};
      }
      if (key == "esc") {
        // Without any entries there is no list to go back to, so esc does nothing.
        if (nI + nR > 0) phase = PickerPhase::Pick;
        return {};
      }
      return edit();
    case PickerPhase::Theme:
      if (IsCtrlC(*k)) return quit();
      if (key == "h" || key == "left") themeCursor = std::max(0, themeCursor - 1);
      else if (key == "l" || key == "right") themeCursor = std::min(int(kPalettes.size()) - 1, themeCursor + 1);
      else if (key == "esc") phase = PickerPhase::Nick;
      else if (key == "enter") {
        // Files are written only at this last step, so leaving earlier creates nothing. A failure
        // keeps the phase and the input, and enter tries again.
        auto id = CreateIdentity(dataDir, std::string(base::TrimSpace(InputText())), kPalettes[size_t(themeCursor)].name);
        if (!id) {
          createErr = id.error().Text();
          return {};
        }
        Chosen = std::move(*id);
        return term::Quit();
      }
      return {};
    case PickerPhase::RemoteAddr:
      if (IsCtrlC(*k)) return quit();
      if (key == "enter") {
        auto r = ParseRemote(InputText());
        if (!r) {
          createErr = r.error().Text();
          return {};
        }
        // The parsed target waits here until it has a name, which frees input for the next step.
        pendingRemote = *r;
        createErr.clear();
        clearInput();
        phase = PickerPhase::RemoteName;
        return {};
      }
      if (key == "esc") {
        createErr.clear();
        phase = PickerPhase::Pick;
        return {};
      }
      return edit();
    case PickerPhase::RemoteName: {
      if (IsCtrlC(*k)) return quit();
      if (key == "esc") {
        // Going back fills the field from the parsed target, with the caret at its end; a name
        // typed so far is dropped.
        input = SplitChars(pendingRemote.Display());
        iCursr = int(input.size());
        phase = PickerPhase::RemoteAddr;
        return {};
      }
      if (key != "enter") return edit();
      std::string name(base::TrimSpace(InputText()));
      // An empty name falls back to the one ParseRemote gave.
      if (name.empty()) name = pendingRemote.Name;
      // The longer list is saved before it replaces remotes, so after a failed save the list is
      // unchanged and another enter does not add the entry twice.
      auto next = remotes;
      next.push_back(Remote{name, pendingRemote.Host, pendingRemote.Port});
      if (auto sv = SaveRemotes(dataDir, next); !sv) {
        createErr = sv.error().Text();
        return {};
      }
      remotes = std::move(next);
      // Selects the new entry: with two identities and now three remotes that is row 4.
      cursor = nI + int(remotes.size()) - 1;
      createErr.clear();
      phase = PickerPhase::Pick;
      // A new probe is needed, as the last result knows nothing of this remote.
      return CheckRunning();
    }
  }
  return {};
}

std::string PickerModel::View() const {
  // The rule leaves four columns free and stops at 60: width 40 gives 36, width 100 gives 60, and
  // below 4 it is empty.
  std::string sep = st.sep.Render(Repeat("─", std::clamp(width - 4, 0, 60)));
  std::string s = "\n  " + st.header.Render("◆ LANTERNWEIR");
  auto errLine = [&] {
    if (!createErr.empty()) s += "\n  " + st.err.Render("! " + createErr) + "\n";
  };
  // Draws the body shared by the three text phases; `above` must bring its own newline, as it sits
  // on the line before the label.
  auto inputScreen = [&](const std::string& label, const std::string& above, const std::string& placeholder,
                         const std::string& hint) {
    s += "\n\n  " + sep + "\n\n";
    if (!above.empty()) s += "  " + above;
    s += "  " + st.dim.Render(label) + "  ";
    if (input.empty() && !placeholder.empty()) {
      s += st.cursor.Render(" ") + st.dim.Render(placeholder);
    } else {
      std::string before, after;
      // The caret is an extra blank between the halves: "abc" with iCursr 1 is drawn as "a", the
      // caret, then "bc".
      for (int i = 0; i < int(input.size()); ++i) (i < iCursr ? before : after) += input[size_t(i)];
      s += st.value.Render(before) + st.cursor.Render(" ") + st.value.Render(after);
    }
    s += "\n";
    errLine();
    s += "\n  " + sep + "\n\n  " + st.dim.Render(hint) + "\n";
  };
  int nI = int(identities.size()), nR = int(remotes.size());
  switch (phase) {
    case PickerPhase::Pick: {
      s += "\n\n";
      if (!deeplink.empty()) s += "  " + st.link.Render(deeplink) + "\n\n";
      s += "  " + sep + "\n\n";
      // The row order must match the one Update uses for cursor, or enter would open a different
      // entry from the one marked.
      for (int row = 0; row < nI + nR + 2; ++row) {
        s += "  " + (row == cursor ? st.cursor.Render("▸") + " " : std::string("  "));
        if (row < nI) {
          const auto& id = identities[size_t(row)];
          std::string fp = identity::Fingerprint(id.Ed25519Public);
          bool on = running.contains(fp);
          // An identity without a nickname is shown by the first eight hex digits of its
          // fingerprint.
          std::string name = id.Nickname.empty() ? st.dim.Render(fp.substr(0, 8)) : st.value.Render(id.Nickname);
          s += (on ? st.running.Render("●") : st.dim.Render("○")) + "  " + PadRight(name, 24) +
               (on ? st.running.Render("running") : st.dim.Render(id.Palette));
        } else if (row < nI + nR) {
          const auto& r = remotes[size_t(row - nI)];
          bool on = running.contains(r.Addr());
          s += (on ? st.running.Render("●") : st.dim.Render("○")) + "  " + PadRight(st.value.Render(r.Name), 24) +
               st.dim.Render("ssh " + r.Display());
        } else {
          s += st.dim.Render(row == nI + nR ? "+ new identity" : "+ add remote");
        }
        s += "\n";
      }
      errLine();
      s += "\n  " + sep + "\n\n  " +
           st.dim.Render(RemoteIdx() >= 0 ? "↑↓/jk select   enter open   x remove   n new   r remote   q quit"
                                          : "↑↓/jk select   enter open   n new   r remote   q quit") +
           "\n";
      break;
    }
    case PickerPhase::Nick:
      s += st.dim.Render("  ·  new identity (1/2)");
      // Matches Update, where esc leaves this step only if the list has entries.
      inputScreen("nickname  ", "", "", nI + nR > 0 ? "enter next   esc back" : "enter next   ctrl+c quit");
      break;
    case PickerPhase::Theme: {
      s += st.dim.Render("  ·  new identity (2/2)") + "\n\n  " + sep + "\n\n";
      // Trimmed in the same way as on creation, so the user sees the name that will be stored.
      s += "  " + st.dim.Render("nickname  ") + st.value.Render(std::string(base::TrimSpace(InputText()))) + "\n";
      s += "  " + st.dim.Render("theme     ");
      for (size_t i = 0; i < kPalettes.size(); ++i) {
        bool sel = int(i) == themeCursor;
        term::Style ps = st.Color(kPalettes[i].color);
        // The selected theme is marked twice, by the filled dot and by reversed colours.
        if (sel) ps = ps.Reverse();
        if (i) s += "   ";
        s += ps.Render(std::string(sel ? "● " : "○ ") + kPalettes[i].name);
      }
      s += "\n";
      errLine();
      s += "\n  " + sep + "\n\n  " + st.dim.Render("←→/hl select   enter create   esc back") + "\n";
      break;
    }
    case PickerPhase::RemoteAddr:
      s += st.dim.Render("  ·  add remote (1/2)");
      inputScreen("ssh target", "", "e.g. 192.168.8.141:2222", "enter next   esc back");
      break;
    case PickerPhase::RemoteName:
      s += st.dim.Render("  ·  add remote (2/2)");
      inputScreen("name      ", st.dim.Render("ssh target  ") + st.value.Render(pendingRemote.Display()) + "\n",
                  "e.g. www-dev (enter keeps the target)", "enter add   esc back");
      break;
  }
  return s;
}

}  // namespace launcher
