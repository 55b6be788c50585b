#include "platform/wgdev/flow.h"

#include <algorithm>

namespace wgdev {
namespace {

// The shortest round trip is forgotten after this long, so a path that got
// longer (a route change) is not taken for a queue forever.
constexpr std::chrono::seconds kMinRttWindow{10};

bool SeqAtOrAfter(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }

double Seconds(FlowClock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

bool FlowControl::OnSend(uint32_t sndNxt, FlowClock::time_point now) {
  if (sampling_) return false;
  sampling_ = true;
  sampleSeq_ = sndNxt;
  sampleStart_ = now;
  sampleAckKnown_ = ackKnown_;
  sampleAck_ = acked_;
  return true;
}

bool FlowControl::OnAck(uint32_t lastAck, FlowClock::time_point now, std::optional<FlowClock::time_point> departed) {
  if (!ackKnown_ || SeqAtOrAfter(lastAck, acked_)) acked_ = lastAck;
  ackKnown_ = true;
  if (!sampling_ || !SeqAtOrAfter(lastAck, sampleSeq_)) return false;
  sampling_ = false;
  // Everything acknowledged during the sample was in flight when it
  // started (later data is acknowledged after the sampled segment), so the
  // rate never exceeds what was in flight over the round trip: a burst of
  // acknowledgements after a pause does not inflate it. The whole sample
  // counts, time in the pacer included, which errs on the low side.
  if (sampleAckKnown_ && now > sampleStart_) {
    rates_[rateNext_] = double(lastAck - sampleAck_) / Seconds(now - sampleStart_);
    rateNext_ = (rateNext_ + 1) % rates_.size();
  }
  auto rtt = now - std::max(sampleStart_, departed.value_or(sampleStart_));
  if (rtt <= FlowClock::duration::zero()) return false;
  srtt_ = srtt_ ? (*srtt_ * 7 + rtt) / 8 : rtt;
  if (!minRtt_ || rtt <= *minRtt_ || now - minAt_ > kMinRttWindow) {
    minRtt_ = rtt;
    minAt_ = now;
  }
  std::rotate(recent_.rbegin(), recent_.rbegin() + 1, recent_.rend());
  recent_[0] = rtt;
  recentN_ = std::min<int>(recentN_ + 1, int(recent_.size()));
  return true;
}

double FlowControl::PacingRate(uint32_t window, bool slowStart) const {
  if (!srtt_) return 0;
  double gain = slowStart ? 2.0 : 1.25;
  return gain * double(window) / Seconds(*srtt_);
}

std::optional<uint32_t> FlowControl::WindowLimit(uint32_t window, bool slowStart) const {
  if (!minRtt_ || recentN_ == 0) return std::nullopt;
  FlowClock::duration rtt = recent_[0];
  if (!slowStart) rtt = *std::min_element(recent_.begin(), recent_.begin() + recentN_);
  if (rtt <= *minRtt_) return std::nullopt;
  double queued = double(window) * Seconds(rtt - *minRtt_) / Seconds(rtt);
  if (queued <= kQueueLimit) return std::nullopt;
  return uint32_t(double(window) - (queued - kQueueLimit));
}

double FlowControl::DeliveryRate() const { return *std::max_element(rates_.begin(), rates_.end()); }

std::optional<uint32_t> FlowControl::InflightLimit(bool slowStart) const {
  double rate = DeliveryRate();
  if (!minRtt_ || rate <= 0) return std::nullopt;
  double gain = slowStart ? 2.0 : 1.25;
  return uint32_t(std::min(gain * rate * Seconds(*minRtt_) + kQueueLimit, double(UINT32_MAX)));
}

FlowClock::duration FlowControl::ProbeTimeout(bool lone) const {
  FlowClock::duration pto = srtt_ ? *srtt_ * 2 : FlowClock::duration(std::chrono::milliseconds(200));
  pto = std::max<FlowClock::duration>(pto, kMinProbe);
  if (lone) pto += kDelayedAck;
  return pto;
}

}  // namespace wgdev
