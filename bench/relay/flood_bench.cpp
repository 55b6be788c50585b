// Relay multiplexer under a flood: one client opens UDP source ports past the
// session cap (the default one, as the program gets it) across three
// channels, each port sending a frame every second (a flood of sessions, not
// of bandwidth: no relay can keep a link that is full), while an admitted joiner
// keeps asking. Prints the sessions held at the cap, the joiner's 99th
// percentile round trip during the flood, and the resident memory each held
// session costs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "bench/relay/bench_util.h"
#include "platform/net/net.h"
#include "relay/frame.h"
#include "relay/mux.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using lwbench::bench;

double rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

int udpTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return fd;
}

// A UDP echo on its own thread, shared by every channel.
struct Echo {
  net::UDPConnPtr sock = *net::ListenUDP("127.0.0.1:0");
  std::thread th{[this] {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      net::Endpoint from;
      auto n = sock->ReadFrom(buf, &from);
      if (!n) return;
      (void)sock->WriteTo(std::span<const uint8_t>(buf.data(), *n), from);
    }
  }};
  ~Echo() {
    (void)sock->Close();
    th.join();
  }
};

}  // namespace

int main() {
  net::IgnoreSIGPIPE();
  // As the programs do at start: the soft descriptor limit up to the hard one.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  Echo echo;
  auto udp = *net::ListenUDP("127.0.0.1:0");
  const uint16_t port = udp->LocalEndpoint().port;
  auto mux = relay::Mux::New(udp, nullptr,
                             {{1, echo.sock->LocalAddr()}, {2, echo.sock->LocalAddr()}, {3, echo.sock->LocalAddr()}});
  std::thread loop([&] { mux->Start(); });
  const size_t cap = relay::DefaultMaxSessions();

  // The joiner: admitted before the flood.
  int joiner = udpTo(port);
  timeval tv{1, 0};
  ::setsockopt(joiner, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  auto frame = relay::Frame(1, base::AsBytes("probe"));
  std::vector<char> in(2048);
  auto ask = [&]() -> double {
    auto s = Clock::now();
    ::send(joiner, frame.data(), frame.size(), 0);
    if (::recv(joiner, in.data(), in.size(), 0) <= 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - s).count();
  };
  for (int i = 0; i < 20 && ask() < 0; i++) {
  }
  auto p99Of = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
  };
  std::vector<double> restMs;
  for (int i = 0; i < 200; i++) {
    if (double m = ask(); m >= 0) restMs.push_back(m);
    std::this_thread::sleep_for(5ms);
  }
  const double rssRest = rssKiB();

  // The flood: half again as many source ports as the cap, over three channels.
  const size_t ports = cap + cap / 2;
  std::vector<int> fds;
  fds.reserve(ports);
  for (size_t i = 0; i < ports; i++) fds.push_back(udpTo(port));
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    std::vector<base::Bytes> frames;
    for (uint16_t ch = 1; ch <= 3; ch++) frames.push_back(relay::Frame(ch, base::AsBytes("flood")));
    while (flooding.load()) {
      auto next = Clock::now() + 1s;
      for (size_t i = 0; i < fds.size(); i++) {
        const auto& f = frames[i % 3];
        ::send(fds[i], f.data(), f.size(), MSG_DONTWAIT);
        char sink[64];
        while (::recv(fds[i], sink, sizeof(sink), MSG_DONTWAIT) > 0) {
        }
      }
      std::this_thread::sleep_until(next);
    }
  });
  auto until = Clock::now() + 30s;
  while (mux->Stats().sessions < cap && Clock::now() < until) std::this_thread::sleep_for(10ms);
  const uint64_t held = mux->Stats().sessions;

  std::vector<double> ms;
  int lost = 0;
  auto end = Clock::now() + 5s;
  while (Clock::now() < end) {
    double m = ask();
    if (m < 0) {
      lost++;
    } else {
      ms.push_back(m);
    }
    std::this_thread::sleep_for(5ms);
  }
  const double rssPeak = rssKiB();
  const auto st = mux->Stats();
  flooding = false;
  flood.join();
  for (int fd : fds) ::close(fd);
  const double p99 = p99Of(ms);

  std::printf(
      "# cap %zu, flood ports %zu, refused %llu, joiner asks %zu answered, %d lost; p99 before the flood %.1f ms\n",
      cap, ports, static_cast<unsigned long long>(st.refused), ms.size(), lost, p99Of(restMs));
  bench("flood.relay_mux_held", static_cast<double>(held), "sessions");
  bench("flood.relay_mux_probe_p99_ms", p99, "ms");
  bench("flood.relay_mux_rss_per_conn_kib", held ? (rssPeak - rssRest) / static_cast<double>(held) : 0, "KiB");

  mux->Stop();
  loop.join();
  ::close(joiner);
  return 0;
}
