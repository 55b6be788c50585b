// Peers by public key, and the index table that maps the receiver index of
// an incoming message to its peer and keypair.
#include "platform/wgdev/device_impl.h"

namespace wgdev {

// ---- index table ----

uint32_t DeviceImpl::NewIndex(const PeerPtr& p, const KeypairPtr& kp) {
  // The lock spans both the search and the insert, so two threads cannot claim the same index.
  std::lock_guard l(idxMu_);
  for (;;) {
    uint32_t idx;
    RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&idx), 4));
    // 0 is skipped because a zero localIndex in a handshake means that it holds no index;
    // RemovePeer tests for that.
    if (idx == 0 || index_.count(idx)) continue;
    index_[idx] = IndexEntry{p, kp};
    return idx;
  }
}
// An index that was removed in the meantime stays removed: the keypair is set only on an entry
// that still exists.
void DeviceImpl::SetIndexKeypair(uint32_t idx, const KeypairPtr& kp) {
  std::lock_guard l(idxMu_);
  auto it = index_.find(idx);
  if (it != index_.end()) it->second.keypair = kp;
}
void DeviceImpl::RemoveIndex(uint32_t idx) {
  std::lock_guard l(idxMu_);
  index_.erase(idx);
}
// Returns a copy, so the caller can go on using the entry after another thread has erased it from
// the table.
std::optional<DeviceImpl::IndexEntry> DeviceImpl::LookupIndex(uint32_t idx) {
  std::lock_guard l(idxMu_);
  auto it = index_.find(idx);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// ---- peers ----

PeerPtr DeviceImpl::FindPeer(const Key& pub) {
  std::shared_lock l(peersMu_);
  auto it = byKey_.find(pub);
  return it == byKey_.end() ? nullptr : it->second;
}

// Changes peers_ and byKey_ without locking peersMu_, which FindPeer reads under a shared lock;
// the caller must hold it exclusively.
PeerPtr DeviceImpl::NewPeer(const Key& pub) {
  auto p = std::make_shared<Peer>();
  p->publicKey = pub;
  p->cookie.Init(pub);
  {
    std::shared_lock l(keyMu_);
    if (havePriv_) p->staticStaticOK = Dh(priv_, pub, &p->staticStatic);
  }
  peers_.push_back(p);
  byKey_[pub] = p;
  return p;
}

void DeviceImpl::RemovePeer(const PeerPtr& p) {
  // Set first, because other threads may still hold this peer; the send and receive paths test the
  // flag under p->mu and drop their packet.
  p->removed = true;
  allowed_.RemoveByPeer(p.get());
  {
    std::lock_guard l(p->mu);
    ExpireKeypairs(*p);
    if (p->hs.localIndex) RemoveIndex(p->hs.localIndex);
    p->hs.Clear();
    p->staged.clear();
    p->timers = Timers{};
  }
  byKey_.erase(p->publicKey);
  std::erase(peers_, p);
}

// The caller holds p.mu. Each index is removed before its pointer is reset, since the index is
// read from the keypair.
void DeviceImpl::ExpireKeypairs(Peer& p) {
  for (KeypairPtr* k : {&p.current, &p.previous, &p.next}) {
    if (*k) RemoveIndex((*k)->localIndex);
    k->reset();
  }
}

}  // namespace wgdev
