// A small program of the terminal framework, driven by the pty tests and the
// latency benchmark: it shows the size, a text input, the last keys and mouse
// events, and can switch to a wide or a tall view.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/term/program.h"
#include "platform/term/textinput.h"

namespace {

// Carries no data; its type alone tells Update that the timer fired.
struct tickMsg {};

struct Demo {
  int w = 0, h = 0;
  std::deque<std::string> keys;
  std::string mouse = "none";
  term::TextInput input;
  bool tall = false, wide = false;
  int frames = 0;

  term::Cmd Init() { return {}; }

  // Only the newest 6 entries are kept; a seventh pushes out the oldest.
  void note(std::string s) {
    keys.push_back(std::move(s));
    if (keys.size() > 6) keys.pop_front();
  }

  // A key is noted before anything acts on it, so the list also shows ctrl+c and what is typed
  // into the input. While the input has focus it gets every key but Esc, Tab and ctrl+c, so the
  // command letters, and ctrl+q, work only without focus.
  term::Cmd Update(const term::Msg& m) {
    if (auto* ws = m.Get<term::WindowSizeMsg>()) {
      w = ws->Width;
      h = ws->Height;
      return {};
    }
    if (m.Is<tickMsg>()) {
      note("tick");
      return {};
    }
    if (auto* mm = m.Get<term::MouseMsg>()) {
      // Indexed by the numeric value of Action, so the order here must follow the enum's.
      static const char* actions[] = {"press", "release", "motion"};
      mouse = std::to_string(mm->X) + "," + std::to_string(mm->Y) + " b" +
              std::to_string(static_cast<int>(mm->Button)) + " " + actions[static_cast<int>(mm->Action)];
      return {};
    }
    auto* k = m.Get<term::KeyMsg>();
    if (!k) return {};
    // The name goes through Safe because View puts it on the screen as it stands.
    note(term::Safe(k->String()));
    if (k->Type == term::KeyType::CtrlC) return {};  // a key like any other
    if (input.Focused()) {
      if (k->Type == term::KeyType::Esc || k->Type == term::KeyType::Tab) {
        input.Blur();
        return {};
      }
      return input.Update(m);
    }
    std::string name = k->String();
    if (k->Type == term::KeyType::Tab) return input.Focus();
    if (name == "q" || k->Type == term::KeyType::CtrlQ) return term::Quit();
    if (name == "!") abort();
    if (name == "x") throw std::runtime_error("demo failure");
    if (name == "S") std::this_thread::sleep_for(std::chrono::seconds(60));  // a stuck Update
    // After 50 ms the command hands a tickMsg back to Update, which shows up as "tick" among the
    // keys.
    if (name == "t") return term::Tick(std::chrono::milliseconds(50), [](auto) { return term::Msg(tickMsg{}); });
    if (name == "T") tall = !tall;
    if (name == "W") wide = !wide;
    if (name == "m") return term::DisableMouse();
    if (name == "M") return term::EnableMouseCellMotion();
    return {};
  }

  std::string View() {
    frames++;
    std::string v = "demo size=" + std::to_string(w) + "x" + std::to_string(h) + "\n";
    v += input.View() + "\n";
    std::string ks;
    for (const auto& k : keys) ks += (ks.empty() ? "" : " | ") + k;
    v += "keys: " + ks + "\n";
    v += "mouse: " + mouse + "\n";
    // Both lines outgrow an 80-column terminal: 2 + 60 * 2 = 122 columns, and 2 + 100 = 102
    // columns held in 302 bytes.
    if (wide) {
      std::string line = "W:";
      for (int i = 0; i < 60; i++) line += "\xe7\x95\x8c";  // 界, two columns each
      v += line + "\n";
      std::string comb = "C:";
      for (int i = 0; i < 100; i++) comb += "e\xcc\x81";  // e + combining acute: one column each
      v += comb + "\n";
    }
    if (tall)
      for (int i = 0; i < 200; i++) v += "row " + std::to_string(i) + "\n";
    v += "end";
    return v;
  }
};

}  // namespace

// Unknown arguments are ignored, and so is --pidfile without a value. The exit code is 2 when
// /dev/tty can't be opened, 1 when Run returns an error and 0 otherwise.
int main(int argc, char** argv) {
  term::Options o;
  o.AltScreen = true;
  o.MouseCellMotion = true;
  std::string pidfile;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--inline") {
      o.AltScreen = false;
      o.MouseCellMotion = false;
    } else if (a == "--tty") {
      o.TerminalFd = open("/dev/tty", O_RDWR | O_CLOEXEC);
      if (o.TerminalFd < 0) {
        perror("open /dev/tty");
        return 2;
      }
    } else if (a == "--pidfile" && i + 1 < argc) {
      pidfile = argv[++i];
    }
  }
  // The temporary stream closes at the end of this statement, so the pid is written out before Run
  // starts.
  if (!pidfile.empty()) std::ofstream(pidfile) << getpid() << "\n";
  Demo d;
  d.input.Placeholder = "type here";
  d.input.Width = 20;
  // At twice the width, the limit lets the text outgrow the field and scroll.
  d.input.CharLimit = 40;
  auto r = term::Run(std::move(d), o);
  if (!r) {
    std::printf("error: %s\n", r.error().Text().c_str());
    return 1;
  }
  // d was moved into Run, so the final state is read from the model it returns.
  std::printf("final: keys=%zu input=%s\n", r->keys.size(), r->input.Value().c_str());
  return 0;
}
