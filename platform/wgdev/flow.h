// What the tunnel's TCP sender learns from the path beyond lwIP's own
// congestion control, which counts time in timer ticks and reacts to loss
// only: round-trip times measured to the microsecond, a pacing rate that
// spreads each window over a round trip, a limit on the bytes a path may hold
// in its queues (a peer's UDP socket buffer is small, and a burst that
// overflows it costs a loss per datagram), and when to probe for a lost tail.
//
// One FlowControl per connection, fed by the stack under its core lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace wgdev {

using FlowClock = std::chrono::steady_clock;

class FlowControl {
 public:
  // Bytes a path may keep queued before the sender holds its window back:
  // about 45 full datagrams, well below what a default UDP receive buffer
  // (208 KiB of kernel accounting, ~90 datagrams) takes before it drops.
  static constexpr uint32_t kQueueLimit = 64 * 1024;
  // No probe sooner than this after the last progress, however short the
  // round trip: a kernel receiver may hold an acknowledgement 40 ms, and a
  // busy machine delays them by milliseconds more.
  static constexpr std::chrono::milliseconds kMinProbe{50};
  // A receiver may hold the acknowledgement of a lone segment this long.
  static constexpr std::chrono::milliseconds kDelayedAck{40};

  // New data was sent: sndNxt is the sequence after it. Starts a round-trip
  // sample when none is running, and returns true when it did.
  bool OnSend(uint32_t sndNxt, FlowClock::time_point now);

  // An acknowledgement moved the cumulative point to lastAck. `departed` is
  // when the sampled segment really left, if it waited after OnSend (in a
  // pacer). Returns true when it ended a round-trip sample (a new estimate
  // is ready).
  bool OnAck(uint32_t lastAck, FlowClock::time_point now, std::optional<FlowClock::time_point> departed = std::nullopt);

  // Any transmission of data already sent once spoils the sample running
  // over it (its acknowledgement may answer either copy).
  void OnRetransmit() { sampling_ = false; }

  std::optional<FlowClock::duration> SmoothedRtt() const { return srtt_; }
  std::optional<FlowClock::duration> MinRtt() const { return minRtt_; }

  // Bytes per second to pace a window of `window` bytes at: the window over
  // one round trip, with room to grow (twice while the window still doubles
  // each round trip, a quarter more after). 0 until a round trip is known.
  double PacingRate(uint32_t window, bool slowStart) const;

  // The largest congestion window that keeps the path's queues under
  // kQueueLimit, judged by how far recent round trips exceed the shortest
  // one seen (Vegas's estimate: window * (rtt - min) / rtt is the part of
  // the window waiting in queues). Only a window above it is limited.
  // Growing windows are judged by the latest sample, so slow start ends
  // before it overflows a buffer; steady ones by the best of the last three,
  // so one late acknowledgement does not shrink them.
  std::optional<uint32_t> WindowLimit(uint32_t window, bool slowStart) const;

  // The most bytes to keep in flight: what the path delivers in its shortest
  // round trip (at the best rate of the recent samples), with room to grow
  // (twice while the window still doubles each round trip, a quarter more
  // after), plus kQueueLimit. A peer that stops reading for a moment (a
  // userspace peer on a busy machine) then finds at most that much waiting
  // in its socket buffer, not a whole congestion window: everything beyond
  // the path's own capacity is queued there. nullopt until a rate is known.
  std::optional<uint32_t> InflightLimit(bool slowStart) const;

  // The best delivery rate of the recent samples, bytes per second (0 until
  // one is measured).
  double DeliveryRate() const;

  // How long after `since` (the last progress or new data) to probe for a
  // lost tail; `lone` when one segment is in flight (its acknowledgement may
  // be delayed).
  FlowClock::duration ProbeTimeout(bool lone) const;

 private:
  bool sampling_ = false;
  uint32_t sampleSeq_ = 0;
  FlowClock::time_point sampleStart_{};
  std::optional<FlowClock::duration> srtt_, minRtt_;
  FlowClock::time_point minAt_{};
  std::array<FlowClock::duration, 3> recent_{};
  int recentN_ = 0;
  // The cumulative acknowledgement at the last look (ackKnown_ once there
  // was one), at the start of the running sample, and the delivery rates of
  // the last samples (bytes acknowledged over the sample's round trip).
  bool ackKnown_ = false, sampleAckKnown_ = false;
  uint32_t acked_ = 0, sampleAck_ = 0;
  std::array<double, 10> rates_{};
  size_t rateNext_ = 0;
};

}  // namespace wgdev
