// What the sender concludes from acknowledgements: round-trip samples, the
// window a path's queues allow, the pacing rate and when to probe a tail.
#include <gtest/gtest.h>

#include "platform/wgdev/flow.h"

namespace wgdev {
namespace {

using namespace std::chrono_literals;

const FlowClock::time_point t0 = FlowClock::now();

// One round trip of `rtt` for the segment ending at `seq`.
void Sample(FlowControl& f, uint32_t seq, FlowClock::time_point start, FlowClock::duration rtt) {
  ASSERT_TRUE(f.OnSend(seq, start));
  ASSERT_TRUE(f.OnAck(seq, start + rtt));
}

TEST(FlowControl, SampleEndsOnlyWhenTheSampledSegmentIsAcknowledged) {
  FlowControl f;
  EXPECT_TRUE(f.OnSend(5000, t0));
  EXPECT_FALSE(f.OnSend(9000, t0 + 1ms)) << "one sample at a time";
  EXPECT_FALSE(f.OnAck(4999, t0 + 5ms));
  EXPECT_FALSE(f.SmoothedRtt());
  EXPECT_TRUE(f.OnAck(5000, t0 + 10ms));
  EXPECT_EQ(*f.SmoothedRtt(), 10ms);
  EXPECT_EQ(*f.MinRtt(), 10ms);
  // Sequence numbers wrap.
  EXPECT_TRUE(f.OnSend(100, t0 + 20ms));
  EXPECT_FALSE(f.OnAck(0xfffffff0u, t0 + 25ms));
  EXPECT_TRUE(f.OnAck(200, t0 + 40ms));
  EXPECT_EQ(*f.MinRtt(), 10ms);
  EXPECT_GT(*f.SmoothedRtt(), 10ms);
}

TEST(FlowControl, RoundTripStartsWhenTheSegmentLeft) {
  FlowControl f;
  ASSERT_TRUE(f.OnSend(1000, t0));
  // It waited 15 ms in the pacer: the path took 5 ms, not 20.
  ASSERT_TRUE(f.OnAck(1000, t0 + 20ms, t0 + 15ms));
  EXPECT_EQ(*f.SmoothedRtt(), 5ms);

  // An answer before the estimated departure says nothing.
  FlowControl g;
  ASSERT_TRUE(g.OnSend(1000, t0));
  EXPECT_FALSE(g.OnAck(1000, t0 + 2ms, t0 + 3ms));
  EXPECT_FALSE(g.SmoothedRtt());
}

TEST(FlowControl, RetransmissionSpoilsTheRunningSample) {
  FlowControl f;
  ASSERT_TRUE(f.OnSend(1000, t0));
  f.OnRetransmit();
  EXPECT_FALSE(f.OnAck(1000, t0 + 300ms)) << "the acknowledgement may answer the copy";
  EXPECT_FALSE(f.SmoothedRtt());
  EXPECT_TRUE(f.OnSend(2000, t0 + 300ms)) << "the next send starts a fresh sample";
}

TEST(FlowControl, WindowLimitKeepsQueuesShort) {
  struct Case {
    const char* name;
    std::vector<int> rttsMs;  // samples in order; the first sets the shortest
    uint32_t window;
    bool slowStart;
    std::optional<uint32_t> limit;
  };
  const uint32_t q = FlowControl::kQueueLimit;
  const std::vector<Case> cases = {
      {"no queue", {20, 20, 20}, 4 << 20, false, std::nullopt},
      // 1 MiB over 30 ms against 20: a third of it waits in queues.
      {"queue beyond the limit", {20, 30, 30, 30}, 3 << 20, false, (3u << 20) - ((1u << 20) - q)},
      {"small window, long queue time", {20, 40}, q, true, std::nullopt},
      // One late acknowledgement does not shrink a steady window...
      {"one spike, steady", {20, 21, 21, 40}, 1 << 20, false, std::nullopt},
      // ...but a window still doubling is judged by the latest sample.
      {"one spike, slow start", {20, 21, 21, 40}, 2 << 20, true, (2u << 20) - ((1u << 20) - q)},
  };
  for (const auto& c : cases) {
    FlowControl f;
    auto t = t0;
    uint32_t seq = 0;
    for (int ms : c.rttsMs) {
      seq += 1000;
      Sample(f, seq, t, std::chrono::milliseconds(ms));
      t += 100ms;
    }
    auto got = f.WindowLimit(c.window, c.slowStart);
    ASSERT_EQ(got.has_value(), c.limit.has_value()) << c.name;
    if (c.limit) {
      EXPECT_NEAR(double(*got), double(*c.limit), 2.0) << c.name;
    }
  }
}

// Bytes acknowledged during a round trip measure what the path delivers; the
// in-flight limit is that rate over the shortest round trip plus the queue
// allowance, so a peer that stops reading finds little waiting in its
// socket buffer on a short path, while a long path keeps its whole window.
TEST(FlowControl, InflightLimitFollowsTheDeliveredRate) {
  FlowControl f;
  EXPECT_EQ(f.DeliveryRate(), 0);
  EXPECT_FALSE(f.InflightLimit(false));
  Sample(f, 1000, t0, 1ms);
  EXPECT_FALSE(f.InflightLimit(false)) << "no acknowledgement before the first sample: no rate yet";

  // 40 kB acknowledged over a 1 ms round trip: 40 MB/s.
  Sample(f, 41000, t0 + 10ms, 1ms);
  EXPECT_NEAR(f.DeliveryRate(), 40e6, 1);
  const double q = FlowControl::kQueueLimit;
  EXPECT_NEAR(double(*f.InflightLimit(false)), 1.25 * 40e3 + q, 2);
  EXPECT_NEAR(double(*f.InflightLimit(true)), 2 * 40e3 + q, 2);

  // The peer stalled 9 ms, then acknowledged everything at once: what was
  // in flight when the sample began is all that counts, over the whole wait.
  ASSERT_TRUE(f.OnSend(81000, t0 + 20ms));
  EXPECT_FALSE(f.OnAck(41000 + 100, t0 + 29ms));
  ASSERT_TRUE(f.OnAck(81000, t0 + 30ms));
  EXPECT_NEAR(f.DeliveryRate(), 40e6, 1) << "4 MB/s over the stall does not lower the best recent rate";
  EXPECT_EQ(*f.MinRtt(), 1ms);

  // An idle sender's slow samples leave the best rate alone until they are
  // all that is left of the recent ones.
  // Ten samples are recent: the 40 MB/s one and the stall's, then 1 MB/s.
  uint32_t seq = 81000;
  for (int i = 0; i < 10; i++) {
    seq += 1000;
    Sample(f, seq, t0 + 40ms + i * 10ms, 1ms);
    EXPECT_NEAR(f.DeliveryRate(), i < 8 ? 40e6 : i < 9 ? 4e6 : 1e6, 1) << i;
  }

  // A 20 ms path delivering 50 MB/s keeps its bandwidth-delay product.
  FlowControl wan;
  ASSERT_FALSE(wan.OnAck(0, t0));
  Sample(wan, 1000000, t0, 20ms);
  EXPECT_GE(*wan.InflightLimit(false), 1250000u);
}

TEST(FlowControl, PacingAndProbeFollowTheRoundTrip) {
  FlowControl f;
  EXPECT_EQ(f.PacingRate(100000, true), 0) << "unpaced until a round trip is known";
  EXPECT_EQ(f.ProbeTimeout(false), 200ms);
  Sample(f, 1000, t0, 40ms);
  // 100 kB per 40 ms is 2.5 MB/s: twice that while doubling, 1.25 times after.
  EXPECT_NEAR(f.PacingRate(100000, true), 5e6, 1);
  EXPECT_NEAR(f.PacingRate(100000, false), 3.125e6, 1);
  EXPECT_EQ(f.ProbeTimeout(false), 80ms);
  EXPECT_EQ(f.ProbeTimeout(true), 80ms + FlowControl::kDelayedAck) << "a lone segment's answer may be delayed";

  FlowControl fast;
  Sample(fast, 1000, t0, 200us);
  EXPECT_EQ(fast.ProbeTimeout(false), FlowControl::kMinProbe) << "never sooner than the floor";
}

}  // namespace
}  // namespace wgdev
