/*
 * Parses, masks, matches and prints CIDR prefixes, working on the address bytes bit by bit from
 * the highest bit down. Parse bounds the length by the address family, and Masked and Contains
 * rely on that bound.
 */
#include "chain/prefix.h"

#include "base/text.h"

namespace chain {

base::Result<Prefix> Prefix::Parse(std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return base::Failf("invalid prefix {}", base::Quote(cidr));
  std::string ip(cidr.substr(0, slash));
  auto ep = net::Endpoint::Parse(base::JoinHostPort(ip, "0"));
  // A mapped address in text keeps its IPv6 form as a prefix.
  auto bits = base::ParseUint(cidr.substr(slash + 1), 128);
  if (!ep || !bits || ip.find('%') != std::string::npos) return base::Failf("invalid prefix {}", base::Quote(cidr));
  bool v6text = ip.find(':') != std::string::npos;
  Prefix p;
  p.addr = *ep;
  if (v6text && !ep->v6) {
    // "::ffff:a.b.c.d/n" stays a v6 prefix.
    p.addr.v6 = true;
    uint8_t v4[4] = {ep->ip[0], ep->ip[1], ep->ip[2], ep->ip[3]};
    p.addr.ip.fill(0);
    p.addr.ip[10] = p.addr.ip[11] = 0xFF;
    std::copy(v4, v4 + 4, p.addr.ip.begin() + 12);
  }
  if (*bits > (p.addr.v6 ? 128u : 32u)) return base::Failf("invalid prefix {}", base::Quote(cidr));
  p.bits = int(*bits);
  return p;
}

Prefix Prefix::Masked() const {
  Prefix m = *this;
  int total = addr.v6 ? 128 : 32;
  for (int i = bits; i < total; ++i) m.addr.ip[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
  m.addr.port = 0;
  return m;
}

bool Prefix::Contains(const net::Endpoint& ip) const {
  if (ip.v6 != addr.v6) return false;
  // With bits at 0 nothing is compared, so every address of the same family matches.
  for (int i = 0; i < bits; ++i) {
    uint8_t m = uint8_t(0x80 >> (i % 8));
    if ((ip.ip[i / 8] & m) != (addr.ip[i / 8] & m)) return false;
  }
  return true;
}

std::string Prefix::String() const { return addr.IP() + "/" + std::to_string(bits); }

}  // namespace chain
