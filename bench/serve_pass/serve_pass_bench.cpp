// Throughput of a "proxy+tempfail" passed port (PROXY v2 header, then the
// splice through our tunnel) against haproxy doing the same (send-proxy-v2)
// through wireguard-go, one run each, to the same downstream.
//
// Two namespaces joined by a veth pair: the upstream host runs the instance
// (our userspace device) and haproxy behind a wireguard-go interface of its
// own; the downstream host runs wireguard-go with a peer for each and a sink
// that reads everything. A client on the upstream host sends a fixed amount
// through each path and waits until the sink has taken it all (it closes).
//
// Prints:
//   bench: serve.pass_MBps <v> MB/s
//   bench: serve.pass_MBps_haproxy <v> MB/s
//   bench: serve.pass_ratio_haproxy <v> ratio
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "chain/server.h"
#include "tests/testutil.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kBytes = size_t(256) << 20;
constexpr int kSinkPort = 5000;     // on the downstream; also the passed port
constexpr int kHAProxyPort = 6000;  // haproxy's listener on the upstream host

std::string script() { return std::string(LW_SOURCE_DIR) + "/tests/wg/peer.sh"; }

bool sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  if (rc != 0) std::fprintf(stderr, "serve_pass: failed: %s\n", cmd.c_str());
  return rc == 0;
}

bool enter(const std::string& ns) {
  int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Sends kBytes to `addr`, half-closes and waits for the far end to close;
// MB/s over the whole exchange, or 0 on failure.
double send(const std::string& addr) {
  auto c = net::DialTCP(addr, 10s);
  if (!c) {
    std::fprintf(stderr, "serve_pass: dial %s: %s\n", addr.c_str(), c.error().Text().c_str());
    return 0;
  }
  std::vector<uint8_t> buf(256 << 10, 'x');
  auto start = std::chrono::steady_clock::now();
  (*c)->SetDeadline(base::Clock::now() + 120s);
  for (size_t sent = 0; sent < kBytes; sent += buf.size()) {
    if (!(*c)->Write(buf)) {
      std::fprintf(stderr, "serve_pass: write to %s failed\n", addr.c_str());
      return 0;
    }
  }
  (void)(*c)->CloseWrite();  // the sink closes once it has read everything
  uint8_t b[64];
  for (;;) {
    auto n = (*c)->Read(b);
    if (!n || *n == 0) break;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)(*c)->Close();  // done
  return double(kBytes) / secs / 1e6;
}

struct Cleanup {
  std::vector<std::string> cmds;
  ~Cleanup() {
    for (auto it = cmds.rbegin(); it != cmds.rend(); ++it) (void)std::system(it->c_str());
  }
};

}  // namespace

int main() {
  net::IgnoreSIGPIPE();
  if (::geteuid() != 0 || !testutil::Have("wireguard-go") || !testutil::Have("haproxy") || !testutil::Have("socat")) {
    std::fprintf(stderr, "serve_pass: needs root, wireguard-go, haproxy and socat\n");
    return 1;
  }
  const std::string up = testutil::UniqueName("lwbu"), dn = testutil::UniqueName("lwbd");
  testutil::TempDir dir("servepass");
  Cleanup cleanup;
  cleanup.cmds.push_back(fmt::format("bash {} down {} >/dev/null 2>&1", script(), dn));
  cleanup.cmds.push_back(fmt::format("bash {} down {} >/dev/null 2>&1", script(), up));

  auto id = identity::Generate();
  auto dKey = base::GenerateX25519(), hKey = base::GenerateX25519();
  auto downID = identity::Generate();
  if (!id || !dKey || !hKey || !downID || !id->Save(dir.path)) return 1;
  {
    auto reg = chain::LoadRegistry(dir / "chain/peers.json", *chain::Prefix::Parse("10.201.0.0/24"));
    if (!reg || !(*reg)->Upsert("down.example.com", base::Base64Encode(downID->Ed25519Public),
                                base::Base64Encode(dKey->pub), 1))
      return 1;
  }
  auto b64 = [](const auto& k) { return base::Base64Encode(k); };
  if (!sh(fmt::format("bash {} link {} 10.99.7.1/24 {} 10.99.7.2/24", script(), up, dn)) ||
      // The downstream: a peer for our device and one for haproxy's interface.
      !sh(fmt::format("bash {} up {} --key {} --port 51821 --addr 10.201.0.2/24 --peer {} --allowed 10.201.0.1/32 "
                      "--endpoint 10.99.7.1:51830 --keepalive 1 >/dev/null",
                      script(), dn, b64(dKey->priv), b64(id->WGPublic))) ||
      !sh(fmt::format("ip netns exec {0} wg set {0} peer {1} allowed-ips 10.202.0.1/32 endpoint 10.99.7.1:51822 "
                      "persistent-keepalive 1",
                      dn, b64(hKey->pub))) ||
      !sh(fmt::format("ip -n {0} addr add 10.202.0.2/24 dev {0}", dn)) ||
      // haproxy's way in: wireguard-go on the upstream host.
      !sh(fmt::format("bash {} up {} --key {} --port 51822 --addr 10.202.0.1/24 --peer {} --allowed 10.202.0.2/32 "
                      "--endpoint 10.99.7.2:51821 --keepalive 1 >/dev/null",
                      script(), up, b64(hKey->priv), b64(dKey->pub))))
    return 1;

  testutil::Process sink(
      fmt::format("exec ip netns exec {} socat -u TCP-LISTEN:{},fork,reuseaddr OPEN:/dev/null", dn, kSinkPort));
  std::string cfg = fmt::format(
      "global\n  maxconn 100\ndefaults\n  mode tcp\n  timeout connect 5s\n  timeout client 120s\n"
      "  timeout server 120s\nlisten pass\n  bind 127.0.0.1:{}\n  server down 10.202.0.2:{} send-proxy-v2\n",
      kHAProxyPort, kSinkPort);
  if (!base::AtomicWrite(dir / "haproxy.cfg", cfg, 0644)) return 1;
  testutil::Process haproxy(fmt::format("exec ip netns exec {} haproxy -db -f {}/haproxy.cfg", up, dir.path));

  if (!enter(up)) {
    std::fprintf(stderr, "serve_pass: can't enter %s\n", up.c_str());
    return 1;
  }
  chain::RunConfig rc;
  rc.DataDir = dir.path;
  rc.Name = "up.example.com";
  rc.Domains = {"down.example.com"};
  rc.Endpoint = "10.99.7.1:51830";
  rc.ListenPort = 51830;
  rc.APIListen = "127.0.0.1:8443";
  rc.Pass = {{kSinkPort, "proxy+tempfail"}};
  rc.Log = [](std::string_view) {};
  std::atomic<chain::Server*> srv{nullptr};
  rc.OnReady = [&](chain::Server& s) { srv = &s; };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Status runSt;
  std::thread run([&, c = ctx] { runSt = chain::Run(c, rc); });
  bool ready = testutil::Eventually(
      [&] {
        auto* s = srv.load();
        return s && s->Live("down.example.com").has_value() &&
               net::DialTCP(fmt::format("127.0.0.1:{}", kHAProxyPort), 1s).has_value();
      },
      30s);
  double ours = 0, theirs = 0;
  if (ready) {
    ours = send(fmt::format("127.0.0.1:{}", kSinkPort));
    theirs = send(fmt::format("127.0.0.1:{}", kHAProxyPort));
  } else {
    std::fprintf(stderr, "serve_pass: the downstream never came up\n");
  }
  cancel();
  run.join();
  if (ours <= 0 || theirs <= 0) return 1;
  std::printf("bench: serve.pass_MBps %.1f MB/s\n", ours);
  std::printf("bench: serve.pass_MBps_haproxy %.1f MB/s\n", theirs);
  std::printf("bench: serve.pass_ratio_haproxy %.2f ratio\n", ours / theirs);
  return 0;
}
