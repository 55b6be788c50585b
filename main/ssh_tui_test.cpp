// The interface over SSH end to end: the driver (the real interface on a
// stand-in App) served to OpenSSH clients running in tmux panes, each with
// a screen of its own, until the process is told to stop.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <regex>

#include "base/file.h"
#include "tests/testutil.h"

namespace {

using namespace std::chrono_literals;

class SshTui : public ::testing::Test {
 protected:
  void SetUp() override {
    LW_REQUIRE_PEER(testutil::Have("ssh") && testutil::Have("ssh-keygen"), "openssh-client");
    LW_REQUIRE_PEER(testutil::Have("tmux"), "tmux");
    ASSERT_EQ(testutil::Run("ssh-keygen -q -t ed25519 -N '' -f " + dir / "key").status, 0);
    ASSERT_TRUE(base::MkdirAll(dir / "data/ssh", 0700));
    auto pub = base::ReadFile(dir / "key.pub");
    ASSERT_TRUE(pub);
    ASSERT_TRUE(base::AtomicWrite(dir / "data/ssh/authorized_keys", *pub, 0600));
    sock = testutil::UniqueName("lwssh");
    driver = std::make_unique<testutil::Process>("exec " + std::string(LW_SSH_TUI_DRIVER) + " " + dir / "data" +
                                                 " 127.0.0.1:0 2>" + dir / "log");
    std::smatch m;
    std::regex re("ssh: tui on 127\\.0\\.0\\.1:(\\d+) ");
    ASSERT_TRUE(testutil::ReadyUnlessExited(*driver, [&] {
      log = slurp("log");
      return std::regex_search(log, m, re);
    })) << log;
    port = m[1];
  }
  void TearDown() override {
    if (!sock.empty()) testutil::Run(tmux() + " kill-server 2>/dev/null");
  }

  std::string slurp(const std::string& name) {
    auto t = base::ReadFile(dir / name);
    return t ? *t : "";
  }
  std::string tmux() const { return "tmux -u -L " + sock + " -f /dev/null"; }
  std::string ssh(const std::string& opts) const {
    return "ssh -F /dev/null -i " + dir / "key" +
           " -o IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
           " -o BatchMode=yes -o LogLevel=ERROR -p " +
           port + " " + opts + " someone@127.0.0.1";
  }
  // A tmux session `name` whose pane runs the client, then shows its status.
  void Attach(const std::string& name) {
    auto o = testutil::Run("TERM=xterm-256color LANG=C.UTF-8 " + tmux() + " new-session -d -s " + name +
                           " -x 100 -y 30 '" + ssh("-tt") + "; echo client-rc=$?; sleep 60'");
    ASSERT_EQ(o.status, 0);
  }
  std::string Screen(const std::string& name) { return testutil::Run(tmux() + " capture-pane -p -t " + name).out; }
  bool WaitFor(const std::string& name, const std::string& text, std::chrono::milliseconds d = 30s) {
    return testutil::Eventually([&] { return Screen(name).find(text) != std::string::npos; }, d);
  }
  void Keys(const std::string& name, const std::string& keys) {
    testutil::Run(tmux() + " send-keys -t " + name + " " + keys);
  }

  testutil::TempDir dir{"sshtui"};
  std::unique_ptr<testutil::Process> driver;
  std::string sock, port, log;
};

TEST_F(SshTui, TwoSessionsEachWithItsOwnScreen) {
  Attach("a");
  Attach("b");
  ASSERT_TRUE(WaitFor("a", "tab/1-3 nav")) << Screen("a");
  ASSERT_TRUE(WaitFor("b", "tab/1-3 nav")) << Screen("b");
  Keys("a", "3");
  EXPECT_TRUE(WaitFor("a", "waiting for events")) << Screen("a");
  EXPECT_EQ(Screen("b").find("waiting for events"), std::string::npos) << Screen("b");
  // Quitting ends that session's program only.
  Keys("a", "q");
  EXPECT_TRUE(WaitFor("a", "client-rc=0")) << Screen("a");
  Keys("b", "3");
  EXPECT_TRUE(WaitFor("b", "waiting for events")) << Screen("b");
}

TEST_F(SshTui, SessionEndsWhenTheProcessGetsSIGTERM) {
  Attach("a");
  ASSERT_TRUE(WaitFor("a", "tab/1-3 nav")) << Screen("a");
  ASSERT_EQ(::kill(driver->pid, SIGTERM), 0);
  int st = -1;
  ASSERT_TRUE(testutil::Eventually([&] { return ::waitpid(driver->pid, &st, WNOHANG) == driver->pid; }));
  driver->pid = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  // The client saw its session close and is back at the shell.
  EXPECT_TRUE(WaitFor("a", "client-rc=")) << Screen("a");
  EXPECT_NE(slurp("log").find("session ended (server closing)"), std::string::npos) << slurp("log");
}

}  // namespace
