// The real binary's interactive mode in tmux on a fresh home: the first
// frame, tabs and keys, an SGR mouse click, a resize, quitting with the
// terminal restored and status 42, and outside text shown as visible marks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "identity/identity.h"
#include "tests/testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sh(const std::string& cmd) { return testutil::Run(cmd).out; }

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Interactive : public ::testing::Test {
 protected:
  void SetUp() override {
    LW_REQUIRE_PEER(testutil::Have("tmux"), "tmux not installed");
    sock_ = testutil::UniqueName("lwtui");
    dir_ = fs::temp_directory_path() / sock_;
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    base_ = dir_ / "home/.local/state/LanternWeir";
  }
  void TearDown() override {
    // A program still running (a test that stopped early) is ended first, so
    // a wrapper around it (the virtual display) cleans up after it.
    if (int pid = std::atoi(slurp(dir_ / "pid").c_str()); pid > 1 && !fs::exists(dir_ / "rc")) {
      ::kill(pid, SIGTERM);
      testutil::Eventually([&] { return fs::exists(dir_ / "rc"); }, 10s);
    }
    if (!sock_.empty()) sh(tmux() + " kill-server 2>/dev/null");
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string tmux() const { return "tmux -u -L " + sock_ + " -f /dev/null"; }

  // Start runs the binary in a shell that records the terminal modes before
  // and after it and its exit status; standard input is not the terminal,
  // so the keys must come through /dev/tty. `wrap` runs before the program's
  // shell (a virtual display, say); the shell records the display it got.
  void Start(int w = 100, int h = 30, const std::string& wrap = "") {
    std::string d = dir_.string();
    std::string bin = std::string(LW_BINARY_DIR) + "/bin/lanternweir";
    std::string script = "stty -a > " + d + "/before; " + wrap + " sh -c 'echo $$ > " + d +
                         "/pid; echo $DISPLAY > " + d + "/display; echo $XAUTHORITY > " + d + "/xauth; exec env -u XDG_STATE_HOME HOME=" + d + "/home LANG=C.UTF-8 " + bin +
                         " < /dev/null 2> " + d + "/stderr'; echo $? > " + d + "/rc.tmp; stty -a > " + d +
                         "/after; mv " + d + "/rc.tmp " + d + "/rc; sleep 600";
    std::ofstream(dir_ / "run.sh") << script << "\n";
    sh("LANG=C.UTF-8 " + tmux() + " new-session -d -x " + std::to_string(w) + " -y " + std::to_string(h) + " 'sh " + d +
       "/run.sh'");
    ASSERT_TRUE(testutil::Eventually([&] { return !slurp(dir_ / "pid").empty(); }));
  }
  std::string Screen() { return sh(tmux() + " capture-pane -p"); }
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    std::istringstream in(Screen());
    for (std::string l; std::getline(in, l);) rows.push_back(l);
    return rows;
  }
  // Generous: only a failure waits it out, and the app under a sanitizer on
  // a busy machine may take many seconds to draw its first frame.
  bool WaitFor(const std::string& text, std::chrono::milliseconds wait = 30s) {
    return testutil::Eventually([&] { return Screen().find(text) != std::string::npos; }, wait);
  }
  void Keys(const std::string& keys) { sh(tmux() + " send-keys " + keys); }
  std::string Rc() {
    testutil::Eventually([&] { return fs::exists(dir_ / "rc"); }, 30s);
    std::string rc = slurp(dir_ / "rc");
    while (!rc.empty() && rc.back() == '\n') rc.pop_back();
    return rc;
  }
  // The modes as `stty -a` lists them, but for the window size, which a
  // resize changes on purpose.
  std::string modes(const fs::path& p) {
    std::string s = slurp(p);
    size_t nl = s.find('\n');
    return nl == std::string::npos ? "" : s.substr(nl + 1);
  }
  void ExpectTerminalRestored() {
    EXPECT_EQ(modes(dir_ / "before"), modes(dir_ / "after"));
    EXPECT_NE(modes(dir_ / "before").find("icanon"), std::string::npos);
  }

  std::string sock_;
  fs::path dir_, base_;
};

TEST_F(Interactive, FirstFrameTabsAndQuit) {
  Start();
  ASSERT_TRUE(WaitFor("tab/1-3 nav")) << Screen();
  auto rows = Rows();
  ASSERT_GE(rows.size(), 30u);
  EXPECT_TRUE(rows[0].starts_with(" LANTERNWEIR   Join    Logs")) << rows[0];
  EXPECT_NE(rows[3].find("no joined sessions"), std::string::npos) << rows[3];  // first root without a registration
  EXPECT_NE(rows[29].find("q restart"), std::string::npos) << rows[29];
  Keys("3");
  EXPECT_TRUE(WaitFor("waiting for events…")) << Screen();
  Keys("Tab");  // wraps to the first tab
  EXPECT_TRUE(WaitFor("identity  none   [i] create")) << Screen();
  // ctrl+c copies instead of ending the program.
  Keys("C-c");
  Keys("3");
  EXPECT_TRUE(WaitFor("* nothing selected to copy")) << Screen();
  Keys("q");
  EXPECT_EQ(Rc(), "42");
  ExpectTerminalRestored();
  EXPECT_FALSE(fs::exists(base_ / "restart-identity"));  // no identity to restart into
}

TEST_F(Interactive, TerminatedProgramRestoresTheTerminal) {
  Start();
  ASSERT_TRUE(WaitFor("tab/1-3 nav")) << Screen();
  int pid = std::atoi(slurp(dir_ / "pid").c_str());
  ASSERT_GT(pid, 1);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(Rc(), "0");  // no restart asked for
  ExpectTerminalRestored();
  EXPECT_NE(slurp(dir_ / "stderr").find("tui: "), std::string::npos) << slurp(dir_ / "stderr");
}

TEST_F(Interactive, MouseClickResizeAndCtrlQ) {
  // An identity on the fresh home: the restart hand-off names it.
  fs::create_directories(base_);
  auto id = identity::Generate();
  ASSERT_TRUE(id);
  ASSERT_TRUE(id->Save(base_.string()));
  Start(100, 30);
  ASSERT_TRUE(WaitFor("tab/1-3 nav")) << Screen();
  // Two notices in the log, then a click on the "Logs" tab (columns 21-28,
  // row 0) as SGR bytes, 1-based: ESC [ < 0 ; 24 ; 1 M.
  Keys("C-c");
  Keys("C-c");
  sh(tmux() + " send-keys -H 1b 5b 3c 30 3b 32 34 3b 31 4d 1b 5b 3c 30 3b 32 34 3b 31 6d");
  ASSERT_TRUE(WaitFor("* nothing selected to copy")) << Screen();
  // A click on the second log line's row (row 3, 1-based 4) selects it.
  sh(tmux() + " send-keys -H 1b 5b 3c 30 3b 31 30 3b 34 4d 1b 5b 3c 30 3b 31 30 3b 34 6d");
  ASSERT_TRUE(testutil::Eventually([&] {
    auto rows = Rows();
    return rows.size() > 3 && rows[3].starts_with("▸") && !rows[2].starts_with("▸");
  })) << Screen();
  // A smaller window: the frame is drawn again to its size.
  sh(tmux() + " resize-window -x 60 -y 12");
  ASSERT_TRUE(testutil::Eventually([&] {
    auto rows = Rows();
    return rows.size() == 12 && rows[11].find("q restart") != std::string::npos && rows[0].size() <= 64;
  })) << Screen();
  Keys("C-q");
  EXPECT_EQ(Rc(), "42");
  ExpectTerminalRestored();
  EXPECT_EQ(slurp(base_ / "restart-identity"), identity::Fingerprint(id->Ed25519Public));
}

TEST_F(Interactive, OutsideTextShowsAsVisibleEscapes) {
  fs::create_directories(base_);
  auto id = identity::Generate();
  ASSERT_TRUE(id);
  ASSERT_TRUE(id->Save(base_.string()));
  uint16_t port = identity::IPCPort(id->Ed25519Public);
  Start(120, 20);
  ASSERT_TRUE(WaitFor("tab/1-3 nav")) << Screen();
  // Any local process can hand the app a deep link; this one carries a
  // screen clear, a colour and a clipboard write.
  std::string line =
      R"({"type":"deeplink","url":"lanternweir://evil.example/?x=\u001b[2J\u001b[31mRED\u001b]52;c;cm0gLXJm\u0007end"})"
      "\n";
  bool sent = testutil::Eventually(
      [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::write(fd, line.data(), line.size()) == ssize_t(line.size());
        ::close(fd);
        return ok;
      },
      30s);
  ASSERT_TRUE(sent);
  Keys("3");
  ASSERT_TRUE(WaitFor("evil.example")) << Screen();
  std::string screen = Screen();
  EXPECT_NE(screen.find("?x=␛[2J␛[31mRED␛]52;c;cm0gLXJm␇end"), std::string::npos) << screen;
  // The header is still on top: nothing cleared the screen.
  EXPECT_TRUE(Rows()[0].starts_with(" LANTERNWEIR")) << screen;
  Keys("q");
  EXPECT_EQ(Rc(), "42");
  ExpectTerminalRestored();
}

// A copy that reaches a real X clipboard, and a paste that brings a text with
// control characters back into the domain form's input without them.
TEST_F(Interactive, CopyAndPasteThroughAnXClipboard) {
  LW_REQUIRE_PEER(testutil::Have("xvfb-run") && testutil::Have("xclip"), "xvfb-run or xclip not installed");
  fs::create_directories(base_);
  auto id = identity::Generate();
  ASSERT_TRUE(id);
  ASSERT_TRUE(id->Save(base_.string()));
  std::string d = dir_.string();
  Start(100, 30, "xvfb-run -a -f " + d + "/Xauthority");
  ASSERT_TRUE(WaitFor("tab/1-3 nav", 60s)) << Screen();
  auto line = [&](const char* f) {
    std::string s = slurp(dir_ / f);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  std::string x = "DISPLAY=" + line("display") + " XAUTHORITY=" + line("xauth") + " xclip -selection clipboard";
  ASSERT_FALSE(line("display").empty());

  // Copy: the newest log line of the Logs tab.
  Keys("C-c");
  Keys("3");
  ASSERT_TRUE(WaitFor("* nothing selected to copy")) << Screen();
  Keys("Up");  // selects the newest line
  std::string selected;
  ASSERT_TRUE(testutil::Eventually([&] {
    for (auto& r : Rows())
      if (r.starts_with("▸ ")) selected = r.substr(std::string("▸ ").size() + 22);  // time and channel column
    return !selected.empty();
  })) << Screen();
  while (!selected.empty() && selected.back() == ' ') selected.pop_back();
  Keys("C-c");
  ASSERT_TRUE(WaitFor("* copied log line to clipboard")) << Screen();
  EXPECT_EQ(sh(x + " -out"), selected);

  // Paste: ESC and BEL vanish, a tab becomes a blank.
  ASSERT_EQ(testutil::Run("printf 'pa\\033ste\\tme\\007!' | " + x + " -in >/dev/null 2>&1").status, 0);
  Keys("1");
  Keys("d");
  ASSERT_TRUE(WaitFor("enter set domain")) << Screen();
  Keys("C-v");
  EXPECT_TRUE(WaitFor("domain    ▸ paste me!")) << Screen();
  // esc closes the form (waited for, so it and the q are not read as alt+q).
  Keys("Escape");
  ASSERT_TRUE(WaitFor("tab/1-3 nav")) << Screen();
  Keys("q");
  EXPECT_EQ(Rc(), "42");
  ExpectTerminalRestored();
}

}  // namespace
