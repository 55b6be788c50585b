// Interface figures: the time from starting the real binary in tmux to its
// first frame on screen (median of 10 starts on fresh homes; with a release's
// version, and as built here, where a "dev" version hashes the executable at
// every start), and the time
// from a key to the bytes of the frame that shows it on a 200x60 screen
// holding 1,000 log lines and 50 channels (update, view and frame diff).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/term/render.h"
#include "platform/term/testing.h"
#include "tests/testutil.h"
#include "tui/model.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string run(const std::string& cmd) { return testutil::Run(cmd).out; }

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int64_t realNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One start: the pane's shell waits for a line, stamps the time and execs
// the binary; the pane's output goes to a file, watched for the action bar
// (the last row drawn).
double startOnce(const std::string& bin, const fs::path& dir, const std::string& sock) {
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  std::string d = dir.string();
  std::string tmux = "tmux -u -L " + sock + " -f /dev/null";
  std::ofstream(dir / "run.sh") << "read x; date +%s%N > " << d << "/t0; exec env -u XDG_STATE_HOME HOME=" << d
                                << "/home " << bin << " 2>/dev/null\n";
  run(tmux + " new-session -d -x 120 -y 40 'sh " + d + "/run.sh'");
  run(tmux + " pipe-pane -o 'cat > " + d + "/out'");
  run(tmux + " send-keys Enter");
  double ms = -1;
  auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    // A fresh home opens on the Join tab, whose bar ends with "q restart".
    if (slurp(dir / "out").find("restart") != std::string::npos) {
      int64_t t1 = realNanos();
      int64_t t0 = std::atoll(slurp(dir / "t0").c_str());
      if (t0 > 0) ms = double(t1 - t0) / 1e6;
      break;
    }
    std::this_thread::sleep_for(500us);
  }
  run(tmux + " send-keys q");
  std::this_thread::sleep_for(200ms);
  run(tmux + " kill-server 2>/dev/null");
  return ms;
}

// False when the figure could not be measured.
bool benchStart(const std::string& name, const std::string& bin) {
  if (run("command -v tmux").empty()) {
    std::printf("tmux missing: tui.start_to_first_frame_ms not measured\n");
    return false;
  }
  std::string sock = "lwtuib" + std::to_string(::getpid());
  fs::path dir = fs::temp_directory_path() / sock;
  std::vector<double> v;
  for (int i = 0; i < 10; i++) {
    double ms = startOnce(bin, dir, sock);
    if (ms >= 0) v.push_back(ms);
  }
  fs::remove_all(dir);
  if (v.empty()) {
    std::printf("no first frame seen: %s not measured\n", name.c_str());
    return false;
  }
  std::sort(v.begin(), v.end());
  std::printf("bench: %s %.1f ms\n", name.c_str(), v[v.size() / 2]);
  return true;
}

// An App that answers State and takes commands.
class StubApp : public tui::AppApi {
 public:
  core::State state;
  void Dispatch(core::Command) override {}
  base::Chan<core::EventPtr> Events() const override { return events_; }
  std::pair<base::Chan<core::EventPtr>, std::function<void()>> Subscribe() override {
    return {events_, [] {}};
  }
  core::State State() const override { return state; }
  std::pair<uint64_t, uint64_t> RelayStats() const override { return {0, 0}; }
  std::string DataDir() const override { return "/nonexistent"; }
  void Close() override {}

 private:
  base::Chan<core::EventPtr> events_{1};
};

void benchKeys() {
  auto app = std::make_shared<StubApp>();
  app->state.Token = std::make_shared<core::InfraToken>();
  for (int i = 0; i < 50; i++) {
    core::Channel c;
    c.ID = uint16_t(i + 1);
    c.Name = "channel-" + std::to_string(i);
    c.LocalAddr = "127.0.0.1:" + std::to_string(27000 + i);
    c.Inactive = i % 5 == 0;
    c.Members.resize(size_t(i % 7), base::Bytes(32, 1));
    app->state.Channels.push_back(c);
  }
  tui::Model m = tui::NewModelFor(app, std::make_shared<const term::Renderer>(term::Profile::ANSI256));
  (void)m.Update(term::WindowSizeMsg{200, 60});
  for (int i = 0; i < 1000; i++)
    m.Log("line " + std::to_string(i) + ": " + std::string(size_t(20 + i % 300), char('a' + i % 26)), uint16_t(i % 50));
  term::FrameRenderer fr(true);
  fr.Resize(200, 60);
  (void)fr.Frame(m.View());
  using term::KeyType;
  using term::testing::Key;
  using term::testing::Runes;
  // Moves on the Logs and Host lists, with tab switches between them.
  std::vector<term::KeyMsg> keys;
  for (int i = 0; i < 20; i++) {
    keys.push_back(Runes(i % 2 ? "2" : "5"));
    for (int j = 0; j < 49; j++) keys.push_back(Key(j % 3 == 2 ? KeyType::Down : KeyType::Up));
  }
  std::vector<double> us;
  size_t bytes = 0;
  for (const auto& k : keys) {
    auto t0 = Clock::now();
    (void)m.Update(k);
    bytes += fr.Frame(m.View()).size();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  double p99 = us[us.size() * 99 / 100];
  std::printf("bench: tui.key_to_frame_p99 %.3f ms\n", p99 / 1000.0);
  std::printf("bench: tui.key_to_frame_median %.3f ms\n", us[us.size() / 2] / 1000.0);
  std::printf("(%zu keys, %zu frame bytes)\n", keys.size(), bytes);
}

}  // namespace

// The floor under the start figure: the same binary started and ended with
// --help, which loads every library and runs no interface.
void benchFloor(const std::string& bin) {
  std::vector<double> v;
  for (int i = 0; i < 10; i++) {
    auto t0 = Clock::now();
    run(bin + " --help 2>/dev/null");
    v.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(v.begin(), v.end());
  std::printf("bench: tui.start_process_floor_ms %.1f ms\n", v[v.size() / 2]);
}

int main() {
  benchKeys();
  bool ok = benchStart("tui.start_to_first_frame_ms", std::string(LW_BINARY_DIR) + "/bench/lw_bench_tui_app");
  benchFloor(std::string(LW_BINARY_DIR) + "/bench/lw_bench_tui_app");
  ok = benchStart("tui.start_to_first_frame_ms_dev_build", std::string(LW_BINARY_DIR) + "/bin/lanternweir") && ok;
  return ok ? 0 : 1;
}
