// Batched datagram I/O for the relay's hot loops. On an OS UDP socket a
// reader takes every datagram already queued with one recvmmsg after the
// first one arrives, and a writer sends a batch with one sendmmsg; any other
// PacketConn (the tunnel's) goes one datagram at a time through its
// interface. Waiting, deadlines and close always go through the interface.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/net/net.h"

namespace relay::detail {

// The OS descriptor behind `c`, or -1. The descriptor is used only when it
// really is that datagram socket (same local address), so a socket whose
// number belongs to another stack is never mistaken for an OS one.
int OSDatagramFd(const net::PacketConn& c);

class BatchReader {
 public:
  // `headroom` bytes in front of every slot are left for the caller (a frame
  // header written once per slot). `connected`: sources are not needed.
  BatchReader(net::PacketConn& c, size_t slots, size_t headroom, bool connected);

  // Blocks for one datagram, then takes up to the rest of the slots without
  // blocking. Returns how many arrived.
  base::Result<size_t> Read();
  // Slot i: headroom then payload; Payload is the datagram alone.
  uint8_t* Slot(size_t i) { return mem_.get() + i * slotSize_; }
  std::span<uint8_t> Payload(size_t i) { return {Slot(i) + headroom_, lens_[i]}; }
  const net::Endpoint& From(size_t i) const { return from_[i]; }
  size_t Slots() const { return slots_; }

 private:
  net::PacketConn& c_;
  const int fd_;
  const size_t slots_, headroom_, slotSize_;
  const bool connected_;
  std::unique_ptr<uint8_t[]> mem_;  // left uninitialised: untouched pages cost nothing
  std::vector<mmsghdr> hdr_;
  std::vector<iovec> iov_;
  std::vector<sockaddr_storage> addr_;
  std::vector<size_t> lens_;
  std::vector<net::Endpoint> from_;
};

class BatchWriter {
 public:
  // `connected`: the socket has a fixed peer and `to` is ignored.
  BatchWriter(net::PacketConn& c, size_t cap, bool connected);
  // The bytes must stay valid until Flush.
  void Add(std::span<const uint8_t> d, const net::Endpoint& to);
  // Sends what was added; errors drop the datagram concerned.
  void Flush();

 private:
  void writeOne(size_t i);
  net::PacketConn& c_;
  const int fd_;
  const size_t cap_;
  const bool connected_;
  size_t n_ = 0;
  std::vector<mmsghdr> hdr_;
  std::vector<iovec> iov_;
  std::vector<sockaddr_storage> addr_;
  std::vector<net::Endpoint> to_;
};

}  // namespace relay::detail
