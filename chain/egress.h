// The SOCKS5 egress a serve-mode instance offers its downstreams inside its
// WireGuard network (CONNECT only, no authentication).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "chain/prefix.h"
#include "platform/net/net.h"

namespace chain {

inline constexpr const char* kDefaultChainNet = "10.201.0.0/24";
inline constexpr uint16_t kEgressPort = 1080;

struct EgressCount {
  bool On = false;
  std::string Addr;
  uint64_t Conns = 0;
  uint64_t Refused = 0;
};

struct egressCounters {
  std::atomic<uint64_t> conns{0};
  std::atomic<uint64_t> refused{0};
};

// Takes an IP address (port unused); true allows it.
using AddrFilter = std::function<bool(const net::Endpoint&)>;

// True for an address the egress must not reach: loopback, unspecified,
// link-local, and the chain network `chainNet`.
bool egressDeny(const net::Endpoint& ip, const Prefix& chainNet);

// Dials one address with a context; tests replace it to observe attempts.
using EgressDialer = std::function<base::Result<net::ConnPtr>(const base::Context&, const std::string& addr)>;

// The parts of the serve-mode instance the egress uses.
class Server {
 public:
  // `ip` is the chain address; `chainNet` the instance's chain network.
  Server(std::string ip, Prefix chainNet);

  // Accepts until the listener fails; each client on a task of its own.
  void ServeEgress(const base::Context& ctx, const net::ListenerPtr& ln, AddrFilter filter = nullptr);
  // One SOCKS5 client; the connection is closed on every way out.
  void socks(const base::Context& ctx, const net::ConnPtr& c, const AddrFilter& filter);
  EgressCount egressInfo() const;
  // The default filter: everything egressDeny does not deny.
  AddrFilter defaultFilter() const;

  // How long the negotiation may take, and resolution plus connection.
  std::chrono::milliseconds negotiateLimit{15000};
  std::chrono::milliseconds connectLimit{10000};
  EgressDialer dial;

 private:
  std::string ip_;
  Prefix chainNet_;
  egressCounters egress_;
  std::atomic<bool> egressOn_{false};
};

}  // namespace chain
