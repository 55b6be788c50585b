// The terminal interface end to end in the world: the real lanternweir
// binary in a tmux pane, driven by keys as a person drives it, its screens
// read back with capture-pane (and printed into the test's log). A host is
// provisioned the way an operator does it (a headless start with --domain,
// the record it asks for published), then runs interactively; a joiner is an
// instance of the core driven line by line, or a second lanternweir in a pane
// of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <iostream>
#include <regex>
#include <thread>

#include "base/encoding.h"
#include "tests/world/world.h"

namespace worldtest {
namespace {

using namespace std::chrono_literals;

// Polls `cond` every 200 ms until it holds or `wait` has passed: screens are
// read by starting tmux, which a busy machine must not be asked to do in a
// tight loop.
template <class F>
bool Poll(F cond, std::chrono::milliseconds wait = 90s) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// The first capture of `re` in `text`, or "".
std::string Find(const std::string& text, const std::string& re) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(re)) || m.size() < 2) return "";
  return m[1].str();
}

// `screen` without the blanks at its lines' ends or its empty last lines.
std::string Trimmed(const std::string& screen) {
  std::string out;
  std::istringstream in(screen);
  for (std::string l; std::getline(in, l);) {
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l + "\n";
  }
  while (out.size() >= 2 && out.ends_with("\n\n")) out.pop_back();
  return out;
}

struct Tui : World {
  // tmux on a server of this case's own; each session's pane runs one
  // program in a party's namespace. The pane stays after the program has
  // ended, showing its exit status.
  struct Tmux {
    std::string sock = testutil::UniqueName("lwtui");
    std::string cmd = "LANG=C.UTF-8 tmux -u -L " + sock + " -f /dev/null";
    ~Tmux() {
      testutil::Run(cmd + " kill-server 2>/dev/null");
      // The server leaves its socket behind.
      const char* tmp = std::getenv("TMUX_TMPDIR");
      ::unlink(fmt::format("{}/tmux-{}/{}", tmp && *tmp ? tmp : "/tmp", ::getuid(), sock).c_str());
    }
    bool Open(const std::string& name, const std::string& who, const std::string& program, int w, int h) {
      std::string pane = fmt::format("LW_WORLD_BIN={} bash {}/tests/world/world.sh exec {} {} sh -c {}; "
                                     "echo program-rc=$?; sleep 600",
                                     Q(Bin()), Q(Src()), Q(dir_->path), who, Q(program));
      return testutil::Run(fmt::format("TERM=xterm-256color {} new-session -d -s {} -x {} -y {} {}", cmd, name, w, h,
                                       Q(pane)))
                 .status == 0;
    }
    std::string Screen(const std::string& name) { return testutil::Run(cmd + " capture-pane -p -t " + name).out; }
    bool WaitFor(const std::string& name, const std::string& text, std::chrono::milliseconds d = 90s) {
      return Poll([&] { return Screen(name).find(text) != std::string::npos; }, d);
    }
    // The first capture of `re` on the screen once it shows, or "".
    std::string WaitMatch(const std::string& name, const std::string& re, std::chrono::milliseconds d = 90s) {
      std::string got;
      Poll([&] { return !(got = Find(Screen(name), re)).empty(); }, d);
      return got;
    }
    // Named keys (tmux key names, one word each).
    void Keys(const std::string& name, const std::string& keys) {
      testutil::Run(cmd + " send-keys -t " + name + " " + keys);
    }
    // Text typed as it stands.
    void Type(const std::string& name, const std::string& text) {
      testutil::Run(cmd + " send-keys -t " + name + " -l " + Q(text));
    }
    // Text pasted as a terminal pastes it (bracketed when the program asks).
    void Paste(const std::string& name, const std::string& text) {
      testutil::Run(fmt::format("{0} set-buffer -b lwpaste {1} && {0} paste-buffer -p -d -b lwpaste -t {2}", cmd,
                                Q(text), name));
    }
    // Escape, then waits for `until`: a key sent right after an escape
    // could arrive with it in one read and be taken for alt+key.
    bool Back(const std::string& name, const std::string& until) {
      Keys(name, "Escape");
      return WaitFor(name, until, 30s);
    }
    void Show(const std::string& name, const std::string& title) {
      std::cout << "---- " << title << " (" << name << ") ----\n" << Trimmed(Screen(name)) << "----" << std::endl;
    }
  };

  // `program` run with `domains` leading to the node: they are added to the
  // namespace's hosts file in a mount namespace of the program's own (the
  // world's hosts files don't know them).
  static std::string WithNames(const std::string& tag, const std::string& domains, const std::string& program) {
    std::string hosts = dir_->path + "/" + tag + ".hosts";
    return fmt::format("unshare -m sh -c {}",
                       Q(fmt::format("cat /etc/hosts >{0} && echo \"$NODE_IP {1}\" >>{0} && mount --bind {0} /etc/hosts "
                                     "&& exec {2}",
                                     Q(hosts), domains, program)));
  }
  static std::string HomeEnv(const std::string& home) {
    return fmt::format("env HOME={0} XDG_STATE_HOME={0}/state", Q(dir_->path + "/" + home));
  }
  // The identity's data folder under a home.
  static std::string DataDir(const std::string& home) { return dir_->path + "/" + home + "/state/LanternWeir"; }

  // An identity in `home` registered for `domain` with the node, as an
  // operator makes one: lanternweir --headless --domain, the record it asks
  // for published, stopped once provisioned.
  static void Provision(const std::string& home, const std::string& domain) {
    const std::string name = home + "-provision";
    testutil::Process p(fmt::format(
        "exec env LW_WORLD_BIN={} bash {}/tests/world/world.sh exec {} host sh -c {} >{} 2>&1 </dev/null", Q(Bin()),
        Q(Src()), Q(dir_->path),
        Q(fmt::format("exec {} {}", HomeEnv(home), WithNames(name, domain, Q(App()) + " --headless --domain " + domain))),
        Q(LogPath(name))));
    const std::string want = fmt::format("domain:   _lanternweir.{}  TXT  \"", domain);
    ASSERT_TRUE(WaitLog(name, want)) << Log(name);
    std::string log = Log(name);
    auto at = log.find(want) + want.size();
    const std::string value = log.substr(at, log.find('"', at) - at);
    ASSERT_TRUE(value.starts_with("v=lw1 k=")) << log;
    Record("_lanternweir." + domain, "TXT", value);
    ASSERT_TRUE(Poll([&] { return Log(name).find("headless: provisioned; domain=" + domain) != std::string::npos; }))
        << Log(name);
    ::kill(p.pid, SIGTERM);
    int st = 0;
    ASSERT_TRUE(Poll([&] { return ::waitpid(p.pid, &st, WNOHANG) == p.pid; }, 30s)) << Log(name);
    p.pid = -1;
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << Log(name);
  }

  // The interactive program of `home` in a pane of its own; standard error
  // to logs/SESSION.log.
  static std::string Interactive(const std::string& session, const std::string& home, const std::string& domain,
                                 const std::string& env = "") {
    return fmt::format("exec {} {} {}", HomeEnv(home), env,
                       WithNames(session, domain, Q(App()) + " 2>" + Q(LogPath(session))));
  }

  // A provisioned host's interface, up once its header names the domain.
  static void StartHost(Tmux& t, const std::string& session, const std::string& home, const std::string& domain) {
    ASSERT_NO_FATAL_FAILURE(Provision(home, domain));
    ASSERT_TRUE(t.Open(session, "host", Interactive(session, home, domain), 500, 60));
    ASSERT_TRUE(t.WaitFor(session, "● " + domain)) << t.Screen(session) << Log(session);
    ASSERT_TRUE(t.WaitFor(session, "nav")) << t.Screen(session);
    t.Show(session, "the host's interface, registered");
  }

  // A channel added from the Host tab's form; the console it opens shows
  // the invite link "/invite" asks for, which is returned.
  static std::string AddChannelAndInvite(Tmux& t, const std::string& s, const std::string& domain,
                                         const std::string& channel, const std::string& target) {
    t.Keys(s, "2");
    EXPECT_TRUE(t.WaitFor(s, "host channel")) << t.Screen(s);
    t.Keys(s, "c");
    EXPECT_TRUE(t.WaitFor(s, "e.g. minecraft")) << t.Screen(s);
    t.Type(s, channel);
    t.Keys(s, "Tab");
    t.Type(s, target);
    t.Show(s, "the add-channel form, filled in");
    t.Keys(s, "Enter");
    EXPECT_TRUE(t.WaitFor(s, "/invite")) << t.Screen(s) << Log(s);
    t.Show(s, "the console of #" + channel);
    t.Type(s, "/invite");
    t.Keys(s, "Enter");
    std::string link = t.WaitMatch(s, fmt::format(R"((https://{}/lanternweir/j/\S+))", std::regex_replace(domain, std::regex(R"(\.)"), R"(\.)")));
    EXPECT_FALSE(link.empty()) << t.Screen(s) << Log(s);
    t.Show(s, "the invite in the console of #" + channel);
    return link;
  }

  // Admits the pending joiner from the console's member pane; the name the
  // pane then gives the member (with the path its traffic takes).
  static std::string AdmitFromMemberPane(Tmux& t, const std::string& s) {
    EXPECT_TRUE(t.WaitFor(s, " wants to join")) << t.Screen(s);
    t.Show(s, "a join request in the host's console");
    t.Keys(s, "Tab");
    EXPECT_TRUE(t.WaitFor(s, "admit/deny", 5s) || (t.Keys(s, "Down"), t.WaitFor(s, "admit/deny", 5s)) ||
                (t.Keys(s, "Down"), t.WaitFor(s, "admit/deny", 5s)))
        << t.Screen(s);
    t.Keys(s, "a");
    std::string nick = t.WaitMatch(s, R"(● ([^@\s]\S*) (?:relay|p2p))");
    EXPECT_FALSE(nick.empty()) << t.Screen(s);
    EXPECT_TRUE(t.Back(s, "/invite")) << t.Screen(s);
    return nick;
  }

  // The pay page of the host's domain from the Dashboard: the node's answer
  // in its rows, and its QR code, rendered to an image, reads back as the
  // link.
  static void ExpectPayPage(Tmux& t, const std::string& s, const std::string& domain) {
    t.Keys(s, "1");
    ASSERT_TRUE(t.WaitFor(s, "holds")) << t.Screen(s);
    t.Type(s, "$");
    const std::string link = fmt::format("https://node.world.test:8443/pay/{}", domain);
    ASSERT_TRUE(t.WaitFor(s, "link     " + link)) << t.Screen(s) << Log(s);
    const std::string screen = t.Screen(s);
    t.Show(s, "the pay page");
    EXPECT_NE(screen.find("price    0.00"), std::string::npos) << screen;
    EXPECT_NE(screen.find("status   trial"), std::string::npos) << screen;
    EXPECT_FALSE(Find(screen, R"(paid to  (\d{4}-\d{2}-\d{2}))").empty()) << screen;
    LW_REQUIRE_PEER(testutil::Have("zbarimg"), "needs zbarimg (zbar-tools)");
    const std::string shot = dir_->path + "/" + s + "-pay.txt", image = dir_->path + "/" + s + "-pay.pbm";
    std::ofstream(shot) << screen;
    auto drawn = testutil::Run(fmt::format("python3 {}/tests/world/pane.py pbm {} {} 2>&1", Q(Src()), Q(shot), Q(image)));
    ASSERT_EQ(drawn.status, 0) << drawn.out << screen;
    auto read = testutil::Run(fmt::format("zbarimg -q --raw {} 2>/dev/null", Q(image)));
    EXPECT_EQ(read.status, 0) << screen;
    EXPECT_EQ(std::string(base::TrimSpace(read.out)), link) << screen;
    t.Keys(s, "Escape");
  }

};

bool NeedsTools(std::string* why) {
  for (const char* p : {"tmux", "unshare", "mount", "ss"})
    if (!testutil::Have(p)) return *why = std::string("needs ") + p, false;
  return true;
}

// The host drives everything from its screens: a channel from the
// add-channel form, its invite read off the console, the joiner (an instance
// of the core) admitted from the member pane, chat both ways in the console,
// and "/kick" ending the joiner's traffic.
TEST_F(World, TuiHostAddsChannelAdmitsChatsAndKicks) {
  std::string why;
  LW_REQUIRE_PEER(NeedsTools(&why), why);
  const std::string domain = "tuihost.world.test";
  Tui::Tmux t;
  ASSERT_NO_FATAL_FAILURE(Tui::StartHost(t, "host", "tui-host-home", domain));
  const std::string link = Tui::AddChannelAndInvite(t, "host", domain, "arcade", env_["ECHO_ADDR"]);
  ASSERT_FALSE(link.empty());
  const std::string token = link.substr(link.rfind('/') + 1);

  // The joiner: the core driven line by line, commands through a pipe it
  // never sees the end of.
  auto k = Host("joiner", "tui-peer", "keygen");
  ASSERT_EQ(k.status, 0) << k.out;
  const std::string fifo = dir_->path + "/tui-peer.cmd";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto cmd = [&](const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(fd, l.data(), l.size()), ssize_t(l.size()));
  };
  auto peer = Start("joiner", "tui-peer",
                    "exec " + Tui::WithNames("tui-peer", domain,
                                   fmt::format("{}/lw_world_peer {}/tui-peer <{}", Bin(), dir_->path, Q(fifo))));
  cmd("join " + token);
  const std::string nick = Tui::AdmitFromMemberPane(t, "host");
  ASSERT_TRUE(WaitLog("tui-peer", "joined ")) << Log("tui-peer") << t.Screen("host");
  const std::string port = Find(Log("tui-peer"), R"(joined \d+ (\d+) )");
  ASSERT_FALSE(port.empty()) << Log("tui-peer");
  EXPECT_EQ(LocalPortRound("udp", std::stoi(port), "arcade-before"), "arcade-before") << Log("tui-peer");
  t.Show("host", "the joiner admitted");

  // Chat both ways.
  cmd("chat " + Find(Log("tui-peer"), R"(joined (\d+) )") + " hello from the joiner");
  EXPECT_TRUE(t.WaitFor("host", nick + ": hello from the joiner")) << t.Screen("host");
  t.Type("host", "hello from the host's screen");
  t.Keys("host", "Enter");
  EXPECT_TRUE(WaitLog("tui-peer", ": hello from the host's screen")) << Log("tui-peer") << t.Screen("host");
  t.Show("host", "chat both ways");

  // The kick: the joiner is told, and its port carries nothing more.
  t.Type("host", "/kick " + nick);
  t.Keys("host", "Enter");
  EXPECT_TRUE(WaitLog("tui-peer", "kicked ")) << Log("tui-peer") << t.Screen("host");
  EXPECT_EQ(LocalPortRound("udp", std::stoi(port), "arcade-after"), "");
  t.Show("host", "after /kick " + nick);

  // The invite view draws no QR code; the pay page does.
  ASSERT_TRUE(t.Back("host", "host channel")) << t.Screen("host");
  ASSERT_NO_FATAL_FAILURE(Tui::ExpectPayPage(t, "host", domain));
  ::close(fd);
  ::unlink(fifo.c_str());
}

// Both ends are the real program in panes of their own: the joiner pastes
// the invite link into the join form, the host admits it from its screen,
// and the joiner's Join tab shows the local port and the path, first the
// relay, then peer to peer. A deep link written to the
// running interface's IPC port starts a join of its own. Once the host's
// network is cut, the joiner reports the host lost and retries.
TEST_F(World, TuiJoinerPastesInviteRidesTheChannelAndRetriesALostHost) {
  std::string why;
  LW_REQUIRE_PEER(NeedsTools(&why), why);
  LW_REQUIRE_PEER(testutil::Have("nc"), "needs nc (netcat-openbsd)");
  const std::string domain = "tuiride.world.test";
  Tui::Tmux t;
  ASSERT_NO_FATAL_FAILURE(Tui::StartHost(t, "host", "tui-ride-home", domain));
  const std::string link = Tui::AddChannelAndInvite(t, "host", domain, "ride", env_["ECHO_ADDR"]);
  ASSERT_FALSE(link.empty());

  // The joiner's identity, made beforehand: its IPC port follows from its key.
  const std::string data = Tui::DataDir("tui-joiner-home");
  ASSERT_EQ(testutil::Run("mkdir -p -m 0700 " + Q(data)).status, 0);
  auto k = Host("joiner", "tui-joiner-home/state/LanternWeir", "keygen");
  ASSERT_EQ(k.status, 0) << k.out;
  auto key = base::Base64Decode(Find(k.out, R"(k=(\S+))"));
  ASSERT_TRUE(key && key->size() == 32) << k.out;
  const int ipcPort = 0xC000 | ((((*key)[0] << 8) | (*key)[1]) & 0x3FF);
  ASSERT_TRUE(t.Open("joiner", "joiner",
                     Tui::Interactive("joiner", "tui-joiner-home", domain), 500, 60));
  ASSERT_TRUE(t.WaitFor("joiner", "  Join  ")) << t.Screen("joiner") << Log("joiner");
  t.Keys("joiner", "2");
  ASSERT_TRUE(t.WaitFor("joiner", "join a channel with an invite token")) << t.Screen("joiner");
  t.Keys("joiner", "j");
  ASSERT_TRUE(t.WaitFor("joiner", "local port")) << t.Screen("joiner");
  t.Paste("joiner", link);
  // The field scrolls: its end shows.
  ASSERT_TRUE(t.WaitFor("joiner", link.substr(link.size() - 24), 30s)) << t.Screen("joiner");
  t.Show("joiner", "the join form with the pasted link");
  // Enter on the token goes to the port field; enter there joins (any port).
  t.Keys("joiner", "Enter");
  ASSERT_TRUE(t.WaitFor("joiner", "local port▸", 30s)) << t.Screen("joiner");
  t.Keys("joiner", "Enter");
  ASSERT_TRUE(t.WaitFor("joiner", "#ride")) << t.Screen("joiner") << Log("joiner");
  t.Show("joiner", "waiting for the host");
  // Back to the Join tab, which follows the session from here on.
  ASSERT_TRUE(t.Back("joiner", "waiting…")) << t.Screen("joiner");

  // The direct path to the host is closed while the session starts, so the
  // relay carries it first; opened again, the data channel's checks get
  // through and the session moves to it.
  struct Route {
    std::string ns, ip;
    bool on = false;
    void Add() { on = testutil::Run(fmt::format("ip -n {} route add blackhole {}/32", ns, ip)).status == 0; }
    void Del() {
      if (on) testutil::Run(fmt::format("ip -n {} route del blackhole {}/32", ns, ip));
      on = false;
    }
    ~Route() { Del(); }
  } direct{env_["NS_JOINER"], env_["HOST_IP"]};
  direct.Add();
  ASSERT_TRUE(direct.on);
  Tui::AdmitFromMemberPane(t, "host");
  const std::string rideRow = R"(● +ride +tuiride\.world\.test +:(\d+) +)";
  const std::string relayPort = t.WaitMatch("joiner", rideRow + "relay");
  direct.Del();
  ASSERT_FALSE(relayPort.empty()) << t.Screen("joiner") << Log("joiner");
  t.Show("joiner", "joined, through the relay");
  const std::string p2pPort = t.WaitMatch("joiner", rideRow + "peer to peer");
  ASSERT_EQ(p2pPort, relayPort) << t.Screen("joiner") << Log("joiner") << Log("host");
  t.Show("joiner", "joined, peer to peer");
  EXPECT_EQ(LocalPortRound("udp", std::stoi(relayPort), "ride-echo"), "ride-echo") << Log("joiner");

  // A deep link handed to the running interface, as the launcher hands it
  // over, joins the channel its token names.
  ASSERT_TRUE(t.Back("host", "host channel")) << t.Screen("host");
  const std::string deep = Tui::AddChannelAndInvite(t, "host", domain, "deep", env_["ECHO_ADDR"]);
  ASSERT_FALSE(deep.empty());
  const std::string message =
      fmt::format(R"({{"type":"deeplink","url":"lanternweir://join?token={}"}})", deep.substr(deep.rfind('/') + 1));
  auto sent = In("joiner", fmt::format("printf '%s\\n' {} | nc -q 1 127.0.0.1 {} 2>&1", Q(message), ipcPort));
  EXPECT_EQ(sent.status, 0) << sent.out;
  EXPECT_TRUE(t.WaitFor("joiner", "#deep waiting…")) << t.Screen("joiner") << Log("joiner");
  EXPECT_TRUE(t.WaitFor("host", "wants to join")) << t.Screen("host");
  t.Show("joiner", "a join started by the deep link");

  // The host's network goes: the joiner hears nothing more, reports the host
  // lost and rejoins on its schedule.
  const std::string ns = env_["NS_HOST"];
  struct LinkBack {
    std::string ns;
    ~LinkBack() { testutil::Run("ip -n " + ns + " link set eth0 up"); }
  } back{ns};
  ASSERT_EQ(testutil::Run("ip -n " + ns + " link set eth0 down").status, 0);
  EXPECT_TRUE(t.WaitFor("joiner", "attempt 1 of 5", 120s)) << t.Screen("joiner") << Log("joiner");
  t.Show("joiner", "the host lost, a rejoin scheduled");
  EXPECT_TRUE(t.WaitFor("joiner", "rejoin 1 of 5", 60s)) << t.Screen("joiner") << Log("joiner");
  t.Show("joiner", "rejoining");
  EXPECT_EQ(LocalPortRound("udp", std::stoi(relayPort), "ride-lost"), "");
}

// The Dashboard's node record and pay pages show what the node answers to
// this identity's queries about its domain.
TEST_F(World, TuiHostNodeRecordAndPayPagesShowTheNodesAnswers) {
  std::string why;
  LW_REQUIRE_PEER(NeedsTools(&why), why);
  const std::string domain = "tuinode.world.test";
  Tui::Tmux t;
  ASSERT_NO_FATAL_FAILURE(Tui::StartHost(t, "host", "tui-node-home", domain));
  // The node's own answer, asked with the same identity.
  auto me = In("host", Tui::WithNames("tui-node-me", domain,
                                      fmt::format("{}/lw_world_host me {} {}", Bin(),
                                                  Q(Tui::DataDir("tui-node-home")), domain)));
  ASSERT_EQ(me.status, 0) << me.out;
  ASSERT_NE(me.out.find('{'), std::string::npos) << me.out;
  auto answer = base::ParseJson(me.out.substr(me.out.find('{')));
  ASSERT_TRUE(answer && answer->is_object()) << me.out;

  t.Keys("host", "1");
  ASSERT_TRUE(t.WaitFor("host", "holds")) << t.Screen("host");
  t.Keys("host", "m");
  ASSERT_TRUE(t.WaitFor("host", "what LanternWeir holds")) << t.Screen("host");
  auto row = [](const std::string& k, const std::string& v) {
    return "  " + k + std::string(k.size() < 20 ? 20 - k.size() : 0, ' ') + " " + v;
  };
  ASSERT_TRUE(t.WaitFor("host", row("domain", domain))) << t.Screen("host") << Log("host");
  const std::string screen = t.Screen("host");
  t.Show("host", "the node record page");
  for (const char* k : {"status", "id_pubkey", "wg_pubkey", "assigned_ip"})
    EXPECT_NE(screen.find(row(k, (*answer)[k].get<std::string>())), std::string::npos) << k << "\n" << screen;
  EXPECT_NE(screen.find(row("relay_port", std::to_string((*answer)["relay_port"].get<int64_t>()))), std::string::npos)
      << screen;
  EXPECT_NE(screen.find(row("registered_at", std::to_string((*answer)["registered_at"].get<int64_t>()))),
            std::string::npos)
      << screen;
  t.Keys("host", "Escape");
  ASSERT_TRUE(Poll([&] { return t.Screen("host").find("what LanternWeir holds") == std::string::npos; }, 30s))
      << t.Screen("host");
  ASSERT_NO_FATAL_FAILURE(Tui::ExpectPayPage(t, "host", domain));
}

}  // namespace
}  // namespace worldtest
