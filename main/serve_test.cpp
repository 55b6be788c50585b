// The real binary in serve mode: started with flags, downstreams registering
// over HTTPS with their records in the loopback DNS-over-HTTPS fixture, then
// killed outright in the middle of registrations and started again, and
// finally ended with SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "chain/registry.h"
#include "dnsid/registration.h"
#include "identity/identity.h"
#include "base/trust.h"
#include "tests/records/https_fixture.h"
#include "wg/register.h"
#include "wg/wg.h"
#include "tests/testutil.h"

namespace {

using namespace std::chrono_literals;

std::string readText(const std::string& p) {
  auto r = base::ReadFile(p);
  return r ? *r : "";
}

int freePort() {
  auto l = net::ListenTCP("127.0.0.1:0");
  if (!l) return 0;
  std::string a = (*l)->Addr();
  (void)(*l)->Close();  // only its number is wanted
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// The binary in serve mode with only the given environment; standard error to `errFile`.
struct Serving {
  testutil::Process p;
  std::string errFile;
  Serving(const std::map<std::string, std::string>& env, const std::vector<std::string>& args, std::string err)
      : p(command(env, args, err)), errFile(std::move(err)) {}
  static std::string command(const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
                             const std::string& err) {
    std::string cmd = "exec env -i PATH=/usr/bin:/bin";
    for (const auto& [k, v] : env) cmd += " " + k + "='" + v + "'";
    cmd += std::string(" '") + LW_BINARY_DIR + "/bin/lanternweir' --serve";
    for (const auto& a : args) cmd += " '" + a + "'";
    return cmd + " </dev/null >/dev/null 2>'" + err + "'";
  }
  bool WaitFor(const std::string& text) {
    return testutil::Eventually([&] { return readText(errFile).find(text) != std::string::npos; }, 30s);
  }
  // Sends `sig` and returns the exit status (-1 when a signal ended it).
  int Signal(int sig) {
    ::kill(p.pid, sig);
    int st = 0;
    ::waitpid(p.pid, &st, 0);
    p.pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

TEST(ServeBinary, KilledMidRegistrationKeepsItsRegistry) {
  LW_REQUIRE_PEER(testutil::Have("python3") && testutil::Have("curl") && testutil::Have("openssl"),
                  "needs python3 (DNS-over-HTTPS fixture), curl and openssl");
  lwtest::TempDir fix;
  ASSERT_TRUE(lwtest::MakeTestCA(fix.path));
  lwtest::Fixture doh(lwtest::HTTPSFixtureArgs(fix.path, fix / "answers.json"));
  ASSERT_GT(doh.Port(), 0);

  // Every downstream carries the same identity key and a WireGuard key of its own.
  auto down = identity::Generate();
  ASSERT_TRUE(down.has_value());
  constexpr int kDownstreams = 150;
  base::Json list = base::Json::array();
  for (int i = 0; i < kDownstreams; ++i)
    list.push_back({{"name", fmt::format("_lanternweir.d{}.example.com", i)},
                    {"type", 16},
                    {"data", "\"v=lw1 k=" + base::Base64Encode(down->Ed25519Public) + " via=up.example.com\""}});
  base::Json doh_answer = {{"json", {{"Status", 0}, {"Answer", list}}}};
  base::Json answers = {{"/dns-query", doh_answer}, {"/resolve", doh_answer}};
  std::ofstream(fix / "answers.json") << answers.dump();

  testutil::TempDir home("servebin");
  const std::string api = "127.0.0.1:" + std::to_string(freePort());
  std::map<std::string, std::string> env = {{"HOME", home.path},
                                            {"LANTERNWEIR_DOH_PRIMARY", doh.Base()},
                                            {"LANTERNWEIR_DOH_SECONDARY", doh.Base()},
                                            {"LANTERNWEIR_EXTRA_CA", fix / "ca.pem"},
                                            {"LANTERNWEIR_API_LISTEN", api}};
  std::vector<std::string> args = {"--chain-name", "up.example.com", "--chain-endpoint", "127.0.0.1:51999",
                                   "-chain-listen=0"};
  const std::string registry = home / ".local/state/LanternWeir/chain/peers.json";

  std::set<std::string> acknowledged;
  {
    Serving first(env, args, home / "err1");
    ASSERT_TRUE(first.WaitFor("serve: registration api on " + api)) << readText(first.errFile);
    EXPECT_NE(readText(first.errFile).find("serve: new identity "), std::string::npos);

    // Registrations go on while the process is killed.
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0};
    std::mutex mu;
    std::thread client([&] {
      for (int i = 0; i < kDownstreams && !stop; ++i) {
        std::string domain = fmt::format("d{}.example.com", i);
        auto wgKey = base::GenerateX25519();
        auto reg =
            dnsid::NewRegistration(domain, domain, down->Ed25519Private, down->Ed25519Public, wgKey->pub, base::Now());
        std::string body = home / fmt::format("req{}", i);
        std::ofstream(body) << reg->JSON();
        auto o =
            testutil::Run(fmt::format("curl -s -k -o /dev/null -w '%{{http_code}}' -H 'Host: {}' "
                                      "-H 'Content-Type: application/json' --data-binary @'{}' "
                                      "https://{}/api/v1/register",
                                      domain, body, api));
        if (o.out == "200") {
          std::lock_guard l(mu);
          acknowledged.insert(domain);
          ok++;
        }
      }
    });
    bool some = testutil::Eventually([&] { return ok >= 8; }, 60s);
    int status = first.Signal(SIGKILL);
    stop = true;
    client.join();
    ASSERT_TRUE(some) << readText(first.errFile);
    EXPECT_EQ(status, -1);
  }

  // Whatever was answered is on disk, and the file is whole.
  auto entries = chain::DecodeEntries(readText(registry));
  ASSERT_TRUE(entries.has_value()) << readText(registry);
  std::set<std::string> domains, ips;
  for (const auto& e : *entries) {
    domains.insert(e.Domain);
    ips.insert(e.IP);
  }
  EXPECT_EQ(ips.size(), entries->size()) << "every downstream has an address of its own";
  for (const auto& d : acknowledged) EXPECT_TRUE(domains.contains(d)) << d << " was answered but is not stored";

  // The next start restores every stored downstream, with the same identity.
  Serving second(env, args, home / "err2");
  ASSERT_TRUE(second.WaitFor("serve: registration api on " + api)) << readText(second.errFile);
  std::string err = readText(second.errFile);
  EXPECT_EQ(err.find("serve: new identity "), std::string::npos);
  for (const auto& e : *entries)
    EXPECT_NE(err.find("serve: restored " + e.Domain + " at " + e.IP + "\n"), std::string::npos) << e.Domain;
  EXPECT_EQ(second.Signal(SIGTERM), 0);
  EXPECT_TRUE(readText(second.errFile).ends_with(" serve: shutting down\n")) << readText(second.errFile);
}

// A downstream of ours registers with the binary through its client and
// brings its tunnel up: the instance's egress answers inside it.
TEST(ServeBinary, OurDownstreamRegistersAndReachesItThroughTheTunnel) {
  LW_REQUIRE_PEER(testutil::Have("python3") && testutil::Have("openssl"),
                  "needs python3 (DNS-over-HTTPS fixture) and openssl");
  lwtest::TempDir fix;
  ASSERT_TRUE(lwtest::MakeTestCA(fix.path));
  lwtest::Fixture doh(lwtest::HTTPSFixtureArgs(fix.path, fix / "answers.json"));
  ASSERT_GT(doh.Port(), 0);

  testutil::TempDir home("servebin");
  const int apiPort = freePort(), udpPort = freePort();
  std::map<std::string, std::string> env = {{"HOME", home.path},
                                            {"LANTERNWEIR_DOH_PRIMARY", doh.Base()},
                                            {"LANTERNWEIR_DOH_SECONDARY", doh.Base()},
                                            {"LANTERNWEIR_EXTRA_CA", fix / "ca.pem"},
                                            {"LANTERNWEIR_EGRESS", "1"}};
  Serving up(env,
             {"--chain-name", "up.example.com", "--chain-endpoint", fmt::format("127.0.0.1:{}", udpPort),
              fmt::format("--chain-listen={}", udpPort), "--api-listen", fmt::format("127.0.0.1:{}", apiPort),
              "--serve-domain", "down.example.com"},
             home / "err");
  ASSERT_TRUE(up.WaitFor("serve: egress socks5 on 10.201.0.1:1080 for admitted peers")) << readText(up.errFile);

  // The record the instance asks to publish, and the downstream's own.
  std::string err = readText(up.errFile);
  auto at = err.find("TXT  \"");
  ASSERT_NE(at, std::string::npos) << err;
  std::string upRecord = err.substr(at + 6, err.find('"', at + 6) - at - 6);
  auto down = identity::Generate();
  ASSERT_TRUE(down.has_value());
  base::Json list = base::Json::array();
  list.push_back({{"name", "_lanternweir.down.example.com"},
                  {"type", 16},
                  {"data", "\"v=lw1 k=" + base::Base64Encode(down->Ed25519Public) + " via=up.example.com\""}});
  list.push_back({{"name", "_lanternweir.localhost"}, {"type", 16}, {"data", "\"" + upRecord + "\""}});
  base::Json answer = {{"json", {{"Status", 0}, {"Answer", list}}}};
  std::ofstream(fix / "answers.json") << base::Json{{"/dns-query", answer}, {"/resolve", answer}}.dump();
  base::SetExtraCAFile(fix / "ca.pem");
  setenv("LANTERNWEIR_DOH_PRIMARY", doh.Base().c_str(), 1);
  setenv("LANTERNWEIR_DOH_SECONDARY", doh.Base().c_str(), 1);

  auto tok = wg::RegisterVia(fmt::format("localhost:{}", apiPort), "down.example.com", &*down);
  ASSERT_TRUE(tok.has_value()) << tok.error().Text();
  EXPECT_EQ(tok->AssignedIP, "10.201.0.2/32");
  EXPECT_EQ(tok->NodeWGIP, "10.201.0.1");
  EXPECT_EQ(tok->RelayPort, 0);
  auto started = wg::Start(base::Context::Background(), *down, *tok);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto [mgr, addr] = *started;
  EXPECT_EQ(addr, "10.201.0.2");

  // SOCKS5 through the tunnel: the greeting is answered, and a loopback
  // destination is refused as not allowed.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
  auto c = mgr->Dial(ctx, "tcp", "10.201.0.1:1080");
  cancel();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  (*c)->SetDeadline(base::Clock::now() + 10s);
  const uint8_t hello[] = {5, 1, 0}, connect[] = {5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
  ASSERT_TRUE((*c)->Write(std::span<const uint8_t>(hello)).has_value());
  uint8_t r[10];
  ASSERT_TRUE(net::ReadFull(**c, {r, 2}).has_value());
  EXPECT_EQ(r[0], 5);
  EXPECT_EQ(r[1], 0);
  ASSERT_TRUE((*c)->Write(std::span<const uint8_t>(connect)).has_value());
  ASSERT_TRUE(net::ReadFull(**c, {r, 10}).has_value());
  EXPECT_EQ(r[1], 0x02) << "loopback is not for downstreams";
  (void)(*c)->Close();  // done
  mgr->Close();
  base::SetExtraCAFile(std::nullopt);

  auto entries = chain::DecodeEntries(readText(home / ".local/state/LanternWeir/chain/peers.json"));
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].WGPubkey, base::Base64Encode(down->WGPublic));
  EXPECT_EQ(up.Signal(SIGTERM), 0);
}

}  // namespace

namespace {

// The DNS-over-HTTPS fixture's zone: each name's TXT records, replaced by a
// rename so a resolver polling it never reads half a file.
void publishZone(const std::string& file, const std::map<std::string, std::string>& txt) {
  base::Json zone = base::Json::object();
  for (const auto& [name, value] : txt) zone[name] = base::Json::array({{{"type", 16}, {"data", "\"" + value + "\""}}});
  ASSERT_TRUE(base::AtomicWrite(file, base::Json{{"dns", zone}}.dump(), 0644));
}

// The value after `prefix` up to the next `end` in `text`, or "".
std::string between(const std::string& text, const std::string& prefix, char end) {
  auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  auto stop = text.find(end, at);
  return stop == std::string::npos ? "" : text.substr(at, stop - at);
}

// A plain TCP service on loopback: reads a request to its blank line (what
// comes through a passed port starts with a PROXY header; it is read and
// ignored), answers one fixed HTTP reply and closes. Counts what it served.
struct ReplyOnce {
  net::ListenerPtr ln;
  std::atomic<int> served{0};
  std::thread loop;
  explicit ReplyOnce(net::ListenerPtr l) : ln(std::move(l)) {
    loop = std::thread([this] {
      while (auto c = ln->Accept()) {
        (*c)->SetDeadline(base::Clock::now() + 10s);
        std::string got;
        uint8_t buf[1024];
        while (got.find("\r\n\r\n") == std::string::npos) {
          auto n = (*c)->Read(buf);
          if (!n || *n == 0) break;
          got.append(reinterpret_cast<const char*>(buf), *n);
        }
        std::string_view reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)(*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));  // a failed write shows as curl's answer
        (void)(*c)->Close();  // one answer per connection
        served++;
      }
    });
  }
  ~ReplyOnce() {
    (void)ln->Close();  // ends Accept, so the loop returns
    loop.join();
  }
  std::string Port() const { return ln->Addr().substr(ln->Addr().rfind(':') + 1); }
};

// The dashboard over SSH: an OpenSSH client in tmux attaches to the binary
// in serve mode; a second instance of ours, a headless host chained to it,
// registers and the dashboard shows it admitted and live; the passed port's
// counters move as curl goes through to the host's forward.
TEST(ServeBinary, DashboardOverSSHShowsRegistrationsAndPassedPorts) {
  LW_REQUIRE_PEER(testutil::Have("python3") && testutil::Have("openssl") && testutil::Have("curl"),
                  "needs python3 (DNS-over-HTTPS fixture), openssl and curl");
  LW_REQUIRE_PEER(testutil::Have("ssh") && testutil::Have("ssh-keygen") && testutil::Have("tmux"),
                  "needs openssh-client and tmux");
  // The downstream finds its upstream by name; a mount namespace of its own
  // gives it a hosts file where that name is loopback.
  LW_REQUIRE_PEER(::geteuid() == 0 && testutil::Have("unshare") && testutil::Have("mount"),
                  "needs root, unshare and mount (util-linux) for the downstream's hosts file");
  lwtest::TempDir fix;
  ASSERT_TRUE(lwtest::MakeTestCA(fix.path));
  const std::string zone = fix / "answers.json";
  publishZone(zone, {});
  lwtest::Fixture doh(lwtest::HTTPSFixtureArgs(fix.path, zone));
  ASSERT_GT(doh.Port(), 0);

  testutil::TempDir home("servedash");
  const std::string data = home / ".local/state/LanternWeir";
  ASSERT_EQ(testutil::Run("ssh-keygen -q -t ed25519 -N '' -f " + home / "key").status, 0);
  ASSERT_TRUE(base::MkdirAll(data + "/ssh", 0700));
  ASSERT_TRUE(base::AtomicWrite(data + "/ssh/authorized_keys", readText(home / "key.pub"), 0600));

  const int apiPort = freePort(), udpPort = freePort(), sshPort = freePort(), passPort = freePort();
  // Nothing here may leave the machine: certificates and STUN point at closed ports.
  std::map<std::string, std::string> env = {{"HOME", home.path},
                                            {"LANTERNWEIR_DOH_PRIMARY", doh.Base()},
                                            {"LANTERNWEIR_DOH_SECONDARY", doh.Base()},
                                            {"LANTERNWEIR_EXTRA_CA", fix / "ca.pem"},
                                            {"LANTERNWEIR_ACME_DIRECTORY", "https://127.0.0.1:1/dir"},
                                            {"LANTERNWEIR_STUN_SERVERS", "stun:127.0.0.1:1"}};
  Serving up(env,
             {"--chain-name", "up.example.com", "--chain-endpoint", fmt::format("127.0.0.1:{}", udpPort),
              fmt::format("--chain-listen={}", udpPort), "--api-listen", fmt::format("127.0.0.1:{}", apiPort),
              "--serve-domain", "down.example.com", "--pass", fmt::format("{}:proxy+tempfail", passPort), "--ssh",
              fmt::format("127.0.0.1:{}", sshPort)},
             home / "err");
  ASSERT_TRUE(up.WaitFor("ssh: serve-mode dashboard on 127.0.0.1:")) << readText(up.errFile);
  const std::string upRecord = between(readText(up.errFile), "TXT  \"", '"');
  ASSERT_FALSE(upRecord.empty()) << readText(up.errFile);
  publishZone(zone, {{"_lanternweir.up.example.com", upRecord}});

  const std::string sock = testutil::UniqueName("lwdash");
  const std::string tmux = "tmux -u -L " + sock + " -f /dev/null";
  struct KillServer {
    std::string tmux;
    ~KillServer() { testutil::Run(tmux + " kill-server 2>/dev/null"); }
  } killServer{tmux};
  std::string ssh = fmt::format(
      "ssh -F /dev/null -i {} -o IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
      " -o BatchMode=yes -o LogLevel=ERROR -p {} -tt someone@127.0.0.1",
      home / "key", sshPort);
  ASSERT_EQ(testutil::Run("TERM=xterm-256color LANG=C.UTF-8 " + tmux + " new-session -d -s d -x 120 -y 40 '" + ssh +
                          "; echo client-rc=$?; sleep 60'")
                .status,
            0);
  auto screen = [&] { return testutil::Run(tmux + " capture-pane -p -t d").out; };
  auto waitFor = [&](const std::string& text, std::chrono::milliseconds d = 20s) {
    return testutil::Eventually([&] { return screen().find(text) != std::string::npos; }, d);
  };
  ASSERT_TRUE(waitFor("none admitted yet: a downstream registers here when its record says via=up.example.com"))
      << screen() << readText(up.errFile);
  EXPECT_TRUE(waitFor(fmt::format(":{:<5}proxy+tempfail  proxied 0   tempfailed 0", passPort))) << screen();

  // With no downstream live, curl is told to come back later.
  auto curl = [&] {
    return testutil::Run(fmt::format("curl -s --http0.9 --max-time 30 http://127.0.0.1:{}/", passPort)).out;
  };
  EXPECT_EQ(curl(), "421 4.3.2 Service not available, try again later\r\n");
  EXPECT_TRUE(waitFor("proxied 0   tempfailed 1")) << screen();

  // The downstream: lanternweir --headless in a home of its own, chained to
  // the instance by name, forwarding the passed port to a local service.
  auto svcListener = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(svcListener.has_value()) << svcListener.error().Text();
  ReplyOnce service(*svcListener);
  testutil::TempDir downHome("servedown");
  const std::string hosts = downHome / "hosts", downErr = downHome / "err";
  ASSERT_TRUE(base::AtomicWrite(hosts, readText("/etc/hosts") + "\n127.0.0.1 up.example.com\n", 0644));
  std::string downCmd = "exec env -i PATH=/usr/bin:/bin HOME='" + downHome.path + "'";
  for (const auto& [k, v] : env)
    if (k != "HOME") downCmd += " " + k + "='" + v + "'";
  downCmd += fmt::format(" unshare -m sh -c \"mount --bind '{}' /etc/hosts && exec '{}/bin/lanternweir' --headless "
                         "--domain down.example.com --upstream up.example.com:{} --forward {}={}\"",
                         hosts, LW_BINARY_DIR, apiPort, passPort, service.Port());
  testutil::Process down(downCmd + " </dev/null >/dev/null 2>'" + downErr + "'");
  ASSERT_TRUE(testutil::Eventually(
      [&] { return readText(downErr).find("domain:   _lanternweir.down.example.com  TXT  \"") != std::string::npos; },
      30s))
      << readText(downErr);
  const std::string downRecord = between(readText(downErr), "domain:   _lanternweir.down.example.com  TXT  \"", '"');
  ASSERT_TRUE(downRecord.starts_with("v=lw1 k=")) << readText(downErr);
  publishZone(zone, {{"_lanternweir.up.example.com", upRecord},
                     {"_lanternweir.down.example.com", downRecord + " via=up.example.com"}});

  EXPECT_TRUE(waitFor("admitted down.example.com  10.201.0.2", 60s)) << screen() << readText(downErr);
  ASSERT_TRUE(testutil::Eventually(
      [&] { return readText(downErr).find("headless: provisioned; domain=down.example.com") != std::string::npos; },
      30s))
      << readText(downErr);
  EXPECT_TRUE(waitFor("● 1/1 peers live", 60s)) << screen() << readText(downErr);
  std::string err = readText(downErr);
  EXPECT_NE(err.find("headless: registering down.example.com with its upstream up.example.com:" +
                     std::to_string(apiPort) + "\n"),
            std::string::npos)
      << err;

  // Through the passed port to the downstream's forward and its service.
  EXPECT_TRUE(testutil::Eventually([&] { return readText(downErr).find("forwards: listening on") != std::string::npos; },
                                   30s))
      << readText(downErr);
  EXPECT_EQ(curl(), "ok") << readText(downErr);
  EXPECT_TRUE(testutil::Eventually([&] { return service.served == 1; }));
  EXPECT_TRUE(waitFor("proxied 1   tempfailed 1")) << screen();
  // The peer row names the downstream's own identity.
  const std::string fp = between(readText(downErr), " identity: ", '\n');
  EXPECT_EQ(fp.size(), 16u) << readText(downErr);
  EXPECT_NE(screen().find("down.example.com             10.201.0.2   handshake "), std::string::npos) << screen();
  EXPECT_NE(screen().find("id " + fp), std::string::npos) << screen();
  std::cout << "dashboard:\n" << screen() << std::endl;

  // The downstream ends cleanly; then SIGTERM to the instance with the
  // session still attached: the session ends first, then the instance shuts
  // down cleanly.
  ::kill(down.pid, SIGTERM);
  int st = -1;
  ASSERT_TRUE(testutil::Eventually([&] { return ::waitpid(down.pid, &st, WNOHANG) == down.pid; }, 30s));
  down.pid = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << readText(downErr);
  EXPECT_EQ(up.Signal(SIGTERM), 0);
  EXPECT_TRUE(waitFor("client-rc=")) << screen();
  EXPECT_TRUE(readText(up.errFile).ends_with(" serve: shutting down\n")) << readText(up.errFile);
}

}  // namespace
