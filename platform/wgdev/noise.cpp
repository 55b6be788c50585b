// The Noise_IKpsk2 handshake: initiation, response, and the session keys.
#include <time.h>

#include <cstring>

#include "platform/wgdev/device_impl.h"

namespace wgdev {
namespace {

// Both ends hash these strings, so changing a single byte makes every handshake with other
// implementations fail.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

std::span<const uint8_t> Str(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const Hash& InitialChainKey() {
  // Computed on first use; the language makes the initialisation of a local static thread-safe.
  static const Hash h = Blake2s(Str(kConstruction));
  return h;
}
const Hash& InitialHash() {
  static const Hash h = Blake2s(InitialChainKey(), Str(kIdentifier));
  return h;
}

void MixHash(Hash& h, std::span<const uint8_t> data) { h = Blake2s(h, data); }
// The old chaining key goes in and the new one replaces it, so both ends must mix the same values
// in the same order.
void MixKey(Hash& ck, std::span<const uint8_t> data) { Kdf(ck, data, 1, &ck); }

// TAI64N, with the nanoseconds rounded down so the time of a message does not
// leak fine-grained clock state.
std::array<uint8_t, 12> Tai64n() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t secs = uint64_t(0x400000000000000aULL) + uint64_t(ts.tv_sec);
  // Clearing 24 bits leaves steps of 16,777,216 ns, about 16.8 ms: 500,000,000 becomes
  // 486,539,264. Two initiations within one step carry equal times, and ConsumeInitiation refuses
  // the second.
  uint32_t nanos = uint32_t(ts.tv_nsec) & ~uint32_t(0xffffff);
  std::array<uint8_t, 12> out{};
  // Big-endian order lets ConsumeInitiation compare times with memcmp.
  for (int i = 0; i < 8; i++) out[i] = uint8_t(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace

// Fills in the type at 0, the local index at 4, the ephemeral key at 8, the sealed static key at
// 40 and the sealed time at 88. The bytes from 116 on stay zero here.
bool DeviceImpl::CreateInitiation(const PeerPtr& pp, uint8_t* out) {
  Peer& p = *pp;
  Key priv, pub;
  {
    std::shared_lock l(keyMu_);
    if (!havePriv_) return false;
    priv = priv_;
    pub = pub_;
  }
  if (!p.staticStaticOK) return false;
  Handshake& hs = p.hs;
  // The abandoned handshake's index leaves the table before Clear, so a late response to it finds
  // no entry.
  if (hs.localIndex) RemoveIndex(hs.localIndex);
  hs.Clear();
  hs.chainKey = InitialChainKey();
  hs.hash = InitialHash();
  MixHash(hs.hash, p.publicKey);

  std::memset(out, 0, kInitiationSize);
  out[0] = kTypeInitiation;
  hs.localEphemeral = NewPrivateKey();
  Key epub;
  if (!PublicKey(hs.localEphemeral, &epub)) return false;
  std::memcpy(out + 8, epub.data(), 32);
  MixKey(hs.chainKey, epub);
  MixHash(hs.hash, epub);

  Key ss;
  if (!Dh(hs.localEphemeral, p.publicKey, &ss)) return false;
  Hash key;
  Kdf(hs.chainKey, ss, 2, &hs.chainKey, &key);
  // The counter can stay 0 because each Kdf step gives a new key that seals one message. The
  // 32-byte key and its 16-byte tag fill bytes 40 to 87, and the hash binds them to what came
  // before.
  AeadSeal(key, 0, pub, hs.hash, out + 40);
  MixHash(hs.hash, std::span<const uint8_t>(out + 40, 48));

  Kdf(hs.chainKey, p.staticStatic, 2, &hs.chainKey, &key);
  auto ts = Tai64n();
  AeadSeal(key, 0, ts, hs.hash, out + 88);
  MixHash(hs.hash, std::span<const uint8_t>(out + 88, 28));
  Wipe(key);
  Wipe(ss);
  Wipe(priv);

  // The index is allocated last, so the early returns above leave no entry behind. The null
  // keypair marks it as a handshake, which ConsumeResponse checks.
  hs.localIndex = NewIndex(pp, nullptr);
  PutLe32(out + 4, hs.localIndex);
  hs.state = HsState::InitiationCreated;
  return true;
}

// Repeats the sender's steps on local copies and changes the peer only after the last check, so a
// rejected message leaves a handshake in progress alone. The message must hold at least 116 bytes,
// since no length is passed.
PeerPtr DeviceImpl::ConsumeInitiation(const uint8_t* msg) {
  Key priv, pub;
  {
    std::shared_lock l(keyMu_);
    if (!havePriv_) return nullptr;
    priv = priv_;
    pub = pub_;
  }
  Hash hash = InitialHash();
  Hash chainKey = InitialChainKey();
  MixHash(hash, pub);
  Key e;
  std::memcpy(e.data(), msg + 8, 32);
  MixKey(chainKey, e);
  MixHash(hash, e);

  Key ss;
  if (!Dh(priv, e, &ss)) return nullptr;
  Hash key;
  Kdf(chainKey, ss, 2, &chainKey, &key);
  Key peerPub;
  bool ok = AeadOpen(key, 0, std::span<const uint8_t>(msg + 40, 48), hash, peerPub.data());
  Wipe(priv);
  if (!ok) return nullptr;
  MixHash(hash, std::span<const uint8_t>(msg + 40, 48));

  // The sender's identity is known only now, from the decrypted key. Anyone who knows our public
  // key could have sealed that part; opening the time below also needs the static-static secret.
  PeerPtr p = FindPeer(peerPub);
  if (!p) return nullptr;
  std::lock_guard l(p->mu);
  if (!p->staticStaticOK) return nullptr;
  Kdf(chainKey, p->staticStatic, 2, &chainKey, &key);
  std::array<uint8_t, 12> ts;
  if (!AeadOpen(key, 0, std::span<const uint8_t>(msg + 88, 28), hash, ts.data())) return nullptr;
  MixHash(hash, std::span<const uint8_t>(msg + 88, 28));
  Wipe(key);

  // Replayed initiations carry an old time; floods come too fast.
  Handshake& hs = p->hs;
  if (std::memcmp(ts.data(), hs.lastTimestamp.data(), 12) <= 0) return nullptr;
  auto now = Clock::now();
  // A refused initiation does not update the stored time, so it does not prolong the wait.
  if (hs.lastInitiationConsumed && now - *hs.lastInitiationConsumed < kHandshakeInitiationRate) return nullptr;

  if (hs.localIndex) RemoveIndex(hs.localIndex);
  hs.Clear();
  hs.hash = hash;
  hs.chainKey = chainKey;
  hs.remoteIndex = GetLe32(msg + 4);
  hs.remoteEphemeral = e;
  hs.lastTimestamp = ts;
  hs.lastInitiationConsumed = now;
  hs.state = HsState::InitiationConsumed;
  return p;
}

bool DeviceImpl::CreateResponse(const PeerPtr& pp, uint8_t* out) {
  Peer& p = *pp;
  Handshake& hs = p.hs;
  // The peer's lock was released when ConsumeInitiation returned, so the handshake may have been
  // replaced since; the state decides.
  if (hs.state != HsState::InitiationConsumed) return false;
  std::memset(out, 0, kResponseSize);
  out[0] = kTypeResponse;
  PutLe32(out + 8, hs.remoteIndex);

  hs.localEphemeral = NewPrivateKey();
  Key epub;
  if (!PublicKey(hs.localEphemeral, &epub)) return false;
  std::memcpy(out + 12, epub.data(), 32);
  MixHash(hs.hash, epub);
  MixKey(hs.chainKey, epub);

  Key ss;
  // The initiator's ephemeral key goes in first and its static key second; ConsumeResponse must
  // mix the two secrets in the same order.
  if (!Dh(hs.localEphemeral, hs.remoteEphemeral, &ss)) return false;
  MixKey(hs.chainKey, ss);
  if (!Dh(hs.localEphemeral, p.publicKey, &ss)) return false;
  MixKey(hs.chainKey, ss);
  Wipe(ss);

  Hash tau, key;
  Kdf(hs.chainKey, p.presharedKey, 3, &hs.chainKey, &tau, &key);
  MixHash(hs.hash, tau);
  // Nothing is encrypted, so the output is just the 16-byte tag. It shows that the responder
  // reached the same keys, preshared key included.
  AeadSeal(key, 0, {}, hs.hash, out + 44);
  MixHash(hs.hash, std::span<const uint8_t>(out + 44, 16));
  Wipe(key);
  Wipe(tau);

  hs.localIndex = NewIndex(pp, nullptr);
  PutLe32(out + 4, hs.localIndex);
  hs.state = HsState::ResponseCreated;
  return true;
}

PeerPtr DeviceImpl::ConsumeResponse(const uint8_t* msg) {
  auto entry = LookupIndex(GetLe32(msg + 8));
  // An index that already has a keypair belongs to a session, so a duplicate of an accepted
  // response stops here.
  if (!entry || !entry->peer || entry->keypair) return nullptr;
  PeerPtr p = entry->peer;
  Key priv;
  {
    std::shared_lock l(keyMu_);
    if (!havePriv_) return nullptr;
    priv = priv_;
  }
  std::lock_guard l(p->mu);
  Handshake& hs = p->hs;
  // The lookup ran without the peer's lock, so the handshake may have been restarted under another
  // index in the meantime.
  if (hs.state != HsState::InitiationCreated || hs.localIndex != GetLe32(msg + 8)) return nullptr;

  // Working on copies keeps the handshake usable for the genuine response if this one fails to
  // open.
  Hash hash = hs.hash, chainKey = hs.chainKey;
  Key e;
  std::memcpy(e.data(), msg + 12, 32);
  MixHash(hash, e);
  MixKey(chainKey, e);
  Key ss;
  if (!Dh(hs.localEphemeral, e, &ss)) return nullptr;
  MixKey(chainKey, ss);
  bool ok = Dh(priv, e, &ss);
  Wipe(priv);
  if (!ok) return nullptr;
  MixKey(chainKey, ss);
  Wipe(ss);

  Hash tau, key;
  Kdf(chainKey, p->presharedKey, 3, &chainKey, &tau, &key);
  MixHash(hash, tau);
  // The plaintext is empty; the array only supplies a valid output pointer.
  uint8_t empty[1];
  if (!AeadOpen(key, 0, std::span<const uint8_t>(msg + 44, 16), hash, empty)) return nullptr;
  MixHash(hash, std::span<const uint8_t>(msg + 44, 16));
  Wipe(key);

  hs.hash = hash;
  hs.chainKey = chainKey;
  hs.remoteIndex = GetLe32(msg + 4);
  hs.state = HsState::ResponseConsumed;
  return p;
}

void DeviceImpl::BeginSession(const PeerPtr& pp, bool initiator) {
  Peer& p = *pp;
  Handshake& hs = p.hs;
  Hash t1, t2;
  Kdf(hs.chainKey, {}, 2, &t1, &t2);
  auto kp = std::make_shared<Keypair>();
  // Both ends derive the same pair, so the roles swap it: the initiator sends with t1 and the
  // responder receives with it.
  kp->send.SetKey(initiator ? t1 : t2);
  kp->recv.SetKey(initiator ? t2 : t1);
  Wipe(t1);
  Wipe(t2);
  kp->isInitiator = initiator;
  kp->created = Clock::now();
  kp->remoteIndex = hs.remoteIndex;
  kp->localIndex = hs.localIndex;
  kp->peer = pp;
  // The same index now leads to the keypair instead of the handshake, so the number the other side
  // learned stays valid.
  SetIndexKeypair(kp->localIndex, kp);
  hs.localIndex = 0;  // now owned by the keypair
  hs.Clear();

  auto drop = [&](KeypairPtr& k) {
    if (k) RemoveIndex(k->localIndex);
    k.reset();
  };
  if (initiator) {
    // A waiting "next" is kept in preference to "current". With A previous, B current and C next,
    // a new D leaves C previous and D current; without C, B becomes previous. Dropped keypairs
    // also lose their table entries.
    if (p.next) {
      drop(p.previous);
      p.previous = std::move(p.next);
      drop(p.current);
    } else {
      drop(p.previous);
      p.previous = std::move(p.current);
    }
    p.current = kp;
  } else {
    // The responder sends with the new keys only once the initiator has used
    // them: until then they wait as "next".
    drop(p.next);
    // "current" is untouched, so sending goes on with the old keys meanwhile. An unused earlier
    // "next" is replaced.
    p.next = kp;
    drop(p.previous);
  }
}

}  // namespace wgdev
