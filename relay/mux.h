// Mux: the host side of the relay port. It carries every joiner's traffic for
// every channel between the relay port (a UDP socket and a TCP listener on the
// host's tunnel address) and the channels' local services, frames replies,
// optionally demands relay tickets, and passes unframed traffic to the
// public UDP and TCP targets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/net/net.h"
#include "relay/route.h"
#include "base/taskgroup.h"
#include "relay/tasks.h"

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
  // A relay TCP connection that moves no byte either way for this long is
  // closed (zero: never).
  std::chrono::nanoseconds tcpIdle = std::chrono::minutes(10);
  // Sessions carried at once, UDP sessions and relay TCP connections
  // together: overall, and per channel (unframed traffic counts as one
  // channel of its own). At a cap a new session is refused at once and
  // counted; a session already carried is never closed to make room.
  // Zero picks the default: DefaultMaxSessions() overall, half of it per channel.
  size_t maxSessions = 0;
  size_t maxChannelSessions = 0;
  // Source addresses one relay ticket admits at once. An address leaves when
  // its ticket expires or when it and its session have been idle for idleAfter.
  size_t maxTicketAddrs = 8;
  std::function<int64_t()> unixNow;  // clock for ticket expiry; default: system clock
  UDPDialFunc dialUDP;               // default: net::DialUDP
  TCPDialFunc dialTCP;               // default: net::DialTCP, 10 s, ended by Stop
};

// The overall session cap when none is given: 2048, or less when the
// process may open few descriptors, so that relay sessions (up to four
// descriptors each) never take more than a quarter of them.
size_t DefaultMaxSessions();

struct MuxStats {
  uint64_t udpRecv = 0;        // datagrams with magic and a whole header (probes and tickets included)
  uint64_t udpFwd = 0;         // framed datagrams that passed the route and ticket checks
  uint64_t sessions = 0;       // UDP sessions and relay TCP connections carried now
  uint64_t refused = 0;        // sessions and connections refused at a cap
  uint64_t ticketRefused = 0;  // source addresses refused because their ticket admits no more
};

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  // `tcp` may be null. A later route for the same channel replaces an earlier one.
  static std::shared_ptr<Mux> New(net::PacketConnPtr udp, net::ListenerPtr tcp, const std::vector<Route>& routes,
                                  MuxOptions opt = {});
  ~Mux();

  // Starts the TCP accept task and runs the UDP loop on the calling thread;
  // returns once the UDP socket can no longer be read and every task has
  // ended. Returns at once after Stop.
  void Start();
  // Replaces the route table. Sessions whose channel now routes elsewhere (or
  // nowhere) are closed, so their next datagram goes to the new address.
  void SetRoutes(const std::vector<Route>& routes);
  void SetRawTCP(std::string addr);  // "" for none; read per new unframed connection
  void SetRawUDP(std::string addr);  // "" for none; read when a raw session starts
  // A new check is also applied to the sources admitted already: those it
  // refuses lose their admission and their sessions, and relay TCP
  // connections whose preamble ticket it refuses are closed.
  void SetVerifyTicket(VerifyTicketFunc check);
  // Closes the relay sockets, every session and every relay TCP connection,
  // and returns once Start (when it runs) has returned: no task of the mux
  // is left. It waits for a ticket check or a dial in progress, so never
  // call it from one, nor while holding a lock that one takes.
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
    size_t operator()(const FlowKey& k) const noexcept { return net::EndpointHash{}(k.src) * 31 + k.channel; }
  };
  using RouteTable = std::unordered_map<uint16_t, std::string>;
  // What the UDP loop reads from the setters, swapped as a whole.
  struct Config {
    std::shared_ptr<const RouteTable> routes;
    std::shared_ptr<const VerifyTicketFunc> verify;
    std::string rawUDP;
  };
  // A source admitted by a ticket, and until when.
  struct Admission {
    std::string ticket;  // the ticket's bytes: the key of its quota
    int64_t expiry = 0;  // Unix seconds
    int64_t lastSeen = 0;
  };
  using SessionMap = std::unordered_map<FlowKey, std::shared_ptr<Session>, FlowKeyHash>;
  using RawSessionMap = std::unordered_map<net::Endpoint, std::shared_ptr<Session>, net::EndpointHash>;

  Mux(net::PacketConnPtr udp, net::ListenerPtr tcp, MuxOptions opt);
  static std::shared_ptr<const RouteTable> buildTable(const std::vector<Route>& routes);
  void publish(const std::function<void(Config&)>& change);
  void shutdown();

  // Session slots, counted overall and per bucket (a channel, unframed
  // traffic, or a TCP connection whose preamble has not arrived yet).
  bool takeSlot(uint32_t bucket);
  bool moveSlot(uint32_t from, uint32_t to);
  void releaseSlot(uint32_t bucket);

  void udpLoop();
  void refreshConfig();
  void handleDatagram(std::span<const uint8_t> d, const net::Endpoint& from, int64_t now);
  void admitTicket(const FlowKey& key, std::span<const uint8_t> ticket, int64_t now);
  bool admitted(const FlowKey& key, int64_t now);
  void dropAdmission(std::unordered_map<FlowKey, Admission, FlowKeyHash>::iterator it);
  std::shared_ptr<Session> newSession(const std::string& addr, const net::Endpoint& src, uint16_t channel,
                                      uint32_t bucket, bool framed);
  template <class Map>
  typename Map::iterator dropSession(Map& m, typename Map::iterator it);
  void queue(const std::shared_ptr<Session>& s, std::span<const uint8_t> d);
  void forwardUDP(const FlowKey& key, const std::string& addr, std::span<const uint8_t> payload, int64_t now);
  void forwardRawUDP(const net::Endpoint& src, std::span<const uint8_t> datagram, int64_t now);
  void readResponses(std::shared_ptr<Session> s, bool framed);
  void cleanup(int64_t now);
  void closeAllSessions();

  void closeRefusedTCP(const VerifyTicketFunc& check);

  void acceptTCP();
  // Carries one relay TCP connection; *bucket follows its slot.
  void handleTCP(const net::ConnPtr& c, uint32_t* bucket);
  base::Result<net::ConnPtr> dialTarget(const std::string& addr);

  const net::PacketConnPtr udp_;
  const net::ListenerPtr tcp_;
  const MuxOptions opt_;
  const size_t maxSessions_, maxChannel_, maxAdmissions_;

  // Setters publish a new Config under cfgMu_ and bump cfgVersion_; the UDP
  // loop re-reads only when the version moved, so datagrams take no lock.
  mutable std::mutex cfgMu_;
  Config cfg_;
  std::string rawTCP_;
  std::atomic<uint64_t> cfgVersion_{1};

  // Owned by the UDP loop alone: sessions, raw sessions, admitted tickets
  // (key -> ticket expiry) and the loop's copy of the config.
  SessionMap sessions_;
  RawSessionMap rawSessions_;
  std::unordered_map<FlowKey, Admission, FlowKeyHash> ticketed_;
  std::unordered_map<std::string, size_t> ticketUse_;  // sources admitted per ticket
  Config loopCfg_;
  uint64_t loopVersion_ = 0;
  std::vector<std::shared_ptr<Session>> pending_;  // sessions with datagrams of this batch to send

  std::atomic<uint64_t> udpRecv_{0}, udpFwd_{0}, refused_{0}, ticketRefused_{0};
  std::atomic<bool> stopped_{false};

  std::mutex slotMu_;
  std::unordered_map<uint32_t, size_t> slots_;  // by bucket
  std::atomic<uint64_t> sessionCount_{0};

  // Start and Stop: Stop waits while Start runs.
  std::mutex runMu_;
  std::condition_variable runCv_;
  bool running_ = false;

  detail::ConnSet conns_;  // relay TCP connections and their targets
  // Framed relay TCP connections from their preamble on, with the channel and
  // ticket they showed: a revoked ticket ends the connections it let in.
  struct TicketedConn {
    uint16_t channel = 0;
    std::string ticket;
  };
  std::mutex tcpTicketMu_;
  std::unordered_map<net::ConnPtr, TicketedConn> tcpTicketed_;
  base::TaskGroup tasks_;
};

struct ProbeResult {
  bool ok = false;
  int64_t ms = 0;  // elapsed, also on a time-out
};
// Sends the host's probe to a relay port and waits up to `timeout` for the
// echo. Fails only when the probe cannot be sent.
base::Result<ProbeResult> Probe(std::string_view addr, std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace relay
