// The pacer spreads a burst at its rate, keeps the order of what it takes,
// and sends everything that waits when it stops.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/wgdev/pacer.h"

namespace wgdev {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records what leaves: each packet's first 4 bytes number it.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> order;
  Clock::time_point first{}, last{};

  Pacer::Release Fn() {
    return [this](std::vector<std::vector<uint8_t>>& packets) {
      std::lock_guard l(mu);
      auto now = Clock::now();
      for (auto& p : packets) {
        uint32_t n;
        std::memcpy(&n, p.data(), 4);
        if (order.empty()) first = now;
        order.push_back(n);
        last = now;
      }
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n, Clock::duration d) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return order.size() >= n; });
  }
};

std::vector<uint8_t> Packet(uint32_t n, size_t size = 1400) {
  std::vector<uint8_t> p(size);
  std::memcpy(p.data(), &n, 4);
  return p;
}

TEST(Pacer, WithoutARateTheCallerSends) {
  Sink sink;
  Pacer p(sink.Fn());
  EXPECT_FALSE(p.Offer(Packet(1)));
  EXPECT_EQ(p.Queued(), 0u);
  EXPECT_TRUE(sink.order.empty());
}

TEST(Pacer, SpreadsABurstAtItsRateInOrder) {
  Sink sink;
  Pacer p(sink.Fn());
  const double rate = 2e6;  // 2 MB/s: 100 packets of 1400 bytes take 70 ms
  p.SetRate(rate);
  const uint32_t n = 100;
  for (uint32_t i = 0; i < n; i++) EXPECT_TRUE(p.Offer(Packet(i)));
  EXPECT_GT(p.Queued(), 0u);
  ASSERT_TRUE(sink.WaitFor(n, 10s));
  std::lock_guard l(sink.mu);
  for (uint32_t i = 0; i < n; i++) ASSERT_EQ(sink.order[i], i);
  // At most a burst leaves before the rate applies; the rest cannot leave
  // sooner than the rate allows (a lower bound: a busy machine only adds).
  double floor = (double(n * 1400) - double(Pacer::Burst(rate)) - 1400) / rate;
  EXPECT_GE(std::chrono::duration<double>(sink.last - sink.first).count(), floor * 0.99);
}

TEST(Pacer, PollFromOtherThreadsKeepsTheOrder) {
  Sink sink;
  Pacer p(sink.Fn());
  p.SetRate(50e6);
  const uint32_t n = 3000;
  std::atomic<bool> done{false};
  std::thread poller([&] {
    while (!done) p.Poll();
  });
  for (uint32_t i = 0; i < n; i++) {
    EXPECT_TRUE(p.Offer(Packet(i, 200)));
    p.Poll();
  }
  ASSERT_TRUE(sink.WaitFor(n, 20s));
  done = true;
  poller.join();
  std::lock_guard l(sink.mu);
  for (uint32_t i = 0; i < n; i++) ASSERT_EQ(sink.order[i], i);
}

TEST(Pacer, NumbersTellWhenAPacketLeft) {
  Sink sink;
  Pacer p(sink.Fn());
  // 1400 bytes per 140 ms: the last leaves a second after the first, so a
  // test thread held up on a busy machine still finds it waiting.
  p.SetRate(1e4);
  auto before = Clock::now();
  for (uint32_t i = 0; i < 10; i++) ASSERT_TRUE(p.Offer(Packet(i)));
  uint64_t last = p.Queued();
  ASSERT_EQ(last, 10u);
  EXPECT_FALSE(p.Departed(last)) << "still waiting";
  ASSERT_TRUE(sink.WaitFor(10, 10s));
  for (auto until = Clock::now() + 10s; !p.Departed(last) && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  auto at = p.Departed(last);
  ASSERT_TRUE(at);
  EXPECT_GE(*at, before);
  EXPECT_LE(*p.Departed(1), *at);
  EXPECT_FALSE(p.Departed(11)) << "never taken";
  EXPECT_EQ(p.Queued(), 0u);
}

TEST(Pacer, StopSendsWhatWaits) {
  Sink sink;
  Pacer p(sink.Fn());
  p.SetRate(1000);  // a packet per 1.4 s: nothing would leave in time
  for (uint32_t i = 0; i < 20; i++) ASSERT_TRUE(p.Offer(Packet(i)));
  p.Stop();
  std::lock_guard l(sink.mu);
  EXPECT_EQ(sink.order.size(), 20u);
  EXPECT_FALSE(p.Offer(Packet(99))) << "after Stop the caller sends";
}

}  // namespace
}  // namespace wgdev
