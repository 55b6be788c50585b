// End to end in the world on one machine: world.sh brings every outside
// party up in network namespaces, a host made of the system's modules
// registers with the node stand-in, and joiners reach it by name the way they
// would over the internet.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "tests/testutil.h"
#include "tests/world/node.h"
#include "tests/world/world.h"

namespace {

using worldtest::App;
using worldtest::Bin;
using worldtest::Q;
using worldtest::Src;
using worldtest::World;
using worldtest::WorldMissing;

// ---- the node's reading of server names and Host headers ----

// ClientHellos as Python's TLS makes them, one per server name ("" for none).
std::vector<std::string> ClientHellos(const std::vector<std::string>& names) {
  std::string py =
      "import ssl,sys\n"
      "c=ssl.create_default_context()\n"
      "c.check_hostname=False\n"
      "for n in sys.argv[1:]:\n"
      "  i,o=ssl.MemoryBIO(),ssl.MemoryBIO()\n"
      "  s=c.wrap_bio(i,o,server_hostname=n or None)\n"
      "  try: s.do_handshake()\n"
      "  except ssl.SSLWantReadError: pass\n"
      "  print(o.read().hex())\n";
  std::string cmd = "python3 -c " + Q(py);
  for (auto& n : names) cmd += " " + Q(n);
  std::istringstream lines(testutil::Run(cmd).out);
  std::vector<std::string> out;
  for (std::string hex; std::getline(lines, hex);) {
    std::string bin;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bin.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(bin);
  }
  return out;
}

TEST(WorldNode, ReadsTheServerNameOfARealClientHello) {
  LW_REQUIRE_PEER(testutil::Have("python3"), "needs python3");
  std::vector<std::string> names = {"host.world.test", "Mixed.Case.Example", ""};
  auto hellos = ClientHellos(names);
  ASSERT_EQ(hellos.size(), names.size());
  for (size_t i = 0; i < names.size(); i++) {
    const std::string &name = names[i], &hello = hellos[i];
    ASSERT_GT(hello.size(), 50u) << name;
    auto r = world::ParseSNI(hello);
    ASSERT_TRUE(r) << name << ": " << r.error().Text();
    EXPECT_TRUE(r->complete) << name;
    EXPECT_EQ(r->name, base::ToLower(name));
    // Every shorter start asks for more bytes, never a wrong name.
    for (size_t n : {size_t(0), size_t(3), size_t(5), hello.size() / 2, hello.size() - 1}) {
      auto part = world::ParseSNI(hello.substr(0, n));
      ASSERT_TRUE(part) << name << " cut at " << n;
      EXPECT_FALSE(part->complete) << name << " cut at " << n;
    }
  }
  EXPECT_FALSE(world::ParseSNI("GET / HTTP/1.1\r\n\r\n"));
}

TEST(WorldNode, ReadsTheHostHeader) {
  struct {
    std::string head;
    bool complete;
    std::string host;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: Host.World.Test\r\n\r\n", true, "host.world.test"},
      {"GET / HTTP/1.1\r\nhost: host.world.test:80\r\nAccept: */*\r\n\r\nbody", true, "host.world.test"},
      {"GET / HTTP/1.1\r\nUser-Agent: x\r\nHOST:  [::1]:80 \r\n\r\n", true, "::1"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", true, ""},
      {"GET / HTTP/1.1\r\nHost: host.world.test\r\n", false, ""},
  };
  for (auto& c : cases) {
    auto r = world::ParseHostHeader(c.head);
    ASSERT_TRUE(r) << c.head;
    EXPECT_EQ(r->complete, c.complete) << c.head;
    EXPECT_EQ(r->name, c.host) << c.head;
  }
  EXPECT_FALSE(world::ParseHostHeader(std::string(70000, 'x')));
}

// ---- the world ----

// The namespaces named from `id` and their hosts files, as "ns ns ...".
std::string Leftovers(const std::string& id) {
  return testutil::Run(fmt::format("(ip netns list | cut -d' ' -f1; ls /etc/netns) | grep '^{}' | tr '\\n' ' '", id))
      .out;
}

// An `up` that fails half way (here the node stand-in exits at once, after
// the namespaces, the certificates and the other parties were made) takes
// down everything it started.
TEST(WorldScript, FailedUpLeavesNothing) {
  auto why = WorldMissing();
  LW_REQUIRE_PEER(why.empty(), why);
  testutil::TempDir dir("world-fail"), bin("world-bin");
  std::ofstream(bin / "lw_world_node") << "#!/bin/sh\necho cannot start >&2\nexit 1\n";
  ASSERT_EQ(::chmod((bin / "lw_world_node").c_str(), 0755), 0);
  std::string id = testutil::UniqueName("wf");
  auto r = testutil::Run(fmt::format("LW_WORLD_ID={} LW_WORLD_BIN={} bash {}/tests/world/world.sh up {} 2>&1", id,
                                     Q(bin.path), Q(Src()), Q(dir.path)));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("node did not start"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cannot start"), std::string::npos) << r.out;
  EXPECT_EQ(Leftovers(id), "");
  // Nothing it started runs on: no process has the run's folder on its
  // command line (the bracket keeps pgrep's own shell from matching).
  EXPECT_EQ(testutil::Run("pgrep -f " + Q("[" + dir.path.substr(0, 1) + "]" + dir.path.substr(1))).out, "");
}

TEST_F(World, EveryOutsidePartyAnswersFromAJoiner) {
  Record("_lanternweir.probe.world.test", "TXT", "v=lw1 k=probe");
  struct {
    std::string name, cmd, want;
  } cases[] = {
      {"DNS-over-HTTPS, first resolver, verified by the world CA",
       "curl -fsS 'https://doh.world.test/dns-query?type=TXT&name=_lanternweir.probe.world.test'",
       R"("data": "\"v=lw1 k=probe\"")"},
      {"DNS-over-HTTPS, second resolver",
       "curl -fsS \"https://$INFRA_IP/resolve?type=TXT&name=_lanternweir.probe.world.test\"",
       R"("data": "\"v=lw1 k=probe\"")"},
      {"a name without records", "curl -fsS \"https://$INFRA_IP/resolve?type=TXT&name=_lanternweir.none.world.test\"",
       R"("Status": 3)"},
      {"the node's record lists its key",
       "curl -fsS \"https://$INFRA_IP/dns-query?type=TXT&name=_lanternweir.$NODE_NAME\"", "node="},
      {"the ACME directory", "curl -fsS \"$LANTERNWEIR_ACME_DIRECTORY\"", "newOrder"},
      {"names lead where the hosts file says",
       "for n in host chained doh; do getent hosts $n.world.test | cut -d' ' -f1; done",
       "10.99.0.2\n10.99.0.3\n10.99.0.1\n"},
      {"UDP echo", "echo ping | nc -u -w3 10.99.0.1 7", "ping"},
      {"TCP echo", "echo ping | nc -N 10.99.0.1 7", "ping"},
      // A STUN binding request (RFC 5389) answered with a success response
      // (0x0101) that carries the joiner's own address.
      {"STUN",
       "python3 -c \"import socket,os;s=socket.socket(2,2);s.settimeout(5);"
       "s.sendto(bytes.fromhex('000100002112a442')+os.urandom(12),('10.99.0.1',3478));"
       "print(s.recvfrom(512)[0][:2].hex())\"",
       "0101"},
  };
  for (auto& c : cases) {
    auto r = In("joiner", c.cmd);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.name << ": " << r.out;
  }
  // status tells a person where everything is.
  auto st = Sh("status " + Q(dir_->path));
  EXPECT_EQ(st.status, 0);
  for (const char* k :
       {"NODE_IP=10.99.0.2", "LANTERNWEIR_DOH_PRIMARY=", "LANTERNWEIR_EXTRA_CA=", "LANTERNWEIR_ACME_DIRECTORY=",
        "LANTERNWEIR_STUN_SERVERS=stun:10.99.0.1:3478", "process node", "process pebble"})
    EXPECT_NE(st.out.find(k), std::string::npos) << k << " in\n" << st.out;
  EXPECT_EQ(st.out.find(" gone"), std::string::npos) << st.out;
}

// Every answer the registration client can meet from the node, each reached
// through the real lookups of the domain's and the node's records.
TEST_F(World, RegistrationWithTheNode) {
  std::string mine = Publish("host", "reg-a", "host2.world.test");
  std::string other = std::string(base::TrimSpace(Host("host", "reg-b", "keygen").out));
  struct {
    std::string name;
    std::function<void()> before;
    std::string domain;
    std::string want;  // a token JSON part, or the error line
  } cases[] = {
      {"signed answer from a node its record lists", [] {}, "host2.world.test", R"("node": "node.world.test")"},
      {"no record", [] { Record("_lanternweir.host2.world.test", "TXT", ""); }, "host2.world.test",
       "error: register: no_record (publish _lanternweir.host2.world.test TXT \"" + mine + "\")"},
      {"record lists another key", [&] { Record("_lanternweir.host2.world.test", "TXT", other); }, "host2.world.test",
       "error: register: key_not_listed (publish _lanternweir.host2.world.test TXT \"" + mine + "\")"},
      {"record name is a CNAME",
       [&] {
         Record("_lanternweir.host2.world.test", "TXT", mine);
         Record("_lanternweir.host2.world.test", "CNAME", "elsewhere.world.test.");
       },
       "host2.world.test", "error: register: cname (publish"},
      {"node key missing from the node's record",
       [&] {
         Record("_lanternweir.host2.world.test", "CNAME", "");
         Record("_lanternweir." + env_["NODE_NAME"], "TXT", "v=lw1");
       },
       "host2.world.test",
       "error: register: the answer is signed by a node key _lanternweir.node.world.test does not list"},
      {"unsigned answer over the node's verified certificate",
       [&] {
         Record("_lanternweir." + env_["NODE_NAME"], "TXT", "v=lw1 node=" + env_["NODE_KEY"]);
         Record("_lanternweir.unsigned.world.test", "TXT", mine);
         ASSERT_EQ(Sh(fmt::format("unsigned {} unsigned.world.test", Q(dir_->path))).status, 0);
       },
       "unsigned.world.test", R"("domain": "unsigned.world.test")"},
  };
  for (auto& c : cases) {
    c.before();
    auto r = Host("host", "reg-a", "register", c.domain);
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.name << ":\n" << r.out;
    EXPECT_EQ(r.status, c.want.starts_with("error:") ? 1 : 0) << c.name << ":\n" << r.out;
    if (c.name.starts_with("unsigned")) {
      EXPECT_EQ(r.out.find("\"node\""), std::string::npos) << r.out;
    }
  }
  // The same key registering again keeps its address and relay port.
  auto a = base::ParseJson(Host("host", "reg-a", "register", "host2.world.test").out);
  auto b = base::ParseJson(Host("host", "reg-a", "register", "host2.world.test").out);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["assigned_ip"], (*b)["assigned_ip"]);
  EXPECT_EQ((*a)["relay_port"], (*b)["relay_port"]);
  EXPECT_EQ((*a)["node_endpoint"], env_["NODE_WG"]);
}

TEST_F(World, AccountQueries) {
  Publish("host", "acct-a", "host2.world.test");
  ASSERT_EQ(Host("host", "acct-a", "register", "host2.world.test").status, 0);
  auto me = Host("host", "acct-a", "me", "HOST2.world.test");
  EXPECT_EQ(me.status, 0) << me.out;
  EXPECT_NE(me.out.find(R"("domain":"host2.world.test")"), std::string::npos) << me.out;
  auto pay = Host("host", "acct-a", "pay", "host2.world.test");
  EXPECT_EQ(pay.status, 0) << pay.out;
  EXPECT_NE(pay.out.find(R"("pay_url":"https://node.world.test:8443/pay/host2.world.test")"), std::string::npos)
      << pay.out;
  struct {
    std::string name, data, cmd, domain, want;
  } refusals[] = {
      {"me from another identity", "acct-b", "me", "host2.world.test", "error: me: the node answered 403: not_owner"},
      {"me for a domain never registered", "acct-a", "me", "node.world.test",
       "error: me: the node answered 404: unknown_domain"},
      {"pay for a domain never registered", "acct-a", "pay", "node.world.test", "error: pay: the node answered 404"},
  };
  for (auto& c : refusals) {
    auto r = Host("host", c.data, c.cmd, c.domain);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.name << ":\n" << r.out;
  }
}

// Running hosts: registered, their tunnel up, the hub behind the TLS router
// with a certificate the ACME CA issued after validating through the node's
// public port and the tunnel (one host per challenge type), and the relay
// multiplexer on the relay port.
TEST_F(World, HostsServeTheHubAndTheRelayThroughTheNode) {
  struct {
    std::string domain, challenge;
    bool overHTTP;  // pebble logs the validations it makes over port 80
  } hosts[] = {
      {"host.world.test", "tls-alpn-01", false},
      // host2.world.test was registered by other identities before: the
      // node swaps the tunnel's peer for this one.
      {"host2.world.test", "http-01", true},
  };
  std::vector<std::unique_ptr<testutil::Process>> running;
  for (auto& h : hosts) {
    SCOPED_TRACE(h.domain);
    std::string name = "run-" + h.challenge;
    Publish("host", name, h.domain);
    running.push_back(Start("host", name,
                            fmt::format("{}/lw_world_host run {}/{} {} --route 1={} --challenge {}", Bin(), dir_->path,
                                        name, h.domain, env_["ECHO_ADDR"], h.challenge)));
    ASSERT_TRUE(WaitLog(name, "ready")) << Log(name);
    auto tok = Token(name);
    ASSERT_TRUE(tok.is_object()) << Log(name);
    EXPECT_EQ(tok["node"], "node.world.test");
    int relayPort = tok["relay_port"].get<int>();

    // HTTPS by name with verification: the first request waits for the
    // certificate.
    auto health =
        In("joiner", fmt::format("curl -sS --max-time 60 -o /dev/null -w '%{{http_code}} %{{ssl_verify_result}}' "
                                 "https://{}/lanternweir/health",
                                 h.domain));
    EXPECT_EQ(health.out, "200 0") << health.out << "\n" << Log(name);
    auto issuer = In("joiner", fmt::format("curl -sSv --max-time 20 -o /dev/null https://{}/lanternweir/health 2>&1 | "
                                           "grep 'issuer:'",
                                           h.domain));
    EXPECT_NE(issuer.out.find("Pebble"), std::string::npos) << issuer.out;
    std::string pebble = Log("pebble");
    EXPECT_EQ(pebble.find(fmt::format("validate w/ HTTP: http://{}:80/", h.domain)) != std::string::npos, h.overHTTP)
        << pebble;
    // Port 80 by Host header reaches the router, which sends browsers to HTTPS.
    auto plain = In("joiner", fmt::format("curl -sS --max-time 20 -o /dev/null -w '%{{http_code}} %{{redirect_url}}' "
                                          "http://{}/lanternweir/health",
                                          h.domain));
    EXPECT_EQ(plain.out, fmt::format("302 https://{}/lanternweir/health", h.domain)) << plain.out;

    // The relay port on the node's public address: framed UDP and relay TCP
    // reach the host's multiplexer and come back from the echo service.
    for (std::string mode : {"udp", "tcp"}) {
      auto r = In("joiner", fmt::format("python3 {}/tests/world/relay_client.py {} $NODE_IP {} 1 hello-{}", Src(), mode,
                                        relayPort, mode));
      EXPECT_EQ(r.status, 0) << mode << ": " << r.out;
      EXPECT_EQ(r.out, "hello-" + mode) << mode;
    }
    // A channel the host has no route for gets nothing back.
    auto none =
        In("joiner", fmt::format("python3 {}/tests/world/relay_client.py udp $NODE_IP {} 9 lost 2", Src(), relayPort));
    EXPECT_EQ(none.status, 1) << none.out;
  }
  // A name the node has no host for is turned away.
  auto stray = In("joiner",
                  "curl -sS --max-time 20 -o /dev/null -w '%{http_code}' "
                  "--resolve stray.world.test:80:$NODE_IP http://stray.world.test/");
  EXPECT_EQ(stray.out, "421") << stray.out;
}

// The same through a host chained to a serve-mode instance of ours: it
// registers through the instance, which passes its public port 443 into its
// own tunnel with a PROXY header naming the client, and port 80 for the
// certificate's challenges.
TEST_F(World, HostChainedToAServeModeInstance) {
  LW_REQUIRE_PEER(access(App().c_str(), X_OK) == 0, "needs the lanternweir program at " + App());
  auto serve = Start("serve", "serve",
                     fmt::format("HOME={}/serve-home exec {} --serve --chain-name $SERVE_DOMAIN --serve-domain "
                                 "$CHAINED_DOMAIN --chain-endpoint $SERVE_IP:51820 --pass 443:proxy+tempfail,80:acme",
                                 dir_->path, App()));
  ASSERT_TRUE(WaitLog("serve", "passing :80")) << Log("serve");
  // The instance prints the record its downstreams check its answers against.
  std::string log = Log("serve");
  auto at = log.find("TXT  \"");
  ASSERT_NE(at, std::string::npos) << log;
  std::string value = log.substr(at + 6, log.find('"', at + 6) - at - 6);
  Record("_lanternweir.serve.world.test", "TXT", value);
  std::string mine = std::string(base::TrimSpace(Host("chained", "chained", "keygen").out));
  Record("_lanternweir.chained.world.test", "TXT", mine + " via=serve.world.test");

  auto host = Start("chained", "chained-run",
                    fmt::format("{}/lw_world_host run {}/chained chained.world.test --upstream serve.world.test:8443",
                                Bin(), dir_->path));
  ASSERT_TRUE(WaitLog("chained-run", "ready")) << Log("chained-run") << Log("serve");
  auto tok = Token("chained-run");
  EXPECT_EQ(tok["via"], "serve.world.test:8443") << Log("chained-run");
  EXPECT_EQ(tok["node"], "serve.world.test");
  EXPECT_EQ(tok["node_endpoint"], env_["SERVE_IP"] + ":51820");

  auto health = In("joiner",
                   "curl -sS --max-time 60 -o /dev/null -w '%{http_code} %{ssl_verify_result}' "
                   "https://chained.world.test/lanternweir/health");
  EXPECT_EQ(health.out, "200 0") << health.out << "\n" << Log("chained-run") << Log("serve");
  // The router saw the joiner, not the instance's tunnel address: the PROXY
  // header came through.
  EXPECT_TRUE(WaitLog("chained-run", "connect " + env_["JOINER_IP"] + ":")) << Log("chained-run");
  EXPECT_NE(Log("chained-run").find(" :443"), std::string::npos) << Log("chained-run");
}

}  // namespace
