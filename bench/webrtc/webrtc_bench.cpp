// Data channels on loopback between two peer connections of one process:
// time from offer to open channel, and the throughput of one channel paced
// the way a file stream is (16 KiB messages, pause above 1 MiB buffered,
// resume at 256 KiB), with the CPU it takes, against the same transfer
// driven directly on the stack (webrtc_library_baseline) in the same run.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/webrtc/webrtc.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMsg = 16384;
constexpr uint64_t kPauseAbove = 1 << 20, kLow = 256 << 10;
constexpr uint64_t kTotal = 128ull << 20;  // bytes per round
constexpr int kRounds = 4;
constexpr auto kRunLimit = 40s;

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

struct Flag {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void Raise() {
    std::lock_guard lk(mu);
    set = true;
    cv.notify_all();
  }
  bool Take(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, d, [&] { return set; })) return false;
    set = false;
    return true;
  }
};

struct Pair {
  webrtc::PeerConnPtr a, b;
  webrtc::DataChanPtr ch;
  Flag a_open, b_open;
};

bool Connect(webrtc::API& api, Pair& p, const std::string& label) {
  auto a = api.NewPeerConn({}), b = api.NewPeerConn({});
  if (!a || !b) return false;
  p.a = *a;
  p.b = *b;
  p.b->OnDataChannel([&p](webrtc::DataChanPtr dc) { dc->OnOpen([&p] { p.b_open.Raise(); }); });
  auto ch = p.a->CreateDataChannel(label);
  if (!ch) return false;
  p.ch = *ch;
  p.ch->OnOpen([&p] { p.a_open.Raise(); });
  auto offer = p.a->Offer(10s);
  if (!offer) return false;
  auto answer = p.b->Answer(*offer, 10s);
  if (!answer || !p.a->SetAnswer(*answer)) return false;
  return p.a_open.Take(10s) && p.b_open.Take(10s);
}

// The baseline program lies beside this one.
std::string BaselinePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self = n > 0 ? std::string(buf, size_t(n)) : std::string("./lw_bench_webrtc");
  return self.substr(0, self.rfind('/') + 1) + "webrtc_library_baseline";
}

struct Baseline {
  double mbps = 0;
  uint64_t bytes = 0;
};

std::optional<Baseline> RunBaseline(const std::string& path) {
  const std::string cmd = path + " " + std::to_string(kTotal);
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return std::nullopt;
  Baseline b;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    double v = 0;
    unsigned long long u = 0;
    if (std::sscanf(line, "library_dc_throughput %lf", &v) == 1) b.mbps = v;
    if (std::sscanf(line, "library_dc_bytes %llu", &u) == 1) b.bytes = u;
  }
  if (::pclose(f) != 0 || b.bytes != kTotal || b.mbps <= 0) return std::nullopt;
  return b;
}

}  // namespace

int main() {
  auto api = webrtc::API::New();
  if (!api) {
    std::fprintf(stderr, "%s\n", api.error().Text().c_str());
    return 1;
  }

  // Offer to open, both sides, a fresh pair each time.
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    Pair p;
    auto t0 = Clock::now();
    if (!Connect(**api, p, "7")) {
      std::fprintf(stderr, "connect failed\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    p.a->Close();
    p.b->Close();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("bench: webrtc_offer_to_open_median %.1f ms\n", ms[ms.size() / 2]);
  std::printf("bench: webrtc_offer_to_open_max %.1f ms\n", ms.back());

  // One paced channel, in rounds that alternate with the same transfer
  // driven directly on the stack (a program of its own, so nothing of ours
  // is loaded): both see the same machine, and the ratio shows what our
  // layer costs. The baseline alone moves by a quarter from one run to the
  // next on a virtual machine, so the ratio is the median of the rounds'
  // own ratios, each of two transfers made a moment apart.
  Pair p;
  if (!Connect(**api, p, "file:bench")) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  std::mutex mu;
  std::condition_variable cv;
  uint64_t received = 0;
  // The rounds use further channels on the connected pair, so the
  // receiver's counter is in place before their first byte.
  p.b->OnDataChannel([&](webrtc::DataChanPtr dc) {
    dc->OnMessage([&](std::span<const uint8_t> m, bool) {
      std::lock_guard lk(mu);
      received += m.size();
      cv.notify_all();
    });
  });
  struct Totals {
    uint64_t bytes = 0, pauses = 0;
    double secs = 0, cpu = 0;
  } ours, lib;
  std::vector<double> ratios;
  const std::string baseline = BaselinePath();
  for (int round = 0; round < kRounds; ++round) {
    auto run = p.a->CreateDataChannel("file:run");
    if (!run) return 1;
    webrtc::DataChanPtr dc = *run;
    Flag open, wake;
    dc->OnOpen([&] { open.Raise(); });
    dc->SetBufferedAmountLowThreshold(kLow);
    dc->OnBufferedAmountLow([&] { wake.Raise(); });
    if (!open.Take(10s)) return 1;
    {
      std::lock_guard lk(mu);
      received = 0;
    }
    std::vector<uint8_t> msg(kMsg, 0x5a);
    uint64_t sent = 0;
    const double cpu0 = CPUSeconds();
    const auto t0 = Clock::now();
    while (sent < kTotal && Clock::now() - t0 < kRunLimit) {
      if (dc->BufferedAmount() > kPauseAbove) {
        ++ours.pauses;
        if (!wake.Take(10s)) break;
      }
      if (!dc->Send(msg)) break;
      sent += kMsg;
    }
    uint64_t got;
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 30s, [&] { return received >= sent; });
      got = received;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ours.secs += secs;
    ours.cpu += CPUSeconds() - cpu0;
    ours.bytes += got;
    dc->Close();
    if (got != sent) {
      std::fprintf(stderr, "round %d: sent %llu, received %llu\n", round, (unsigned long long)sent,
                   (unsigned long long)got);
      return 1;
    }

    auto b = RunBaseline(baseline);
    if (!b) {
      std::fprintf(stderr, "library baseline failed\n");
      return 1;
    }
    lib.bytes += b->bytes;
    lib.secs += b->bytes / (b->mbps * 1e6);
    ratios.push_back(got / secs / 1e6 / b->mbps);
  }
  std::sort(ratios.begin(), ratios.end());
  const double ratio = (ratios[(kRounds - 1) / 2] + ratios[kRounds / 2]) / 2;
  const double oursRate = ours.bytes / ours.secs / 1e6, libRate = lib.bytes / lib.secs / 1e6;
  std::printf("bench: webrtc_dc_throughput %.1f MB/s\n", oursRate);
  std::printf("bench: webrtc_dc_bytes %llu bytes\n", static_cast<unsigned long long>(ours.bytes));
  std::printf("bench: webrtc_dc_pauses %llu count\n", static_cast<unsigned long long>(ours.pauses));
  std::printf("bench: webrtc_dc_cpu %.0f %%\n", 100.0 * ours.cpu / ours.secs);
  std::printf("bench: webrtc_dc_cpu_per_gb %.2f s\n", ours.cpu / (ours.bytes / 1e9));
  std::printf("bench: webrtc_dc_library_throughput %.1f MB/s\n", libRate);
  std::printf("bench: webrtc_dc_ratio_library %.3f x\n", ratio);
  p.a->Close();
  p.b->Close();
  return 0;
}
