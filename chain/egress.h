// The SOCKS5 egress a serve-mode instance offers its downstreams inside its
// WireGuard network (CONNECT only, no authentication).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/taskgroup.h"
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
using EgressDialer = std::function<base::Result<net::ConnPtr>(const base::Context& ctx, const std::string& addr)>;
// Resolves a name to its addresses, blocking; tests replace it to stand in for
// a slow or failing resolver. It can't be interrupted, so it runs on the
// server's lookup tasks, never on a connection's.
using EgressLookup = std::function<base::Result<std::vector<net::Endpoint>>(const std::string& host)>;

// The system resolver (getaddrinfo), each address once, ports 0.
base::Result<std::vector<net::Endpoint>> systemLookup(const std::string& host);

// How busy the egress is, for tests and benchmarks.
struct EgressLoad {
  uint64_t active = 0;  // client connections being served
  uint64_t cap = 0;     // the caps in force since ServeEgress started
  uint64_t capPerSource = 0;
  uint64_t atCap = 0;           // connections closed at once because a cap was reached
  uint64_t lookups = 0;         // name lookups queued or running
  uint64_t lookupsRefused = 0;  // lookups refused because too many were in flight
};

// The egress of a serve-mode instance: its listeners, clients and counters.
class Egress {
 public:
  // `ip` is the chain address; `chainNet` the instance's chain network.
  Egress(std::string ip, Prefix chainNet);
  // Stop.
  ~Egress();
  Egress(const Egress&) = delete;
  Egress& operator=(const Egress&) = delete;

  // Accepts until the listener fails, `ctx` ends or Stop; each client on a
  // task of its own. Returns once every client's task has ended (it closes
  // every client of the server on its way out: one listener per server).
  void ServeEgress(const base::Context& ctx, const net::ListenerPtr& ln, AddrFilter filter = nullptr);
  // Closes the listeners, every client and upstream connection, refuses
  // waiting lookups, and returns once every task has ended (a lookup already
  // inside the system resolver is waited for: it can't be interrupted, and
  // ends within the resolver's own time limit). Later ServeEgress calls
  // return at once.
  void Stop();
  // One SOCKS5 client; the connection is closed on every way out.
  void socks(const base::Context& ctx, const net::ConnPtr& c, const AddrFilter& filter);
  EgressCount egressInfo() const;
  EgressLoad egressLoad() const;
  // The default filter: everything egressDeny does not deny.
  AddrFilter defaultFilter() const;

  // Settings, read when ServeEgress starts.
  // How long the negotiation may take, and resolution plus connection.
  std::chrono::milliseconds negotiateLimit{15000};
  std::chrono::milliseconds connectLimit{10000};
  // Clients served at once, overall and from one address; one more is closed
  // as soon as it is accepted. 0 picks the defaults: a share of the process's
  // descriptors, and three quarters of that for one address, so one
  // downstream can't lock out the others.
  size_t maxConns = 0;
  size_t maxConnsPerSource = 0;
  // Lookup tasks (started on demand, ended when idle) and lookups waiting or
  // running at most; one more fails at once.
  size_t lookupTasks = 4;
  size_t maxLookups = 64;
  EgressDialer dial;
  EgressLookup lookup;

 private:
  class lookupPool;
  struct limits {
    size_t total = 0, perSource = 0;
  };
  limits effectiveLimits() const;
  bool admit(const net::ConnPtr& c, std::string& source);
  void release(const net::ConnPtr& c, const std::string& source);
  bool track(const net::ConnPtr& c);
  void untrack(const net::ConnPtr& c);
  void closeAll();
  base::Result<std::vector<net::Endpoint>> resolve(const base::Context& ctx, const std::string& host);

  std::string ip_;
  Prefix chainNet_;
  egressCounters egress_;
  std::atomic<bool> egressOn_{false};

  std::unique_ptr<lookupPool> lookups_;

  mutable std::mutex mu_;  // guards what follows
  limits limits_;
  std::vector<net::ListenerPtr> listeners_;
  std::unordered_set<net::ConnPtr> conns_;  // clients and their upstreams
  std::unordered_map<std::string, size_t> perSource_;
  size_t clients_ = 0;
  uint64_t atCap_ = 0;
  // One task per client; its context ends at Stop, which ends every
  // ServeEgress context too.
  base::TaskGroup tasks_;
  base::WaitGroup serving_;  // ServeEgress calls, which run on their callers' threads
};

}  // namespace chain
