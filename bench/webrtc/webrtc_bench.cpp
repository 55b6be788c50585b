// Data channels on loopback between two peer connections of one process:
// time from offer to open channel, and the throughput of one channel paced
// the way a file stream is (16 KiB messages, pause above 1 MiB buffered,
// resume at 256 KiB), with the CPU it takes.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/webrtc/webrtc.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMsg = 16384;
constexpr uint64_t kPauseAbove = 1 << 20, kLow = 256 << 10;
constexpr uint64_t kTotal = 512ull << 20;  // bytes per throughput run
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

  // One paced channel.
  Pair p;
  if (!Connect(**api, p, "file:bench")) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  std::mutex mu;
  std::condition_variable cv;
  uint64_t received = 0;
  // The run uses a second channel on the connected pair, so the receiver's
  // counter is in place before its first byte.
  p.b->OnDataChannel([&](webrtc::DataChanPtr dc) {
    dc->OnMessage([&](std::span<const uint8_t> m, bool) {
      std::lock_guard lk(mu);
      received += m.size();
      cv.notify_all();
    });
  });
  auto run = p.a->CreateDataChannel("file:run");
  if (!run) return 1;
  webrtc::DataChanPtr dc = *run;
  Flag open, wake;
  dc->OnOpen([&] { open.Raise(); });
  dc->SetBufferedAmountLowThreshold(kLow);
  dc->OnBufferedAmountLow([&] { wake.Raise(); });
  if (!open.Take(10s)) return 1;

  std::vector<uint8_t> msg(kMsg, 0x5a);
  uint64_t sent = 0, pauses = 0;
  const double cpu0 = CPUSeconds();
  const auto t0 = Clock::now();
  while (sent < kTotal && Clock::now() - t0 < kRunLimit) {
    if (dc->BufferedAmount() > kPauseAbove) {
      ++pauses;
      if (!wake.Take(10s)) break;
    }
    if (!dc->Send(msg)) break;
    sent += kMsg;
  }
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 30s, [&] { return received >= sent; });
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CPUSeconds() - cpu0;
  std::printf("bench: webrtc_dc_throughput %.1f MB/s\n", received / secs / 1e6);
  std::printf("bench: webrtc_dc_bytes %llu bytes\n", static_cast<unsigned long long>(received));
  std::printf("bench: webrtc_dc_pauses %llu count\n", static_cast<unsigned long long>(pauses));
  std::printf("bench: webrtc_dc_cpu %.0f %%\n", 100.0 * cpu / secs);
  std::printf("bench: webrtc_dc_cpu_per_gb %.2f s\n", cpu / (received / 1e9));
  p.a->Close();
  p.b->Close();
  return received == sent ? 0 : 1;
}
