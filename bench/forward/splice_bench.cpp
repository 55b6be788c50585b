// One long TCP stream on loopback: direct, through our splice, and through
// socat with a 256 KiB buffer, in one run. The forwarder runs in a child
// process so its CPU time is measured the same way for both.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "forward/forward.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kBytes = 2ull << 30;  // 2 GiB per run

// Finds the "VmRSS:" line and parses what follows its six characters; atol skips the blanks and
// stops at the unit, so "VmRSS:  1234 kB" gives 1234. Gives -1 when the process is gone or has no
// such line.
long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The memory fields stay 0 for a run that passes no process to watch.
struct Result {
  double mbps = 0, cpuSec = 0;
  long rssStart = 0, rssPeak = 0;
};

// Sends kBytes to `addr`, counted by a sink on `sink`.
double stream(const std::string& addr, const net::ListenerPtr& sink, pid_t watch, Result* r) {
  std::atomic<uint64_t> got{0};
  std::thread s([&] {
    auto c = *sink->Accept();
    std::vector<uint8_t> buf(256 << 10);
    for (;;) {
      auto n = c->Read(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
  });
  net::ConnPtr c;
  // A forwarder started just before may not be listening yet, so refused dials are retried, up to
  // 200 times with 10 ms between.
  for (int i = 0; i < 200; ++i) {
    auto d = net::DialTCP(addr, 1000ms);
    if (d) {
      c = *d;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (!c) {
    std::fprintf(stderr, "cannot reach %s\n", addr.c_str());
    // Exits outright because the sink thread is still blocked in Accept; returning would destroy a
    // joinable std::thread, which terminates the program.
    std::exit(1);
  }
  std::vector<uint8_t> buf(256 << 10, 0x5a);
  if (watch > 0) r->rssStart = rssKiB(watch);
  auto t0 = Clock::now();
  uint64_t sent = 0;
  while (sent < kBytes) {
    if (!c->Write(buf)) break;
    sent += buf.size();
    // The total grows in 256 KiB steps, so it lands exactly on each multiple of 64 MiB: 32 samples
    // over 2 GiB. The peak is the largest of these samples.
    if (watch > 0 && (sent & ((64 << 20) - 1)) == 0) r->rssPeak = std::max(r->rssPeak, rssKiB(watch));
  }
  (void)c->CloseWrite();
  // The clock stops only after the sink has read to the end, so the rate covers bytes delivered,
  // not bytes merely queued by Write.
  s.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)c->Close();
  return double(got) / secs / 1e6;
}

// Blocks until the child exits and reaps it, so call it once per child, after its stream has
// ended. Adds user and system time.
double cpuOf(pid_t pid) {
  int st;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string port(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

}  // namespace

int main() {
  net::IgnoreSIGPIPE();
  // Direct.
  auto sink = *net::ListenTCP("127.0.0.1:0");
  Result direct;
  direct.mbps = stream(sink->Addr(), sink, 0, &direct);

  // Ours: a child process accepts one connection and splices it to the sink.
  Result ours;
  auto front = *net::ListenTCP("127.0.0.1:0");
  // The listener exists before the fork, so the parent's dial can queue until the child accepts.
  pid_t pid = fork();
  if (pid == 0) {
    auto c = *front->Accept();
    auto u = *net::DialTCP(sink->Addr(), 1000ms);
    forward::Splice(c, u);
    _exit(0);
  }
  ours.mbps = stream(front->Addr(), sink, pid, &ours);
  ours.cpuSec = cpuOf(pid);
  (void)front->Close();

  // socat with the same buffer size.
  Result socat;
  bool haveSocat = std::system("command -v socat >/dev/null 2>&1") == 0;
  if (haveSocat) {
    // Port 0 lets the kernel pick a free port; the listener is closed so that socat can bind it.
    auto probe = *net::ListenTCP("127.0.0.1:0");
    std::string p = port(probe->Addr());
    (void)probe->Close();
    pid_t sp = fork();
    if (sp == 0) {
      std::string l = "TCP-LISTEN:" + p + ",bind=127.0.0.1,reuseaddr";
      std::string r = "TCP:" + sink->Addr();
      execlp("socat", "socat", "-b262144", l.c_str(), r.c_str(), static_cast<char*>(nullptr));
      // Reached only if execlp fails.
      _exit(127);
    }
    socat.mbps = stream("127.0.0.1:" + p, sink, 0, &socat);
    socat.cpuSec = cpuOf(sp);
  }

  std::printf("bench: splice.direct %.1f MB/s\n", direct.mbps);
  std::printf("bench: splice.ours %.1f MB/s\n", ours.mbps);
  std::printf("bench: splice.ours_cpu %.2f s\n", ours.cpuSec);
  // Per decimal gigabyte: 2 GiB is about 2.147 GB, so 1 s of CPU prints 0.466.
  std::printf("bench: splice.ours_cpu_per_gb %.3f s/GB\n", ours.cpuSec / (double(kBytes) / 1e9));
  std::printf("bench: splice.ours_rss_start %ld KiB\n", ours.rssStart);
  std::printf("bench: splice.ours_rss_peak %ld KiB\n", ours.rssPeak);
  if (haveSocat) {
    std::printf("bench: splice.socat %.1f MB/s\n", socat.mbps);
    std::printf("bench: splice.socat_cpu %.2f s\n", socat.cpuSec);
    std::printf("bench: splice.ratio_socat %.2f x\n", ours.mbps / socat.mbps);
  }
  return 0;
}
