// The demo program on a real terminal: tmux gives it a pty, types keys and
// raw bytes, and shows what is on screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include "tests/testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Sh(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Tmux : public ::testing::Test {
 protected:
  void SetUp() override {
    LW_REQUIRE_PEER(testutil::Have("tmux"), "tmux not installed");
    sock_ = "lwterm" + std::to_string(getpid()) + "_" + std::to_string(counter_++);
    dir_ = fs::temp_directory_path() / sock_;
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!sock_.empty()) Sh(tmux() + " kill-server 2>/dev/null");
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string tmux() const { return "tmux -L " + sock_ + " -f /dev/null"; }

  // Start runs the demo in a shell that records the terminal modes before and
  // after it and its exit status.
  void Start(const std::string& args, int w = 60, int h = 12) {
    std::string d = dir_.string();
    std::string script = "stty -a > " + d + "/before; " + LW_TERM_DEMO + std::string(" --pidfile ") + d + "/pid " +
                         args + "; echo $? > " + d + "/rc.tmp; stty -a > " + d + "/after; mv " + d + "/rc.tmp " + d +
                         "/rc; sleep 600";
    std::ofstream(dir_ / "run.sh") << script << "\n";
    Sh(tmux() + " new-session -d -s t -x " + std::to_string(w) + " -y " + std::to_string(h) + " 'sh " + d + "/run.sh'");
    ASSERT_TRUE(WaitScreen("demo size=")) << Screen();
  }
  void Keys(const std::string& keys) { Sh(tmux() + " send-keys -t t " + keys); }
  void Hex(const std::string& bytes) {
    std::string hex;
    char b[4];
    for (unsigned char c : bytes) {
      snprintf(b, sizeof b, "%02x ", c);
      hex += b;
    }
    Sh(tmux() + " send-keys -t t -H " + hex);
  }
  std::string Screen(bool escapes = false) {
    return Sh(tmux() + " capture-pane -p " + (escapes ? "-e " : "") + "-t t");
  }
  // The limits are for what must happen: only a failure waits them out, and a
  // busy machine may take seconds to start the demo or pass it a key.
  bool WaitScreen(const std::string& text, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Exit status of the demo, or -1 when it is still running after the wait.
  int WaitExit(std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (fs::exists(dir_ / "rc")) return std::stoi(Slurp(dir_ / "rc"));
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  bool Running() { return !fs::exists(dir_ / "rc") && !fs::exists(dir_ / "rc.tmp"); }
  // True once one of the demo's threads sleeps in the kernel: the only sleep
  // it has is the stuck Update. Its screen cannot show that (no frame is
  // drawn while Update runs), so the test looks at the process instead. The
  // system call tells that sleep (clock_nanosleep) from a sanitizer runtime's
  // own thread, which naps in nanosleep and shows the same wait channel; the
  // channel alone serves only where the kernel does not show system calls.
  bool Stuck() {
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(Pid()) + "/task", ec)) {
      auto call = Slurp(t.path() / "syscall");
      if (!call.empty()) {
        if (call.rfind(std::to_string(SYS_clock_nanosleep) + " ", 0) == 0) return true;
      } else if (Slurp(t.path() / "wchan") == "hrtimer_nanosleep") {
        return true;
      }
    }
    return false;
  }
  int Pid() { return std::stoi(Slurp(dir_ / "pid")); }
  void ExpectModesRestored() {
    std::string before = Slurp(dir_ / "before"), after = Slurp(dir_ / "after");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(before, after);
    for (const char* raw : {"-icanon", "-isig", "-echo ", "-iexten", "-ixon", "-icrnl"})
      EXPECT_EQ(after.find(raw), std::string::npos) << raw;
  }

  std::string sock_;
  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(Tmux, RawModeDeliversControlKeysAndQuitRestoresModes) {
  Start("");
  Hex("\x03\x16"
      "a");  // ctrl+c, ctrl+v: keys, not a signal or literal-next
  ASSERT_TRUE(WaitScreen("keys: ctrl+c | ctrl+v | a")) << Screen();
  EXPECT_TRUE(Running());
  Hex("\x11");  // ctrl+q (not flow control): quits
  EXPECT_EQ(WaitExit(), 0);
  ExpectModesRestored();
  EXPECT_TRUE(WaitScreen("final: keys=4")) << Screen();
}

TEST_F(Tmux, PastedQDoesNotQuit) {
  Start("");
  Hex("\x1b[200~q\x1b[201~");
  ASSERT_TRUE(WaitScreen("keys: [q]")) << Screen();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Running());
  Keys("q");
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(Tmux, ModesRestoredAfterSigterm) {
  Start("");
  kill(Pid(), SIGTERM);
  EXPECT_EQ(WaitExit(), 1);
  ExpectModesRestored();
  EXPECT_TRUE(WaitScreen("error: term: killed by SIGTERM")) << Screen();
}

TEST_F(Tmux, StuckProgramStillDiesOfSigtermWithModesRestored) {
  Start("");
  Keys("S");  // Update sleeps: the loop cannot end by itself
  // The signal must come once Update is stuck, not before the key reached
  // it. Where the kernel does not show the sleep, waiting the whole limit
  // still gives the key time to arrive.
  (void)testutil::Eventually([&] { return Stuck(); }, 30s);
  kill(Pid(), SIGTERM);
  EXPECT_EQ(WaitExit(), 128 + SIGTERM);
  ExpectModesRestored();
}

TEST_F(Tmux, ModesRestoredAfterSighup) {
  Start("");
  kill(Pid(), SIGHUP);
  EXPECT_EQ(WaitExit(), 1);
  ExpectModesRestored();
}

TEST_F(Tmux, ModesRestoredAfterCrash) {
  Start("");
  Keys("'!'");  // abort(): killed by SIGABRT
  EXPECT_EQ(WaitExit(), 128 + SIGABRT);
  ExpectModesRestored();
}

TEST_F(Tmux, ModesRestoredAfterUpdateThrows) {
  Start("");
  Keys("x");
  EXPECT_EQ(WaitExit(), 1);
  ExpectModesRestored();
  EXPECT_TRUE(WaitScreen("error: term: program failed: demo failure")) << Screen();
}

TEST_F(Tmux, WideLinesCutAndTallViewKeepsTop) {
  Start("", 60, 12);
  Keys("W T");
  ASSERT_TRUE(WaitScreen("row 0")) << Screen();
  std::string s = Screen();
  std::istringstream lines(s);
  std::string l;
  std::vector<std::string> rows;
  while (std::getline(lines, l)) rows.push_back(l);
  ASSERT_GE(rows.size(), 12u);
  EXPECT_EQ(rows[0], "demo size=60x12");  // the top row stays
  std::string wide = "W:";
  for (int i = 0; i < 29; i++) wide += "\xe7\x95\x8c";  // 2 + 58 columns: the 30th would cross
  EXPECT_EQ(rows[4], wide);
  // Letters with a combining mark take one column each: 58 fit after "C:".
  EXPECT_EQ(rows[5].rfind("C:", 0), 0u);
  EXPECT_EQ(std::count(rows[5].begin(), rows[5].end(), 'e'), 58);
  EXPECT_EQ(rows[6], "row 0");  // nothing wrapped onto the next row
  EXPECT_EQ(rows[11], "row 5");
  EXPECT_EQ(s.find("end"), std::string::npos);  // the bottom of the tall view is cut off
}

TEST_F(Tmux, ResizeMouseAndInput) {
  Start("", 60, 12);
  Sh(tmux() + " resize-window -t t -x 72 -y 15");
  ASSERT_TRUE(WaitScreen("demo size=72x15")) << Screen();
  Hex("\x1b[<0;5;3M");
  ASSERT_TRUE(WaitScreen("mouse: 4,2 b1 press")) << Screen();
  Hex("\x1b[<32;9;4M");
  ASSERT_TRUE(WaitScreen("mouse: 8,3 b1 motion")) << Screen();
  Keys("Tab");
  // Focused and empty: the placeholder's first cell is the cursor, in reverse video.
  auto focused = [&] { return Screen(true).find("\x1b[7mt") != std::string::npos; };
  EXPECT_TRUE(testutil::Eventually(focused, 30s)) << Screen(true);
  Hex("h\xc3\xa9 \x1b[200~l\tl\x1bo\x1b[201~");
  ASSERT_TRUE(WaitScreen("> h\xc3\xa9 l lo")) << Screen();
  Keys("Left BSpace Escape");
  ASSERT_TRUE(WaitScreen("| esc")) << Screen();  // ESC and q close together would be alt+q
  Keys("q");
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_TRUE(WaitScreen("input=h\xc3\xa9 l o")) << Screen();
}

TEST_F(Tmux, ReadsTheTerminalDeviceWithStdinElsewhere) {
  Start("--tty < /dev/null");
  Keys("a b");
  ASSERT_TRUE(WaitScreen("keys: a | b")) << Screen();
  Keys("q");
  EXPECT_EQ(WaitExit(), 0);
  ExpectModesRestored();
}

TEST_F(Tmux, InlineModeLeavesTheLastFrame) {
  Start("--inline");
  Keys("z");
  ASSERT_TRUE(WaitScreen("keys: z")) << Screen();
  Keys("q");
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_TRUE(WaitScreen("final:")) << Screen();
  std::string s = Screen();
  EXPECT_NE(s.find("keys: z | q"), std::string::npos) << s;  // the last frame stays on screen
  EXPECT_LT(s.find("keys: z | q"), s.find("final:"));
}

}  // namespace
