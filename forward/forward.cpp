#include "forward/forward.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <memory>
#include <thread>

namespace forward {
namespace {

constexpr uint8_t kSig[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

void append16(base::Bytes& b, const net::Endpoint& e) {
  if (e.v6) {
    b.insert(b.end(), e.ip.begin(), e.ip.end());
  } else {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    b.insert(b.end(), mapped, mapped + 12);
    b.insert(b.end(), e.ip.begin(), e.ip.begin() + 4);
  }
}

void appendPort(base::Bytes& b, uint16_t p) {
  b.push_back(uint8_t(p >> 8));
  b.push_back(uint8_t(p));
}

// Shuts down the sending side; every Conn of ours offers half-close, and one
// that fails it is closed outright so the other side still sees the end.
void closeWrite(net::Conn& c) {
  if (!c.CloseWrite()) c.Close();
}

// Waits for `events` on fd; false when it will never come (error, hang-up
// with nothing left to read is reported by the next call itself).
bool waitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, -1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Between two OS sockets the bytes go through a kernel pipe and never reach
// user space. Returns nothing when the pipe can't be made (then copy falls back).
std::optional<uint64_t> spliceFds(int from, int to) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  uint64_t total = 0;
  for (;;) {
    ssize_t in = ::splice(from, nullptr, p[1], nullptr, 1 << 20, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in == 0) break;
    if (in < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && waitFd(from, POLLIN)) continue;
      break;
    }
    ssize_t left = in;
    bool broken = false;
    while (left > 0) {
      ssize_t out = ::splice(p[0], nullptr, to, nullptr, size_t(left), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (out > 0) {
        left -= out;
        continue;
      }
      if (out < 0 && errno == EINTR) continue;
      if (out < 0 && errno == EAGAIN && waitFd(to, POLLOUT)) continue;
      broken = true;
      break;
    }
    total += uint64_t(in - left);
    if (broken) break;
  }
  ::close(p[0]);
  ::close(p[1]);
  return total;
}

uint64_t copy(net::Conn& from, net::Conn& to) {
  if (from.Fd() >= 0 && to.Fd() >= 0) {
    if (auto n = spliceFds(from.Fd(), to.Fd())) return *n;
  }
  // One buffer per direction, large enough that a fast stream costs few calls.
  constexpr size_t kBuf = 256 << 10;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kBuf]);
  uint64_t total = 0;
  for (;;) {
    auto n = from.Read({buf.get(), kBuf});
    if (!n || *n == 0) break;
    if (!to.Write({buf.get(), *n})) break;
    total += *n;
  }
  return total;
}

}  // namespace

base::Bytes EncodeV2(const AddrPort& src, const AddrPort& dst) {
  base::Bytes b(kSig, kSig + 12);
  if (!src || !dst) {
    b.insert(b.end(), {0x20, 0x00, 0x00, 0x00});
    return b;
  }
  // Endpoint already holds IPv4-mapped addresses as IPv4.
  if (!src->v6 && !dst->v6) {
    b.insert(b.end(), {0x21, 0x11, 0x00, 0x0C});
    b.insert(b.end(), src->ip.begin(), src->ip.begin() + 4);
    b.insert(b.end(), dst->ip.begin(), dst->ip.begin() + 4);
  } else {
    b.insert(b.end(), {0x21, 0x21, 0x00, 0x24});
    append16(b, *src);
    append16(b, *dst);
  }
  appendPort(b, src->port);
  appendPort(b, dst->port);
  return b;
}

base::Status WriteV2(net::Conn& w, const AddrPort& src, const AddrPort& dst) {
  auto h = EncodeV2(src, dst);
  auto n = w.Write(h);
  if (!n) return base::Fail(n.error());
  return {};
}

AddrPort ParseAddrPort(std::string_view addr) {
  if (addr.empty()) return std::nullopt;
  // A zone ("fe80::1%eth0") is not written; drop it before parsing.
  std::string a(addr);
  if (auto pct = a.find('%'); pct != std::string::npos) {
    auto close = a.find(']', pct);
    if (close != std::string::npos) a.erase(pct, close - pct);
  }
  auto e = net::Endpoint::Parse(a);
  if (!e) return std::nullopt;
  return *e;
}

Header HeaderFor(const net::Conn& c) { return Header{ParseAddrPort(c.RemoteAddr()), ParseAddrPort(c.LocalAddr())}; }

base::Status ProxyTo(const net::ConnPtr& client, const net::ConnPtr& upstream) {
  Header h = HeaderFor(*client);
  if (auto st = WriteV2(*upstream, h.Src, h.Dst); !st) {
    client->Close();
    upstream->Close();
    return st;
  }
  Splice(client, upstream);
  return {};
}

SpliceStats SpliceCounted(const net::ConnPtr& a, const net::ConnPtr& b) {
  SpliceStats s;
  std::thread back([&] {
    s.bToA = copy(*b, *a);
    closeWrite(*a);
  });
  s.aToB = copy(*a, *b);
  closeWrite(*b);
  back.join();
  a->Close();
  b->Close();
  return s;
}

void Splice(const net::ConnPtr& a, const net::ConnPtr& b) { SpliceCounted(a, b); }

}  // namespace forward
