// The deep-link listener with its default cap, flooded by one local client (a
// separate process holding twice the cap of idle connections) while an
// admitted client keeps sending deep links on its connection, each timed until
// the listener hands it on. Prints the connections held at the cap, the
// probe's 99th percentile and the resident memory each held connection costs.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/fdlimit.h"
#include "core/ipc.h"
#include "tests/flood.h"
#include "tests/testutil.h"

using namespace std::chrono_literals;

int main() {
  (void)base::RaiseOpenFileLimit();  // as the program does at start
  testutil::TempDir dir("bench-ipc");
  std::mutex m;
  std::condition_variable cv;
  uint64_t handed = 0;
  core::IPCOptions opt;
  opt.logPath = dir / "messages.log";
  opt.lineLimit = 120s;  // the flood stays for the whole run
  const size_t cap = opt.maxConns;
  auto ipc = core::IPCListener::Start(*net::ListenTCP("127.0.0.1:0"), opt, [&](core::DeeplinkMessage, base::SysTime) {
    std::lock_guard l(m);
    handed++;
    cv.notify_all();
  });
  int port = std::stoi(ipc->Addr().substr(ipc->Addr().rfind(':') + 1));

  auto probeConn = *net::DialTCP(ipc->Addr(), 2s);
  uint64_t sent = 0;
  // One deep link, answered when the listener has handed it on.
  auto once = [&] {
    if (!probeConn->Write(std::string_view(
            "{\"type\":\"deeplink\",\"url\":\"lanternweir://a.example.com?ch=1&t=x\",\"from\":\"launcher\"}\n")))
      return false;
    std::unique_lock l(m);
    sent++;
    return cv.wait_for(l, 5s, [&] { return handed >= sent; });
  };
  for (int i = 0; i < 200; ++i) (void)once();  // warm-up: answers are not counted
  // The same client with no flood, for comparison.
  double restP99 = -1;
  {
    flood::Probe probe(once);
    flood::WaitFor([&] { return probe.Answered() + probe.Failed() >= 5000; }, 60s);
    probe.Stop();
    restP99 = probe.PercentileMs(99);
  }
  size_t rssRest = flood::RssKiB();

  size_t held = 0, rssFlood = 0, answered = 0, failed = 0;
  double p99 = -1;
  {
    flood::Holder holder("127.0.0.1", port, int(2 * cap));
    flood::WaitFor(
        [&] {
          auto s = ipc->Stats();
          return s.active + s.refused >= uint64_t(holder.Opened()) + 1;
        },
        60s);
    held = ipc->Stats().active;
    rssFlood = flood::RssKiB();
    flood::Probe probe(once);
    flood::WaitFor([&] { return probe.Answered() + probe.Failed() >= 5000; }, 60s);
    probe.Stop();
    p99 = probe.PercentileMs(99);
    answered = probe.Answered();
    failed = probe.Failed();
  }
  std::fprintf(stderr, "flood: %zu held (cap %zu), %llu closed at the cap; probe %zu answered, %zu failed\n", held, cap,
               static_cast<unsigned long long>(ipc->Stats().refused), answered, failed);
  std::printf("bench: flood.ipc_held %zu conns\n", held);
  std::printf("bench: flood.ipc_probe_p99_ms %.3f ms\n", p99);
  std::printf("bench: flood.ipc_probe_rest_p99_ms %.3f ms\n", restP99);
  std::printf("bench: flood.ipc_rss_per_conn_kib %.1f KiB\n",
              held ? double(rssFlood > rssRest ? rssFlood - rssRest : 0) / double(held) : 0.0);
  ipc->Close();
  return failed == 0 ? 0 : 1;
}
