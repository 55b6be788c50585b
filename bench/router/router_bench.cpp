// The router's TLS front on loopback, in one run:
//  - full TLS handshakes a second (ECDSA P-256, a new connection each) on its
//    port 443, against nginx with the same certificate and one worker, from
//    the same client;
//  - one TLS stream echoed through a route, against a direct TLS connection
//    to an echo of the same code.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "platform/net/tls.h"
#include "router/router.h"
#include "router/testing.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* kDomain = "bench.router.test";
constexpr auto kHandshakeTime = 1s;  // per server and round
constexpr int kRounds = 5;
constexpr int kClients = 2;              // client threads, each one connection at a time
constexpr uint64_t kStream = 96 << 20;  // bytes echoed per stream and round

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "router bench: %s\n", why.c_str());
  std::exit(1);
}

std::shared_ptr<net::TLSClient> client() {
  net::TLSClientConfig cfg;
  cfg.server_name = kDomain;
  cfg.protocols = {"http/1.1"};
  cfg.insecure_skip_verify = true;  // the same work for both servers, and the least for the client
  auto c = net::TLSClient::New(cfg);
  if (!c) die(c.error().Text());
  return *c;
}

// Full handshakes a second against `addr`, from kClients threads.
double handshakes(const std::string& addr) {
  auto cl = client();
  std::atomic<uint64_t> done{0}, failed{0};
  auto until = Clock::now() + kHandshakeTime;
  std::vector<std::thread> ts;
  for (int i = 0; i < kClients; i++) {
    ts.emplace_back([&] {
      while (Clock::now() < until) {
        auto c = net::DialTCP(addr, 3s);
        if (!c) {
          failed++;
          continue;
        }
        auto t = cl->Client(*c);
        if (t->Handshake())
          done++;
        else
          failed++;
        (void)t->Close();  // the next one is a new connection
      }
    });
  }
  for (auto& t : ts) t.join();
  if (failed > done / 100) std::fprintf(stderr, "router bench: %s: %lu handshakes failed\n", addr.c_str(), failed.load());
  return double(done) / std::chrono::duration<double>(kHandshakeTime).count();
}

// nginx serving TLS with the certificate in `pem` (key and chain), one worker.
struct Nginx {
  std::string dir, addr;
  pid_t pid = -1;
  Nginx(const std::string& d, const std::string& pem) : dir(d) {
    auto probe = net::ListenTCP("127.0.0.1:0");
    if (!probe) die(probe.error().Text());
    addr = (*probe)->Addr();
    (void)(*probe)->Close();  // nginx takes the port next
    std::ofstream(dir + "/nginx.conf")
        << "worker_processes 1; daemon off; master_process on; pid " << dir << "/nginx.pid; error_log " << dir
        << "/error.log;\nevents { worker_connections 1024; }\nhttp { access_log off; client_body_temp_path " << dir
        << "/b; proxy_temp_path " << dir << "/p; fastcgi_temp_path " << dir << "/f; uwsgi_temp_path " << dir
        << "/u; scgi_temp_path " << dir << "/s;\n server { listen " << addr << " ssl; server_name " << kDomain
        << "; ssl_certificate " << pem << "; ssl_certificate_key " << pem
        << "; location / { return 200 \"ok\"; } } }\n";
    pid = ::fork();
    if (pid == 0) {
      ::execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500; i++) {
      if (net::DialTCP(addr, 100ms)) return;
      std::this_thread::sleep_for(10ms);
    }
    die("nginx did not start; see " + dir + "/error.log");
  }
  ~Nginx() {
    if (pid > 0) {
      ::kill(pid, SIGQUIT);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// MB/s of kStream bytes written over TLS to `addr` and read back.
double stream(const std::string& addr) {
  auto c = net::DialTCP(addr, 3s);
  if (!c) die(c.error().Text());
  auto t = client()->Client(*c);
  if (auto st = t->Handshake(); !st) die(st.error().Text());
  auto t0 = Clock::now();
  std::thread w([&] {
    std::vector<uint8_t> buf(256 << 10, 0x5a);
    for (uint64_t sent = 0; sent < kStream; sent += buf.size())
      if (!t->Write(buf)) return;
  });
  std::vector<uint8_t> buf(256 << 10);
  uint64_t got = 0;
  while (got < kStream) {
    auto n = t->Read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  w.join();
  (void)t->Close();  // done
  if (got < kStream) die("the echo through " + addr + " ended early");
  return double(got) / secs / 1e6;
}

// The servers: the router with a route to a plain echo, and the same echo
// behind TLS. Runs in a child process, so the router's threads share no
// address space with the client's (as nginx's do not); writes the three
// addresses on `out` and serves until `in` ends.
void serve(const std::string& dir, int in, int out) {
  std::string pem = dir + "/" + router::kCacheFolder + "/" + kDomain + ".pem";
  auto plainLn = net::ListenTCP("127.0.0.1:0");
  if (!plainLn) die(plainLn.error().Text());
  router::testing::Echo plain(*plainLn);
  auto full = base::ReadFile(pem);
  if (!full) die(full.error().Text());
  auto tc = net::TLSCertificate::FromPEM(*full, *full);
  if (!tc) die(tc.error().Text());
  net::TLSServerConfig scfg;
  scfg.get_certificate = [c = *tc](const net::ClientHello&) -> base::Result<net::TLSCertificatePtr> { return c; };
  scfg.protocols = {"http/1.1"};
  auto tlsSrv = net::TLSServer::New(scfg);
  auto tlsLn = net::ListenTCP("127.0.0.1:0");
  if (!tlsSrv || !tlsLn) die("cannot make the TLS echo");
  router::testing::Echo direct((*tlsSrv)->Listen(*tlsLn));

  auto dialer = std::make_shared<router::testing::LoopbackDialer>();
  router::EventQueue events(router::kEventQueue);
  router::Options o;
  o.acmeDirectory = "https://127.0.0.1:1/directory";  // never asked: the certificate is cached
  auto r = router::Router::New(kDomain, "127.0.0.1", dir, {{9443, (*plainLn)->Addr()}}, dialer, events, o);
  auto ok = http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
  if (auto st = r->Start(ok); !st) die(st.error().Text());
  // The events are not what is measured: drained so none is dropped.
  std::thread drain([events] {
    while (events.Recv()) {
    }
  });
  std::string addrs = dialer->Addr(443) + " " + dialer->Addr(9443) + " " + (*tlsLn)->Addr() + "\n";
  if (::write(out, addrs.data(), addrs.size()) != ssize_t(addrs.size())) die("cannot pass the addresses on");
  char c;
  while (::read(in, &c, 1) > 0) {
  }
  r->Stop();
  drain.join();
}

}  // namespace

int main() {
  net::IgnoreSIGPIPE();
  char tmpl[] = "/tmp/lw-router-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("no temp folder");
  std::string dir = tmpl;
  auto cert = router::testing::SeedCertificate(dir, kDomain);
  if (!cert) die(cert.error().Text());
  std::string pem = dir + "/" + router::kCacheFolder + "/" + kDomain + ".pem";

  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) die("no pipe");
  pid_t child = ::fork();
  if (child < 0) die("no fork");
  if (child == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    serve(dir, toChild[0], fromChild[1]);
    ::_exit(0);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  std::string line;
  char ch;
  while (::read(fromChild[0], &ch, 1) == 1 && ch != '\n') line += ch;
  std::string addr443, addrRoute, addrDirect;
  {
    std::istringstream in(line);
    in >> addr443 >> addrRoute >> addrDirect;
  }
  if (addrDirect.empty()) die("the servers did not start");

  // Rounds taking turns, best of each: the machine's other load moves
  // between rounds, not between the two servers.
  std::string nginx = ::system("command -v nginx >/dev/null 2>&1") == 0 ? "nginx" : "";
  std::unique_ptr<Nginx> ng;
  if (!nginx.empty()) ng = std::make_unique<Nginx>(dir, pem);
  (void)handshakes(addr443);  // warm-up
  if (ng) (void)handshakes(ng->addr);
  double ours = 0, theirs = 0;
  for (int round = 0; round < kRounds; round++) {
    ours = std::max(ours, handshakes(addr443));
    if (ng) theirs = std::max(theirs, handshakes(ng->addr));
  }
  ng.reset();
  std::printf("bench: router.tls_handshakes_per_s %.0f handshakes/s\n", ours);
  if (theirs > 0) {
    std::printf("bench: router.tls_handshakes_per_s_nginx %.0f handshakes/s\n", theirs);
    std::printf("bench: router.tls_handshakes_ratio_nginx %.2f ratio\n", ours / theirs);
  } else {
    std::fprintf(stderr, "router bench: nginx missing, no comparison\n");
  }

  double routed = 0, straight = 0;
  for (int round = 0; round < kRounds; round++) {
    routed = std::max(routed, stream(addrRoute));
    straight = std::max(straight, stream(addrDirect));
  }
  std::printf("bench: router.route_splice_MBps %.1f MB/s\n", routed);
  std::printf("bench: router.route_splice_MBps_direct %.1f MB/s\n", straight);
  std::printf("bench: router.route_splice_ratio_direct %.2f ratio\n", routed / straight);

  ::close(toChild[1]);  // the servers stop
  ::waitpid(child, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
