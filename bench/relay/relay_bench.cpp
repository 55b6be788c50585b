// Relay path benchmark: a UDP client talks to a UDP echo service through the
// joiner proxy and the host multiplexer (two hops on loopback), side by side
// with the echo reached directly and through one socat UDP forward; then a
// TCP stream through the same path against a direct connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "bench/relay/bench_util.h"
#include "platform/net/net.h"
#include "relay/joiner.h"
#include "relay/mux.h"

// Starts an echo, a sink, the multiplexer, two joiner proxies and, when it can be spawned, socat,
// all in or under one process, then runs the same client routines against each path. Every UDP
// path is first warmed until it answers; for each payload size it is then timed one datagram at a
// time and with a full window. The TCP figure comes from streaming to the sink and checking the
// byte count it answers. Results go out through bench() as they are computed, with the direct path
// measured first because the others are reported relative to it. Shutdown stops socat, then the
// proxies, then the multiplexer.
extern char** environ;

namespace {
// Process group of the running socat, for the alarm handler, which can't see main's locals; 0
// means there is none to stop.
volatile pid_t gSocat = 0;
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using lwbench::bench;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Asks the kernel for the port, since sockets here bind to port 0 and learn the real number only
// afterwards.
uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

// A plain blocking UDP echo on its own thread, the same for every path.
struct Echo {
  int fd;
  std::thread th;
  Echo() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int sz = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
    auto a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // Started only after the bind, so the port is known to callers as soon as the constructor
    // returns. The thread uses fd through this, so the destructor must join it before the object
    // goes away.
    th = std::thread([this] {
      std::vector<char> buf(65536);
      for (;;) {
        sockaddr_in from{};
        socklen_t l = sizeof(from);
        ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &l);
        if (n < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // Only a datagram of exactly these four bytes ends the loop, and it isn't echoed.
        // Benchmark payloads must never equal it; the warm-up text and the runs of 'p' or 'f'
        // don't.
        if (n == 4 && std::memcmp(buf.data(), "quit", 4) == 0) return;
        ::sendto(fd, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&from), l);
      }
    });
  }
  // The thread sits in a blocking recvfrom, so a "quit" datagram from a throwaway socket wakes it.
  // fd is closed only after the join, while nobody is reading from it any more.
  ~Echo() {
    int c = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = loopback(boundPort(fd));
    ::sendto(c, "quit", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::close(c);
    th.join();
    ::close(fd);
  }
  uint16_t Port() const { return boundPort(fd); }
};

int clientTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int sz = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
  // Connecting a UDP socket fixes its peer: plain send and recv work without addresses, and
  // datagrams from other senders are not delivered.
  auto a = loopback(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  // 200000 microseconds, so a recv gives up after 200 ms; the callers count that as a loss instead
  // of hanging.
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// Waits until the path answers (socat forks its child on the first datagram).
bool warm(int fd) {
  char b[64] = "warm";
  // With the 200 ms receive time-out, 25 tries give a silent path about 5 s before it is reported
  // as dead.
  for (int i = 0; i < 25; i++) {
    ::send(fd, b, 4, 0);
    if (::recv(fd, b, sizeof(b), 0) > 0) {
      // Earlier tries may be answered late and together; queued replies are discarded without
      // blocking so they aren't taken for answers in the measurement.
      while (::recv(fd, b, sizeof(b), MSG_DONTWAIT) > 0) {
      }
      return true;
    }
  }
  return false;
}

// Round-trip times are in microseconds and rate is in answered round trips per second; all stay 0
// when nothing is answered.
struct PingPong {
  double p50 = 0, p99 = 0, rate = 0;
  int lost = 0;
};

PingPong pingPong(int fd, size_t size, int count) {
  std::vector<char> out(size, 'p'), in(65536);
  std::vector<double> us;
  us.reserve(count);
  PingPong r;
  auto t0 = Clock::now();
  for (int i = 0; i < count; i++) {
    auto s = Clock::now();
    ::send(fd, out.data(), size, 0);
    if (::recv(fd, in.data(), in.size(), 0) <= 0) {
      r.lost++;
      continue;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(us.begin(), us.end());
  // Percentiles are read from the sorted samples by index: with 15000 answers p50 is element 7500
  // and p99 element 14850. An empty list has no element to read.
  if (!us.empty()) {
    r.p50 = us[us.size() / 2];
    r.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  // Only answered datagrams count, but the elapsed time includes time-outs, so each loss lowers
  // the rate by its 200 ms wait.
  r.rate = us.size() / secs;
  return r;
}

// Keeps `window` datagrams in flight for `dur`; a datagram lost on the way is
// replaced after the receive time-out.
double inFlight(int fd, size_t size, int window, std::chrono::milliseconds dur, int* lost) {
  std::vector<char> out(size, 'f'), in(65536);
  for (int i = 0; i < window; i++) ::send(fd, out.data(), size, 0);
  long done = 0;
  *lost = 0;
  auto t0 = Clock::now();
  auto end = t0 + dur;
  while (Clock::now() < end) {
    // A time-out means nothing came back for 200 ms, so the window is taken as gone and sent anew
    // in full. lost therefore goes up by one per stall, not per datagram.
    if (::recv(fd, in.data(), in.size(), 0) <= 0) {
      ++*lost;
      for (int i = 0; i < window; i++) ::send(fd, out.data(), size, 0);
      continue;
    }
    done++;
    ::send(fd, out.data(), size, 0);
  }
  // Taken before the drain, whose last recv waits out the full time-out and would otherwise lower
  // the rate.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Drain what is still in flight.
  while (::recv(fd, in.data(), in.size(), 0) > 0) {
  }
  return done / secs;
}

pid_t startSocat(uint16_t listen, uint16_t target) {
  std::string a = "UDP4-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,fork,reuseaddr";
  std::string b = "UDP4:127.0.0.1:" + std::to_string(target);
  const char* argv[] = {"socat", a.c_str(), b.c_str(), nullptr};
  pid_t pid = 0;
  // Its own process group: socat forks a child per peer, and both must go.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its own pid, which is why
  // callers can signal -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = ::posix_spawnp(&pid, "socat", nullptr, &attr, const_cast<char**>(argv), environ);
  posix_spawnattr_destroy(&attr);
  // 0 tells main that socat couldn't be spawned; the socat path and its ratio are then left out.
  if (rc != 0) return 0;
  std::this_thread::sleep_for(200ms);
  return pid;
}

uint16_t freeUDPPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  uint16_t p = boundPort(fd);
  ::close(fd);
  return p;
}

// A TCP sink: reads to end of stream, answers the byte count.
struct Sink {
  net::ListenerPtr ln;
  std::thread th;
  Sink() {
    ln = *net::ListenTCP("127.0.0.1:0");
    th = std::thread([this] {
      for (;;) {
        auto c = ln->Accept();
        if (!c) return;
        // Each connection gets its own thread holding its own copy of c. It doesn't touch the
        // Sink, so it can be detached and outlive it.
        std::thread([c = *c] {
          std::vector<uint8_t> buf(256 * 1024);
          uint64_t total = 0;
          for (;;) {
            auto n = c->Read(buf);
            if (!n || *n == 0) break;
            total += *n;
          }
          (void)c->Write(std::to_string(total));
          (void)c->Close();
        }).detach();
      }
    });
  }
  // Closing the listener makes the pending Accept fail, which ends the loop and lets the join
  // return.
  ~Sink() {
    (void)ln->Close();
    th.join();
  }
};

double tcpMBs(const std::string& addr, uint64_t bytes) {
  auto c = net::DialTCP(addr, 2s);
  if (!c) return 0;
  std::vector<uint8_t> buf(256 * 1024, 't');
  auto t0 = Clock::now();
  uint64_t sent = 0;
  // Sends whole buffers, so sent can pass bytes by up to one buffer; the reply is compared with
  // sent for that reason. For 2 GiB it is exactly 8192 writes of 256 KiB.
  while (sent < bytes) {
    if (!(*c)->Write(std::span<const uint8_t>(buf))) return 0;
    sent += buf.size();
  }
  (void)(*c)->CloseWrite();
  std::string reply;
  std::vector<uint8_t> in(64);
  for (;;) {
    auto n = (*c)->Read(in);
    if (!n || *n == 0) break;
    reply.append(reinterpret_cast<char*>(in.data()), *n);
  }
  // The clock stops after the sink's answer, so the time covers delivery of the whole stream and
  // not just handing it to local buffers.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)(*c)->Close();
  if (reply != std::to_string(sent)) {
    std::fprintf(stderr, "tcp: sink got %s of %llu bytes\n", reply.c_str(), static_cast<unsigned long long>(sent));
    return 0;
  }
  return sent / secs / 1e6;
}

}  // namespace

int main() {
  net::IgnoreSIGPIPE();
  // The whole run is bounded even if a path stops answering; socat goes with it.
  ::signal(SIGALRM, [](int) {
    // A negative pid signals the whole group. The check matters because kill with 0 would hit the
    // benchmark's own group.
    if (gSocat > 0) ::kill(-gSocat, SIGTERM);
    ::_exit(2);
  });
  ::alarm(150);
  // The figures depend on how busy the machine is: record it beside them.
  if (double load[1]; ::getloadavg(load, 1) == 1) bench("relay.loadavg_1min", load[0], "load");
  Echo echo;
  const std::string echoAddr = base::JoinHostPort("127.0.0.1", echo.Port());

  // The host's relay port and the joiner's local port, on loopback OS sockets.
  net::UDPConnPtr relayUDP;
  net::ListenerPtr relayTCP;
  // Both proxies are given only the UDP socket's address, so TCP must listen on the same port
  // number. If that number is taken for TCP, another UDP port is tried.
  for (;;) {
    relayUDP = *net::ListenUDP("127.0.0.1:0");
    auto t = net::ListenTCP(base::JoinHostPort("127.0.0.1", relayUDP->LocalEndpoint().port));
    if (t) {
      relayTCP = *t;
      break;
    }
  }
  Sink sink;
  // Ids 7 and 8 select the echo and the sink; the proxies below must be created with the same ids.
  auto mux = relay::Mux::New(relayUDP, relayTCP, {{7, echoAddr}, {8, sink.ln->Addr()}});
  std::thread muxThread([mux] { mux->Start(); });
  auto udpProxy = *relay::JoinerProxy::NewJoinerDual(7, relayUDP->LocalAddr(), 0);
  auto tcpProxy = *relay::JoinerProxy::NewJoinerDual(8, relayUDP->LocalAddr(), 0);

  uint16_t socatPort = freeUDPPort();
  pid_t socat = startSocat(socatPort, echo.Port());
  gSocat = socat;

  struct Path {
    const char* name;
    int fd;
  };
  // Order matters: direct comes first because its percentiles are subtracted from the later ones,
  // and relay must stay at index 1 for the repeat run below.
  std::vector<Path> paths = {{"direct", clientTo(echo.Port())}, {"relay", clientTo(udpProxy->LocalPort())}};
  if (socat) paths.push_back({"socat", clientTo(socatPort)});
  for (auto& p : paths) {
    if (!warm(p.fd)) {
      std::fprintf(stderr, "path %s does not answer\n", p.name);
      return 1;
    }
  }

  for (size_t size : {size_t(64), size_t(1200)}) {
    std::string sz = std::to_string(size) + "B";
    double directP50 = 0, directP99 = 0, directRate = 0, socatRate = 0;
    for (auto& p : paths) {
      pingPong(p.fd, size, 2000);  // warm-up
      auto r = pingPong(p.fd, size, 15000);
      std::string base = "relay.udp_pingpong_" + sz + "_" + p.name;
      bench(base + "_p50", r.p50, "us");
      bench(base + "_p99", r.p99, "us");
      bench(base + "_rate", r.rate, "rt/s");
      if (r.lost) bench(base + "_lost", r.lost, "datagrams");
      if (std::string(p.name) == "direct") {
        directP50 = r.p50;
        directP99 = r.p99;
      } else {
        bench(base + "_added_p50", r.p50 - directP50, "us");
        bench(base + "_added_p99", r.p99 - directP99, "us");
      }
    }
    for (auto& p : paths) {
      int lost = 0;
      double rate = inFlight(p.fd, size, 64, 2000ms, &lost);
      std::string base = "relay.udp_inflight64_" + sz + "_" + p.name;
      bench(base, rate, "rt/s");
      if (lost) bench(base + "_stalls", lost, "timeouts");
      std::string n = p.name;
      if (n == "direct") directRate = rate;
      if (n == "socat") socatRate = rate;
    }
    // Ratios of the relay path against direct and socat.
    int lost = 0;
    // The relay is measured again after the loop, next to socat's run when there is one, and both
    // ratios use this second figure.
    double relayRate = inFlight(paths[1].fd, size, 64, 2000ms, &lost);
    bench("relay.udp_inflight64_" + sz + "_relay_again", relayRate, "rt/s");
    if (directRate > 0) bench("relay.udp_inflight64_" + sz + "_ratio_direct", relayRate / directRate, "x");
    if (socatRate > 0) bench("relay.udp_inflight64_" + sz + "_ratio_socat", relayRate / socatRate, "x");
  }

  const uint64_t bytes = 2ull << 30;
  double direct = tcpMBs(sink.ln->Addr(), bytes);
  double relayed = tcpMBs(base::JoinHostPort("127.0.0.1", tcpProxy->LocalPort()), bytes);
  bench("relay.tcp_direct", direct, "MB/s");
  bench("relay.tcp_relay", relayed, "MB/s");
  if (direct > 0) bench("relay.tcp_ratio_direct", relayed / direct, "x");

  auto st = mux->Stats();
  bench("relay.mux_udp_recv", static_cast<double>(st.udpRecv), "datagrams");

  for (auto& p : paths) ::close(p.fd);
  if (socat) {
    ::kill(-socat, SIGTERM);
    ::waitpid(socat, nullptr, 0);
  }
  // The proxies stop before the multiplexer they talk to, and the thread running Start is joined
  // only after Stop.
  udpProxy->Stop();
  tcpProxy->Stop();
  mux->Stop();
  muxThread.join();
  return 0;
}
