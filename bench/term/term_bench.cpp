// Terminal framework figures: drawing a full 200x60 frame of styled text
// (time and bytes), and the time from a key on the input to the frame that
// shows it, through the whole program loop.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/term/program.h"
#include "platform/term/render.h"
#include "ui/theme/theme.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A dashboard-like screen: every row mixes several styles and some wide
// characters, 200 columns wide, 60 rows.
std::string StyledView(const theme::Theme& th, int seed) {
  std::string v;
  for (int r = 0; r < 60; r++) {
    std::string line = th.Timestamp.Render("12:0" + std::to_string((r + seed) % 10) + ":33") + " ";
    line += (r % 7 == 0 ? th.Selected : th.Label).Render("\xe2\x96\xb8 channel-" + std::to_string(r)) + " ";
    line += th.StatusUp.Render("\xe2\x97\x8f up") + " " + th.Value.Render("relay \xe7\x95\x8c\xe9\x9d\xa2 p2p") + " ";
    line += th.Dim.Render("seq " + std::to_string(seed * 61 + r)) + " ";
    std::string fill;
    for (int w = term::Width(line); w < 190; w++) fill += "\xe2\x94\x80";
    line += th.Separator.Render(fill) + " " + th.Hint.Render("[enter]");
    if (r) v += '\n';
    v += line;
  }
  return v;
}

void BenchRender() {
  auto th = theme::NewFor(std::make_shared<const term::Renderer>(term::Profile::ANSI256), theme::ByName("cyan"));
  std::vector<std::string> views;
  for (int i = 0; i < 8; i++) views.push_back(StyledView(th, i));

  const int n = 2000;
  // Every row changes each frame: the worst case of the line diff.
  term::FrameRenderer fr(true);
  fr.Resize(200, 60);
  size_t bytes = 0;
  auto start = Clock::now();
  for (int i = 0; i < n; i++) bytes += fr.Frame(views[i % views.size()]).size();
  auto full = (Clock::now() - start) / n;
  // A full repaint (after a resize): clear and every row.
  size_t repaintBytes = 0;
  start = Clock::now();
  for (int i = 0; i < n; i++) {
    fr.Resize(i % 2 ? 200 : 201, 60);
    repaintBytes += fr.Frame(views[0]).size();
  }
  auto repaint = (Clock::now() - start) / n;
  // One row changed.
  fr.Resize(200, 60);
  fr.Frame(views[0]);
  std::string oneRow = views[0];
  size_t p = oneRow.find("seq ");
  size_t oneBytes = 0;
  start = Clock::now();
  for (int i = 0; i < n; i++) {
    oneRow[p + 4] = static_cast<char>('0' + i % 10);
    oneBytes += fr.Frame(oneRow).size();
  }
  auto one = (Clock::now() - start) / n;
  // Building the view with styles, as a screen's View does.
  start = Clock::now();
  size_t sink = 0;
  for (int i = 0; i < 200; i++) sink += StyledView(th, i).size();
  auto build = (Clock::now() - start) / 200;

  std::printf("bench: term.frame_200x60_all_rows_changed %.1f us\n", us(full));
  std::printf("bench: term.frame_200x60_all_rows_changed_bytes %zu bytes\n", bytes / n);
  std::printf("bench: term.frame_200x60_repaint %.1f us\n", us(repaint));
  std::printf("bench: term.frame_200x60_repaint_bytes %zu bytes\n", repaintBytes / n);
  std::printf("bench: term.frame_200x60_one_row_changed %.1f us\n", us(one));
  std::printf("bench: term.frame_200x60_one_row_changed_bytes %zu bytes\n", oneBytes / n);
  std::printf("bench: term.view_build_200x60_styled %.1f us\n", us(build));
  if (sink == 0) std::printf("?\n");
}

// Latency: a key written to the program's input until the frame that shows
// it has been written to the output.
struct Echo {
  int keys = 0;
  term::Cmd Init() { return {}; }
  term::Cmd Update(const term::Msg& m) {
    if (auto* k = m.Get<term::KeyMsg>()) {
      if (k->String() == "q") return term::Quit();
      keys++;
    }
    return {};
  }
  std::string View() const { return "keys " + std::to_string(keys) + "\nrest of the screen"; }
};

struct Watch : term::Output {
  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  base::Status Write(std::string_view b) override {
    size_t p = b.rfind("keys ");
    if (p != std::string_view::npos) {
      int n = std::atoi(std::string(b.substr(p + 5, 8)).c_str());
      std::lock_guard lk(mu);
      seen = n;
      cv.notify_all();
    }
    return {};
  }
};

void BenchLatency() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  auto out = std::make_shared<Watch>();
  term::Options o;
  o.AltScreen = true;
  o.InputStream = term::FdInput(fds[0]);
  o.OutputStream = out;
  o.Width = 200;
  o.Height = 60;
  term::Program prog(Echo{}, o);
  std::thread runner([&] { (void)prog.Run(); });
  std::vector<double> lat;
  const int n = 200;
  for (int i = 1; i <= n; i++) {
    // Keys further apart than a frame, so the frame limit adds no wait.
    std::this_thread::sleep_for(20ms);
    auto t0 = Clock::now();
    if (write(fds[1], "k", 1) != 1) break;
    std::unique_lock lk(out->mu);
    if (!out->cv.wait_for(lk, 2s, [&] { return out->seen >= i; })) break;
    lat.push_back(us(Clock::now() - t0));
  }
  (void)!write(fds[1], "q", 1);
  runner.join();
  close(fds[0]);
  close(fds[1]);
  if (lat.empty()) return;
  std::sort(lat.begin(), lat.end());
  std::printf("bench: term.key_to_frame_p50 %.1f us\n", lat[lat.size() / 2]);
  std::printf("bench: term.key_to_frame_p99 %.1f us\n", lat[lat.size() * 99 / 100]);
}

}  // namespace

int main() {
  BenchRender();
  BenchLatency();
  return 0;
}
