#include "forward/forward.h"

#include <cstring>
#include <thread>

#include "platform/net/copy.h"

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
  if (!c.CloseWrite()) (void)c.Close();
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
    // The header failed: both ends are finished, and the error says why.
    (void)client->Close();
    (void)upstream->Close();
    return st;
  }
  Splice(client, upstream);
  return {};
}

SpliceStats SpliceCounted(const net::ConnPtr& a, const net::ConnPtr& b) {
  SpliceStats s;
  std::thread back([&] {
    s.bToA = net::Copy(*a, *b).bytes;
    closeWrite(*a);
  });
  s.aToB = net::Copy(*b, *a).bytes;
  closeWrite(*b);
  back.join();
  // Both copies ended; a failing close leaves nothing more to do.
  (void)a->Close();
  (void)b->Close();
  return s;
}

void Splice(const net::ConnPtr& a, const net::ConnPtr& b) { SpliceCounted(a, b); }

}  // namespace forward
