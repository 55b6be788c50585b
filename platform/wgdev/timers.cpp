// Timers: the events that arm and clear a peer's timers, and the timer
// thread that fires them (handshake retries, keepalives, new handshakes,
// forgetting old keys).
#include <random>

#include "platform/wgdev/device_impl.h"

namespace wgdev {
namespace {

// Adds 0 to 333 ms, both ends included. The generator is per thread, so callers need no lock
// around it.
Clock::duration Jitter() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 333)(rng));
}

}  // namespace

void DeviceImpl::TimersDataSent(Peer& p) {
  // Only the first send arms the deadline. Later sends leave it alone, so steady sending cannot
  // push it back; TimersAnyReceived clears it.
  if (!p.timers.newHandshake) p.timers.newHandshake = Clock::now() + kKeepaliveTimeout + kRekeyTimeout + Jitter();
}
void DeviceImpl::TimersDataReceived(Peer& p) {
  // The first packet arms the deadline; packets arriving while it is armed only set the flag,
  // which OnTimers turns into one further round.
  if (!p.timers.sendKeepalive) {
    p.timers.sendKeepalive = Clock::now() + kKeepaliveTimeout;
  } else {
    p.timers.needAnotherKeepalive = true;
  }
}
void DeviceImpl::TimersAnySent(Peer& p) { p.timers.sendKeepalive.reset(); }
void DeviceImpl::TimersAnyReceived(Peer& p) { p.timers.newHandshake.reset(); }
void DeviceImpl::TimersTraversal(Peer& p) {
  if (p.persistentKeepalive > 0)
    p.timers.persistentKeepalive = Clock::now() + std::chrono::seconds(p.persistentKeepalive);
}
void DeviceImpl::TimersAnyTraversalAndSent(Peer& p) {
  TimersAnySent(p);
  TimersTraversal(p);
}
void DeviceImpl::TimersHandshakeInitiated(Peer& p) {
  p.timers.retransmitHandshake = Clock::now() + kRekeyTimeout + Jitter();
  timerCv_.notify_all();
}
void DeviceImpl::TimersHandshakeComplete(Peer& p) {
  p.timers.retransmitHandshake.reset();
  p.timers.handshakeAttempts = 0;
  p.timers.sentLastMinuteHandshake = false;
  p.lastHandshake = std::chrono::system_clock::now();
}
void DeviceImpl::TimersSessionDerived(Peer& p) { p.timers.zeroKeyMaterial = Clock::now() + kRejectAfterTime * 3; }

// Decides under p->mu what is due, then sends once the lock is released.
void DeviceImpl::OnTimers(const PeerPtr& p, Clock::time_point now) {
  enum { None, Retry, Keepalive, NewHs } action = None;
  bool keepalive2 = false;
  {
    std::lock_guard l(p->mu);
    if (p->removed) return;
    Timers& t = p->timers;
    // Clears a deadline as it reports it, so each arming fires once. An unset deadline is never
    // due.
    auto due = [&](std::optional<Clock::time_point>& tp) {
      if (tp && *tp <= now) {
        tp.reset();
        return true;
      }
      return false;
    };
    if (due(t.retransmitHandshake)) {
      // The count is tested before it grows: with a limit of 2, expiries at counts 0, 1 and 2
      // retry, and the one at 3 drops the staged packets.
      if (t.handshakeAttempts > kMaxTimerHandshakes) {
        p->staged.clear();
        if (!t.zeroKeyMaterial) t.zeroKeyMaterial = now + kRejectAfterTime * 3;
      } else {
        t.handshakeAttempts++;
        p->hs.lastSentHandshake.reset();
        action = Retry;
      }
    }
    if (due(t.zeroKeyMaterial)) {
      ExpireKeypairs(*p);
      if (p->hs.localIndex) RemoveIndex(p->hs.localIndex);
      p->hs.Clear();
    }
    // While a retry is chosen, due() is not called, so newHandshake stays armed for a later tick.
    if (action == None && due(t.newHandshake)) action = NewHs;
    if (due(t.sendKeepalive)) {
      keepalive2 = true;
      if (t.needAnotherKeepalive) {
        t.needAnotherKeepalive = false;
        t.sendKeepalive = now + kKeepaliveTimeout;
      }
    }
    // Shares the flag with the passive keepalive, so both falling due together send one packet.
    if (due(t.persistentKeepalive) && p->persistentKeepalive > 0) keepalive2 = true;
  }
  if (action == Retry) SendHandshakeInitiation(p, true);
  if (action == NewHs) SendHandshakeInitiation(p, false);
  if (keepalive2) SendKeepalive(p);
}

void DeviceImpl::TimerLoop() {
  for (;;) {
    {
      std::unique_lock l(timerMu_);
      timerCv_.wait_for(l, 100ms, [&] { return closed_.load(); });
      if (closed_) return;
    }
    // Works on a copy so that peersMu_ is not held during sends; OnTimers skips peers removed
    // meanwhile.
    std::vector<PeerPtr> ps;
    {
      std::shared_lock l(peersMu_);
      ps = peers_;
    }
    auto now = Clock::now();
    for (auto& p : ps) OnTimers(p, now);
  }
}

}  // namespace wgdev
