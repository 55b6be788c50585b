/*
 * Turns address text into masked prefixes, maps each prefix to one peer, and finds the peer with
 * the longest prefix covering an address. The map and the per-length counts change together under
 * an exclusive lock; lookups and listings share it. Lookup compares masked keys exactly, so
 * inserted prefixes must be masked the way Parse leaves them.
 */
#include <arpa/inet.h>

#include <cstring>

#include "platform/wgdev/allowed_ips.h"

namespace wgdev {
namespace {

// keep is how many bits of byte i survive: with bits 20, byte 2 is ANDed with 0xf0 and byte 3
// becomes 0.
void Mask(std::array<uint8_t, 16>& a, int bits, int len) {
  for (int i = 0; i < len; i++) {
    int keep = bits - 8 * i;
    if (keep >= 8) continue;
    a[i] = keep <= 0 ? 0 : uint8_t(a[i] & (0xff << (8 - keep)));
  }
}

}  // namespace

std::string AllowedIPs::Prefix::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

std::optional<AllowedIPs::Prefix> AllowedIPs::Parse(std::string_view text) {
  size_t slash = text.find('/');
  std::string ip(text.substr(0, slash));
  Prefix p;
  if (inet_pton(AF_INET, ip.c_str(), p.addr.data()) == 1) {
    p.v6 = false;
  } else if (inet_pton(AF_INET6, ip.c_str(), p.addr.data()) == 1) {
    p.v6 = true;
  } else {
    return std::nullopt;
  }
  int max = p.v6 ? 128 : 32;
  p.bits = max;
  if (slash != std::string_view::npos) {
    std::string_view b = text.substr(slash + 1);
    // Three digits at most keep v at 999 or below, so it can't overflow before the range check.
    if (b.empty() || b.size() > 3) return std::nullopt;
    int v = 0;
    for (char c : b) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > max) return std::nullopt;
    p.bits = v;
  }
  Mask(p.addr, p.bits, p.v6 ? 16 : 4);
  return p;
}

void AllowedIPs::Insert(const Prefix& p, const PeerPtr& peer) {
  std::unique_lock l(mu_);
  auto [it, inserted] = entries_.insert_or_assign(p, peer);
  (void)it;
  // A prefix already present just moves to the new peer; counting it again would leave the count
  // above zero after its removal.
  if (inserted) countByBits_[p.v6][p.bits]++;
}

void AllowedIPs::RemoveByPeer(const Peer* peer) {
  std::unique_lock l(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.get() == peer) {
      countByBits_[it->first.v6][it->first.bits]--;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

PeerPtr AllowedIPs::Lookup(bool v6, const uint8_t* addr) const {
  std::shared_lock l(mu_);
  int len = v6 ? 16 : 4;
  Prefix key;
  key.v6 = v6;
  for (int bits = v6 ? 128 : 32; bits >= 0; bits--) {
    if (countByBits_[v6][bits] == 0) continue;
    key.addr.fill(0);
    std::memcpy(key.addr.data(), addr, len);
    Mask(key.addr, bits, len);
    key.bits = bits;
    auto it = entries_.find(key);
    if (it != entries_.end()) return it->second;
  }
  return nullptr;
}

std::vector<AllowedIPs::Prefix> AllowedIPs::PrefixesOf(const Peer* peer) const {
  std::shared_lock l(mu_);
  std::vector<Prefix> out;
  for (const auto& [p, q] : entries_)
    if (q.get() == peer) out.push_back(p);
  return out;
}

}  // namespace wgdev
