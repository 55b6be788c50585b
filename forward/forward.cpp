#include "forward/forward.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>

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

namespace {

constexpr size_t kV2Fixed = 16;  // signature, version and command, family, length

base::Error malformed(std::string_view why) {
  return base::Error(fmt::format("forward: malformed PROXY v2 header: {}", why)).With(V2Error::Malformed);
}

net::Endpoint endpointAt(const uint8_t* ip, size_t ipLen, const uint8_t* port) {
  net::Endpoint e;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ipLen == 16 && std::memcmp(ip, mapped, 12) == 0) {
    ip += 12;
    ipLen = 4;
  }
  e.v6 = ipLen == 16;
  std::memcpy(e.ip.data(), ip, ipLen);
  e.port = uint16_t((port[0] << 8) | port[1]);
  return e;
}

}  // namespace

base::Result<Header> DecodeV2(std::span<const uint8_t> b) {
  if (b.size() < kV2Fixed) return base::Fail(malformed("shorter than 16 bytes"));
  if (std::memcmp(b.data(), kSig, sizeof kSig) != 0) return base::Fail(malformed("no signature"));
  const uint8_t verCmd = b[12], fam = b[13];
  const size_t len = (size_t(b[14]) << 8) | b[15];
  if (verCmd >> 4 != 2) return base::Fail(malformed(fmt::format("version {}", verCmd >> 4)));
  const int cmd = verCmd & 0x0F;
  if (cmd > 1) return base::Fail(malformed(fmt::format("command {}", cmd)));
  const int af = fam >> 4, proto = fam & 0x0F;
  if (af > 3 || proto > 2) return base::Fail(malformed(fmt::format("family 0x{:02x}", fam)));
  if (b.size() - kV2Fixed != len) return base::Fail(malformed("length does not match"));
  // The addresses each family needs (TLVs may follow them).
  static const size_t need[4] = {0, 12, 36, 216};
  if (len < need[af]) return base::Fail(malformed(fmt::format("{} bytes for family 0x{:02x}", len, fam)));
  Header h;
  if (cmd == 0) return h;  // LOCAL: the connection's own addresses stand
  const uint8_t* a = b.data() + kV2Fixed;
  if (af == 1) {
    h.Src = endpointAt(a, 4, a + 8);
    h.Dst = endpointAt(a + 4, 4, a + 10);
  } else if (af == 2) {
    h.Src = endpointAt(a, 16, a + 32);
    h.Dst = endpointAt(a + 16, 16, a + 34);
  }
  return h;
}

base::Result<std::optional<Header>> ReadV2(net::Conn& c, base::Bytes& rest) {
  base::Bytes got;
  uint8_t buf[4096];
  for (;;) {
    // Known by now: no signature, or a whole header.
    size_t cmp = std::min(got.size(), sizeof kSig);
    if (cmp > 0 && std::memcmp(got.data(), kSig, cmp) != 0) {
      rest.insert(rest.end(), got.begin(), got.end());
      return std::optional<Header>();
    }
    if (got.size() >= kV2Fixed) {
      size_t whole = kV2Fixed + ((size_t(got[14]) << 8) | got[15]);
      if (got.size() >= whole) {
        auto h = DecodeV2(std::span<const uint8_t>(got.data(), whole));
        if (!h) return base::Fail(h.error());
        rest.insert(rest.end(), got.begin() + long(whole), got.end());
        return std::optional<Header>(*h);
      }
    }
    auto n = c.Read(buf);
    if (!n || *n == 0) {
      // A stream that ends or fails inside a signature it has matched so far
      // is not a header yet: its bytes go on to the caller. Past the
      // signature, a header was begun and never finished.
      if (got.size() >= sizeof kSig)
        return base::Fail(malformed(n ? std::string("the stream ended inside it") : n.error().Text()));
      rest.insert(rest.end(), got.begin(), got.end());
      if (!n) return base::Fail(n.error());
      return std::optional<Header>();
    }
    got.insert(got.end(), buf, buf + *n);
  }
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
