// The device: peers and keypairs, the host UDP socket, the receive, transmit
// and timer threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/wgdev/device_impl.h"

namespace wgdev {
namespace {

unsigned ToSock(const net::Endpoint& ep, bool v6Socket, sockaddr_storage* ss) {
  if (!v6Socket || ep.v6) return ep.ToSockaddr(ss);
  std::memset(ss, 0, sizeof *ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(ep.port);
  uint8_t* a = reinterpret_cast<uint8_t*>(&in6->sin6_addr);
  a[10] = a[11] = 0xff;
  std::memcpy(a + 12, ep.ip.data(), 4);
  return sizeof(sockaddr_in6);
}

Clock::duration Jitter() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 333)(rng));
}

// The last reference to a device may be dropped on one of its own threads.
void JoinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) t.detach();
  else t.join();
}

size_t PaddedSize(size_t len, size_t mtu) {
  size_t padded = (len + 15) & ~size_t(15);
  if (padded > mtu) padded = len > mtu ? len : mtu;
  return padded;
}

}  // namespace

base::Result<DevicePtr> NewDevice(std::shared_ptr<Tun> tun, std::function<void(std::string_view)> logf) {
  if (!tun) return base::Fail("wgdev: no tun");
  auto d = std::make_shared<DeviceImpl>(std::move(tun), std::move(logf));
  std::weak_ptr<DeviceImpl> w = d;
  d->tun_->SetSender([w](std::span<const uint8_t> pkt, bool hold) {
    if (auto dev = w.lock()) dev->SendPacket(pkt, hold);
  });
  return d;
}

DeviceImpl::DeviceImpl(std::shared_ptr<Tun> tun, std::function<void(std::string_view)> logf)
    : tun_(std::move(tun)), logf_(std::move(logf)), mtu_(tun_->MTU()) {}

DeviceImpl::~DeviceImpl() { Close(); }

// ---- index table ----

uint32_t DeviceImpl::NewIndex(const PeerPtr& p, const KeypairPtr& kp) {
  std::lock_guard l(idxMu_);
  for (;;) {
    uint32_t idx;
    RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&idx), 4));
    if (idx == 0 || index_.count(idx)) continue;
    index_[idx] = IndexEntry{p, kp};
    return idx;
  }
}
void DeviceImpl::SetIndexKeypair(uint32_t idx, const KeypairPtr& kp) {
  std::lock_guard l(idxMu_);
  auto it = index_.find(idx);
  if (it != index_.end()) it->second.keypair = kp;
}
void DeviceImpl::RemoveIndex(uint32_t idx) {
  std::lock_guard l(idxMu_);
  index_.erase(idx);
}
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

void DeviceImpl::ExpireKeypairs(Peer& p) {
  for (KeypairPtr* k : {&p.current, &p.previous, &p.next}) {
    if (*k) RemoveIndex((*k)->localIndex);
    k->reset();
  }
}

// ---- buffers ----

BufPtr DeviceImpl::GetBuf() {
  {
    std::lock_guard l(poolMu_);
    if (!pool_.empty()) {
      BufPtr b = std::move(pool_.back());
      pool_.pop_back();
      b->len = 0;
      return b;
    }
  }
  return std::make_unique<Buf>();
}
void DeviceImpl::PutBuf(BufPtr b) {
  if (!b) return;
  std::lock_guard l(poolMu_);
  if (pool_.size() < 256) pool_.push_back(std::move(b));
}

// ---- socket and lifecycle ----

base::Status DeviceImpl::Bind(uint16_t port) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (v6) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int e = errno;
      close(fd);
      if (e == EADDRINUSE) return base::Fail(base::Error(fmt::format("wgdev: listen port {} in use", port)).With(IpcErrno{-EADDRINUSE}));
      fd = -1;
      v6 = false;
    }
  }
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Fail(base::Error(fmt::format("wgdev: socket: {}", std::strerror(errno))).With(IpcErrno{-EIO}));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int e = errno;
      close(fd);
      return base::Fail(base::Error(fmt::format("wgdev: bind port {}: {}", port, std::strerror(e)))
                            .With(IpcErrno{e == EADDRINUSE ? -EADDRINUSE : -EIO}));
    }
  }
  // Large socket buffers absorb bursts while a thread is descheduled; the
  // forced form needs privileges, the plain one is capped by the host.
  int buf = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  timeval tv{0, 200000};  // the receive loop looks at its stop flag this often
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  auto ep = net::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  listenPort_ = ep ? ep->port : port;
  std::unique_lock l(sockMu_);
  v6Socket_ = v6;
  fd_ = fd;
  return {};
}

void DeviceImpl::StopSocket() {
  int fd = fd_.load();
  if (fd < 0) return;
  rxStop_ = true;
  shutdown(fd, SHUT_RDWR);
  JoinOrDetach(rx_);
  {
    std::unique_lock l(sockMu_);
    fd_ = -1;
    close(fd);
  }
  rxStop_ = false;
}

base::Status DeviceImpl::Up() {
  std::lock_guard l(cfgMu_);
  if (closed_) return base::Fail("wgdev: device closed");
  if (up_) return {};
  if (auto s = Bind(wantPort_); !s) return s;
  up_ = true;
  rx_ = std::thread([this] { RxLoop(); });
  tx_ = std::thread([this] { TxLoop(); });
  timer_ = std::thread([this] { TimerLoop(); });
  // Peers with a persistent keepalive announce themselves at once.
  std::vector<PeerPtr> ps;
  {
    std::shared_lock pl(peersMu_);
    ps = peers_;
  }
  for (auto& p : ps) {
    bool pka;
    {
      std::lock_guard pl(p->mu);
      pka = p->persistentKeepalive > 0;
    }
    if (pka) SendKeepalive(p);
  }
  return {};
}

void DeviceImpl::Close() {
  {
    std::lock_guard l(cfgMu_);
    if (closed_) return;
    closed_ = true;
  }
  tun_->SetSender({});
  rxStop_ = true;
  { std::lock_guard l(txMu_); }
  { std::lock_guard l(timerMu_); }
  txCv_.notify_all();
  timerCv_.notify_all();
  int fd = fd_.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  JoinOrDetach(rx_);
  JoinOrDetach(tx_);
  JoinOrDetach(timer_);
  {
    std::unique_lock l(sockMu_);
    fd_ = -1;
    if (fd >= 0) close(fd);
  }
  std::unique_lock pl(peersMu_);
  while (!peers_.empty()) RemovePeer(peers_.back());
  std::lock_guard kl(keyMu_);
  Wipe(priv_);
}

void DeviceImpl::SendTo(const net::Endpoint& to, std::span<const uint8_t> data) {
  std::shared_lock l(sockMu_);
  int fd = fd_.load();
  if (fd < 0) return;
  sockaddr_storage ss;
  unsigned sl = ToSock(to, v6Socket_, &ss);
  sendto(fd, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), sl);
}

// ---- sending ----

namespace {
// Packets this thread's tun held back, per device.
thread_local std::vector<std::pair<std::shared_ptr<DeviceImpl>, DeviceImpl::TxItem>> tHeld;
}  // namespace

void FlushHeld() {
  while (!tHeld.empty()) {
    std::shared_ptr<DeviceImpl> dev = tHeld.front().first;
    std::vector<DeviceImpl::TxItem> batch;
    std::vector<std::pair<std::shared_ptr<DeviceImpl>, DeviceImpl::TxItem>> rest;
    for (auto& [d, item] : tHeld) {
      if (d == dev && batch.size() < DeviceImpl::kBatch) batch.push_back(std::move(item));
      else rest.emplace_back(std::move(d), std::move(item));
    }
    tHeld.swap(rest);
    if (!dev->closed_) dev->ProcessBatch(batch);
    for (auto& item : batch) dev->PutBuf(std::move(item.buf));
  }
}

void DeviceImpl::SendPacket(std::span<const uint8_t> pkt, bool hold) {
  if (pkt.empty() || pkt.size() > size_t(mtu_)) return;
  BufPtr b = GetBuf();
  std::memcpy(b->packet(), pkt.data(), pkt.size());
  b->len = pkt.size();
  if (hold) {
    tHeld.emplace_back(shared_from_this(), TxItem{std::move(b), nullptr});
    if (tHeld.size() >= kBatch) FlushHeld();
    return;
  }
  Enqueue(TxItem{std::move(b), nullptr});
}

void DeviceImpl::Enqueue(TxItem item) {
  {
    std::lock_guard l(txMu_);
    if (closed_ || txq_.size() >= kTxQueue) {
      // A full queue drops, as a network interface does.
      return;
    }
    txq_.push_back(std::move(item));
  }
  txCv_.notify_one();
}

void DeviceImpl::SendHandshakeInitiation(const PeerPtr& p, bool retry) {
  uint8_t msg[kInitiationSize];
  net::Endpoint to;
  {
    std::lock_guard l(p->mu);
    if (p->removed) return;
    if (!retry) p->timers.handshakeAttempts = 0;
    auto now = Clock::now();
    if (p->hs.lastSentHandshake && now - *p->hs.lastSentHandshake < kRekeyTimeout) return;
    p->hs.lastSentHandshake = now;
    if (!CreateInitiation(p, msg)) return;
    p->cookie.AddMacs(std::span<uint8_t>(msg, kInitiationSize));
    TimersAnyTraversalAndSent(*p);
    TimersHandshakeInitiated(*p);
    if (!p->endpoint) return;
    to = *p->endpoint;
    p->txBytes += kInitiationSize;
  }
  SendTo(to, std::span<const uint8_t>(msg, kInitiationSize));
}

void DeviceImpl::SendKeepalive(const PeerPtr& p) {
  {
    std::lock_guard l(p->mu);
    if (p->staged.empty()) p->staged.push_back(GetBuf());
  }
  SendStaged(p);
}

void DeviceImpl::SendStaged(const PeerPtr& p) {
  bool needHandshake = false;
  std::deque<BufPtr> out;
  {
    std::lock_guard l(p->mu);
    if (p->staged.empty()) return;
    KeypairPtr kp = p->current;
    if (!kp || Clock::now() - kp->created >= kRejectAfterTime || kp->sendNonce.load() >= kRejectAfterMessages) {
      needHandshake = true;
    } else {
      out.swap(p->staged);
    }
  }
  if (needHandshake) {
    SendHandshakeInitiation(p, false);
    return;
  }
  for (auto& b : out) Enqueue(TxItem{std::move(b), p});
}

void DeviceImpl::TxLoop() {
  std::vector<TxItem> batch;
  batch.reserve(kBatch);
  for (;;) {
    {
      std::unique_lock l(txMu_);
      txCv_.wait(l, [&] { return closed_ || !txq_.empty(); });
      if (closed_) return;
      while (!txq_.empty() && batch.size() < kBatch) {
        batch.push_back(std::move(txq_.front()));
        txq_.pop_front();
      }
    }
    ProcessBatch(batch);
    for (auto& item : batch) PutBuf(std::move(item.buf));
    batch.clear();
  }
}

void DeviceImpl::ProcessBatch(std::vector<TxItem>& batch) {
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_storage addrs[kBatch];
  std::vector<PeerPtr> rekeyPeers;
  {
    int n = 0;
    for (auto& item : batch) {
      Buf& b = *item.buf;
      PeerPtr p = item.peer;
      if (!p) {
        if (b.len < 20) continue;
        uint8_t ver = b.packet()[0] >> 4;
        if (ver == 4) p = allowed_.Lookup(false, b.packet() + 16);
        else if (ver == 6 && b.len >= 40) p = allowed_.Lookup(true, b.packet() + 24);
        if (!p) continue;
      }
      KeypairPtr kp;
      net::Endpoint to;
      uint64_t nonce = 0;
      bool rekey = false;
      {
        std::lock_guard l(p->mu);
        if (p->removed) continue;
        kp = p->current;
        bool usable = kp && Clock::now() - kp->created < kRejectAfterTime;
        if (usable) {
          nonce = kp->sendNonce.fetch_add(1);
          usable = nonce < kRejectAfterMessages;
        }
        if (!usable || !p->endpoint) {
          if (!usable) {
            if (p->staged.size() >= kMaxStaged) p->staged.pop_front();
            p->staged.push_back(std::move(item.buf));
          }
          kp.reset();
        } else {
          to = *p->endpoint;
          rekey = kp->isInitiator &&
                  (nonce >= kRekeyAfterMessages || Clock::now() - kp->created >= kRekeyAfterTime);
          if (b.len > 0) TimersDataSent(*p);
          TimersAnyTraversalAndSent(*p);
        }
      }
      if (!kp) {
        if (!item.buf) SendHandshakeInitiation(p, false);
        continue;
      }
      size_t total;
      {
        std::lock_guard sl(kp->sendMu);
        total = SealTransport(*kp, nonce, b.data, b.len, size_t(mtu_));
      }
      p->txBytes += total;
      iovs[n] = iovec{b.data, total};
      unsigned sl = ToSock(to, v6Socket_, &addrs[n]);
      msgs[n] = mmsghdr{};
      msgs[n].msg_hdr.msg_name = &addrs[n];
      msgs[n].msg_hdr.msg_namelen = sl;
      msgs[n].msg_hdr.msg_iov = &iovs[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      n++;
      if (rekey) rekeyPeers.push_back(p);
    }
    std::shared_lock sockLock(sockMu_);
    int fd = fd_.load();
    for (int off = 0; fd >= 0 && off < n;) {
      int r = sendmmsg(fd, msgs + off, unsigned(n - off), 0);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
          usleep(50);
          continue;
        }
        off++;  // skip a datagram the host refuses (no route, say)
        continue;
      }
      off += r;
    }
  }
  for (auto& p : rekeyPeers) SendHandshakeInitiation(p, false);
}

size_t SealTransport(Keypair& kp, uint64_t nonce, uint8_t* data, size_t len, size_t mtu) {
  uint8_t* pkt = data + kTransportHeader;
  size_t padded = len == 0 ? 0 : PaddedSize(len, mtu);
  std::memset(pkt + len, 0, padded - len);
  PutLe32(data, kTypeTransport);
  PutLe32(data + 4, kp.remoteIndex);
  PutLe64(data + 8, nonce);
  kp.send.Seal(nonce, std::span<const uint8_t>(pkt, padded), {}, pkt);
  return kTransportHeader + padded + kTagSize;
}

std::optional<size_t> OpenTransport(Keypair& kp, uint8_t* msg, size_t len) {
  if (len < kMinTransportSize) return std::nullopt;
  uint64_t counter = GetLe64(msg + 8);
  uint8_t* payload = msg + kTransportHeader;
  if (!kp.recv.Open(counter, std::span<const uint8_t>(payload, len - kTransportHeader), {}, payload)) return std::nullopt;
  // The counter counts only once the packet proved authentic.
  if (!kp.replay.Accept(counter)) return std::nullopt;
  return len - kTransportHeader - kTagSize;
}

// ---- receiving ----

bool DeviceImpl::UnderLoad() {
  std::lock_guard l(loadMu_);
  auto now = Clock::now();
  if (now - loadWindow_ > 1s) {
    loadWindow_ = now;
    loadCount_ = 0;
  }
  return ++loadCount_ > 64;
}

void DeviceImpl::HandleHandshakeMessage(uint8_t* msg, size_t len, const net::Endpoint& src) {
  uint8_t type = msg[0];
  if (type == kTypeCookieReply) {
    if (len != kCookieReplySize) return;
    auto entry = LookupIndex(GetLe32(msg + 4));
    if (!entry || !entry->peer) return;
    std::lock_guard l(entry->peer->mu);
    entry->peer->cookie.ConsumeReply(msg);
    return;
  }
  size_t want = type == kTypeInitiation ? kInitiationSize : kResponseSize;
  if (len != want) return;
  std::span<const uint8_t> m(msg, len);
  if (!checker_.CheckMac1(m)) return;
  if (UnderLoad() && !checker_.CheckMac2(m, src)) {
    auto reply = checker_.CreateReply(m, GetLe32(msg + 4), src);
    SendTo(src, reply);
    return;
  }
  if (type == kTypeInitiation) {
    PeerPtr p = ConsumeInitiation(msg);
    if (!p) return;
    uint8_t resp[kResponseSize];
    {
      std::lock_guard l(p->mu);
      p->endpoint = src;
      p->rxBytes += len;
      TimersAnyReceived(*p);
      TimersTraversal(*p);
      if (!CreateResponse(p, resp)) return;
      p->cookie.AddMacs(std::span<uint8_t>(resp, kResponseSize));
      BeginSession(p, false);
      TimersSessionDerived(*p);
      TimersAnyTraversalAndSent(*p);
      p->txBytes += kResponseSize;
    }
    SendTo(src, std::span<const uint8_t>(resp, kResponseSize));
  } else {
    PeerPtr p = ConsumeResponse(msg);
    if (!p) return;
    {
      std::lock_guard l(p->mu);
      p->endpoint = src;
      p->rxBytes += len;
      TimersAnyReceived(*p);
      TimersTraversal(*p);
      BeginSession(p, true);
      TimersSessionDerived(*p);
      TimersHandshakeComplete(*p);
    }
    SendKeepalive(p);  // sends what waited for the session, or confirms it
  }
}

void DeviceImpl::RxLoop() {
  constexpr int kBatch = 64;
  std::vector<std::array<uint8_t, kMaxPacket>> bufs(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iovs(kBatch);
  std::vector<sockaddr_storage> addrs(kBatch);
  std::vector<std::span<const uint8_t>> deliver;
  deliver.reserve(kBatch);
  int fd = fd_.load();
  while (!rxStop_) {
    for (int i = 0; i < kBatch; i++) {
      iovs[i] = iovec{bufs[i].data(), kMaxPacket};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) {
      if (rxStop_) return;
      if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED)) continue;
      if (n == 0) return;
      continue;
    }
    for (int i = 0; i < n; i++) {
      uint8_t* msg = bufs[i].data();
      size_t len = msgs[i].msg_len;
      if (len < 4) continue;
      auto src = net::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i]));
      if (!src) continue;
      if (GetLe32(msg) != kTypeTransport) {
        if (msg[1] || msg[2] || msg[3]) continue;
        if (msg[0] >= kTypeInitiation && msg[0] <= kTypeCookieReply) HandleHandshakeMessage(msg, len, *src);
        continue;
      }
      if (len < kMinTransportSize) continue;
      auto entry = LookupIndex(GetLe32(msg + 4));
      if (!entry || !entry->keypair || !entry->peer) continue;
      KeypairPtr kp = entry->keypair;
      PeerPtr p = entry->peer;
      if (Clock::now() - kp->created >= kRejectAfterTime) continue;
      auto opened = OpenTransport(*kp, msg, len);
      if (!opened) continue;
      uint8_t* payload = msg + kTransportHeader;
      size_t plen = *opened;

      bool confirmed = false, lastMinute = false;
      size_t ipLen = 0;
      bool allowedSrc = false;
      if (plen > 0) {
        uint8_t ver = payload[0] >> 4;
        if (ver == 4 && plen >= 20) {
          ipLen = size_t(payload[2]) << 8 | payload[3];
          if (ipLen >= 20 && ipLen <= plen) allowedSrc = allowed_.Lookup(false, payload + 12) == p;
        } else if (ver == 6 && plen >= 40) {
          ipLen = (size_t(payload[4]) << 8 | payload[5]) + 40;
          if (ipLen <= plen) allowedSrc = allowed_.Lookup(true, payload + 8) == p;
        }
      }
      {
        std::lock_guard l(p->mu);
        if (p->removed) continue;
        p->endpoint = *src;  // roaming: the endpoint follows authenticated packets
        p->rxBytes += len;
        if (p->next == kp) {
          if (p->previous) RemoveIndex(p->previous->localIndex);
          p->previous = std::move(p->current);
          p->current = std::move(p->next);
          confirmed = true;
          TimersHandshakeComplete(*p);
        }
        if (kp->isInitiator && !p->timers.sentLastMinuteHandshake &&
            Clock::now() - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
          p->timers.sentLastMinuteHandshake = true;
          lastMinute = true;
        }
        TimersAnyReceived(*p);
        TimersTraversal(*p);
        if (plen > 0 && allowedSrc) TimersDataReceived(*p);
      }
      if (confirmed) SendStaged(p);
      if (lastMinute) SendHandshakeInitiation(p, false);
      if (allowedSrc) deliver.emplace_back(payload, ipLen);
    }
    if (!deliver.empty()) {
      tun_->Deliver(deliver);
      deliver.clear();
    }
  }
}

// ---- timers ----

void DeviceImpl::TimersDataSent(Peer& p) {
  if (!p.timers.newHandshake) p.timers.newHandshake = Clock::now() + kKeepaliveTimeout + kRekeyTimeout + Jitter();
}
void DeviceImpl::TimersDataReceived(Peer& p) {
  if (!p.timers.sendKeepalive) {
    p.timers.sendKeepalive = Clock::now() + kKeepaliveTimeout;
  } else {
    p.timers.needAnotherKeepalive = true;
  }
}
void DeviceImpl::TimersAnySent(Peer& p) { p.timers.sendKeepalive.reset(); }
void DeviceImpl::TimersAnyReceived(Peer& p) { p.timers.newHandshake.reset(); }
void DeviceImpl::TimersTraversal(Peer& p) {
  if (p.persistentKeepalive > 0) p.timers.persistentKeepalive = Clock::now() + std::chrono::seconds(p.persistentKeepalive);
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

void DeviceImpl::OnTimers(const PeerPtr& p, Clock::time_point now) {
  enum { None, Retry, Keepalive, NewHs } action = None;
  bool keepalive2 = false;
  {
    std::lock_guard l(p->mu);
    if (p->removed) return;
    Timers& t = p->timers;
    auto due = [&](std::optional<Clock::time_point>& tp) {
      if (tp && *tp <= now) {
        tp.reset();
        return true;
      }
      return false;
    };
    if (due(t.retransmitHandshake)) {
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
    if (action == None && due(t.newHandshake)) action = NewHs;
    if (due(t.sendKeepalive)) {
      keepalive2 = true;
      if (t.needAnotherKeepalive) {
        t.needAnotherKeepalive = false;
        t.sendKeepalive = now + kKeepaliveTimeout;
      }
    }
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
