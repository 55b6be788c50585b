// Longest-prefix routing of tunnel addresses to peers.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/wgdev/peer.h"

namespace wgdev {

class AllowedIPs {
 public:
  struct Prefix {
    bool v6 = false;
    std::array<uint8_t, 16> addr{};  // masked
    int bits = 0;
    bool operator<(const Prefix& o) const { return std::tie(v6, bits, addr) < std::tie(o.v6, o.bits, o.addr); }
    std::string String() const;
  };
  static std::optional<Prefix> Parse(std::string_view text);
  void Insert(const Prefix& p, const PeerPtr& peer);
  void RemoveByPeer(const Peer* peer);
  PeerPtr Lookup(bool v6, const uint8_t* addr) const;
  std::vector<Prefix> PrefixesOf(const Peer* peer) const;

 private:
  // Guards entries_ and countByBits_; mutable so that the const readers can lock it.
  mutable std::shared_mutex mu_;
  std::map<Prefix, PeerPtr> entries_;
  // Number of entries by family and prefix length. The 129 slots cover lengths 0 to 128, of which
  // IPv4 uses 0 to 32.
  int countByBits_[2][129] = {};
};

}  // namespace wgdev
