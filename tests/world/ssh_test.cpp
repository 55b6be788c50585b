// The interface over SSH in the world: a host runs lanternweir --headless
// --ssh as an operator would, registered with the node, and people attach
// to it with OpenSSH's client from the joiner's namespace, each session in a
// tmux pane of its own with a screen of its own. Only the listed keys get in;
// SIGTERM ends every session and the process exits 0.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "tests/world/world.h"

namespace worldtest {
namespace {

using namespace std::chrono_literals;

// The daemon's domain, leading to the node in the daemon's own hosts file
// (a mount namespace of its own); the world's hosts files don't know it.
constexpr const char* kDomain = "sshtui.world.test";
// The SSH port in the host's namespace, which belongs to this world alone.
constexpr int kPort = 2222;

// The lines of `now` (blanks at the end trimmed, empty ones left out) that
// `before` did not have.
std::vector<std::string> NewLines(const std::string& before, const std::string& now) {
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      if (!l.empty()) out.push_back(l);
    }
    return out;
  };
  auto had = lines(before);
  std::vector<std::string> out;
  for (auto& l : lines(now))
    if (std::find(had.begin(), had.end(), l) == had.end()) out.push_back(l);
  return out;
}

struct SshWorld : World {
  // OpenSSH's client in the joiner's namespace with `key`, then `rest`.
  static std::string Ssh(const std::string& key, const std::string& rest) {
    return fmt::format(
        "ssh -F /dev/null -i {} -o IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
        " -o BatchMode=yes -o LogLevel=ERROR -o ConnectTimeout=10 -p {} {} someone@$HOST_IP",
        Q(key), kPort, rest);
  }

  // tmux on a server of this run's own; its panes run clients in the
  // joiner's namespace.
  struct Tmux {
    std::string sock = testutil::UniqueName("lwsshw");
    std::string cmd = "tmux -u -L " + sock + " -f /dev/null";
    ~Tmux() { testutil::Run(cmd + " kill-server 2>/dev/null"); }
    // A session NAME whose pane runs `client` in the joiner's namespace,
    // then shows its exit status.
    bool Attach(const std::string& name, const std::string& client) {
      std::string pane = fmt::format("LW_WORLD_BIN={} bash {}/tests/world/world.sh exec {} joiner sh -c {}; "
                                     "echo client-rc=$?; sleep 120",
                                     Q(Bin()), Q(Src()), Q(dir_->path), Q(client));
      return testutil::Run("TERM=xterm-256color LANG=C.UTF-8 " + cmd + " new-session -d -s " + name +
                           " -x 110 -y 32 " + Q(pane))
                 .status == 0;
    }
    std::string Screen(const std::string& name) { return testutil::Run(cmd + " capture-pane -p -t " + name).out; }
    bool WaitFor(const std::string& name, const std::string& text, std::chrono::milliseconds d = 30s) {
      return testutil::Eventually([&] { return Screen(name).find(text) != std::string::npos; }, d);
    }
    void Keys(const std::string& name, const std::string& keys) {
      testutil::Run(cmd + " send-keys -t " + name + " " + keys);
    }
    // The screen in the test's log, under a title.
    void Show(const std::string& name, const std::string& title) {
      std::cout << "---- " << title << " (session " << name << ") ----\n" << Screen(name) << "----" << std::endl;
    }
  };
};

TEST_F(World, HeadlessServesItsInterfaceOverSSHToListedKeysOnly) {
  LW_REQUIRE_PEER(testutil::Have("ssh") && testutil::Have("ssh-keygen"), "needs openssh-client");
  LW_REQUIRE_PEER(testutil::Have("tmux"), "needs tmux");
  LW_REQUIRE_PEER(testutil::Have("unshare") && testutil::Have("mount"), "needs unshare and mount (util-linux)");

  // The operator's home: the keys allowed to attach, written before the start.
  const std::string home = dir_->path + "/sshtui-home", keys = dir_->path + "/sshtui-keys";
  const std::string listed = keys + "/listed", unlisted = keys + "/unlisted";
  ASSERT_EQ(testutil::Run(fmt::format("mkdir -p {0} && ssh-keygen -q -t ed25519 -N '' -f {1} && "
                                      "ssh-keygen -q -t ed25519 -N '' -f {2}",
                                      Q(keys), Q(listed), Q(unlisted)))
                .status,
            0);
  const std::string data = home + "/state/LanternWeir";
  ASSERT_EQ(testutil::Run(fmt::format("mkdir -p -m 0700 {0}/ssh && cp {1}.pub {0}/ssh/authorized_keys", Q(data),
                                      Q(listed)))
                .status,
            0);

  // lanternweir --headless --ssh in the host's namespace; every shell word
  // of the chain execs, so the pid is the program's own.
  const std::string name = "sshtui";
  const std::string hosts = dir_->path + "/sshtui.hosts";
  std::string inner = fmt::format(
      "cat /etc/hosts >{0} && echo \"$NODE_IP {1}\" >>{0} && mount --bind {0} /etc/hosts && "
      "exec {2} --headless --domain {1} --ssh :{3}",
      Q(hosts), kDomain, Q(App()), kPort);
  testutil::Process daemon(fmt::format(
      "exec env LW_WORLD_BIN={} bash {}/tests/world/world.sh exec {} host sh -c {} >{} 2>&1 </dev/null", Q(Bin()),
      Q(Src()), Q(dir_->path),
      Q(fmt::format("exec env HOME={0} XDG_STATE_HOME={0}/state unshare -m sh -c {1}", Q(home), Q(inner))),
      Q(LogPath(name))));
  ASSERT_TRUE(WaitLog(name, fmt::format(":{} for the keys in {}/ssh/authorized_keys\n", kPort, data))) << Log(name);
  EXPECT_NE(Log(name).find(" ssh: tui on "), std::string::npos) << Log(name);

  // Provisioned as an operator does it: the record it asks for, published.
  const std::string want = fmt::format("domain:   _lanternweir.{}  TXT  \"", kDomain);
  ASSERT_TRUE(WaitLog(name, want)) << Log(name);
  std::string log = Log(name);
  auto at = log.find(want) + want.size();
  const std::string value = log.substr(at, log.find('"', at) - at);
  ASSERT_TRUE(value.starts_with("v=lw1 k=")) << log;
  Record(std::string("_lanternweir.") + kDomain, "TXT", value);
  ASSERT_TRUE(WaitLog(name, fmt::format("headless: provisioned; domain={} public=none\n", kDomain))) << Log(name);

  // Two sessions at once with the listed key, each with its own program.
  SshWorld::Tmux t;
  ASSERT_TRUE(t.Attach("a", SshWorld::Ssh(listed, "-tt")));
  ASSERT_TRUE(t.Attach("b", SshWorld::Ssh(listed, "-tt")));
  for (const char* s : {"a", "b"}) {
    EXPECT_TRUE(t.WaitFor(s, fmt::format("● {}", kDomain))) << t.Screen(s) << Log(name);
    EXPECT_TRUE(t.WaitFor(s, "tab/1-5 nav")) << t.Screen(s);
    t.Show(s, "attached");
  }
  // The Host tab in session a: the lines it draws that the first screen did
  // not have never show in session b, which stays where it was.
  const std::string first = t.Screen("a");
  t.Keys("a", "2");
  std::vector<std::string> drawn;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        drawn = NewLines(first, t.Screen("a"));
        return !drawn.empty();
      },
      15s))
      << t.Screen("a");
  t.Show("a", "after 2 (Host) in session a");
  t.Show("b", "session b meanwhile");
  EXPECT_NE(t.Screen("a").find(fmt::format("● {}", kDomain)), std::string::npos) << t.Screen("a");
  const std::string other = t.Screen("b");
  for (const auto& line : drawn) EXPECT_EQ(other.find(line), std::string::npos) << "session b shows: " << line;

  // Both sessions drive the one core: a channel hosted from session a is on
  // session b's Host tab too.
  t.Keys("a", "c");
  ASSERT_TRUE(t.WaitFor("a", "new channel")) << t.Screen("a");
  t.Keys("a", "-l sshroom");
  t.Keys("a", "Tab");
  t.Keys("a", "-l 7");
  t.Keys("a", "Enter");
  EXPECT_TRUE(t.WaitFor("a", "sshroom")) << t.Screen("a") << Log(name);
  t.Keys("b", "2");
  EXPECT_TRUE(t.WaitFor("b", "sshroom")) << t.Screen("b") << Log(name);
  t.Show("a", "after hosting #sshroom in session a");
  t.Show("b", "session b after the channel was added");

  // A key not listed is refused before any session starts.
  auto refused = In("joiner", SshWorld::Ssh(unlisted, "-tt") + " true 2>&1");
  EXPECT_EQ(refused.status, 255) << refused.out;
  EXPECT_NE(refused.out.find("Permission denied (publickey)"), std::string::npos) << refused.out;

  // SIGTERM: both sessions end, the clients return, the daemon exits 0.
  ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
  int st = -1;
  ASSERT_TRUE(testutil::Eventually([&] { return ::waitpid(daemon.pid, &st, WNOHANG) == daemon.pid; }, 30s))
      << Log(name);
  daemon.pid = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << Log(name);
  for (const char* s : {"a", "b"}) {
    EXPECT_TRUE(t.WaitFor(s, "client-rc=", 15s)) << t.Screen(s);
    t.Show(s, "after SIGTERM");
  }
  // The sessions ended because the server closed, after the run's end.
  log = Log(name);
  auto end = log.find(" headless: shutting down\n");
  ASSERT_NE(end, std::string::npos) << log;
  size_t closed = 0;
  for (auto p = log.find("session ended (server closing)", end); p != std::string::npos;
       p = log.find("session ended (server closing)", p + 1))
    closed++;
  EXPECT_EQ(closed, 2u) << log;
}

}  // namespace
}  // namespace worldtest
