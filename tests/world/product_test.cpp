// The product end to end, as its users meet it: the launcher installs the
// real app from a release stand-in (a signed manifest and archive over
// HTTPS inside the joiner's namespace) and starts it; the host runs the real
// app in tmux and makes its channels from its interface; the joiner's
// launcher is handed a lanternweir:// link and passes it to the running app;
// the host admits the joiner, a game-like UDP stream and a TCP transfer go
// through the joiner's local ports over the data channel and over the relay,
// chat goes both ways and the host kicks the joiner. Everything it started
// is gone at the end.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "channel/invite.h"
#include "channel/store.h"
#include "identity/identity.h"
#include "launcher/src/app/identities.h"
#include "launcher/src/core/testdata/release_rig.h"
#include "tests/world/world.h"

namespace worldtest {
namespace {

using namespace std::chrono_literals;

// Through a joiner's local port: 1,000 datagrams a second for 10 s, each
// numbered, read back as they come; then one TCP transfer of 4 MiB echoed
// back whole. Prints "udp SENT GOT DAMAGED" and "tcp SENT GOT MATCH".
constexpr const char* kTraffic = R"(import hashlib, os, socket, sys, threading, time
port = int(sys.argv[1])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.connect(("127.0.0.1", port))
u.settimeout(0.5)
got = set()
damaged = 0
def reader():
    global damaged
    idle = 0
    while idle < 10:
        try:
            d = u.recv(2048)
            idle = 0
            if len(d) == 100 and d[:8].isdigit() and d[8:] == b"g" * 92:
                got.add(int(d[:8]))
            else:
                damaged += 1
        except socket.timeout:
            idle += 1
        except ConnectionRefusedError:
            idle += 1
t = threading.Thread(target=reader)
t.start()
start = time.monotonic()
N = 10000
for i in range(N):
    delay = start + i / 1000.0 - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    u.send(b"%08d" % i + b"g" * 92)
t.join()
print("udp", N, len(got), damaged, flush=True)
data = os.urandom(4 << 20)
c = socket.create_connection(("127.0.0.1", port), timeout=60)
back = bytearray()
def tcp_reader():
    while len(back) < len(data):
        b = c.recv(1 << 16)
        if not b:
            break
        back.extend(b)
r = threading.Thread(target=tcp_reader)
r.start()
c.sendall(data)
r.join(120)
print("tcp", len(data), len(back), int(hashlib.sha256(back).digest() == hashlib.sha256(data).digest()), flush=True)
)";

// One datagram through a local port; exit status 0 when it came back.
constexpr const char* kOneRound = R"(import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
for _ in range(3):
    try:
        s.sendto(b"once", ("127.0.0.1", int(sys.argv[1])))
        s.recvfrom(2048); sys.exit(0)
    except (socket.timeout, ConnectionRefusedError):
        pass
sys.exit(1)
)";

// One tmux server of the case's own, its windows the parties' terminals.
class Tmux {
 public:
  explicit Tmux(std::string sock) : sock_(std::move(sock)) {}
  ~Tmux() { Close(); }
  // Ends the server: the programs in its windows lose their terminals.
  void Close() {
    testutil::Run(cmd() + " kill-server 2>/dev/null");
    std::error_code ec;  // the server leaves its socket behind
    std::filesystem::remove(fmt::format("/tmp/tmux-{}/{}", getuid(), sock_), ec);
  }
  // A window NAME running `script` on a wide terminal, so that no line of
  // the interface (an invite link) is cut.
  void Open(const std::string& name, const std::string& script) {
    bool first = testutil::Run(cmd() + " has-session 2>/dev/null").status != 0;
    testutil::Run(fmt::format("LANG=C.UTF-8 {} {} -n {} 'sh {}'", cmd(),
                              first ? "new-session -d -s p -x 400 -y 50" : "new-window -t p", name, script));
    if (first) testutil::Run(cmd() + " set-option -gw remain-on-exit on");
  }
  std::string Screen(const std::string& w) { return testutil::Run(cmd() + " capture-pane -p -t p:" + w + " 2>&1").out; }
  bool WaitFor(const std::string& w, const std::string& text, std::chrono::milliseconds wait = 30s) {
    return testutil::Eventually([&] { return Screen(w).find(text) != std::string::npos; }, wait);
  }
  void Keys(const std::string& w, const std::string& keys) { testutil::Run(cmd() + " send-keys -t p:" + w + " " + keys); }
  // A lone escape, apart from the next key (which would otherwise read as
  // alt and that key).
  void Esc(const std::string& w) {
    Keys(w, "Escape");
    std::this_thread::sleep_for(600ms);
  }
  void Type(const std::string& w, const std::string& text) {
    testutil::Run(cmd() + " send-keys -t p:" + w + " -l " + Q(text));
  }

 private:
  std::string cmd() const { return "tmux -u -L " + sock_ + " -f /dev/null"; }
  std::string sock_;
};

TEST_F(World, ProductInstalledAppHostsAndJoinsByLinkWithTrafficChatAndKick) {
  LW_REQUIRE_PEER(testutil::Have("tmux") && testutil::Have("strip"), "tmux and strip");
  const std::string dir = dir_->path + "/prod";
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  const std::string domain = "prodhost.world.test";
  const std::string launcherBin = std::filesystem::path(App()).parent_path() / "lanternweir-launcher";
  ASSERT_TRUE(std::filesystem::exists(launcherBin)) << launcherBin;
  {
    std::ofstream(dir + "/traffic.py") << kTraffic;
    std::ofstream(dir + "/round.py") << kOneRound;
  }

  // The release: the real app, stripped, in a signed archive under a signed
  // manifest, served inside the joiner's namespace.
  launcher::testing::ReleaseRig rig{Src()};
  ASSERT_TRUE(rig.ok);
  auto packed = testutil::Run(fmt::format(
      "set -e; mkdir -p {0}/stage/bin; strip --strip-debug -o {0}/stage/bin/lanternweir {1}; "
      "tar -czf {2}/app-1.0.0.tar.gz -C {0}/stage bin 2>&1",
      Q(dir), Q(App()), Q(rig.root)));
  ASSERT_EQ(packed.status, 0) << packed.out;
  const std::string portFile = dir + "/release.port";
  auto server = Start("joiner", "prod-release",
                      fmt::format("exec python3 {}/launcher/src/core/testdata/release_server.py {} {} {} {}", Src(),
                                  rig.root, rig.dir / "srv.pem", rig.dir / "srv.key", portFile));
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(portFile); }, 20s)) << Log("prod-release");
  rig.port = std::stoi(base::ReadFile(portFile).value_or("0"));
  rig.Publish({{.version = "1.0.0", .file = "app-1.0.0.tar.gz"}});
  // The app trusts the world's authorities, the launcher the release's.
  ASSERT_TRUE(base::AtomicWrite(dir + "/trust.pem",
                                base::ReadFile(env_["LANTERNWEIR_EXTRA_CA"]).value_or("") +
                                    base::ReadFile(rig.ca).value_or(""),
                                0644));

  // The joiner: an identity made with the launcher's own code (its picker
  // lists it), the launcher configured for the stand-in.
  const std::string jhome = dir + "/joiner", jdata = jhome + "/state/LanternWeir";
  auto jid = launcher::CreateIdentity(jdata, "joiner", "cyan");
  ASSERT_TRUE(jid) << jid.error().Text();
  const std::string jdir = identity::IdentityDir(jdata, identity::Fingerprint(jid->Ed25519Public));
  ASSERT_TRUE(base::AtomicWrite(dir + "/launcher.yaml", rig.ConfigYAML(jhome + "/install", jdata, 59596), 0644));
  auto partyScript = [&](const std::string& name, const std::string& who, const std::string& home,
                         const std::string& program) {
    std::string path = dir + "/" + name + ".sh";
    std::ofstream(path) << fmt::format(
        "unset TMUX LANTERNWEIR_HAS_TERMINAL\n"
        "exec bash {}/tests/world/world.sh exec {} {} env HOME={} XDG_STATE_HOME={}/state XDG_DATA_HOME={}/xdg "
        "XDG_CONFIG_HOME={}/config LANTERNWEIR_EXTRA_CA={} TERM=xterm-256color LANG=C.UTF-8 {} 2>>{}/{}.err\n",
        Src(), dir_->path, who, home, home, home, home, dir + "/trust.pem", program, dir, name);
    return path;
  };
  const std::string hhome = dir + "/host", hdata = hhome + "/state/LanternWeir";
  Tmux t(fmt::format("lwprod{}", getpid() % 100000));
  auto dump = [&] {
    return "host:\n" + t.Screen("host") + "\njoiner:\n" + t.Screen("joiner") + "\n" +
           base::ReadFile(dir + "/host.err").value_or("") + base::ReadFile(dir + "/joiner.err").value_or("");
  };

  // The host: the real app in its interface, an identity and a domain made
  // there, the records published as its screen says.
  t.Open("host", partyScript("host", "host", hhome, App()));
  ASSERT_TRUE(t.WaitFor("host", "LANTERNWEIR")) << dump();
  t.Keys("host", "1");
  ASSERT_TRUE(t.WaitFor("host", "create identity")) << dump();
  t.Keys("host", "i");
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(hdata + "/identity.json"); }, 30s)) << dump();
  ASSERT_TRUE(t.WaitFor("host", "set domain")) << dump();
  t.Keys("host", "d");
  ASSERT_TRUE(t.WaitFor("host", "enter set domain", 10s)) << dump();
  t.Type("host", domain);
  t.Keys("host", "Enter");
  auto rec = In("host", fmt::format("{}/lw_world_host keygen {}", Bin(), hdata));
  ASSERT_EQ(rec.status, 0) << rec.out;
  ASSERT_TRUE(t.WaitFor("host", std::string(base::TrimSpace(rec.out)).substr(0, 20))) << dump();
  Record("_lanternweir." + domain, "TXT", std::string(base::TrimSpace(rec.out)));
  ASSERT_TRUE(t.WaitFor("host", "  Host  ", 180s)) << dump();

  // Two channels in front of the echo: "game" (peer to peer allowed) and
  // "relayed" (the relay only).
  t.Keys("host", "2");
  for (auto [name, p2p] : {std::pair{"game", true}, {"relayed", false}}) {
    t.Keys("host", "c");
    ASSERT_TRUE(t.WaitFor("host", "enter add", 10s)) << dump();
    t.Type("host", name);
    t.Keys("host", "Tab");
    t.Type("host", env_["ECHO_ADDR"]);
    if (!p2p) t.Keys("host", "Tab Space");
    t.Keys("host", "Enter");
    // The new channel's console opens; back to the list.
    ASSERT_TRUE(t.WaitFor("host", std::string("#") + name, 20s)) << dump();
    t.Esc("host");
    t.Keys("host", "2");
  }
  auto loaded = channel::Load(hdata);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  const auto& chans = loaded->Channels.All();
  ASSERT_EQ(chans.size(), 2u) << base::ReadFile(hdata + "/channels.json").value_or("");
  EXPECT_TRUE(chans[0].AllowP2P);
  EXPECT_FALSE(chans[1].AllowP2P);

  // The joiner's launcher: the picker, the install from the stand-in, the
  // app started with the chosen identity.
  t.Open("joiner", partyScript("joiner", "joiner", jhome, launcherBin + " -config " + dir + "/launcher.yaml"));
  ASSERT_TRUE(t.WaitFor("joiner", "+ add remote")) << dump();
  t.Keys("joiner", "Enter");
  ASSERT_TRUE(t.WaitFor("joiner", "  Join  ", 120s)) << dump();
  EXPECT_TRUE(std::filesystem::exists(jhome + "/install/current/bin/lanternweir"));

  // Per channel: an invite from the host's console, its lanternweir:// link
  // handed to a second launcher (as a desktop does for a clicked link), the
  // request admitted in the host's console, then the traffic.
  auto joinByLink = [&](size_t idx) -> int {
    const auto& ch = chans[idx];
    t.Keys("host", "2");
    t.Keys("host", idx == 0 ? "Home" : "End");
    t.Keys("host", "Enter");
    t.Type("host", "/invite");
    t.Keys("host", "Enter");
    std::smatch m;
    std::string token;
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          std::string s = t.Screen("host");
          static const std::regex re(R"(/lanternweir/j/([A-Za-z0-9_\-.=%]+))");
          if (!std::regex_search(s, m, re)) return false;
          token = m[1];
          return true;
        },
        20s))
        << dump();
    if (token.empty()) return 0;
    auto p = channel::ParseInvite(token);
    EXPECT_TRUE(p && p->ChannelID == ch.ID) << token;
    const std::string link = channel::InviteDeeplink(token);
    const std::string win = fmt::format("link{}", ch.ID);
    t.Open(win, partyScript(win, "joiner", jhome, launcherBin + " -config " + dir + "/launcher.yaml " + Q(link)));
    EXPECT_TRUE(t.WaitFor(win, "+ add remote")) << t.Screen(win);
    t.Keys(win, "Enter");
    EXPECT_TRUE(t.WaitFor("host", "wants to join", 60s)) << dump();
    t.Type("host", "/admit");
    t.Keys("host", "Enter");
    int port = 0;
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          auto h = base::ParseJson(base::ReadFile(jdir + "/joined-history.json").value_or(""));
          if (!h || !h->is_array()) return false;
          for (const auto& e : *h)
            if (e.value("ch_id", 0) == ch.ID && e.value("local_port", 0) > 0) port = e.value("local_port", 0);
          return port > 0;
        },
        60s))
        << dump() << base::ReadFile(jdir + "/joined-history.json").value_or("");
    t.Esc("host");
    return port;
  };
  auto traffic = [&](int port, const std::string& what) {
    auto r = In("joiner", fmt::format("python3 {}/traffic.py {}", dir, port));
    EXPECT_EQ(r.status, 0) << what << ": " << r.out;
    // How many datagrams a loaded machine drops at this rate is its speed; what
    // the path owes is that they cross, each whole and none made up.
    int sent = 0, got = -1, damaged = -1;
    const auto at = r.out.find("udp ");
    ASSERT_NE(at, std::string::npos) << what << ": " << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "udp %d %d %d", &sent, &got, &damaged), 3) << what << ": " << r.out;
    EXPECT_EQ(sent, 10000) << what;
    EXPECT_GT(got, 0) << what << ": no datagram came back";
    EXPECT_LE(got, sent) << what;
    EXPECT_EQ(damaged, 0) << what << ": " << r.out;
    EXPECT_NE(r.out.find(fmt::format("tcp {0} {0} 1\n", 4 << 20)), std::string::npos) << what << ": " << r.out;
  };

  const int gamePort = joinByLink(0);
  ASSERT_GT(gamePort, 0);
  // The data channel opens between the namespaces and carries the game.
  EXPECT_TRUE(t.WaitFor("host", "peer to peer", 60s) || t.WaitFor("joiner", "peer to peer", 5s)) << dump();
  traffic(gamePort, "data channel");
  const int relayPort = joinByLink(1);
  ASSERT_GT(relayPort, 0);
  traffic(relayPort, "relay");

  // Chat both ways in "game": the host types in its console, the joiner in
  // the joined channel's.
  t.Keys("host", "2 Home Enter");
  t.Type("host", "hello from the host");
  t.Keys("host", "Enter");
  // The joiner's screen shows the console of the last link's channel: back
  // to the list, and into "game".
  t.Esc("joiner");
  t.Keys("joiner", "2");
  for (const char* pick : {"Home", "End"}) {
    t.Keys("joiner", pick);
    t.Keys("joiner", "Enter");
    if (t.WaitFor("joiner", "▸ #game", 5s)) break;
    t.Esc("joiner");
  }
  EXPECT_TRUE(t.WaitFor("joiner", "hello from the host")) << dump();
  t.Type("joiner", "hello from the joiner");
  t.Keys("joiner", "Enter");
  EXPECT_TRUE(t.WaitFor("host", "hello from the joiner")) << dump();

  // The kick: the joiner is told, and "game" carries nothing more.
  t.Type("host", "/kick joiner");
  t.Keys("host", "Enter");
  EXPECT_TRUE(testutil::Eventually(
      [&] { return In("joiner", fmt::format("python3 {}/round.py {}", dir, gamePort)).status != 0; }, 30s))
      << dump();
  // Only from that channel: "relayed" carries on.
  EXPECT_EQ(In("joiner", fmt::format("python3 {}/round.py {}", dir, relayPort)).status, 0) << dump();

  // Nothing left: the parties' programs end with their terminals.
  t.Close();
  server.reset();
  std::string left;
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        left = ProcessesNaming(dir);
        return left.empty();
      },
      30s))
      << left;
  EXPECT_FALSE(std::filesystem::exists(fmt::format("/tmp/tmux-{}/lwprod{}", getuid(), getpid() % 100000)));
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace worldtest
