// lw_wg_impair: a UDP relay that makes a path worse on purpose, for tunnel
// tests and benchmarks on kernels without netem. It sits between WireGuard
// peers (one upstream socket per client address, so the far peer sees each
// client at an endpoint of its own) and, in each direction, delays every
// datagram, drops a share of them at random, and drops what arrives while
// its queue is full.
//
//   lw_wg_impair --listen IP:PORT --target IP:PORT [--delay-ms D] [--loss P]
//                [--queue N] [--seed S]
//
// D is the one-way delay (a round trip gains 2*D), P the loss in each
// direction (0.01 is 1%), N the datagrams each direction may hold (default
// 4096). Prints "ready PORT" once it listens; on SIGTERM or SIGINT it prints,
// per direction, the datagrams relayed, lost at random and dropped for a full
// queue, and the longest silence between two data-bearing datagrams (a stall).
// SIGUSR1 prints the same and starts counting afresh (one report per run of
// a benchmark that keeps the relay across runs).
//
// The losses repeat: each direction draws them from two streams seeded by S,
// one for datagrams that carry data and one for the rest, and SIGUSR1
// restarts both. Two runs that move the same data after a report lose the
// same datagrams of it, whatever else (acknowledgements, keepalives) the
// endpoints send meanwhile, so two TCP stacks compared on the path meet the
// same losses rather than two different draws of them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/net/net.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> gStop{false}, gReport{false};

// A datagram larger than this carries data (WireGuard's keepalives,
// handshakes and bare TCP acknowledgements are smaller).
constexpr size_t kDataSize = 400;

struct Packet {
  Clock::time_point due;
  std::vector<uint8_t> data;
  int fd;               // sends through this socket
  sockaddr_storage to;  // to this address (unused on a connected socket)
  socklen_t toLen;
};

struct Direction {
  Direction(const char* n, uint64_t stream) : name(n), stream(stream) {}
  const char* name;
  uint64_t stream;
  std::mt19937_64 dataRng, otherRng;
  std::deque<Packet> q;
  uint64_t relayed = 0, lost = 0, overflow = 0;
  std::optional<Clock::time_point> lastData;
  Clock::duration maxGap{};
};

struct Options {
  sockaddr_storage listen{}, target{};
  socklen_t listenLen = 0, targetLen = 0;
  std::chrono::microseconds delay{0};
  double loss = 0;
  size_t queue = 4096;
  uint64_t seed = 1;
};

bool ParseAddr(const std::string& s, sockaddr_storage* ss, socklen_t* len) {
  auto ep = net::Endpoint::Parse(s);
  if (!ep) return false;
  *len = socklen_t(ep->ToSockaddr(ss));
  return true;
}

std::string Key(const sockaddr_storage& ss, socklen_t len) {
  return std::string(reinterpret_cast<const char*>(&ss), len);
}

class Relay {
 public:
  explicit Relay(Options o) : o_(o) { Restart(); }

  bool Listen() {
    lfd_ = socket(o_.listen.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (lfd_ < 0 || bind(lfd_, reinterpret_cast<sockaddr*>(&o_.listen), o_.listenLen) != 0) {
      fmt::print(stderr, "lw_wg_impair: listen: {}\n", std::strerror(errno));
      return false;
    }
    Buffers(lfd_);
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&ss), &sl);
    uint16_t port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    fmt::print("ready {}\n", port);
    std::fflush(stdout);
    return true;
  }

  void Run() {
    std::vector<uint8_t> buf(65536);
    while (!gStop) {
      if (gReport.exchange(false)) {
        Report();
        Restart();
      }
      std::vector<pollfd> fds{{lfd_, POLLIN, 0}};
      for (auto& [k, fd] : up_) fds.push_back({fd, POLLIN, 0});
      int timeout = 50;
      auto now = Clock::now();
      for (auto* d : {&up, &down})
        if (!d->q.empty()) {
          auto ms = std::chrono::ceil<std::chrono::milliseconds>(d->q.front().due - now).count();
          timeout = std::clamp<int>(int(ms), 0, timeout);
        }
      int r = poll(fds.data(), fds.size(), timeout);
      if (r < 0 && errno != EINTR) break;
      now = Clock::now();
      for (auto& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        // A bounded number per socket per turn, so one busy direction never
        // starves the other or the sending below.
        for (int i = 0; i < 64; i++) {
          sockaddr_storage from{};
          socklen_t fl = sizeof from;
          ssize_t n = recvfrom(p.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
          if (n < 0) break;
          if (p.fd == lfd_) {
            int ufd = Upstream(from, fl);
            if (ufd >= 0) Admit(up, std::span(buf.data(), size_t(n)), ufd, {}, 0, now);
          } else {
            auto it = client_.find(p.fd);
            if (it != client_.end()) Admit(down, std::span(buf.data(), size_t(n)), lfd_, it->second.first, it->second.second, now);
          }
        }
      }
      Flush(up, Clock::now());
      Flush(down, Clock::now());
    }
    Report();
  }

 private:
  void Restart() {
    for (auto* d : {&up, &down}) {
      d->relayed = d->lost = d->overflow = 0;
      d->lastData.reset();
      d->maxGap = {};
      std::seed_seq data{o_.seed, d->stream, uint64_t(0)}, other{o_.seed, d->stream, uint64_t(1)};
      d->dataRng.seed(data);
      d->otherRng.seed(other);
    }
  }

  void Report() {
    for (auto* d : {&up, &down})
      fmt::print(stderr, "lw_wg_impair: {} relayed={} lost={} overflow={} max_gap_ms={:.1f}\n", d->name, d->relayed,
                 d->lost, d->overflow, std::chrono::duration<double, std::milli>(d->maxGap).count());
    std::fflush(stderr);
  }

  static void Buffers(int fd) {
    // The relay is not the bottleneck it measures: large socket buffers.
    int sz = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz);
  }

  int Upstream(const sockaddr_storage& from, socklen_t fl) {
    std::string k = Key(from, fl);
    if (auto it = up_.find(k); it != up_.end()) return it->second;
    int fd = socket(o_.target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&o_.target), o_.targetLen) != 0) {
      close(fd);
      return -1;
    }
    Buffers(fd);
    up_[k] = fd;
    client_[fd] = {from, fl};
    return fd;
  }

  void Admit(Direction& d, std::span<const uint8_t> data, int fd, const sockaddr_storage& to, socklen_t tl,
             Clock::time_point now) {
    const bool isData = data.size() > kDataSize;
    if (isData) {
      if (d.lastData) d.maxGap = std::max(d.maxGap, now - *d.lastData);
      d.lastData = now;
    }
    if (o_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(isData ? d.dataRng : d.otherRng) < o_.loss) {
      d.lost++;
      return;
    }
    if (d.q.size() >= o_.queue) {
      d.overflow++;
      return;
    }
    d.q.push_back(Packet{now + o_.delay, std::vector<uint8_t>(data.begin(), data.end()), fd, to, tl});
  }

  static void Flush(Direction& d, Clock::time_point now) {
    while (!d.q.empty() && d.q.front().due <= now) {
      Packet& p = d.q.front();
      ssize_t n = p.toLen ? sendto(p.fd, p.data.data(), p.data.size(), 0, reinterpret_cast<sockaddr*>(&p.to), p.toLen)
                          : send(p.fd, p.data.data(), p.data.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == ENOBUFS)) break;  // try again next turn
      if (n >= 0) d.relayed++;
      d.q.pop_front();
    }
  }

  Options o_;
  int lfd_ = -1;
  std::map<std::string, int> up_;                                    // client address -> upstream socket
  std::map<int, std::pair<sockaddr_storage, socklen_t>> client_;    // upstream socket -> client address
  Direction up{"up", 0};
  Direction down{"down", 1};
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool haveListen = false, haveTarget = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--listen")
      haveListen = ParseAddr(v, &o.listen, &o.listenLen);
    else if (k == "--target")
      haveTarget = ParseAddr(v, &o.target, &o.targetLen);
    else if (k == "--delay-ms")
      o.delay = std::chrono::microseconds(int64_t(std::stod(v) * 1000));
    else if (k == "--loss")
      o.loss = std::stod(v);
    else if (k == "--queue")
      o.queue = std::stoul(v);
    else if (k == "--seed")
      o.seed = std::stoull(v);
    else {
      fmt::print(stderr, "lw_wg_impair: unknown option {}\n", k);
      return 2;
    }
  }
  if (!haveListen || !haveTarget) {
    fmt::print(stderr, "usage: lw_wg_impair --listen IP:PORT --target IP:PORT [--delay-ms D] [--loss P] [--queue N] [--seed S]\n");
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = [](int) { gStop = true; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  struct sigaction su{};
  su.sa_handler = [](int) { gReport = true; };
  sigaction(SIGUSR1, &su, nullptr);
  Relay r(o);
  if (!r.Listen()) return 1;
  r.Run();
  return 0;
}
