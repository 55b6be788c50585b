// Receiving: the receive thread reads datagrams in batches, answers
// handshake messages (with cookie replies under load), opens transport
// messages, confirms new sessions and hands packets from allowed sources to
// the tun.
#include <sys/socket.h>

#include <cerrno>

#include "platform/wgdev/device_impl.h"

namespace wgdev {

std::optional<size_t> OpenTransport(Keypair& kp, uint8_t* msg, size_t len) {
  // Also keeps the subtraction at the end from wrapping; a message of exactly this size yields 0,
  // a keepalive.
  if (len < kMinTransportSize) return std::nullopt;
  uint64_t counter = GetLe64(msg + 8);
  uint8_t* payload = msg + kTransportHeader;
  // Decrypts over the ciphertext, so after this call the message buffer no longer holds what was
  // received.
  if (!kp.recv.Open(counter, std::span<const uint8_t>(payload, len - kTransportHeader), {}, payload))
    return std::nullopt;
  // The counter counts only once the packet proved authentic.
  if (!kp.replay.Accept(counter)) return std::nullopt;
  return len - kTransportHeader - kTagSize;
}

// Counts its own calls, so call it once per message. The count restarts when more than a second
// has passed since the window began: within one window calls 1 to 64 return false, and the 65th
// returns true.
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
    // The receiver index in the reply is the one we put in our handshake message, so it leads back
    // to the peer that sent it.
    auto entry = LookupIndex(GetLe32(msg + 4));
    if (!entry || !entry->peer) return;
    std::lock_guard l(entry->peer->mu);
    entry->peer->cookie.ConsumeReply(msg);
    return;
  }
  // The caller passes only types 1 to 3 and the cookie reply is handled above, so what is not an
  // initiation here is a response.
  size_t want = type == kTypeInitiation ? kInitiationSize : kResponseSize;
  if (len != want) return;
  std::span<const uint8_t> m(msg, len);
  // Comes before UnderLoad, so a message with a wrong first MAC gets no answer and does not count
  // towards the load.
  if (!checker_.CheckMac1(m)) return;
  // UnderLoad stands first so that it counts every message that gets here. Under load, a sender
  // without a valid second MAC gets a cookie reply instead of a handshake.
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
      // The MACs cover the message, so they are added once CreateResponse has filled it in.
      p->cookie.AddMacs(std::span<uint8_t>(resp, kResponseSize));
      BeginSession(p, false);
      TimersSessionDerived(*p);
      TimersAnyTraversalAndSent(*p);
      p->txBytes += kResponseSize;
    }
    // Sent from a local copy after the peer's lock is released, so the socket call does not hold
    // up other threads that need the peer.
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
    // The headers are rebuilt before each call because the kernel overwrites them, the address
    // length among others.
    for (int i = 0; i < kBatch; i++) {
      iovs[i] = iovec{bufs[i].data(), kMaxPacket};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_WAITFORONE blocks for the first datagram only, then takes what has already arrived, so a
    // lone packet does not wait for a full batch.
    int n = recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) {
      if (rxStop_) return;
      // None of these ends the loop. ECONNREFUSED on a UDP socket reports that an earlier datagram
      // was refused, not that this socket failed.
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
      // Compares the type and the three zero bytes after it in one step. A handshake message has
      // the same layout, so its zero bytes are tested next.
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
      // Tested before decryption, so a keypair of 180 s or more costs no further work.
      if (Clock::now() - kp->created >= kRejectAfterTime) continue;
      auto opened = OpenTransport(*kp, msg, len);
      if (!opened) continue;
      uint8_t* payload = msg + kTransportHeader;
      size_t plen = *opened;

      bool confirmed = false, lastMinute = false;
      size_t ipLen = 0;
      bool allowedSrc = false;
      // Finds the real packet length, since the plaintext may be padded: a 100-byte packet padded
      // to 112 has ipLen 100. A packet is delivered only if its source address routes back to the
      // peer that sent it. An empty payload leaves allowedSrc false, yet still updates the peer
      // below.
      if (plen > 0) {
        uint8_t ver = payload[0] >> 4;
        if (ver == 4 && plen >= 20) {
          ipLen = size_t(payload[2]) << 8 | payload[3];
          if (ipLen >= 20 && ipLen <= plen) allowedSrc = allowed_.Lookup(false, payload + 12) == p;
        } else if (ver == 6 && plen >= 40) {
          // The IPv6 length field leaves out the fixed 40-byte header, while the IPv4 one counts
          // its own.
          ipLen = (size_t(payload[4]) << 8 | payload[5]) + 40;
          if (ipLen <= plen) allowedSrc = allowed_.Lookup(true, payload + 8) == p;
        }
      }
      {
        std::lock_guard l(p->mu);
        if (p->removed) continue;
        p->endpoint = *src;  // roaming: the endpoint follows authenticated packets
        p->rxBytes += len;
        // The first authentic packet under the next keypair shows that the other side has it too,
        // so it becomes current. The old current stays as previous, for packets still under way,
        // and the index of the one before that is removed.
        if (p->next == kp) {
          if (p->previous) RemoveIndex(p->previous->localIndex);
          p->previous = std::move(p->current);
          p->current = std::move(p->next);
          confirmed = true;
          TimersHandshakeComplete(*p);
        }
        // 180 - 10 - 5 = 165 s: the initiator still receiving on a keypair this old asks for a new
        // one before it expires. The flag limits this to one request until it is reset.
        if (kp->isInitiator && !p->timers.sentLastMinuteHandshake &&
            Clock::now() - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
          p->timers.sentLastMinuteHandshake = true;
          lastMinute = true;
        }
        TimersAnyReceived(*p);
        TimersTraversal(*p);
        if (plen > 0 && allowedSrc) TimersDataReceived(*p);
      }
      // These run after the block above because both lock p->mu themselves.
      if (confirmed) SendStaged(p);
      if (lastMinute) SendHandshakeInitiation(p, false);
      if (allowedSrc) deliver.emplace_back(payload, ipLen);
    }
    // The spans point into bufs, so they must be delivered and cleared before the next recvmmsg
    // writes over them.
    if (!deliver.empty()) {
      tun_->Deliver(deliver);
      deliver.clear();
    }
  }
}

}  // namespace wgdev
