// Sending: packets from the tun are routed to their peer by allowed IPs,
// sealed and sent in batches from the transmit thread (or from the tun's
// own thread, for packets it held back); handshake initiations and
// keepalives; packets staged while a peer has no session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/wgdev/device_impl.h"

namespace wgdev {
namespace {

unsigned ToSock(const net::Endpoint& ep, bool v6Socket, sockaddr_storage* ss) {
  // An IPv6 socket cannot send to a plain IPv4 address, so the code below writes the IPv4-mapped
  // form: ten zero bytes from the memset, two 0xff bytes, then the four address bytes.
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

// Rounds up to a multiple of 16 but not past the MTU: with an MTU of 1420, 100 becomes 112 and
// 1419 becomes 1420, not 1424. A len already above the MTU is returned as it is, so the result is
// never less than len.
size_t PaddedSize(size_t len, size_t mtu) {
  size_t padded = (len + 15) & ~size_t(15);
  if (padded > mtu) padded = len > mtu ? len : mtu;
  return padded;
}

}  // namespace

void DeviceImpl::SendTo(const net::Endpoint& to, std::span<const uint8_t> data) {
  std::shared_lock l(sockMu_);
  int fd = fd_.load();
  if (fd < 0) return;
  sockaddr_storage ss;
  unsigned sl = ToSock(to, v6Socket_, &ss);
  // MSG_DONTWAIT and the ignored result make this best effort: a handshake message that cannot be
  // sent at once is lost.
  sendto(fd, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), sl);
}

namespace {
// Packets this thread's tun held back, per device.
thread_local std::vector<std::pair<std::shared_ptr<DeviceImpl>, DeviceImpl::TxItem>> tHeld;
}  // namespace

// Sends what this thread held back, one device and at most kBatch packets per round. Packets held
// as A, B, A go out as a batch of two for A, then one for B; the order within a device is kept.
void FlushHeld() {
  while (!tHeld.empty()) {
    // A copy, not a reference: the loop below moves the pointers out of tHeld, and the device must
    // live until its batch is done.
    std::shared_ptr<DeviceImpl> dev = tHeld.front().first;
    std::vector<DeviceImpl::TxItem> batch;
    std::vector<std::pair<std::shared_ptr<DeviceImpl>, DeviceImpl::TxItem>> rest;
    for (auto& [d, item] : tHeld) {
      if (d == dev && batch.size() < DeviceImpl::kBatch)
        batch.push_back(std::move(item));
      else
        rest.emplace_back(std::move(d), std::move(item));
    }
    tHeld.swap(rest);
    // A closed device sends nothing, but its buffers still go back to it.
    if (!dev->closed_) dev->ProcessBatch(batch);
    for (auto& item : batch) dev->PutBuf(std::move(item.buf));
  }
}

void DeviceImpl::SendPacket(std::span<const uint8_t> pkt, bool hold) {
  if (pkt.empty() || pkt.size() > size_t(mtu_)) return;
  BufPtr b = GetBuf();
  std::memcpy(b->packet(), pkt.data(), pkt.size());
  b->len = pkt.size();
  // A held packet waits in this thread's list until the list reaches kBatch or the same thread
  // calls FlushHeld; no other thread can send it.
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

// A call that is not a retry resets the attempt count, even if the rate limit below then stops it.
// The lock must not be held by the caller.
void DeviceImpl::SendHandshakeInitiation(const PeerPtr& p, bool retry) {
  uint8_t msg[kInitiationSize];
  net::Endpoint to;
  {
    std::lock_guard l(p->mu);
    if (p->removed) return;
    if (!retry) p->timers.handshakeAttempts = 0;
    auto now = Clock::now();
    // At most one initiation per peer every 5 s, so callers may ask as often as they like, for
    // instance once for every packet that finds no session.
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
    // A waiting packet does the work of a keepalive, so an extra buffer is added only when nothing
    // is staged.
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
    // The packets stay staged unless the current keypair can still be used; otherwise a handshake
    // is started and they wait for its session.
    KeypairPtr kp = p->current;
    if (!kp || Clock::now() - kp->created >= kRejectAfterTime || kp->sendNonce.load() >= kRejectAfterMessages) {
      needHandshake = true;
    } else {
      // Takes the whole queue in one step, so Enqueue runs without the peer's lock.
      out.swap(p->staged);
    }
  }
  if (needHandshake) {
    SendHandshakeInitiation(p, false);
    return;
  }
  // Naming the peer skips the lookup by destination address in ProcessBatch, which an empty
  // keepalive could not pass.
  for (auto& b : out) Enqueue(TxItem{std::move(b), p});
}

void DeviceImpl::TxLoop() {
  std::vector<TxItem> batch;
  batch.reserve(kBatch);
  for (;;) {
    {
      std::unique_lock l(txMu_);
      txCv_.wait(l, [&] { return closed_ || !txq_.empty(); });
      // Closing wins over a filled queue: what is still queued is not sent.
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

// Runs on the transmit thread and on threads that flush held packets. It seals each packet in its
// own buffer, sends the results together, and starts new handshakes last. The batch must hold no
// more than kBatch items, the size of the arrays.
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
        // Long enough for an IPv4 header, whose destination is at offset 16; the IPv6 destination
        // at offset 24 needs the 40 bytes tested below.
        if (b.len < 20) continue;
        uint8_t ver = b.packet()[0] >> 4;
        if (ver == 4)
          p = allowed_.Lookup(false, b.packet() + 16);
        else if (ver == 6 && b.len >= 40)
          p = allowed_.Lookup(true, b.packet() + 24);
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
          // Each packet takes its own nonce, because using one twice with the same key would break
          // the encryption. A nonce taken for a packet that is then dropped is just skipped.
          nonce = kp->sendNonce.fetch_add(1);
          usable = nonce < kRejectAfterMessages;
        }
        // Without a usable session the packet is staged; with a session but no endpoint it is
        // dropped.
        if (!usable || !p->endpoint) {
          if (!usable) {
            if (p->staged.size() >= kMaxStaged) p->staged.pop_front();
            // The move leaves item.buf empty, which tells the code after the lock that a handshake
            // is needed.
            p->staged.push_back(std::move(item.buf));
          }
          kp.reset();
        } else {
          to = *p->endpoint;
          // Only the initiator renews, so both sides do not start at the same time. The current
          // keypair stays in use meanwhile: renewal begins at 120 s and rejection at 180 s.
          rekey = kp->isInitiator && (nonce >= kRekeyAfterMessages || Clock::now() - kp->created >= kRekeyAfterTime);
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
      // May send fewer than asked: with n = 10 and r = 4, off becomes 4 and the next call offers
      // the other six.
      int r = sendmmsg(fd, msgs + off, unsigned(n - off), 0);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        // The send buffer is full: wait 50 microseconds, then try again from the same datagram.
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
  // Runs after the socket lock is released, since SendTo takes it again. A peer listed several
  // times gets one initiation, because of the 5 s limit.
  for (auto& p : rekeyPeers) SendHandshakeInitiation(p, false);
}

size_t SealTransport(Keypair& kp, uint64_t nonce, uint8_t* data, size_t len, size_t mtu) {
  uint8_t* pkt = data + kTransportHeader;
  size_t padded = len == 0 ? 0 : PaddedSize(len, mtu);
  // Clears the padding, so bytes from the buffer's earlier use are not sent to the peer. With len
  // 100 and padded 112 it zeroes 12 bytes.
  std::memset(pkt + len, 0, padded - len);
  PutLe32(data, kTypeTransport);
  PutLe32(data + 4, kp.remoteIndex);
  PutLe64(data + 8, nonce);
  // Encrypts in place and puts the tag right after the padded packet, so the buffer needs room for
  // both beyond len.
  kp.send.Seal(nonce, std::span<const uint8_t>(pkt, padded), {}, pkt);
  return kTransportHeader + padded + kTagSize;
}

}  // namespace wgdev
