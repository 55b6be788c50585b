#include "relay/mux.h"

#include <array>
#include <thread>

#include "base/text.h"
#include "relay/batch.h"
#include "relay/frame.h"
#include "relay/splice.h"

namespace relay {

namespace {
int64_t nowNs() { return base::Clock::now().time_since_epoch().count(); }
constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr size_t kLoopBatch = 16;
constexpr size_t kReplyBatch = 8;
}  // namespace

struct Mux::Session {
  net::UDPConnPtr local;  // connected to the target; set before the session is published
  net::Endpoint src;      // where replies go on the relay port
  uint16_t channel = 0;
  std::string target;  // the address `local` was dialled to
  std::atomic<int64_t> lastSeen{0};
  // Used by the UDP loop alone: datagrams of one read batch go out together.
  std::unique_ptr<detail::BatchWriter> out;
  bool pending = false;
};

Mux::Mux(net::PacketConnPtr udp, net::ListenerPtr tcp, MuxOptions opt)
    : udp_(std::move(udp)), tcp_(std::move(tcp)), opt_(std::move(opt)) {}

Mux::~Mux() = default;

std::shared_ptr<Mux> Mux::New(net::PacketConnPtr udp, net::ListenerPtr tcp, const std::vector<Route>& routes,
                              MuxOptions opt) {
  if (!opt.unixNow) opt.unixNow = UnixNow;
  if (!opt.dialUDP) opt.dialUDP = [](std::string_view a) { return net::DialUDP(a); };
  if (!opt.dialTCP) opt.dialTCP = [](std::string_view a) { return net::DialTCP(a, kDialTimeout); };
  auto m = std::shared_ptr<Mux>(new Mux(std::move(udp), std::move(tcp), std::move(opt)));
  m->cfg_.routes = buildTable(routes);
  return m;
}

std::shared_ptr<const Mux::RouteTable> Mux::buildTable(const std::vector<Route>& routes) {
  auto t = std::make_shared<RouteTable>();
  for (const auto& r : routes) (*t)[r.ChannelID] = r.LocalAddr;
  return t;
}

void Mux::publish(const std::function<void(Config&)>& change) {
  std::lock_guard l(cfgMu_);
  change(cfg_);
  cfgVersion_.fetch_add(1, std::memory_order_release);
}

void Mux::SetRoutes(const std::vector<Route>& routes) {
  auto t = buildTable(routes);
  publish([&](Config& c) { c.routes = std::move(t); });
}
void Mux::SetRawUDP(std::string addr) {
  publish([&](Config& c) { c.rawUDP = std::move(addr); });
}
void Mux::SetRawTCP(std::string addr) {
  std::lock_guard l(cfgMu_);
  rawTCP_ = std::move(addr);
}
void Mux::SetVerifyTicket(VerifyTicketFunc check) {
  auto f = check ? std::make_shared<const VerifyTicketFunc>(std::move(check)) : nullptr;
  publish([&](Config& c) { c.verify = std::move(f); });
}

MuxStats Mux::Stats() const {
  return {udpRecv_.load(std::memory_order_relaxed), udpFwd_.load(std::memory_order_relaxed)};
}

void Mux::go(std::function<void()> fn) {
  tasks_.Add(1);
  std::thread([self = shared_from_this(), fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // drop what the task held before reporting its end
    self->tasks_.Done();
  }).detach();
}

void Mux::Start() {
  if (tcp_) go([this] { acceptTCP(); });
  udpLoop();
  // The loop ends only when the socket is gone: the mux is done either way.
  Stop();
  closeAllSessions();
  tasks_.Wait();
}

void Mux::Stop() {
  if (stopped_.exchange(true)) return;
  (void)udp_->Close();
  if (tcp_) (void)tcp_->Close();
  std::lock_guard l(connMu_);
  for (const auto& c : conns_) (void)c->Close();
}

// ---- UDP ----

void Mux::refreshConfig() {
  uint64_t v = cfgVersion_.load(std::memory_order_acquire);
  if (v == loopVersion_) return;
  std::shared_ptr<const RouteTable> old = loopCfg_.routes;
  {
    std::lock_guard l(cfgMu_);
    loopCfg_ = cfg_;
    loopVersion_ = cfgVersion_.load(std::memory_order_relaxed);
  }
  if (loopCfg_.routes == old) return;
  // A session keeps the address it was dialled to; when its channel now
  // routes elsewhere it is closed so that the joiner's next datagram reaches
  // the new service instead of a stale one.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto r = loopCfg_.routes->find(it->first.channel);
    if (r == loopCfg_.routes->end() || r->second != it->second->target) {
      (void)it->second->local->Close();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void Mux::udpLoop() {
  detail::BatchReader reader(*udp_, kLoopBatch, 0, false);
  const int64_t every = opt_.cleanupEvery.count();
  int64_t nextCleanup = nowNs() + every;
  udp_->SetReadDeadline(base::Clock::now() + opt_.cleanupEvery);
  for (;;) {
    auto r = reader.Read();
    int64_t now = nowNs();
    if (!r) {
      if (stopped_.load(std::memory_order_acquire) || !net::IsTimeout(r.error())) return;
    } else {
      for (size_t i = 0; i < *r; i++) handleDatagram(reader.Payload(i), reader.From(i), now);
      // The payloads point into the reader's slots: send before the next read.
      for (auto& s : pending_) {
        s->out->Flush();
        s->pending = false;
      }
      pending_.clear();
    }
    if (now >= nextCleanup) {
      cleanup(now);
      nextCleanup = now + every;
      udp_->SetReadDeadline(base::Clock::now() + opt_.cleanupEvery);
    }
  }
}

void Mux::handleDatagram(std::span<const uint8_t> d, const net::Endpoint& from, int64_t now) {
  uint16_t ch = 0;
  switch (ClassifyDatagram(d, &ch)) {
    case DatagramKind::Unframed:
      refreshConfig();
      forwardRawUDP(from, d, now);
      return;
    case DatagramKind::Drop:
      if (d.size() >= kHeaderLen) udpRecv_.fetch_add(1, std::memory_order_relaxed);
      return;
    case DatagramKind::Probe:
      udpRecv_.fetch_add(1, std::memory_order_relaxed);
      (void)udp_->WriteTo(d, from);
      return;
    case DatagramKind::Ticket: {
      udpRecv_.fetch_add(1, std::memory_order_relaxed);
      refreshConfig();
      if (!loopCfg_.verify) return;
      uint16_t forCh = TicketDatagramChannel(d);
      auto ticket = TicketDatagramTicket(d);
      if ((*loopCfg_.verify)(forCh, ticket)) ticketed_[FlowKey{from, forCh}] = TicketExpiry(ticket);
      return;
    }
    case DatagramKind::Framed: {
      udpRecv_.fetch_add(1, std::memory_order_relaxed);
      refreshConfig();
      auto route = loopCfg_.routes->find(ch);
      if (route == loopCfg_.routes->end()) return;
      FlowKey key{from, ch};
      if (loopCfg_.verify) {
        auto t = ticketed_.find(key);
        if (t == ticketed_.end()) return;
        if (t->second < opt_.unixNow()) {
          ticketed_.erase(t);
          return;
        }
      }
      udpFwd_.fetch_add(1, std::memory_order_relaxed);
      forwardUDP(key, route->second, d.subspan(kHeaderLen), now);
      return;
    }
  }
}

void Mux::queue(const std::shared_ptr<Session>& s, std::span<const uint8_t> d) {
  s->out->Add(d, s->src);
  if (!s->pending) {
    s->pending = true;
    pending_.push_back(s);
  }
}

void Mux::forwardUDP(const FlowKey& key, const std::string& addr, std::span<const uint8_t> payload, int64_t now) {
  auto it = sessions_.find(key);
  std::shared_ptr<Session> s;
  if (it != sessions_.end()) {
    s = it->second;
  } else {
    // A failed dial creates nothing; the next datagram tries again.
    auto c = opt_.dialUDP(addr);
    if (!c) return;
    auto ns = std::make_shared<Session>();
    ns->local = std::move(*c);
    ns->src = key.src;
    ns->channel = key.channel;
    ns->target = addr;
    ns->out = std::make_unique<detail::BatchWriter>(*ns->local, kLoopBatch, true);
    s = ns;
    sessions_.emplace(key, ns);
    go([this, ns] { readResponses(ns, true); });
  }
  s->lastSeen.store(now, std::memory_order_relaxed);
  queue(s, payload);
}

void Mux::forwardRawUDP(const net::Endpoint& src, std::span<const uint8_t> d, int64_t now) {
  auto it = rawSessions_.find(src);
  std::shared_ptr<Session> s;
  if (it != rawSessions_.end()) {
    s = it->second;
  } else {
    if (loopCfg_.rawUDP.empty()) return;
    auto c = opt_.dialUDP(loopCfg_.rawUDP);
    if (!c) return;
    auto ns = std::make_shared<Session>();
    ns->local = std::move(*c);
    ns->src = src;
    ns->target = loopCfg_.rawUDP;
    ns->out = std::make_unique<detail::BatchWriter>(*ns->local, kLoopBatch, true);
    s = ns;
    rawSessions_.emplace(src, ns);
    go([this, ns] { readResponses(ns, false); });
  }
  s->lastSeen.store(now, std::memory_order_relaxed);
  queue(s, d);
}

// One per session: the service's replies go back to the joiner, framed with
// the session's channel (or as they are, for a raw session). Each slot's
// header is written once and replies are read straight behind it.
void Mux::readResponses(std::shared_ptr<Session> s, bool framed) {
  const size_t off = framed ? kHeaderLen : 0;
  detail::BatchReader reader(*s->local, kReplyBatch, off, true);
  detail::BatchWriter writer(*udp_, kReplyBatch, false);
  if (framed) {
    for (size_t i = 0; i < reader.Slots(); i++) PutHeader(reader.Slot(i), s->channel);
  }
  for (;;) {
    auto n = reader.Read();
    if (!n) return;
    for (size_t i = 0; i < *n; i++) {
      writer.Add(std::span<const uint8_t>(reader.Slot(i), off + reader.Payload(i).size()), s->src);
    }
    writer.Flush();
    s->lastSeen.store(nowNs(), std::memory_order_relaxed);
  }
}

void Mux::cleanup(int64_t now) {
  const int64_t limit = now - opt_.idleAfter.count();
  auto sweep = [&](auto& m) {
    for (auto it = m.begin(); it != m.end();) {
      if (it->second->lastSeen.load(std::memory_order_relaxed) < limit) {
        (void)it->second->local->Close();
        it = m.erase(it);
      } else {
        ++it;
      }
    }
  };
  sweep(sessions_);
  sweep(rawSessions_);
  const int64_t unix = opt_.unixNow();
  for (auto it = ticketed_.begin(); it != ticketed_.end();) {
    it = it->second < unix ? ticketed_.erase(it) : std::next(it);
  }
}

void Mux::closeAllSessions() {
  for (auto& [k, s] : sessions_) (void)s->local->Close();
  for (auto& [k, s] : rawSessions_) (void)s->local->Close();
  sessions_.clear();
  rawSessions_.clear();
}

// ---- TCP ----

bool Mux::track(const net::ConnPtr& c) {
  std::lock_guard l(connMu_);
  if (stopped_.load()) {
    (void)c->Close();
    return false;
  }
  conns_.insert(c);
  return true;
}

void Mux::untrack(const net::ConnPtr& c) {
  (void)c->Close();
  std::lock_guard l(connMu_);
  conns_.erase(c);
}

void Mux::acceptTCP() {
  for (;;) {
    auto c = tcp_->Accept();
    if (!c) return;
    if (!track(*c)) continue;
    go([this, c = *c] {
      handleTCP(c);
      untrack(c);
    });
  }
}

void Mux::handleTCP(net::ConnPtr c) {
  c->SetReadDeadline(base::Clock::now() + opt_.preambleTimeout);
  std::array<uint8_t, kHeaderLen> head{};
  if (!net::ReadFull(*c, head)) return;
  net::ConnPtr target;
  if (HasMagic(head)) {
    std::array<uint8_t, 2> lb{};
    if (!net::ReadFull(*c, lb)) return;
    size_t len = GetU16(lb.data());
    if (len > kMaxPreambleTicket) return;
    std::array<uint8_t, kMaxPreambleTicket> ticket{};
    if (len > 0 && !net::ReadFull(*c, std::span<uint8_t>(ticket.data(), len))) return;
    c->SetReadDeadline(std::nullopt);
    uint16_t ch = GetU16(head.data() + 4);
    std::shared_ptr<const VerifyTicketFunc> verify;
    std::shared_ptr<const RouteTable> routes;
    {
      std::lock_guard l(cfgMu_);
      verify = cfg_.verify;
      routes = cfg_.routes;
    }
    if (verify && !(*verify)(ch, std::span<const uint8_t>(ticket.data(), len))) return;
    auto r = routes->find(ch);
    if (r == routes->end()) return;
    auto t = opt_.dialTCP(r->second);
    if (!t) return;
    target = std::move(*t);
    if (!track(target)) return;
  } else {
    c->SetReadDeadline(std::nullopt);
    std::string raw;
    {
      std::lock_guard l(cfgMu_);
      raw = rawTCP_;
    }
    if (raw.empty()) return;
    auto t = opt_.dialTCP(raw);
    if (!t) return;
    target = std::move(*t);
    if (!track(target)) return;
    // The six bytes read to sort the connection belong to the stream.
    if (!target->Write(std::span<const uint8_t>(head))) {
      untrack(target);
      return;
    }
  }
  detail::Splice(c, target);
  untrack(target);
}

// ---- Probe ----

base::Result<ProbeResult> Probe(std::string_view addr, std::chrono::milliseconds timeout) {
  auto ep = net::Endpoint::Parse(addr);
  if (!ep) {
    // A name: let the resolver pick the address.
    auto c = net::DialUDP(addr);
    if (!c) return base::Fail(base::Prefix("relay probe: ", c.error()));
    ep = (*c)->RemoteEndpoint();
    (void)(*c)->Close();
  }
  // Replies are taken from any source: the node may answer from another address.
  auto s = net::ListenUDP(ep->v6 ? "[::]:0" : "0.0.0.0:0");
  if (!s) return base::Fail(base::Prefix("relay probe: ", s.error()));
  auto sock = *s;
  struct Closer {
    net::UDPConnPtr s;
    ~Closer() { (void)s->Close(); }
  } closer{sock};
  auto start = base::Clock::now();
  sock->SetReadDeadline(start + timeout);
  sock->SetWriteDeadline(start + timeout);
  auto probe = ProbeDatagram();
  if (auto w = sock->WriteTo(probe, *ep); !w) return base::Fail(base::Prefix("relay probe: ", w.error()));
  std::array<uint8_t, 32> reply{};
  auto n = sock->ReadFrom(reply, nullptr);
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
  if (!n) return ProbeResult{false, ms};
  return ProbeResult{IsProbeReply(std::span<const uint8_t>(reply.data(), *n)), ms};
}

}  // namespace relay
