/*
 * Turns progress messages into phase changes and draws the current phase as text. Update copies
 * what a message carries into the model, and View reads only the model, so drawing changes
 * nothing. The screen ends through term::Quit when the work is done, when the pause after a
 * failure runs out, or on a key press once it has failed.
 */
#include "launcher/src/app/update_screen.h"

#include <algorithm>

#include "platform/term/key.h"

namespace launcher {

namespace {
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
}  // namespace

// A model that starts out in Failed has not passed through the UpdErrMsg branch, so its pause is
// started here.
term::Cmd UpdateModel::Init() { return phase == UpdPhase::Failed ? AfterFailure() : term::Cmd{}; }

term::Cmd UpdateModel::AfterFailure() const {
  // With nothing to run there is no timer, and the error stays up until a key is pressed.
  if (!canRun) return {};
  return term::Tick(kErrPause, [](term::Clock::time_point) { return term::Msg(UpdContinueMsg{}); });
}

term::Cmd UpdateModel::Update(const term::Msg& m) {
  if (m.Is<UpdWaitingMsg>()) {
    phase = UpdPhase::Waiting;
  } else if (auto* d = m.Get<UpdDlProgressMsg>()) {
    phase = UpdPhase::Downloading;
    dlDone = d->done;
    dlTotal = d->total;
  } else if (auto* x = m.Get<UpdExProgressMsg>()) {
    phase = UpdPhase::Extracting;
    exDone = x->done;
    exTotal = x->total;
  } else if (m.Is<UpdDoneMsg>()) {
    phase = UpdPhase::Done;
    return term::Quit();
  } else if (auto* e = m.Get<UpdErrMsg>()) {
    phase = UpdPhase::Failed;
    err = e->err;
    return AfterFailure();
  } else if (m.Is<UpdContinueMsg>()) {
    return term::Quit();
  } else if (m.Is<term::KeyMsg>()) {
    // Keys count only after a failure; a stray press during a download does not end the screen.
    if (phase == UpdPhase::Failed) return term::Quit();
  } else if (auto* w = m.Get<term::WindowSizeMsg>()) {
    width = w->Width;
  }
  return {};
}

std::string RenderBar(const Styles& st, const std::string& label, int64_t done, int64_t total, int width) {
  // Width 60 gives 36 cells; below 34 the bar stays at 10, above 64 at 40.
  int w = std::clamp(width - 24, 10, 40);
  // A total below 1 means the size is unknown: the bar stays empty and the tail shows KB. Capping
  // at 1.0 keeps w - filled from going negative. At width 60, 50 of 200 gives 0.25, 9 filled cells
  // and 25%.
  double frac = total >= 1 ? std::min(1.0, double(done) / double(total)) : 0.0;
  int filled = int(w * frac);
  std::string bar = st.barFill.Render(Repeat("█", filled)) + st.barEmpty.Render(Repeat("░", w - filled));
  char tail[32];
  if (total >= 1)
    std::snprintf(tail, sizeof tail, "  %3d%%", int(100 * frac));
  else
    std::snprintf(tail, sizeof tail, "  %lld KB", static_cast<long long>(done / 1024));
  return "  " + st.label.Render(label) + "  " + bar + tail;
}

std::string UpdateModel::View() const {
  std::string s = "\n  " + st.title.Render("Updating " + appName);
  if (!version.empty()) s += "  →  v" + version;
  s += "\n\n";
  switch (phase) {
    case UpdPhase::Waiting: s += "  " + st.wait.Render("Waiting for " + appName + " to close…") + "\n"; break;
    case UpdPhase::Downloading: s += RenderBar(st, "Downloading", dlDone, dlTotal, width) + "\n"; break;
    case UpdPhase::Extracting:
      s += RenderBar(st, "Downloading", dlDone, dlTotal, width) + "\n";
      s += RenderBar(st, "Extracting ", exDone, exTotal, width) + "\n";
      break;
    case UpdPhase::Done: break;
    case UpdPhase::Failed: {
      std::string text = st.err.Width(std::max(20, width - 4)).Render("! " + (err ? err->Text() : std::string()));
      std::string ind;
      // Indents the continuation lines of a wrapped error to line up under the first.
      for (char c : text) {
        ind += c;
        if (c == '\n') ind += "  ";
      }
      s += "  " + ind + "\n\n  " + st.dim.Render(canRun ? "enter continue" : "q quit") + "\n";
      break;
    }
  }
  return s + "\n";
}

}  // namespace launcher
