/*
 * Converts IP endpoints between text, the kernel's socket address structures and one compact value
 * that can be compared and hashed. Parse and FromSockaddr both fold IPv4-mapped IPv6 addresses
 * into plain IPv4, so a peer has one representation however it arrived. An IPv4 address fills the
 * first four bytes and leaves the other twelve zero, which equality and the hash depend on.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/text.h"
#include "platform/net/net.h"

namespace net {

base::Result<Endpoint> Endpoint::Parse(std::string_view hostport) {
  auto hp = base::SplitHostPort(hostport);
  if (!hp) return base::Fail(hp.error());
  auto port = base::ParseUint(hp->second, 65535);
  if (!port) return base::Failf("address {}: invalid port", hostport);
  Endpoint e;
  e.port = static_cast<uint16_t>(*port);
  if (hp->first.empty()) return e;
  if (inet_pton(AF_INET, hp->first.c_str(), e.ip.data()) == 1) return e;
  if (inet_pton(AF_INET6, hp->first.c_str(), e.ip.data()) == 1) {
    e.v6 = true;
    // An IPv4-mapped address is the IPv4 address.
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(e.ip.data(), mapped, 12) == 0) {
      std::memmove(e.ip.data(), e.ip.data() + 12, 4);
      std::memset(e.ip.data() + 4, 0, 12);
      e.v6 = false;
    }
    return e;
  }
  return base::Failf("address {}: not a numeric IP", hostport);
}

std::optional<Endpoint> Endpoint::FromSockaddr(const sockaddr* sa) {
  Endpoint e;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(e.ip.data(), &in->sin_addr, 4);
    e.port = ntohs(in->sin_port);
    return e;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(&in6->sin6_addr, mapped, 12) == 0) {
      std::memcpy(e.ip.data(), reinterpret_cast<const uint8_t*>(&in6->sin6_addr) + 12, 4);
    } else {
      e.v6 = true;
      std::memcpy(e.ip.data(), &in6->sin6_addr, 16);
    }
    e.port = ntohs(in6->sin6_port);
    return e;
  }
  return std::nullopt;
}

unsigned Endpoint::ToSockaddr(sockaddr_storage* out) const {
  std::memset(out, 0, sizeof(*out));
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, ip.data(), 16);
    in6->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  auto* in = reinterpret_cast<sockaddr_in*>(out);
  in->sin_family = AF_INET;
  std::memcpy(&in->sin_addr, ip.data(), 4);
  in->sin_port = htons(port);
  return sizeof(sockaddr_in);
}

std::string Endpoint::IP() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof(buf));
  return buf;
}

std::string Endpoint::String() const { return base::JoinHostPort(IP(), port); }

bool Endpoint::IsLoopback() const {
  if (!v6) return ip[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (ip[i] != 0) return false;
  return ip[15] == 1;
}

bool Endpoint::IsUnspecified() const {
  for (int i = 0; i < (v6 ? 16 : 4); ++i)
    if (ip[i] != 0) return false;
  return true;
}

size_t EndpointHash::operator()(const Endpoint& e) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, e.ip.data(), 8);
  std::memcpy(&b, e.ip.data() + 8, 8);
  uint64_t h = a * 0x9E3779B97F4A7C15ULL ^ (b + 0x632BE59BD9B4E019ULL + (a << 6));
  h ^= (uint64_t(e.port) << 1 | (e.v6 ? 1 : 0)) * 0xC2B2AE3D27D4EB4FULL;
  return size_t(h ^ (h >> 29));
}

}  // namespace net
