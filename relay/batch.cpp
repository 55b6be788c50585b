/*
 * Moves datagrams in batches through the OS when the connection is a real UDP socket, and one at a
 * time through its interface otherwise. OSDatagramFd makes that choice once, in each constructor,
 * and a result of -1 shrinks the batch to one slot. The reader waits for its first datagram
 * through the interface and then drains what is queued. The writer stores only pointers to the
 * caller's bytes until Flush, so a full batch is flushed before the next datagram is added.
 */
#include "relay/batch.h"

#include <cerrno>
#include <cstring>

#include "relay/frame.h"

namespace relay::detail {

int OSDatagramFd(const net::PacketConn& c) {
  auto* u = dynamic_cast<const net::UDPConn*>(&c);
  if (!u) return -1;
  int fd = u->Fd();
  if (fd < 0) return -1;
  int type = 0;
  socklen_t tl = sizeof(type);
  // The number may be open in this process as something else, so its type and then its local
  // address are compared with what the connection reports.
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_DGRAM) return -1;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  auto ep = net::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (!ep || !(*ep == c.LocalEndpoint())) return -1;
  return fd;
}

// Members are initialised in the order they are declared, and slots_ depends on fd_ just as mem_
// depends on slots_ and slotSize_; keep that order in the class.
BatchReader::BatchReader(net::PacketConn& c, size_t slots, size_t headroom, bool connected)
    : c_(c),
      fd_(OSDatagramFd(c)),
      slots_(fd_ >= 0 ? slots : 1),
      headroom_(headroom),
      slotSize_(headroom + kMaxPayload),
      connected_(connected),
      mem_(new uint8_t[slots_ * slotSize_]),
      hdr_(slots_),
      iov_(slots_),
      addr_(slots_),
      lens_(slots_),
      from_(slots_) {
  for (size_t i = 0; i < slots_; i++) {
    // The payload pointers are set once and stay valid because mem_ and the vectors are never
    // resized.
    iov_[i].iov_base = Slot(i) + headroom_;
    iov_[i].iov_len = kMaxPayload;
    std::memset(&hdr_[i], 0, sizeof(hdr_[i]));
    hdr_[i].msg_hdr.msg_iov = &iov_[i];
    hdr_[i].msg_hdr.msg_iovlen = 1;
  }
}

base::Result<size_t> BatchReader::Read() {
  auto n = c_.ReadFrom(std::span<uint8_t>(Slot(0) + headroom_, kMaxPayload), connected_ ? nullptr : &from_[0]);
  if (!n) return base::Fail(n.error());
  lens_[0] = *n;
  size_t count = 1;
  if (slots_ > 1) {
    for (size_t i = 1; i < slots_; i++) {
      // The kernel overwrites msg_namelen with the length it stored, so it has to be reset before
      // each call.
      hdr_[i].msg_hdr.msg_name = connected_ ? nullptr : &addr_[i];
      hdr_[i].msg_hdr.msg_namelen = connected_ ? 0 : sizeof(addr_[i]);
    }
    int m;
    do {
      // Slot 0 already holds a datagram, so the batch starts at slot 1.
      m = ::recvmmsg(fd_, &hdr_[1], static_cast<unsigned>(slots_ - 1), MSG_DONTWAIT, nullptr);
    } while (m < 0 && errno == EINTR);
    // When nothing is queued m is -1 and the loop is skipped; the datagram in slot 0 is still
    // returned.
    for (int i = 0; i < m; i++) {
      size_t k = 1 + static_cast<size_t>(i);
      lens_[k] = hdr_[k].msg_len;
      if (!connected_) {
        auto ep = net::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&addr_[k]));
        // A source address that cannot be converted becomes an empty Endpoint, so no old sender is
        // left in the slot.
        from_[k] = ep ? *ep : net::Endpoint{};
      }
      count++;
    }
  }
  return count;
}

BatchWriter::BatchWriter(net::PacketConn& c, size_t cap, bool connected)
    : c_(c),
      fd_(OSDatagramFd(c)),
      cap_(fd_ >= 0 ? cap : 1),
      connected_(connected),
      hdr_(cap_),
      iov_(cap_),
      addr_(cap_),
      to_(cap_) {
  for (size_t i = 0; i < cap_; i++) {
    std::memset(&hdr_[i], 0, sizeof(hdr_[i]));
    hdr_[i].msg_hdr.msg_iov = &iov_[i];
    hdr_[i].msg_hdr.msg_iovlen = 1;
  }
}

void BatchWriter::Add(std::span<const uint8_t> d, const net::Endpoint& to) {
  // Without a descriptor the datagram is sent at once, so n_ stays 0 and Flush has nothing to do.
  if (fd_ < 0) {
    if (connected_) {
      if (auto* u = dynamic_cast<net::UDPConn*>(&c_)) {
        (void)u->Write(d);
        return;
      }
    }
    (void)c_.WriteTo(d, to);
    return;
  }
  if (n_ == cap_) Flush();
  iov_[n_].iov_base = const_cast<uint8_t*>(d.data());
  iov_[n_].iov_len = d.size();
  to_[n_] = to;
  if (connected_) {
    hdr_[n_].msg_hdr.msg_name = nullptr;
    hdr_[n_].msg_hdr.msg_namelen = 0;
  } else {
    hdr_[n_].msg_hdr.msg_name = &addr_[n_];
    hdr_[n_].msg_hdr.msg_namelen = to.ToSockaddr(&addr_[n_]);
  }
  n_++;
}

// Through the interface, which waits for room and honours close and deadlines.
void BatchWriter::writeOne(size_t i) {
  // Rebuilds the datagram from its iovec, since the queue keeps no other record of the bytes.
  std::span<const uint8_t> d(static_cast<const uint8_t*>(iov_[i].iov_base), iov_[i].iov_len);
  if (connected_) {
    if (auto* u = dynamic_cast<net::UDPConn*>(&c_)) {
      (void)u->Write(d);
      return;
    }
  }
  (void)c_.WriteTo(d, to_[i]);
}

void BatchWriter::Flush() {
  size_t off = 0;
  while (off < n_) {
    // A short count is normal. With 5 queued and 2 sent, off becomes 2 and the next call starts at
    // the third. An error is reported only when the first datagram of a call fails, so off then
    // names the one to blame.
    int r = ::sendmmsg(fd_, &hdr_[off], static_cast<unsigned>(n_ - off), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      off += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      // Full (or an error on this datagram): send it the slow way, then go on.
      writeOne(off);
      off++;
    }
  }
  n_ = 0;
}

}  // namespace relay::detail
