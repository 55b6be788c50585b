/*
 * Ring and subscriber queues live in one mutex-guarded state: emit appends to the ring and offers
 * to the queues, and recent copies the ring out. A cancel function holds that state only weakly,
 * so it may run after the Events object is gone.
 */
#include "chain/events.h"

#include <algorithm>

#include "base/encoding.h"

namespace chain {

Events::Events() : st_(std::make_shared<state>()) {}

Events::~Events() {
  std::lock_guard lk(st_->mu);
  for (auto& q : st_->subs) q.Close();
  st_->subs.clear();
}

void Events::emit(base::SysTime at, std::string_view kind, std::string_view domain, std::string_view detail) {
  Event ev{at, std::string(kind), std::string(domain), std::string(detail)};
  // One lock spans the append and the offers, so concurrent emitters reach each queue in ring
  // order.
  std::lock_guard lk(st_->mu);
  st_->ring.push_back(ev);
  while (st_->ring.size() > kRing) st_->ring.pop_front();
  for (auto& q : st_->subs) (void)q.TrySend(ev);  // a full queue misses it; recent() still has it
}

std::vector<Event> Events::recent() const {
  std::lock_guard lk(st_->mu);
  return {st_->ring.begin(), st_->ring.end()};
}

Subscription Events::subscribe() {
  base::Chan<Event> q(kQueue);
  {
    std::lock_guard lk(st_->mu);
    st_->subs.push_back(q);
  }
  std::weak_ptr<state> weak = st_;
  return Subscription{q, [weak, q] {
                        auto st = weak.lock();
                        if (!st) return;
                        std::lock_guard lk(st->mu);
                        // A second call finds no match and returns before closing again.
                        auto it = std::find(st->subs.begin(), st->subs.end(), q);
                        if (it == st->subs.end()) return;
                        st->subs.erase(it);
                        q.Close();
                      }};
}

std::string fingerprint(std::span<const uint8_t> b) { return base::HexEncode(b.first(std::min<size_t>(b.size(), 8))); }

std::string keyFingerprint(std::string_view key) {
  auto b = base::Base64Decode(key);
  // Seven decoded bytes fall through to the text form; eight or more give 16 hex digits.
  if (b && b->size() >= 8) return fingerprint(*b);
  return std::string(key.substr(0, 12));
}

}  // namespace chain
