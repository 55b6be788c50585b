#include "platform/webrtc/sctp_drain.h"

#include <unordered_set>
#include <vector>

#include "api/units/time_delta.h"
#include "media/sctp/dcsctp_transport.h"
#include "net/dcsctp/public/dcsctp_socket.h"
#include "net/dcsctp/public/dcsctp_socket_factory.h"
#include "system_wrappers/include/clock.h"

namespace webrtc::impl {

StreamQueues::Counts StreamQueues::Of(uint16_t sid) const {
  std::lock_guard lk(mu_);
  auto it = counts_.find(sid);
  return it == counts_.end() ? Counts{} : it->second;
}

void StreamQueues::Watch(uint16_t sid, const void* owner, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  watch_[sid] = Watcher{owner, std::move(fn)};
}

void StreamQueues::Unwatch(uint16_t sid, const void* owner) {
  std::function<void()> drop;  // released outside the lock
  std::lock_guard lk(mu_);
  auto it = watch_.find(sid);
  if (it != watch_.end() && it->second.owner == owner) {
    drop = std::move(it->second.fn);
    watch_.erase(it);
  }
}

void StreamQueues::Publish(uint16_t sid, Counts c) {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    Counts& cur = counts_[sid];
    const bool moved = c.on_wire > cur.on_wire;
    cur = c;
    if (!moved) return;
    if (auto it = watch_.find(sid); it != watch_.end()) fn = it->second.fn;
  }
  if (fn) fn();
}

std::shared_ptr<StreamQueues> SctpRegistry::Find(const cricket::SctpTransportInternal* t) {
  std::lock_guard lk(mu_);
  auto it = by_transport_.find(t);
  return it == by_transport_.end() ? nullptr : it->second.lock();
}

void SctpRegistry::Add(const cricket::SctpTransportInternal* t, std::shared_ptr<StreamQueues> q) {
  std::lock_guard lk(mu_);
  std::erase_if(by_transport_, [](const auto& e) { return e.second.expired(); });
  by_transport_[t] = q;  // a transport at a reused address replaces the old one's entry
}

namespace {

using dcsctp::StreamID;
using SteadyClock = std::chrono::steady_clock;

// The socket's callbacks, passed through to the transport, noting the
// streams the peer has sent on: its channel-open message (when it opened the
// channel) or its acknowledgement (when we did), or any message. A peer
// whose channel is not open yet when the reset arrives drops the messages it
// already received, so a stream we opened is reset only once the peer is
// known to have it open.
class Heard final : public dcsctp::DcSctpSocketCallbacks {
 public:
  explicit Heard(dcsctp::DcSctpSocketCallbacks& in) : in_(in) {}
  bool From(StreamID sid) const { return streams_.contains(sid.value()); }

  dcsctp::SendPacketStatus SendPacketWithStatus(rtc::ArrayView<const uint8_t> data) override {
    return in_.SendPacketWithStatus(data);
  }
  std::unique_ptr<dcsctp::Timeout> CreateTimeout(TaskQueueBase::DelayPrecision p) override {
    return in_.CreateTimeout(p);
  }
  dcsctp::TimeMs TimeMillis() override { return in_.TimeMillis(); }
  uint32_t GetRandomInt(uint32_t low, uint32_t high) override { return in_.GetRandomInt(low, high); }
  void OnMessageReceived(dcsctp::DcSctpMessage m) override {
    streams_.insert(m.stream_id().value());
    in_.OnMessageReceived(std::move(m));
  }
  void OnError(dcsctp::ErrorKind e, absl::string_view m) override { in_.OnError(e, m); }
  void OnAborted(dcsctp::ErrorKind e, absl::string_view m) override { in_.OnAborted(e, m); }
  void OnConnected() override { in_.OnConnected(); }
  void OnClosed() override { in_.OnClosed(); }
  void OnConnectionRestarted() override { in_.OnConnectionRestarted(); }
  void OnStreamsResetFailed(rtc::ArrayView<const StreamID> s, absl::string_view reason) override {
    in_.OnStreamsResetFailed(s, reason);
  }
  // The stream number is free for a new channel once our side is reset.
  void OnStreamsResetPerformed(rtc::ArrayView<const StreamID> s) override {
    for (StreamID sid : s) streams_.erase(sid.value());
    in_.OnStreamsResetPerformed(s);
  }
  void OnIncomingStreamsReset(rtc::ArrayView<const StreamID> s) override { in_.OnIncomingStreamsReset(s); }
  void OnBufferedAmountLow(StreamID sid) override { in_.OnBufferedAmountLow(sid); }
  void OnTotalBufferedAmountLow() override { in_.OnTotalBufferedAmountLow(); }
  void OnLifecycleMessageFullySent(dcsctp::LifecycleId id) override { in_.OnLifecycleMessageFullySent(id); }
  void OnLifecycleMessageExpired(dcsctp::LifecycleId id, bool maybe_delivered) override {
    in_.OnLifecycleMessageExpired(id, maybe_delivered);
  }
  void OnLifecycleMessageDelivered(dcsctp::LifecycleId id) override { in_.OnLifecycleMessageDelivered(id); }
  void OnLifecycleEnd(dcsctp::LifecycleId id) override { in_.OnLifecycleEnd(id); }

 private:
  dcsctp::DcSctpSocketCallbacks& in_;
  std::unordered_set<uint16_t> streams_;
};

// The stack's socket with every call passed through. After each call that
// may have moved data (a received packet, a timer, a send) it reads the
// queues of the streams that held data, publishes how much has left them,
// and performs the resets that were waiting for them.
class DrainSocket final : public dcsctp::DcSctpSocketInterface {
 public:
  DrainSocket(absl::string_view log_prefix, dcsctp::DcSctpSocketCallbacks& callbacks,
              std::unique_ptr<dcsctp::PacketObserver> packet_observer, const dcsctp::DcSctpOptions& options,
              std::shared_ptr<StreamQueues> q, rtc::Thread* network)
      : heard_(callbacks),
        s_(dcsctp::DcSctpSocketFactory().Create(log_prefix, heard_, std::move(packet_observer), options)),
        q_(std::move(q)),
        network_(network) {}
  // Whatever is still queued goes with the socket.
  ~DrainSocket() override {
    for (auto& [sid, n] : handed_) q_->Publish(sid, {n, n});
  }

  void ReceivePacket(rtc::ArrayView<const uint8_t> data) override {
    s_->ReceivePacket(data);
    Refresh();
  }
  void HandleTimeout(dcsctp::TimeoutID id) override {
    s_->HandleTimeout(id);
    Refresh();
  }
  void Connect() override { s_->Connect(); }
  void RestoreFromState(const dcsctp::DcSctpSocketHandoverState& st) override { s_->RestoreFromState(st); }
  // A graceful shutdown sends every queue out first; the streams end with it.
  void Shutdown() override {
    deferred_.clear();
    s_->Shutdown();
  }
  void Close() override {
    deferred_.clear();
    s_->Close();
    Refresh();
  }
  dcsctp::SocketState state() const override { return s_->state(); }
  const dcsctp::DcSctpOptions& options() const override { return s_->options(); }
  void SetMaxMessageSize(size_t n) override { s_->SetMaxMessageSize(n); }
  void SetStreamPriority(StreamID sid, dcsctp::StreamPriority p) override { s_->SetStreamPriority(sid, p); }
  dcsctp::StreamPriority GetStreamPriority(StreamID sid) const override { return s_->GetStreamPriority(sid); }

  dcsctp::SendStatus Send(dcsctp::DcSctpMessage m, const dcsctp::SendOptions& o) override {
    const uint16_t sid = m.stream_id().value();
    const uint64_t n = m.payload().size();
    auto st = s_->Send(std::move(m), o);
    if (st == dcsctp::SendStatus::kSuccess) {
      handed_[sid] += n;
      active_.insert(sid);
    }
    Refresh();
    return st;
  }

  dcsctp::ResetStreamsStatus ResetStreams(rtc::ArrayView<const StreamID> streams) override {
    if (s_->state() != dcsctp::SocketState::kConnected) return s_->ResetStreams(streams);
    std::vector<StreamID> now;
    for (StreamID sid : streams) {
      if (Drained(sid)) {
        now.push_back(sid);
      } else {
        deferred_[sid.value()] = Waiting{s_->buffered_amount(sid), SteadyClock::now()};
      }
    }
    if (!deferred_.empty()) ArmTimer();
    if (now.empty()) return dcsctp::ResetStreamsStatus::kPerformed;
    return s_->ResetStreams(now);
  }

  size_t buffered_amount(StreamID sid) const override { return s_->buffered_amount(sid); }
  size_t buffered_amount_low_threshold(StreamID sid) const override { return s_->buffered_amount_low_threshold(sid); }
  void SetBufferedAmountLowThreshold(StreamID sid, size_t n) override { s_->SetBufferedAmountLowThreshold(sid, n); }
  absl::optional<dcsctp::Metrics> GetMetrics() const override { return s_->GetMetrics(); }
  dcsctp::HandoverReadinessStatus GetHandoverReadiness() const override { return s_->GetHandoverReadiness(); }
  absl::optional<dcsctp::DcSctpSocketHandoverState> GetHandoverStateAndClose() override {
    deferred_.clear();
    return s_->GetHandoverStateAndClose();
  }

 private:
  struct Waiting {
    size_t queued = 0;
    SteadyClock::time_point moved;  // when the queue last shrank
  };

  bool Drained(StreamID sid) const { return s_->buffered_amount(sid) == 0 && heard_.From(sid); }

  void Refresh() {
    for (auto it = active_.begin(); it != active_.end();) {
      const uint64_t queued = s_->buffered_amount(StreamID(*it));
      const uint64_t handed = handed_[*it];
      q_->Publish(*it, {handed, handed - queued});
      it = queued == 0 ? active_.erase(it) : std::next(it);
    }
    if (deferred_.empty()) return;
    std::vector<StreamID> ready;
    const auto now = SteadyClock::now();
    for (auto it = deferred_.begin(); it != deferred_.end();) {
      const size_t n = s_->buffered_amount(StreamID(it->first));
      if (n < it->second.queued) it->second = Waiting{n, now};
      if (Drained(StreamID(it->first)) || now - it->second.moved >= kCloseDrainStall) {
        ready.push_back(StreamID(it->first));
        it = deferred_.erase(it);
      } else {
        ++it;
      }
    }
    // The socket's callbacks are deferred to the end of its calls, so this
    // call does not come back into this object while it is iterating.
    if (!ready.empty()) (void)s_->ResetStreams(ready);  // its result reaches the transport's callbacks
  }

  // While resets wait, the queues are also read on a timer: a stalled
  // association makes no calls that would notice the stall limit.
  void ArmTimer() {
    if (timer_armed_) return;
    timer_armed_ = true;
    network_->PostDelayedTask(
        [this, alive = std::weak_ptr<int>(alive_)] {
          if (alive.expired()) return;
          timer_armed_ = false;
          Refresh();
          if (!deferred_.empty()) ArmTimer();
        },
        TimeDelta::Millis(250));
  }

  Heard heard_;  // outlives the socket, which calls it
  std::unique_ptr<dcsctp::DcSctpSocketInterface> s_;
  std::shared_ptr<StreamQueues> q_;
  rtc::Thread* network_;
  std::unordered_map<uint16_t, uint64_t> handed_;  // bytes accepted per stream, ever
  std::unordered_set<uint16_t> active_;            // streams that held data at the last look
  std::unordered_map<uint16_t, Waiting> deferred_;
  bool timer_armed_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class DrainSocketFactory final : public dcsctp::DcSctpSocketFactory {
 public:
  DrainSocketFactory(std::shared_ptr<StreamQueues> q, rtc::Thread* network) : q_(std::move(q)), network_(network) {}
  std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(absl::string_view log_prefix,
                                                        dcsctp::DcSctpSocketCallbacks& callbacks,
                                                        std::unique_ptr<dcsctp::PacketObserver> packet_observer,
                                                        const dcsctp::DcSctpOptions& options) override {
    return std::make_unique<DrainSocket>(log_prefix, callbacks, std::move(packet_observer), options, q_, network_);
  }

 private:
  std::shared_ptr<StreamQueues> q_;
  rtc::Thread* network_;
};

}  // namespace

std::unique_ptr<cricket::SctpTransportInternal> DrainingSctpFactory::CreateSctpTransport(
    rtc::PacketTransportInternal* t) {
  auto q = std::make_shared<StreamQueues>();
  auto tr = std::make_unique<DcSctpTransport>(network_, t, Clock::GetRealTimeClock(),
                                              std::make_unique<DrainSocketFactory>(q, network_));
  registry_->Add(tr.get(), std::move(q));
  return tr;
}

}  // namespace webrtc::impl
