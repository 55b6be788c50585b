// The program in headless mode in the world, as an operator runs it: a fresh
// home, flags only, logs on standard error. It creates its identity, tells
// which records to publish, registers once they are there (with the node, or
// through a serve-mode instance of ours), and comes up: the hub reachable
// from the joiner with a certificate from the world's ACME server, forwards
// reaching local services, the upstream's egress through the local SOCKS5
// proxy. SIGTERM ends it with status 0.
#include <signal.h>
#include <sys/wait.h>

#include <regex>

#include "tests/world/world.h"

namespace worldtest {
namespace {

using namespace std::chrono_literals;

// The names these cases carry that the world's hosts files don't know: they
// lead to the node for the daemon's own lookups (added in a mount namespace
// of its own) and for curl (--resolve).
constexpr const char* kNodeDomain = "headless.world.test";
constexpr const char* kForwardDomain = "hlforward.world.test";

// The cases join the world's own suite (one world for all), and reach its
// helpers through this class.
struct Headless : World {
  // lanternweir --headless in WHO's namespace with a home of its own under
  // the world's folder; standard error in logs/NAME.log. The shell words of
  // the chain all exec, so `pid` is the program's own.
  struct Daemon {
    std::unique_ptr<testutil::Process> p;
    // Sends `sig` and returns the exit status, -1 when it did not end within
    // 30 s or a signal ended it.
    int Signal(int sig) {
      ::kill(p->pid, sig);
      int st = 0;
      bool ended = testutil::Eventually([&] { return ::waitpid(p->pid, &st, WNOHANG) == p->pid; }, 30s);
      if (!ended) return -1;
      p->pid = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // The exit status once it ends by itself within `d`; -1 otherwise.
    int Wait(std::chrono::seconds d) {
      int st = 0;
      bool ended = testutil::Eventually([&] { return ::waitpid(p->pid, &st, WNOHANG) == p->pid; }, d);
      if (!ended) return -1;
      p->pid = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
  };
  // HOME is <world folder>/HOME.
  static Daemon StartHeadless(const std::string& who, const std::string& name, const std::string& homeName,
                              const std::string& args, const std::string& env = "") {
    std::string home = dir_->path + "/" + homeName;
    std::string hosts = dir_->path + "/" + name + ".hosts";
    std::string inner = fmt::format("cat /etc/hosts >{0} && echo \"$NODE_IP {1} {2}\" >>{0} && mount --bind {0} /etc/hosts && "
                                    "exec {3} --headless {4}",
                                    Q(hosts), kNodeDomain, kForwardDomain, Q(App()), args);
    std::string cmd = fmt::format("exec env HOME={0} XDG_STATE_HOME={0}/state {2} unshare -m sh -c {1}", Q(home), Q(inner), env);
    return Daemon{std::make_unique<testutil::Process>(
        fmt::format("exec env LW_WORLD_BIN={} bash {}/tests/world/world.sh exec {} {} sh -c {} >{} 2>&1 </dev/null",
                    Q(Bin()), Q(Src()), Q(dir_->path), who, Q(cmd), Q(LogPath(name))))};
  }

  // The TXT value the daemon asks for, from its DNS instructions.
  static std::string AskedRecord(const std::string& name, const std::string& domain) {
    std::string want = fmt::format("domain:   _lanternweir.{}  TXT  \"", domain);
    if (!WaitLog(name, fmt::format("domain:   {}  CNAME  ", domain))) return "";
    std::string log = Log(name);
    auto at = log.find(want);
    if (at == std::string::npos) return "";
    at += want.size();
    return log.substr(at, log.find('"', at) - at);
  }

  // Accepted registrations of `domain` at the node so far.
  static int Registrations(const std::string& domain) {
    auto r = In("node", "curl -fsS --max-time 10 --cacert \"$WORLD_CA\" https://$NODE_IP:8443/world/hosts");
    auto j = base::ParseJson(r.out);
    if (!j || !j->is_array()) return -1;
    for (const auto& h : *j)
      if (h.value("domain", "") == domain) return h.value("registrations", 0);
    return 0;
  }

  // The value following `word` up to the line's end in NAME's log.
  static std::string After(const std::string& name, const std::string& word) {
    std::string log = Log(name);
    auto at = log.find(word);
    if (at == std::string::npos) return "";
    at += word.size();
    return log.substr(at, log.find('\n', at) - at);
  }

  static size_t Count(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + 1)) n++;
    return n;
  }

  // A web server in WHO's namespace at ADDR (ip and port) serving one file
  // with `body`; the path to ask for.
  static std::unique_ptr<testutil::Process> Web(const std::string& who, const std::string& name, const std::string& ip,
                                                int port, const std::string& body) {
    std::string root = dir_->path + "/" + name;
    EXPECT_EQ(::mkdir(root.c_str(), 0755), 0);
    std::ofstream(root + "/hello.txt") << body;
    auto p = Start(who, name, fmt::format("exec python3 -m http.server {} --bind {} --directory {}", port, ip, Q(root)));
    EXPECT_TRUE(WaitLog(name, "Serving HTTP")) << Log(name);
    return p;
  }
};

// Every line of the daemon's own log begins with the date and time in UTC,
// and these appear in this order.
void ExpectStages(const std::string& log, const std::vector<std::string>& lines) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  size_t from = 0;
  for (const auto& l : lines) {
    auto at = log.find(l, from);
    ASSERT_NE(at, std::string::npos) << "missing, or out of order: " << l << "\n" << log;
    auto bol = log.rfind('\n', at);
    bol = bol == std::string::npos ? 0 : bol + 1;
    EXPECT_TRUE(std::regex_search(log.substr(bol, at - bol + 1), stamp)) << "no UTC time on: " << l << "\n" << log;
    from = at + l.size();
  }
}

// A fresh identity with a domain given in capitals and blanks: the daemon
// prints the records to publish, waits, registers once the record lists its
// key, and comes up. The domain is compared with what the core stores, so it
// registers exactly once, and a restart with the same flags sends no command.
TEST_F(World, HeadlessFreshHostRegistersOnceItsRecordIsPublished) {
  LW_REQUIRE_PEER(testutil::Have("unshare") && testutil::Have("mount"), "needs unshare and mount (util-linux)");
  const std::string name = "hl-node";
  const int before = Headless::Registrations(kNodeDomain);
  ASSERT_GE(before, 0);
  auto d = Headless::StartHeadless("host", name, "hl-node-home", "--domain '  HeadLess.World.TEST '");
  std::string value = Headless::AskedRecord(name, kNodeDomain);
  ASSERT_TRUE(value.starts_with("v=lw1 k=")) << Log(name);
  EXPECT_EQ(Headless::Registrations(kNodeDomain), before) << "nothing registers before the record lists the key";
  Record(std::string("_lanternweir.") + kNodeDomain, "TXT", value);

  ASSERT_TRUE(WaitLog(name, "headless: provisioned; domain=headless.world.test public=none\n")) << Log(name);
  ASSERT_TRUE(WaitLog(name, " router: listening on :80 and :443 inside the tunnel\n")) << Log(name);
  // The hub through the node, its certificate issued by the world's ACME server.
  auto health = In("joiner", fmt::format("curl -sS --max-time 60 --cacert \"$ACME_ROOT\" --resolve {0}:443:$NODE_IP "
                                         "-o /dev/null -w '%{{http_code}} %{{ssl_verify_result}}' "
                                         "https://{0}/lanternweir/health",
                                         kNodeDomain));
  EXPECT_EQ(health.out, "200 0") << health.out << "\n" << Log(name);

  std::string log = Log(name);
  ExpectStages(log, {"headless: starting; identity=none domain=none registered=false\n",
                     "headless: no identity on disk, creating one\n", "identity: ",
                     "headless: registering headless.world.test with the regional node\n",
                     "domain: waiting for DNS. Publish these records, then nothing else is needed:\n",
                     "domain:   _lanternweir.headless.world.test  TXT  \"" + value + "\"\n",
                     "domain: _lanternweir.headless.world.test lists this identity; registering\n",
                     "domain: registered domain=headless.world.test relay_port=",
                     "headless: provisioned; domain=headless.world.test public=none\n", "wireguard: up\n"});
  EXPECT_EQ(Headless::Count(log, "domain: waiting for DNS"), 1u) << log;
  EXPECT_EQ(Headless::Count(log, "headless: registering"), 1u) << log;
  EXPECT_EQ(Headless::Registrations(kNodeDomain), before + 1) << log;
  const std::string fp = Headless::After(name, " identity: ");
  EXPECT_EQ(fp.size(), 16u) << log;

  EXPECT_EQ(d.Signal(SIGTERM), 0) << Log(name);
  EXPECT_TRUE(Log(name).ends_with(" headless: shutting down\n")) << Log(name);

  // The same command line again: the core renews its registration once at
  // start; the runner finds everything in place and sends nothing.
  const std::string again = "hl-node-again";
  auto d2 = Headless::StartHeadless("host", again, "hl-node-home", "--domain '  HeadLess.World.TEST '");
  ASSERT_TRUE(WaitLog(again, "headless: provisioned; domain=headless.world.test public=none\n")) << Log(again);
  ASSERT_TRUE(WaitLog(again, " router: listening on :80 and :443 inside the tunnel\n")) << Log(again);
  log = Log(again);
  EXPECT_NE(log.find(" headless: starting; identity=" + fp + " domain=headless.world.test registered=true\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(Headless::Count(log, "headless: registering"), 0u) << log;
  EXPECT_EQ(Headless::Count(log, "headless: no identity"), 0u) << log;
  EXPECT_EQ(Headless::Registrations(kNodeDomain), before + 2) << log;
  EXPECT_EQ(d2.Signal(SIGTERM), 0) << Log(again);
}

// A stage that cannot finish in its time ends the run: the domain's record
// is never published, so the domain stage (shortened here from its day)
// times out and the program exits 1 with the stage's text as its last line.
TEST_F(World, HeadlessStageTimeoutExitsOneWithItsText) {
  LW_REQUIRE_PEER(testutil::Have("unshare") && testutil::Have("mount"), "needs unshare and mount (util-linux)");
  const std::string name = "hl-timeout";
  auto d = Headless::StartHeadless("host", name, "hl-timeout-home", "--domain hltimeout.world.test",
                                   "LANTERNWEIR_DOMAIN_TIMEOUT=5s");
  EXPECT_EQ(d.Wait(120s), 1) << Log(name);
  std::string log = Log(name);
  EXPECT_NE(log.find("domain: waiting for DNS"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(" headless: stage domain timed out after 5s\n") ||
              log.ends_with("\nheadless: stage domain timed out after 5s\n"))
      << log;
}

// --forward 80=<local web server>: the node's port 80 for the domain reaches
// it through the tunnel.
TEST_F(World, HeadlessForwardReachesALocalService) {
  LW_REQUIRE_PEER(testutil::Have("unshare") && testutil::Have("mount"), "needs unshare and mount (util-linux)");
  const std::string name = "hl-forward";
  const std::string body = "served on the host " + testutil::UniqueName("hl");
  auto web = Headless::Web("host", "hl-forward-web", "127.0.0.1", 8181, body);
  auto d = Headless::StartHeadless("host", name, "hl-forward-home", fmt::format("--domain {} --forward 80=8181", kForwardDomain));
  std::string value = Headless::AskedRecord(name, kForwardDomain);
  ASSERT_TRUE(value.starts_with("v=lw1 k=")) << Log(name);
  Record(std::string("_lanternweir.") + kForwardDomain, "TXT", value);
  ASSERT_TRUE(WaitLog(name, " forwards: listening on [80] inside the tunnel\n")) << Log(name);

  auto got = In("joiner", fmt::format("curl -sS --max-time 30 --resolve {0}:80:$NODE_IP http://{0}/hello.txt",
                                      kForwardDomain));
  EXPECT_EQ(got.out, body) << Log(name);
  std::string log = Log(name);
  ExpectStages(log, {"headless: no identity on disk, creating one\n", "headless: forwards none -> 80→127.0.0.1:8181\n",
                     "forwards: 80→127.0.0.1:8181\n", "headless: registering hlforward.world.test with the regional node\n",
                     "headless: provisioned; domain=hlforward.world.test public=none\n"});
  EXPECT_EQ(log.find("router: listening"), std::string::npos) << "a forward on 80 keeps the router away\n" << log;
  EXPECT_EQ(d.Signal(SIGTERM), 0) << Log(name);
}

// Registered through a serve-mode instance of ours (--upstream), with that
// instance's SOCKS5 egress offered on a local address (--egress-proxy): a
// client there is refused until the chain link is up, then reaches a web
// server elsewhere in the world through the upstream.
TEST_F(World, HeadlessChainedThroughOurServeModeInstanceWithItsEgress) {
  const std::string serveName = "hl-serve";
  auto serve = Start("serve", serveName,
                     fmt::format("HOME={}/hl-serve-home exec {} --serve --chain-name $SERVE_DOMAIN --serve-domain "
                                 "$CHAINED_DOMAIN --chain-endpoint $SERVE_IP:51820 --pass 443:proxy+tempfail,80:acme "
                                 "--egress",
                                 dir_->path, App()));
  ASSERT_TRUE(WaitLog(serveName, "passing :80")) << Log(serveName);
  std::string slog = Log(serveName);
  auto at = slog.find("TXT  \"");
  ASSERT_NE(at, std::string::npos) << slog;
  Record("_lanternweir.serve.world.test", "TXT", slog.substr(at + 6, slog.find('"', at + 6) - at - 6));
  const std::string body = "reached through the upstream " + testutil::UniqueName("hl");
  auto web = Headless::Web("infra", "hl-egress-web", "10.99.0.1", 8182, body);

  const std::string name = "hl-chained";
  auto d = Headless::StartHeadless("chained", name, "hl-chained-home",
                                   "--domain chained.world.test --upstream Serve.World.Test:8443 --egress-proxy 127.0.0.1:1080");
  std::string value = Headless::AskedRecord(name, "chained.world.test");
  ASSERT_TRUE(value.starts_with("v=lw1 k=")) << Log(name);
  ASSERT_TRUE(WaitLog(name, "egress proxy: socks5 on 127.0.0.1:1080, out through the chain upstream's :1080\n"))
      << Log(name);
  const std::string viaProxy =
      "curl -sS --max-time 30 --socks5-hostname 127.0.0.1:1080 http://echo.world.test:8182/hello.txt 2>&1";
  auto refused = In("chained", viaProxy);
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_NE(refused.out.find("authentication"), std::string::npos) << "no chain link yet: " << refused.out;

  Record("_lanternweir.chained.world.test", "TXT", value + " via=serve.world.test");
  ASSERT_TRUE(WaitLog(name, "headless: provisioned; domain=chained.world.test public=none\n"))
      << Log(name) << Log(serveName);
  ASSERT_TRUE(WaitLog(name, " router: listening on :80 and :443 inside the tunnel\n")) << Log(name);
  std::string log = Log(name);
  ExpectStages(log, {"headless: registering chained.world.test with its upstream serve.world.test:8443\n",
                     "domain: registered domain=chained.world.test relay_port=0 ",
                     "headless: provisioned; domain=chained.world.test public=none\n", "wireguard: up\n"});

  auto health = In("joiner", "curl -sS --max-time 60 --cacert \"$ACME_ROOT\" --resolve chained.world.test:443:$SERVE_IP "
                             "-o /dev/null -w '%{http_code} %{ssl_verify_result}' "
                             "https://chained.world.test/lanternweir/health");
  EXPECT_EQ(health.out, "200 0") << health.out << "\n" << Log(name) << Log(serveName);
  auto through = In("chained", viaProxy);
  EXPECT_EQ(through.out, body) << Log(name) << Log(serveName);
  EXPECT_EQ(d.Signal(SIGTERM), 0) << Log(name);
}

}  // namespace
}  // namespace worldtest
