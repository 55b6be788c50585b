// Mux: the host side of the relay port. It carries every joiner's traffic for
// every channel between the relay port (a UDP socket and a TCP listener on the
// host's tunnel address) and the channels' local services, frames replies,
// optionally demands relay tickets, and passes unframed traffic to the
// public UDP and TCP targets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/net/net.h"
#include "relay/route.h"

namespace relay {

// The ticket check: true admits the ticket for the channel.
using VerifyTicketFunc = std::function<bool(uint16_t channel, std::span<const uint8_t> ticket)>;
// How the mux reaches local services and public targets (the host's own
// network by default).
using UDPDialFunc = std::function<base::Result<net::UDPConnPtr>(std::string_view addr)>;
using TCPDialFunc = std::function<base::Result<net::ConnPtr>(std::string_view addr)>;

struct MuxOptions {
  std::chrono::nanoseconds cleanupEvery = std::chrono::seconds(30);
  std::chrono::nanoseconds idleAfter = std::chrono::seconds(90);
  // How long a new TCP connection may take to send its first bytes.
  std::chrono::nanoseconds preambleTimeout = std::chrono::seconds(30);
  std::function<int64_t()> unixNow;  // clock for ticket expiry; default: system clock
  UDPDialFunc dialUDP;               // default: net::DialUDP
  TCPDialFunc dialTCP;               // default: net::DialTCP, 10 s
};

struct MuxStats {
  uint64_t udpRecv = 0;  // datagrams with magic and a whole header (probes and tickets included)
  uint64_t udpFwd = 0;   // framed datagrams that passed the route and ticket checks
};

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  // `tcp` may be null. A later route for the same channel replaces an earlier one.
  static std::shared_ptr<Mux> New(net::PacketConnPtr udp, net::ListenerPtr tcp, const std::vector<Route>& routes,
                                  MuxOptions opt = {});
  ~Mux();

  // Starts the TCP accept task and runs the UDP loop on the calling thread;
  // returns once the UDP socket can no longer be read and every task has ended.
  void Start();
  // Replaces the route table. Sessions whose channel now routes elsewhere (or
  // nowhere) are closed, so their next datagram goes to the new address.
  void SetRoutes(const std::vector<Route>& routes);
  void SetRawTCP(std::string addr);  // "" for none; read per new unframed connection
  void SetRawUDP(std::string addr);  // "" for none; read when a raw session starts
  void SetVerifyTicket(VerifyTicketFunc check);
  // Closes the relay sockets, every session and every relay TCP connection.
  void Stop();
  MuxStats Stats() const;

  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

 private:
  struct Session;
  struct FlowKey {
    net::Endpoint src;
    uint16_t channel = 0;
    bool operator==(const FlowKey&) const = default;
  };
  struct FlowKeyHash {
    size_t operator()(const FlowKey& k) const noexcept {
      return net::EndpointHash{}(k.src) * 31 + k.channel;
    }
  };
  using RouteTable = std::unordered_map<uint16_t, std::string>;
  // What the UDP loop reads from the setters, swapped as a whole.
  struct Config {
    std::shared_ptr<const RouteTable> routes;
    std::shared_ptr<const VerifyTicketFunc> verify;
    std::string rawUDP;
  };

  Mux(net::PacketConnPtr udp, net::ListenerPtr tcp, MuxOptions opt);
  static std::shared_ptr<const RouteTable> buildTable(const std::vector<Route>& routes);
  void publish(const std::function<void(Config&)>& change);
  void go(std::function<void()> fn);

  void udpLoop();
  void refreshConfig();
  void handleDatagram(std::span<const uint8_t> d, const net::Endpoint& from, int64_t now);
  void queue(const std::shared_ptr<Session>& s, std::span<const uint8_t> d);
  void forwardUDP(const FlowKey& key, const std::string& addr, std::span<const uint8_t> payload, int64_t now);
  void forwardRawUDP(const net::Endpoint& src, std::span<const uint8_t> datagram, int64_t now);
  void readResponses(std::shared_ptr<Session> s, bool framed);
  void cleanup(int64_t now);
  void closeAllSessions();

  void acceptTCP();
  void handleTCP(net::ConnPtr c);
  bool track(const net::ConnPtr& c);
  void untrack(const net::ConnPtr& c);

  const net::PacketConnPtr udp_;
  const net::ListenerPtr tcp_;
  const MuxOptions opt_;

  // Setters publish a new Config under cfgMu_ and bump cfgVersion_; the UDP
  // loop re-reads only when the version moved, so datagrams take no lock.
  mutable std::mutex cfgMu_;
  Config cfg_;
  std::string rawTCP_;
  std::atomic<uint64_t> cfgVersion_{1};

  // Owned by the UDP loop alone: sessions, raw sessions, admitted tickets
  // (key -> ticket expiry) and the loop's copy of the config.
  std::unordered_map<FlowKey, std::shared_ptr<Session>, FlowKeyHash> sessions_;
  std::unordered_map<net::Endpoint, std::shared_ptr<Session>, net::EndpointHash> rawSessions_;
  std::unordered_map<FlowKey, int64_t, FlowKeyHash> ticketed_;
  Config loopCfg_;
  uint64_t loopVersion_ = 0;
  std::vector<std::shared_ptr<Session>> pending_;  // sessions with datagrams of this batch to send

  std::atomic<uint64_t> udpRecv_{0}, udpFwd_{0};
  std::atomic<bool> stopped_{false};

  std::mutex connMu_;
  std::unordered_set<net::ConnPtr> conns_;  // relay TCP connections and their targets
  base::WaitGroup tasks_;
};

struct ProbeResult {
  bool ok = false;
  int64_t ms = 0;  // elapsed, also on a time-out
};
// Sends the host's probe to a relay port and waits up to `timeout` for the
// echo. Fails only when the probe cannot be sent.
base::Result<ProbeResult> Probe(std::string_view addr, std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace relay
